// SPDX-License-Identifier: MIT
#include "file_replace.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/mounts.h"
#include "support/private_net.h"

namespace rpzgen {
namespace {

namespace fs = std::filesystem;
using testing::directoryEntries;
using testing::fileMode;
using testing::readFile;
using testing::writeFile;
using Entries = std::vector<std::string>;

const std::string kNewText = "new text\n" + std::string(4000, 'n');

/// "ok", or the failed step and its system error, for comparing outcomes as text.
std::string outcome(const std::optional<FileWriteError>& failure) {
  if (!failure) return "ok";
  return std::string(failure->step == FileWriteError::Step::kOpen ? "open: " : "write: ") +
         describeFileError(failure->error);
}

/// A fresh directory for each test, under the umask 022.
class FileReplaceTest : public ::testing::Test {
 protected:
  void SetUp() override { previousUmask_ = ::umask(022); }
  void TearDown() override { ::umask(previousUmask_); }

  std::string replace(const std::string& path) {
    return outcome(replaceFileContents(path, kNewText));
  }

  testing::TempDir dir_;
  const std::string out_ = (dir_.path() / "zone.bind").string();

 private:
  mode_t previousUmask_ = 0;
};

TEST_F(FileReplaceTest, ReplacesLongerFileKeepingItsModeAndLeavesNoTemporaryFile) {
  writeFile(out_, std::string(10000, 'x'));
  ASSERT_EQ(::chmod(out_.c_str(), 0604), 0);
  EXPECT_EQ(replace(out_), "ok");
  EXPECT_EQ(readFile(out_), kNewText);
  EXPECT_EQ(fileMode(out_), 0604u);
  EXPECT_EQ(directoryEntries(dir_.path()), Entries{"zone.bind"});
}

TEST_F(FileReplaceTest, KeepsOwnerAndGroupOfExistingFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand the file to another owner";
  writeFile(out_, "previous");
  ASSERT_EQ(::chown(out_.c_str(), 4321, 8765), 0);
  ASSERT_EQ(::chmod(out_.c_str(), 0640), 0);
  EXPECT_EQ(replace(out_), "ok");
  struct stat info {};
  ASSERT_EQ(::stat(out_.c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, 4321u);
  EXPECT_EQ(info.st_gid, 8765u);
  EXPECT_EQ(info.st_mode & 07777, 0640u);
  EXPECT_EQ(readFile(out_), kNewText);
}

TEST_F(FileReplaceTest, ReplacesTheTargetOfASymbolicLinkChain) {
  const fs::path zones = dir_.path() / "zones";
  fs::create_directory(zones);
  writeFile(zones / "real.bind", "previous");
  ASSERT_EQ(::chmod((zones / "real.bind").c_str(), 0640), 0);
  fs::create_symlink("zones/middle.bind", out_);  // relative to the link's directory
  fs::create_symlink("real.bind", zones / "middle.bind");

  EXPECT_EQ(replace(out_), "ok");
  EXPECT_TRUE(fs::is_symlink(out_));
  EXPECT_TRUE(fs::is_symlink(zones / "middle.bind"));
  EXPECT_EQ(readFile(zones / "real.bind"), kNewText);
  EXPECT_EQ(fileMode(zones / "real.bind"), 0640u);
  EXPECT_EQ(directoryEntries(zones), (Entries{"middle.bind", "real.bind"}));
}

TEST_F(FileReplaceTest, CreatesTheMissingTargetOfADanglingLink) {
  const fs::path target = dir_.path() / "target.bind";
  fs::create_symlink(target, out_);
  EXPECT_EQ(replace(out_), "ok");
  EXPECT_TRUE(fs::is_symlink(out_));
  EXPECT_EQ(readFile(target), kNewText);
  EXPECT_EQ(fileMode(target), 0644u);
}

TEST_F(FileReplaceTest, WritesHardLinkedFileInPlaceSoEveryLinkSeesTheNewText) {
  writeFile(out_, std::string(5000, 'x'));
  fs::create_hard_link(out_, dir_.path() / "other.bind");
  EXPECT_EQ(replace(out_), "ok");
  EXPECT_EQ(readFile(out_), kNewText);
  EXPECT_EQ(readFile(dir_.path() / "other.bind"), kNewText);
  EXPECT_EQ(fs::hard_link_count(out_), 2u);
}

TEST_F(FileReplaceTest, FileWithAnAccessListIsWrittenInPlaceSoTheListStays) {
  writeFile(out_, "previous");
  // An extended access list: owner rw, user 4321 r, group r, mask r, others none.
  struct Entry {
    std::uint16_t tag, perm;
    std::uint32_t id;
  };
  struct {
    std::uint32_t version = 2;
    Entry entries[5] = {
        {0x01, 6, ~0u}, {0x02, 4, 4321}, {0x04, 4, ~0u}, {0x10, 4, ~0u}, {0x20, 0, ~0u}};
  } acl;
  if (::setxattr(out_.c_str(), "system.posix_acl_access", &acl, sizeof acl, 0) != 0) {
    GTEST_SKIP() << "no access lists here: " << std::strerror(errno);
  }
  EXPECT_EQ(replace(out_), "ok");
  EXPECT_EQ(readFile(out_), kNewText);
  EXPECT_GT(::getxattr(out_.c_str(), "system.posix_acl_access", nullptr, 0), 0);
}

/// Hands out `text` in pieces of `pieceSize` bytes through one buffer that each call overwrites,
/// as the zone's renderer does: a writer that used a piece after asking for the next one would
/// write the wrong bytes. `onEachCall` runs before every piece.
class PieceMaker {
 public:
  PieceMaker(std::string text, std::size_t pieceSize, std::function<void()> onEachCall = {})
      : text_(std::move(text)), buffer_(pieceSize, '#'), onEachCall_(std::move(onEachCall)) {}

  NextPiece next() {
    return [this]() -> std::string_view {
      ++calls_;
      if (onEachCall_) onEachCall_();
      std::fill(buffer_.begin(), buffer_.end(), '#');
      const std::size_t size = std::min(buffer_.size(), text_.size() - at_);
      std::copy_n(text_.begin() + static_cast<std::ptrdiff_t>(at_), size, buffer_.begin());
      at_ += size;
      return {buffer_.data(), size};
    };
  }
  const std::string& text() const { return text_; }
  std::size_t calls() const { return calls_; }

 private:
  std::string text_;
  std::string buffer_;
  std::function<void()> onEachCall_;
  std::size_t at_ = 0;
  std::size_t calls_ = 0;
};

std::string longText() {
  std::string text;
  text.resize(20'000'000);
  for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 23);
  return text;
}

TEST_F(FileReplaceTest, PiecesMadeAsTheWriterAsksAreWrittenWholeAndInOrder) {
  PieceMaker maker(longText(), 1'000'003);
  writeFile(out_, "previous");
  EXPECT_EQ(replaceFileContents(out_, maker.next()), std::nullopt);
  EXPECT_TRUE(readFile(out_) == maker.text());
  EXPECT_EQ(maker.calls(), 21u);  // twenty pieces and the empty one after them
  EXPECT_EQ(directoryEntries(dir_.path()), Entries{"zone.bind"});
}

TEST_F(FileReplaceTest, InPlaceWriteTakesEveryPieceBeforeTheFileIsTruncated) {
  writeFile(out_, "previous zone");
  const std::string other = (dir_.path() / "other").string();
  ASSERT_EQ(::link(out_.c_str(), other.c_str()), 0);  // a hard link: written in place
  bool untouched = true;
  PieceMaker maker(longText(), 3'000'000, [&] { untouched &= readFile(out_) == "previous zone"; });
  EXPECT_EQ(replaceFileContents(out_, maker.next()), std::nullopt);
  EXPECT_TRUE(untouched);
  EXPECT_TRUE(readFile(other) == maker.text());
}

TEST_F(FileReplaceTest, TargetThatCannotBeRenamedOverGetsTheWrittenTextInPlace) {
  REQUIRE_PRIVATE_MOUNT_NAMESPACE();
  writeFile(out_, "previous zone");
  const std::string source = (dir_.path() / "source").string();
  writeFile(source, "mounted");
  // A file mounted over the target: the rename fails with EBUSY once the text is written.
  ASSERT_EQ(::mount(source.c_str(), out_.c_str(), nullptr, MS_BIND, nullptr), 0)
      << std::strerror(errno);
  PieceMaker maker(longText(), 1'000'000);
  const std::optional<FileWriteError> failure = replaceFileContents(out_, maker.next());
  const std::string seen = readFile(out_);
  ::umount2(out_.c_str(), MNT_DETACH);
  EXPECT_EQ(outcome(failure), "ok");
  EXPECT_TRUE(seen == maker.text());
  EXPECT_TRUE(readFile(source) == maker.text());  // written through the mount
  EXPECT_EQ(directoryEntries(dir_.path()), (Entries{"source", "zone.bind"}));
}

TEST_F(FileReplaceTest, ReadOnlyDirectoryFallsBackToWritingInPlaceAndFailsCleanly) {
  REQUIRE_PRIVATE_MOUNT_NAMESPACE();
  testing::TmpfsMount locked(dir_.path() / "locked", "size=1m,mode=0755");
  ASSERT_EQ(locked.error(), "");
  const std::string path = (locked.path() / "zone.bind").string();
  writeFile(path, "previous zone");
  ASSERT_EQ(::mount(nullptr, locked.path().c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0)
      << std::strerror(errno);

  EXPECT_EQ(replace(path), "open: Read-only file system");
  EXPECT_EQ(readFile(path), "previous zone");
  EXPECT_EQ(directoryEntries(locked.path()), Entries{"zone.bind"});
}

constexpr uid_t kNobody = 65534;

/// A replacement done as `nobody` in a directory and on a file that root prepared.
struct NobodyCase {
  const char* name;
  mode_t directoryMode;
  std::string before;   // the file's previous content
  bool ownedByNobody;   // else root's
  mode_t fileMode;      // 0: as created under the umask
  const char* outcome;  // of the replacement
  bool replaced;        // the file then holds the new text
};

class FileReplaceAsNobody : public FileReplaceTest,
                            public ::testing::WithParamInterface<NobodyCase> {};

TEST_P(FileReplaceAsNobody, WritesWhatTheUserMayWriteAndKeepsTheOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch to another user";
  const NobodyCase& c = GetParam();
  ASSERT_EQ(::chmod(dir_.path().c_str(), c.directoryMode), 0);
  writeFile(out_, c.before);
  if (c.ownedByNobody) {
    ASSERT_EQ(::chown(out_.c_str(), kNobody, kNobody), 0);
  }
  if (c.fileMode != 0) {
    ASSERT_EQ(::chmod(out_.c_str(), c.fileMode), 0);
  }

  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)
      ::_exit(99);
    ::_exit(replace(out_) == c.outcome ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "expected " << c.outcome;

  EXPECT_EQ(readFile(out_), c.replaced ? kNewText : c.before);
  struct stat info {};
  ASSERT_EQ(::stat(out_.c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, c.ownedByNobody ? kNobody : 0u);
  EXPECT_EQ(directoryEntries(dir_.path()), Entries{"zone.bind"});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FileReplaceAsNobody,
    ::testing::Values(
        // Root's directory: nobody cannot add a temporary file, so its own file is written
        // in place.
        NobodyCase{"UnwritableDirectoryStillLetsAWritableFileBeWrittenInPlace", 0555,
                   std::string(5000, 'x'), true, 0, "ok", true},
        // A replacement would hand root's file to nobody.
        NobodyCase{"OwnerThatCannotBeKeptMakesTheWriteHappenInPlace", 0777, "previous", false, 0666,
                   "ok", true},
        // The directory would allow a rename over the file; its permissions do not.
        NobodyCase{"FileThatMayNotBeWrittenIsNotReplacedBehindItsPermissions", 0777, "previous",
                   true, 0444, "open: Permission denied", false}),
    [](const ::testing::TestParamInfo<NobodyCase>& param) { return param.param.name; });

/// A link planted in a shared directory that a run as root is pointed at.
struct SharedLinkCase {
  const char* name;
  mode_t directoryMode;
  uid_t directoryOwner;
  uid_t linkOwner;
  bool dangling;        // else it names root's private file
  const char* outcome;  // of the replacement
};

class FileReplaceThroughSharedLink : public FileReplaceTest,
                                     public ::testing::WithParamInterface<SharedLinkCase> {};

// As the kernel's fs.protected_symlinks rule: in a sticky world-writable directory only a link
// of the directory's owner or of the user following it is followed.
TEST_P(FileReplaceThroughSharedLink, FollowsOnlyTheLinksTheKernelWouldFollow) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to plant a link owned by another user";
  const SharedLinkCase& c = GetParam();
  const fs::path shared = dir_.path() / "shared";
  const fs::path private_ = dir_.path() / "private";
  fs::create_directory(shared);
  fs::create_directory(private_);
  ASSERT_EQ(::chown(shared.c_str(), c.directoryOwner, c.directoryOwner), 0);
  ASSERT_EQ(::chmod(shared.c_str(), c.directoryMode), 0);
  const fs::path target = private_ / "root.bind";
  if (!c.dangling) {
    writeFile(target, "root only");
    ASSERT_EQ(::chmod(target.c_str(), 0600), 0);
  }
  const fs::path link = shared / "zone.bind";
  fs::create_symlink(target, link);
  ASSERT_EQ(::lchown(link.c_str(), c.linkOwner, c.linkOwner), 0);

  EXPECT_EQ(replace(link.string()), c.outcome);
  const bool followed = std::string(c.outcome) == "ok";
  if (!followed) {
    EXPECT_EQ(describeWriteAccess(link.string()),
              "the link " + link.string() +
                  " is owned by nobody in a sticky directory that anyone may write, and this run "
                  "is the user root: it is not followed");
  }
  if (followed) {
    EXPECT_EQ(readFile(target), kNewText);
  } else if (c.dangling) {
    EXPECT_FALSE(fs::exists(fs::symlink_status(target)));
  } else {
    EXPECT_EQ(readFile(target), "root only");
  }
  EXPECT_EQ(directoryEntries(private_), followed || !c.dangling ? Entries{"root.bind"} : Entries{});
  EXPECT_EQ(directoryEntries(shared), Entries{"zone.bind"});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FileReplaceThroughSharedLink,
    ::testing::Values(
        SharedLinkCase{"OtherUsersLinkInStickyDirectoryIsRefused", 01777, 0, kNobody, false,
                       "open: Permission denied"},
        SharedLinkCase{"OtherUsersDanglingLinkCreatesNothing", 01777, 0, kNobody, true,
                       "open: Permission denied"},
        SharedLinkCase{"OwnLinkInStickyDirectoryIsFollowed", 01777, 0, 0, false, "ok"},
        SharedLinkCase{"DirectoryOwnersLinkIsFollowed", 01777, kNobody, kNobody, false, "ok"},
        SharedLinkCase{"WorldWritableDirectoryWithoutStickyBitFollows", 0777, 0, kNobody, false,
                       "ok"},
        SharedLinkCase{"StickyDirectoryNotWritableByAllFollows", 01775, 0, kNobody, false, "ok"}),
    [](const ::testing::TestParamInfo<SharedLinkCase>& param) { return param.param.name; });

// Runs a replacement of `path` in a child process that `atFirstPiece` ends or holds once the
// temporary file exists; returns the child's pid.
template <typename AtFirstPiece>
pid_t replaceInChild(const std::string& path, AtFirstPiece atFirstPiece) {
  const pid_t child = ::fork();
  if (child == 0) {
    PieceMaker maker(kNewText, 1000, [&, first = true]() mutable {
      if (first) atFirstPiece();
      first = false;
    });
    ::_exit(replaceFileContents(path, maker.next()) ? 1 : 0);
  }
  return child;
}

TEST_F(FileReplaceTest, TemporaryFileOfAKilledRunIsRemovedByTheNextAndNothingElse) {
  writeFile(out_, "previous zone");
  const pid_t killed = replaceInChild(out_, [] { ::raise(SIGKILL); });
  int status = 0;
  ASSERT_EQ(::waitpid(killed, &status, 0), killed);
  ASSERT_TRUE(WIFSIGNALED(status));
  const Entries left = directoryEntries(dir_.path());
  ASSERT_EQ(left.size(), 2u);  // the zone and the killed run's temporary file
  // Files of other names stay: only the temporary-name pattern for this target is removed.
  const Entries others = {".other.bind.AbCd1234", ".zone.bind.AbCd123", ".zone.bind.AbCd12-4",
                          "zone.bind.AbCd1234"};
  for (const std::string& name : others) writeFile(dir_.path() / name, "other");

  EXPECT_EQ(replace(out_), "ok");
  EXPECT_EQ(readFile(out_), kNewText);
  Entries expected = others;
  expected.push_back("zone.bind");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(directoryEntries(dir_.path()), expected);
}

// The kept copies and the metrics file are rewritten on every run; a killed run's temporary file
// for one of them goes with the next write of that file.
TEST_F(FileReplaceTest, OwnFileWriteRemovesAKilledRunsTemporaryFileOfIt) {
  const std::string entry = (dir_.path() / "list-1.copy").string();
  writeFile(dir_.path() / ".list-1.copy.AbCd1234", "left by a killed run");
  writeFile(dir_.path() / ".list-2.copy.AbCd1234", "another entry's");
  const std::string_view pieces[] = {"head\n", "body"};
  EXPECT_EQ(replaceOwnFile(entry, pieces, 0600), std::nullopt);
  EXPECT_EQ(readFile(entry), "head\nbody");
  EXPECT_EQ(directoryEntries(dir_.path()), (Entries{".list-2.copy.AbCd1234", "list-1.copy"}));
}

// Two runs at once: the second one finds the first's temporary file in use and leaves it.
TEST_F(FileReplaceTest, TemporaryFileOfARunStillWritingIsLeftAlone) {
  writeFile(out_, "previous zone");
  int toChild[2];
  int fromChild[2];
  ASSERT_EQ(::pipe(toChild), 0);
  ASSERT_EQ(::pipe(fromChild), 0);
  const pid_t writing = replaceInChild(out_, [&] {
    char byte = 1;
    (void)!::write(fromChild[1], &byte, 1);  // the temporary file exists
    (void)!::read(toChild[0], &byte, 1);     // held until the other run is done
  });
  char byte = 0;
  ASSERT_EQ(::read(fromChild[0], &byte, 1), 1);
  ASSERT_EQ(directoryEntries(dir_.path()).size(), 2u);

  EXPECT_EQ(replace(out_), "ok");
  EXPECT_EQ(directoryEntries(dir_.path()).size(), 2u);  // the first run's file is still there

  ASSERT_EQ(::write(toChild[1], &byte, 1), 1);
  int status = 0;
  ASSERT_EQ(::waitpid(writing, &status, 0), writing);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(readFile(out_), kNewText);
  EXPECT_EQ(directoryEntries(dir_.path()), Entries{"zone.bind"});
  for (const int fd : {toChild[0], toChild[1], fromChild[0], fromChild[1]}) ::close(fd);
}

extern "C" void removeTemporaryAndExit(int) {
  removePendingTemporaryFile();
  ::_exit(0);
}

TEST_F(FileReplaceTest, SignalHandlerHookRemovesTheTemporaryFileOfAnInterruptedWrite) {
  writeFile(out_, "previous zone");
  const pid_t child = ::fork();
  if (child == 0) {
    // Growing a file past the size limit raises SIGXFSZ in the middle of the write.
    struct sigaction action {};
    action.sa_handler = removeTemporaryAndExit;
    ::sigaction(SIGXFSZ, &action, nullptr);
    const struct rlimit limit { 100, 100 };
    ::setrlimit(RLIMIT_FSIZE, &limit);
    replace(out_);
    ::_exit(1);  // the handler did not run
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(readFile(out_), "previous zone");
  EXPECT_EQ(directoryEntries(dir_.path()), Entries{"zone.bind"});
}

}  // namespace
}  // namespace rpzgen
