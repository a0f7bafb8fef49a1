// SPDX-License-Identifier: MIT
#include "list_copies.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <limits>
#include <new>

#include "file_replace.h"
#include "http_client.h"
#include "log.h"

namespace rpzgen {
namespace {

// The first line of every entry; another version of the format is foreign here.
constexpr std::string_view kMagic = "rpzgen list copy 1\n";
// An entry holds one body of at most the client's size limit and a short head; the URL and
// the validators are capped here so that a head can never be large.
constexpr std::size_t kMaxFieldBytes = 8192;
constexpr std::uint64_t kMaxEntryBytes = kMaxBodyBytes + 8 * kMaxFieldBytes;

// The fields of the head, in their one order; the last one, "check", closes the head.
constexpr std::array<std::string_view, 6> kFields = {"url",           "confirmed", "etag",
                                                     "last-modified", "names",     "bytes"};

bool carriable(std::string_view value) {
  return value.size() <= kMaxFieldBytes &&
         value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

std::uint32_t checksum(std::string_view head, std::string_view body) {
  uLong crc = crc32(0L, Z_NULL, 0);
  for (std::string_view part : {head, body}) {
    // zlib takes lengths of 32 bits: a large body goes in pieces.
    while (!part.empty()) {
      const std::size_t piece = std::min<std::size_t>(part.size(), 1u << 30);
      crc = crc32(crc, reinterpret_cast<const Bytef*>(part.data()), static_cast<uInt>(piece));
      part.remove_prefix(piece);
    }
  }
  return static_cast<std::uint32_t>(crc);
}

std::string hex8(std::uint32_t value) {
  char text[9];
  std::snprintf(text, sizeof text, "%08x", value);
  return text;
}

// A decimal number in its one spelling (no sign, no leading zero), within `limit`.
std::optional<std::uint64_t> decimal(std::string_view text, std::uint64_t limit) {
  if (text.empty() || text.size() > 20 || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (limit - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// Reads the head line by line; every call takes the next line, which must start "name ".
class HeadReader {
 public:
  explicit HeadReader(std::string_view entry) : rest_(entry) {}

  // The value of the next line when it is the field `name`; sets error() otherwise.
  std::optional<std::string_view> field(std::string_view name) {
    const std::size_t end = rest_.find('\n');
    if (end == std::string_view::npos) return fail("truncated");
    std::string_view line = rest_.substr(0, end);
    if (line.size() <= name.size() || line.substr(0, name.size()) != name ||
        line[name.size()] != ' ')
      return fail("corrupt: no " + std::string(name) + " field where one belongs");
    line.remove_prefix(name.size() + 1);
    if (!carriable(line)) return fail("corrupt: the " + std::string(name) + " field");
    rest_.remove_prefix(end + 1);
    return line;
  }

  std::string_view rest() const { return rest_; }
  const std::string& error() const { return error_; }

 private:
  std::nullopt_t fail(std::string error) {
    if (error_.empty()) error_ = std::move(error);
    return std::nullopt;
  }

  std::string_view rest_;
  std::string error_;
};

// FNV-1a over the URL: a file name of fixed length that no URL byte can steer out of the
// directory. A clash of two URLs only makes the entry foreign to one of them.
std::string entryName(std::string_view url) {
  std::uint64_t hash = 0xcbf29ce484222325ull;
  for (unsigned char c : url) hash = (hash ^ c) * 0x100000001b3ull;
  char name[40];
  std::snprintf(name, sizeof name, "list-%016llx.copy", static_cast<unsigned long long>(hash));
  return name;
}

// The whole file at `path` when it is a regular file of at most kMaxEntryBytes; nullopt with
// errno ENOENT when there is none, or with the reason in `error`.
std::optional<std::string> readEntryFile(const std::string& path, std::string& error) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    if (errno != ENOENT) error = "open: " + describeFileError(errno);
    return std::nullopt;
  }
  struct stat info;
  std::optional<std::string> contents;
  if (::fstat(fd, &info) != 0) {
    error = "stat: " + describeFileError(errno);
  } else if (!S_ISREG(info.st_mode)) {
    error = "not a regular file";
  } else if (static_cast<std::uint64_t>(info.st_size) > kMaxEntryBytes) {
    error = "corrupt: larger than any entry";
  } else {
    try {
      contents.emplace(static_cast<std::size_t>(info.st_size), '\0');
      std::size_t at = 0;
      while (at < contents->size()) {
        const ssize_t got = ::read(fd, contents->data() + at, contents->size() - at);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
          error = "read: " + describeFileError(errno);
          contents.reset();
          break;
        }
        if (got == 0) break;  // shrunk since fstat: the decoder finds it truncated
        at += static_cast<std::size_t>(got);
      }
      if (contents) contents->resize(at);
    } catch (const std::bad_alloc&) {
      error = "out of memory";
      contents.reset();
    }
  }
  ::close(fd);
  return contents;
}

}  // namespace

std::optional<std::string> encodeListCopyHead(const ListCopy& copy) {
  for (std::string_view value : {std::string_view(copy.url), std::string_view(copy.validators.etag),
                                 std::string_view(copy.validators.lastModified)})
    if (!carriable(value)) return std::nullopt;
  if (copy.confirmedAt < 0 || copy.body.size() > kMaxBodyBytes) return std::nullopt;
  std::string head(kMagic);
  const std::string values[] = {copy.url,
                                std::to_string(copy.confirmedAt),
                                copy.validators.etag,
                                copy.validators.lastModified,
                                std::to_string(copy.names),
                                std::to_string(copy.body.size())};
  for (std::size_t i = 0; i < kFields.size(); ++i) {
    head.append(kFields[i]).append(" ").append(values[i]).append("\n");
  }
  head += "check " + hex8(checksum(head, copy.body)) + "\n";
  return head;
}

DecodedListCopy decodeListCopy(std::string_view entry) {
  if (entry.size() < kMagic.size() && kMagic.substr(0, entry.size()) == entry)
    return {std::nullopt, "truncated"};
  if (entry.substr(0, kMagic.size()) != kMagic) return {std::nullopt, "foreign: not an entry"};
  HeadReader reader(entry.substr(kMagic.size()));
  std::optional<std::string_view> values[kFields.size()];
  for (std::size_t i = 0; i < kFields.size(); ++i) {
    values[i] = reader.field(kFields[i]);
    if (!values[i]) return {std::nullopt, reader.error()};
  }
  const std::optional<std::string_view> check = reader.field("check");
  if (!check) return {std::nullopt, reader.error()};

  ListCopy copy;
  copy.url = std::string(*values[0]);
  const auto confirmed =
      decimal(*values[1], static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
  const auto names = decimal(*values[4], std::numeric_limits<std::uint64_t>::max());
  const auto bytes = decimal(*values[5], kMaxBodyBytes);
  if (!confirmed || !names || !bytes) return {std::nullopt, "corrupt: a number field"};
  copy.confirmedAt = static_cast<std::int64_t>(*confirmed);
  copy.validators = {std::string(*values[2]), std::string(*values[3])};
  copy.names = *names;
  const std::string_view body = reader.rest();
  if (body.size() < *bytes) return {std::nullopt, "truncated"};
  if (body.size() > *bytes) return {std::nullopt, "corrupt: bytes after the body"};
  copy.body = body;
  const std::string_view head = entry.substr(0, entry.size() - body.size() - check->size() - 7);
  if (*check != hex8(checksum(head, body))) return {std::nullopt, "corrupt: checksum mismatch"};
  return {std::move(copy), {}};
}

std::string ListCopyStore::entryPath(const std::string& url) const {
  return directory_ + "/" + entryName(url);
}

CopyLookup ListCopyStore::read(const std::string& url) const {
  CopyLookup lookup;
  lookup.path = entryPath(url);
  std::string error;
  std::optional<std::string> contents = readEntryFile(lookup.path, error);
  if (!contents) {
    if (!error.empty()) lookup.unusable = std::move(error);
    return lookup;
  }
  auto entry = std::make_unique<std::string>(std::move(*contents));
  DecodedListCopy decoded = decodeListCopy(*entry);
  if (!decoded.copy) {
    lookup.unusable = std::move(decoded.error);
  } else if (decoded.copy->url != url) {
    lookup.unusable = "foreign: the entry of " + decoded.copy->url;
  } else {
    lookup.kept = KeptCopy{std::move(entry), std::move(*decoded.copy)};
  }
  return lookup;
}

std::optional<std::string> ListCopyStore::write(const ListCopy& copy) const {
  const std::optional<std::string> head = encodeListCopyHead(copy);
  if (!head) return "the URL or a validator holds a line break, or the body is too large";
  const std::string_view pieces[] = {*head, copy.body};
  if (const auto failure = replaceOwnFile(entryPath(copy.url), pieces, 0600))
    return describeWriteFailure(*failure);
  return std::nullopt;
}

std::int64_t copyClock() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool mayStandIn(const ListCopy& copy, std::int64_t now) {
  return now - copy.confirmedAt <= kCopyStandInSeconds;
}

std::optional<std::string> answerRefusal(std::uint64_t names, std::uint64_t copyNames) {
  // names * 10 < copyNames and names > copyNames * 10, without overflow.
  const bool underATenth = names < copyNames / 10 + (copyNames % 10 != 0 ? 1 : 0);
  const bool overTenTimes = names / 10 > copyNames || (names / 10 == copyNames && names % 10 != 0);
  const std::string given = names == 0   ? std::string("no names")
                            : names == 1 ? std::string("1 name")
                                         : std::to_string(names) + " names";
  const std::string counts = given + " against " + std::to_string(copyNames) + " in its copy";
  if (names == 0) return counts;
  if (underATenth) return counts + ", under a tenth";
  if (overTenTimes && names - copyNames > 100'000) return counts + ", over ten times as many";
  return std::nullopt;
}

std::string copyDate(std::int64_t seconds) {
  std::string prefix =
      logPrefix(std::chrono::system_clock::time_point(std::chrono::seconds(seconds)));
  if (!prefix.empty() && prefix.back() == ' ') prefix.pop_back();
  return prefix;
}

}  // namespace rpzgen
