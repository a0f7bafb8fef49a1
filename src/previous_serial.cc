// SPDX-License-Identifier: MIT
#include "previous_serial.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <memory>

#include "ascii.h"
#include "log.h"

namespace rpzgen {
namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// Where a field that is not a quoted text ends.
bool endsField(char c) { return isBlank(c) || c == '\n' || c == '(' || c == ')' || c == ';'; }

std::optional<std::uint32_t> parseSerial(std::string_view text) {
  std::uint32_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Reads the master file's fields one by one: blanks and parentheses separate them, ";" starts
// a comment, a quoted text is one field.
class FieldReader {
 public:
  explicit FieldReader(std::string_view text) : text_(text) {}

  /// The next field, or nullopt at the end; `atLineStart` tells whether it begins a line.
  std::optional<std::string_view> next(bool& atLineStart) {
    bool lineStart = at_ == 0 || text_[at_ - 1] == '\n';
    while (at_ < text_.size()) {
      const char c = text_[at_];
      if (c == '\n') {
        lineStart = true;
        ++at_;
      } else if (isBlank(c) || c == '(' || c == ')') {
        lineStart = false;
        ++at_;
      } else if (c == ';') {
        while (at_ < text_.size() && text_[at_] != '\n') ++at_;
      } else {
        break;
      }
    }
    if (at_ == text_.size()) return std::nullopt;
    const std::size_t start = at_;
    if (text_[at_] == '"') {
      at_ = text_.find('"', at_ + 1);
      if (at_ == std::string_view::npos) return std::nullopt;  // cut off inside a text
      ++at_;
    } else {
      while (at_ < text_.size() && !endsField(text_[at_])) ++at_;
    }
    // A field cut off by the end of the head may be incomplete.
    if (at_ == text_.size()) return std::nullopt;
    atLineStart = lineStart;
    return text_.substr(start, at_ - start);
  }

 private:
  std::string_view text_;
  std::size_t at_ = 0;
};

}  // namespace

std::optional<std::uint32_t> soaSerialIn(std::string_view head) {
  FieldReader fields(head);
  bool atLineStart = false;
  // A field at the start of a line is an owner name, even one spelled "soa".
  for (auto field = fields.next(atLineStart); field; field = fields.next(atLineStart)) {
    if (atLineStart || !equalsIgnoringAsciiCase(*field, "soa")) continue;
    std::optional<std::string_view> serial;
    for (int i = 0; i < 3; ++i) {  // primary name server, mailbox, serial
      serial = fields.next(atLineStart);
      if (!serial) return std::nullopt;
    }
    return parseSerial(*serial);
  }
  return std::nullopt;
}

std::optional<std::uint32_t> readZoneSerial(const std::string& path) {
  // Without O_NONBLOCK, opening a FIFO would wait for a writer that may never come.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat info;
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  const auto buffer = std::make_unique_for_overwrite<char[]>(kZoneHeadBytes);
  std::size_t size = 0;
  while (size < kZoneHeadBytes) {
    const ssize_t got = ::read(fd, buffer.get() + size, kZoneHeadBytes - size);
    if (got <= 0) break;
    size += static_cast<std::size_t>(got);
  }
  ::close(fd);
  return soaSerialIn(std::string_view(buffer.get(), size));
}

bool serialNewer(std::uint32_t a, std::uint32_t b) {
  const std::uint32_t ahead = a - b;  // modulo 2^32
  return ahead != 0 && ahead < 0x80000000u;
}

std::uint32_t serialFollowing(std::uint32_t clock, std::uint32_t previous) {
  if (serialNewer(clock, previous)) return clock;
  if (clock > previous) return previous + 0x7fffffffu;
  return previous + 1;  // 4294967295 wraps to 0
}

std::string serialForZoneFile(const std::string& clockSerial, const std::string& path) {
  // A clock serial beyond 32 bits has no successor to compute; it is written as it is.
  const std::optional<std::uint32_t> clock = parseSerial(clockSerial);
  if (!clock) return clockSerial;
  const std::optional<std::uint32_t> previous = readZoneSerial(path);
  if (!previous) return clockSerial;
  const std::uint32_t serial = serialFollowing(*clock, *previous);
  if (serial == *clock) return clockSerial;
  std::string written = std::to_string(serial);
  logf("[DEBUG] Serial %s written instead of the clock's %s: %s already holds serial %u\n",
       written.c_str(), clockSerial.c_str(), path.c_str(), *previous);
  return written;
}

}  // namespace rpzgen
