// SPDX-License-Identifier: MIT
#include "file_replace.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <utility>

namespace rpzgen {
namespace {

// The path of the temporary file being written, for removePendingTemporaryFile. A signal
// handler only reads the buffer while the flag is set, and the main flow only changes the
// buffer while it is clear.
char pendingPath[PATH_MAX];
std::atomic<bool> pendingSet{false};
static_assert(std::atomic<bool>::is_always_lock_free);

// Linux caps one write request a little below 2 GiB; stay well under it.
constexpr std::size_t kMaxWriteChunk = std::size_t{1} << 30;
// The temporary file is written and sent on to the disk in pieces of this size.
constexpr std::size_t kFlushPiece = std::size_t{8} << 20;
// The kernel gives up on symbolic-link chains at this depth as well.
constexpr int kMaxLinkHops = 40;
constexpr int kNameAttempts = 100;

// Writes all of `data`, continuing after partial writes. Returns 0, the errno of the
// failing request, or -1 when a request stored nothing without an error.
int writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const std::size_t chunk = data.size() < kMaxWriteChunk ? data.size() : kMaxWriteChunk;
    const ssize_t written = ::write(fd, data.data(), chunk);
    if (written < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (written == 0) return -1;
    data.remove_prefix(static_cast<std::size_t>(written));
  }
  return 0;
}

std::optional<FileWriteError> writeFailure(int result) {
  if (result == 0) return std::nullopt;
  return FileWriteError{FileWriteError::Step::kWrite, result < 0 ? 0 : result};
}

// Writes the pieces as they come, starting the writeback of each stretch of kFlushPiece bytes
// at once. Returns as writeAll does.
int writeInPieces(int fd, const NextPiece& next) {
  std::size_t written = 0;
  std::size_t sent = 0;  // the bytes whose writeback has been started
  for (std::string_view piece = next(); !piece.empty(); piece = next()) {
    if (const int result = writeAll(fd, piece); result != 0) return result;
    written += piece.size();
    if (written - sent >= kFlushPiece) {
      // Advice only: a file system that cannot start it early still flushes it on fsync.
      ::sync_file_range(fd, static_cast<off_t>(sent), static_cast<off_t>(written - sent),
                        SYNC_FILE_RANGE_WRITE);
      sent = written;
    }
  }
  return 0;
}

// All the pieces, one after another.
std::string wholeText(const NextPiece& next) {
  std::string text;
  for (std::string_view piece = next(); !piece.empty(); piece = next()) text.append(piece);
  return text;
}

// The behaviour of a plain truncating open and one write.
std::optional<FileWriteError> writeInPlace(const std::string& path, std::string_view contents) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return FileWriteError{FileWriteError::Step::kOpen, errno};
  const int result = writeAll(fd, contents);
  ::close(fd);  // the text is already with the kernel; a close failure is not reported
  return writeFailure(result);
}

std::optional<FileWriteError> writeInPlace(const std::string& path, const NextPiece& next) {
  return writeInPlace(path, std::string_view(wholeText(next)));
}

// The whole text of the file open at `fd`, read from its start; nullopt with errno set when it
// cannot be read.
std::optional<std::string> readWhole(int fd) {
  struct stat info;
  if (::fstat(fd, &info) != 0) return std::nullopt;
  std::string text(static_cast<std::size_t>(info.st_size), '\0');
  for (std::size_t at = 0; at < text.size();) {
    const ssize_t got = ::pread(fd, text.data() + at, std::min(kMaxWriteChunk, text.size() - at),
                                static_cast<off_t>(at));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      if (got == 0) errno = EIO;  // the file shrank under us
      return std::nullopt;
    }
    at += static_cast<std::size_t>(got);
  }
  return text;
}

std::string directoryOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// The kernel's rule for links in shared directories (fs.protected_symlinks), which never
// applies to links read here: in a sticky world-writable directory, a link is followed only
// when its owner is the directory's owner or the user following it. Returns 0 when `link` may
// be followed, else the errno the kernel gives.
int linkRefusal(const std::string& link, const struct stat& linkInfo) {
  struct stat directory;
  if (::stat(directoryOf(link).c_str(), &directory) != 0) return errno;
  if ((directory.st_mode & (S_ISVTX | S_IWOTH)) != (S_ISVTX | S_IWOTH)) return 0;
  if (linkInfo.st_uid == directory.st_uid || linkInfo.st_uid == ::geteuid()) return 0;
  return EACCES;
}

// Where following the symbolic links from a path leads.
struct LinkChain {
  // The file the links finally name, which may be missing; nullopt when the chain cannot be
  // followed (opening the path then reports why) or a link in it may not be followed.
  std::optional<std::string> target;
  int refusal = 0;            // the errno for a link that may not be followed
  std::string refusedLink{};  // that link
};

LinkChain finalTarget(const std::string& path) {
  std::string current = path;
  for (int hop = 0; hop < kMaxLinkHops; ++hop) {
    struct stat info;
    if (::lstat(current.c_str(), &info) != 0) {
      if (errno == ENOENT) return {current};
      return {};
    }
    if (!S_ISLNK(info.st_mode)) return {current};
    if (const int refusal = linkRefusal(current, info); refusal != 0)
      return {std::nullopt, refusal, current};
    std::string target(PATH_MAX, '\0');
    const ssize_t length = ::readlink(current.c_str(), target.data(), target.size());
    if (length <= 0 || static_cast<std::size_t>(length) >= target.size()) return {};
    target.resize(static_cast<std::size_t>(length));
    if (target.front() == '/') {
      current = std::move(target);
    } else {
      current = directoryOf(current).append("/").append(target);
    }
  }
  return {};
}

std::uint64_t randomBits() {
  std::uint64_t bits = 0;
  if (::getrandom(&bits, sizeof bits, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof bits)) {
    return bits;
  }
  const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
  return static_cast<std::uint64_t>(now) * 0x9E3779B97F4A7C15ull ^
         static_cast<std::uint64_t>(::getpid());
}

constexpr char kSuffixAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::size_t kSuffixLength = 8;

// True when `entry` is a temporary file name made for the target `name`: "." + `name` + "." +
// a suffix of kSuffixLength letters and digits.
bool isTemporaryNameOf(std::string_view entry, std::string_view name) {
  if (entry.size() != name.size() + 2 + kSuffixLength || entry[0] != '.' ||
      entry.substr(1, name.size()) != name || entry[name.size() + 1] != '.') {
    return false;
  }
  const std::string_view suffix = entry.substr(name.size() + 2);
  return suffix.find_first_not_of(kSuffixAlphabet) == std::string_view::npos;
}

// A new file beside the target, named "." + the target's name + "." + a random suffix. It is
// unlinked when the object goes unless it has been renamed over the target. It stays locked
// (flock) until then, which tells a later run that it is in use and not left by a killed one. An
// announced file is the one removePendingTemporaryFile removes; only one may exist at a time.
class TemporaryFile {
 public:
  TemporaryFile(const std::string& directory, std::string_view name, mode_t mode,
                bool announced = true)
      : announced_(announced) {
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
      std::string candidate = directory;
      candidate += "/.";
      candidate += name;
      candidate += '.';
      std::uint64_t bits = randomBits();
      for (std::size_t i = 0; i < kSuffixLength; ++i, bits /= 62) {
        candidate += kSuffixAlphabet[bits % 62];
      }
      if (candidate.size() >= sizeof pendingPath) return;
      // Registered before the file exists, so that no moment passes in which the file
      // exists and a signal handler would not know it.
      if (announced_) {
        std::memcpy(pendingPath, candidate.c_str(), candidate.size() + 1);
        pendingSet.store(true);
      }
      fd_ = ::open(candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode);
      if (fd_ >= 0) {
        if (lockCreated()) {
          path_ = std::move(candidate);
          return;
        }
        // Another run's clean-up took the file between its creation and the lock.
        closeDescriptors();
        if (announced_) pendingSet.store(false);
        continue;
      }
      if (announced_) pendingSet.store(false);
      if (errno != EEXIST) return;
    }
  }

  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;

  ~TemporaryFile() { discard(); }

  // Closes and unlinks the file unless it has already been renamed over the target.
  void discard() {
    // Unlinked while still locked, so no other run finds it unlocked first.
    if (!path_.empty()) {
      ::unlink(path_.c_str());
      path_.clear();
      if (announced_) pendingSet.store(false);
    }
    closeDescriptors();
  }

  bool created() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  // Closes the file, reporting the errno of a failed close (0 on success). The lock stays.
  int close() {
    const int result = ::close(fd_);
    fd_ = -1;
    return result == 0 ? 0 : errno;
  }

  // The file's whole text, read through a descriptor of its own; nullopt with errno set when it
  // cannot be read.
  std::optional<std::string> readBack() const {
    const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::optional<std::string> text = readWhole(fd);
    const int error = errno;
    ::close(fd);
    errno = error;
    return text;
  }

  // Renames the file over `target`; afterwards it is no longer removed.
  bool renameTo(const std::string& target) {
    if (::rename(path_.c_str(), target.c_str()) != 0) return false;
    path_.clear();
    if (announced_) pendingSet.store(false);
    closeDescriptors();
    return true;
  }

 private:
  // Locks the new file through a descriptor of its own, which keeps the lock after close().
  // False when the file was removed before the lock was taken. A file system without locks
  // leaves the file unlocked, where a later run cannot lock it either and so keeps it.
  bool lockCreated() {
    lockFd_ = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
    if (lockFd_ < 0) return true;
    if (::flock(lockFd_, LOCK_EX | LOCK_NB) != 0) return errno != EWOULDBLOCK;
    struct stat info;
    return ::fstat(fd_, &info) != 0 || info.st_nlink > 0;
  }

  void closeDescriptors() {
    if (fd_ >= 0) ::close(fd_);
    if (lockFd_ >= 0) ::close(lockFd_);
    fd_ = -1;
    lockFd_ = -1;
  }

  bool announced_;
  int fd_ = -1;
  int lockFd_ = -1;
  std::string path_;
};

// Removes the temporary files for the target `name` in `directory` that runs killed while
// writing left behind: files of the temporary-name pattern that no living run holds locked.
void removeAbandonedTemporaryFiles(const std::string& directory, std::string_view name) {
  DIR* const entries = ::opendir(directory.c_str());
  if (entries == nullptr) return;
  while (const dirent* entry = ::readdir(entries)) {
    if (!isTemporaryNameOf(entry->d_name, name)) continue;
    const std::string candidate = directory + "/" + entry->d_name;
    const int fd = ::open(candidate.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat held;
    struct stat named;
    // The name must still be the file locked: a run may have renamed it over the target.
    if (::fstat(fd, &held) == 0 && S_ISREG(held.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
        ::lstat(candidate.c_str(), &named) == 0 && named.st_ino == held.st_ino &&
        named.st_dev == held.st_dev) {
      ::unlink(candidate.c_str());
    }
    ::close(fd);
  }
  ::closedir(entries);
}

void syncDirectory(const std::string& directory) {
  const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);  // best effort: not every file system can sync a directory
  ::close(fd);
}

}  // namespace

std::string describeFileError(int error) {
  if (error == 0) return "short write";
  return std::generic_category().message(error);
}

namespace {

std::string userName(uid_t uid) {
  const passwd* entry = ::getpwuid(uid);
  return entry != nullptr ? entry->pw_name : std::to_string(uid);
}

std::string groupName(gid_t gid) {
  const group* entry = ::getgrgid(gid);
  return entry != nullptr ? entry->gr_name : std::to_string(gid);
}

}  // namespace

std::string describeWriteAccess(const std::string& path) {
  struct stat info;
  if (const LinkChain chain = finalTarget(path); chain.refusal != 0) {
    if (::lstat(chain.refusedLink.c_str(), &info) != 0) return {};
    return "the link " + chain.refusedLink + " is owned by " + userName(info.st_uid) +
           " in a sticky directory that anyone may write, and this run is the user " +
           userName(::geteuid()) + ": it is not followed";
  }
  std::string what = "the file";
  if (::stat(path.c_str(), &info) != 0) {
    const std::optional<std::string> target = finalTarget(path).target;
    what = "its directory";
    if (!target || ::stat(directoryOf(*target).c_str(), &info) != 0) return {};
  }
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
  return what + " is owned by " + userName(info.st_uid) + ":" + groupName(info.st_gid) + ", mode " +
         mode + "; this run is the user " + userName(::geteuid());
}

std::string describeWriteFailure(const FileWriteError& failure) {
  return (failure.step == FileWriteError::Step::kOpen ? "create: " : "write: ") +
         describeFileError(failure.error);
}

std::optional<FileWriteError> replaceFileContents(const std::string& path,
                                                  std::string_view contents) {
  bool taken = false;
  return replaceFileContents(path, [&]() -> std::string_view {
    if (taken) return {};
    taken = true;
    return contents;
  });
}

std::optional<FileWriteError> replaceFileContents(const std::string& path, const NextPiece& next) {
  const LinkChain chain = finalTarget(path);
  if (chain.refusal != 0) return FileWriteError{FileWriteError::Step::kOpen, chain.refusal};
  const std::optional<std::string>& target = chain.target;
  if (!target || target->empty() || target->back() == '/') return writeInPlace(path, next);
  const std::string directory = directoryOf(*target);
  const std::string name = target->substr(target->rfind('/') + 1);
  if (name == "." || name == "..") return writeInPlace(path, next);

  struct stat previous;
  const bool exists = ::lstat(target->c_str(), &previous) == 0;
  if (exists) {
    // Hard links would keep the old text, a special file cannot be renamed over, a file
    // the process may not write must not be replaced behind its permissions, and an access
    // list (granting the name server's user, say) would not carry over to a new file.
    if (!S_ISREG(previous.st_mode) || previous.st_nlink != 1 ||
        ::faccessat(AT_FDCWD, target->c_str(), W_OK, AT_EACCESS) != 0 ||
        ::getxattr(target->c_str(), "system.posix_acl_access", nullptr, 0) >= 0) {
      return writeInPlace(path, next);
    }
  } else if (errno != ENOENT) {
    return writeInPlace(path, next);
  }

  removeAbandonedTemporaryFiles(directory, name);
  // A new file is created as an in-place write would create it: 0666 under the umask and
  // the directory's default ACL.
  TemporaryFile temporary(directory, name, exists ? 0600 : 0666);
  if (!temporary.created()) return writeInPlace(path, next);

  const auto fallBack = [&] {
    temporary.discard();
    return writeInPlace(path, next);
  };
  if (exists) {
    struct stat created;
    if (::fstat(temporary.fd(), &created) != 0) return fallBack();
    // The owner first: changing it may clear set-id bits that the mode then restores.
    if ((created.st_uid != previous.st_uid || created.st_gid != previous.st_gid) &&
        ::fchown(temporary.fd(), previous.st_uid, previous.st_gid) != 0) {
      return fallBack();
    }
    if (::fchmod(temporary.fd(), previous.st_mode & 07777) != 0) return fallBack();
  }

  if (auto failure = writeFailure(writeInPieces(temporary.fd(), next))) return failure;
  if (::fsync(temporary.fd()) != 0) return FileWriteError{FileWriteError::Step::kWrite, errno};
  if (const int error = temporary.close(); error != 0) {
    return FileWriteError{FileWriteError::Step::kWrite, error};
  }
  if (temporary.renameTo(*target)) {
    syncDirectory(directory);
    return std::nullopt;
  }
  // A target that cannot be renamed over (a mount point, for one) can still be written: the
  // pieces are gone, so the text comes back from the temporary file.
  const std::optional<std::string> written = temporary.readBack();
  if (!written) return FileWriteError{FileWriteError::Step::kWrite, errno};
  temporary.discard();
  return writeInPlace(path, *written);
}

std::optional<FileWriteError> replaceOwnFile(const std::string& path,
                                             std::span<const std::string_view> pieces,
                                             mode_t mode) {
  const std::string directory = directoryOf(path);
  const std::string name = path.substr(path.rfind('/') + 1);
  // Copies and metrics are rewritten on every run, so a killed run's leftovers go with the next.
  removeAbandonedTemporaryFiles(directory, name);
  TemporaryFile temporary(directory, name, 0600, false);
  if (!temporary.created()) return FileWriteError{FileWriteError::Step::kOpen, errno};
  if (::fchmod(temporary.fd(), mode) != 0)
    return FileWriteError{FileWriteError::Step::kOpen, errno};
  for (std::string_view piece : pieces)
    if (auto failure = writeFailure(writeAll(temporary.fd(), piece))) return failure;
  if (::fsync(temporary.fd()) != 0) return FileWriteError{FileWriteError::Step::kWrite, errno};
  if (const int error = temporary.close(); error != 0) {
    return FileWriteError{FileWriteError::Step::kWrite, error};
  }
  if (!temporary.renameTo(path)) return FileWriteError{FileWriteError::Step::kWrite, errno};
  syncDirectory(directory);
  return std::nullopt;
}

void removePendingTemporaryFile() noexcept {
  if (pendingSet.exchange(false)) ::unlink(pendingPath);
}

}  // namespace rpzgen
