// SPDX-License-Identifier: MIT
#include "zone_settings_check.h"

#include <cstddef>
#include <cstdint>

#include "ascii.h"
#include "log.h"
#include "quote.h"

namespace rpzgen {
namespace {

constexpr std::uint64_t kMaxUint32 = 4294967295;
constexpr std::size_t kMaxLabel = 63;
// A name's wire form is its text (without a final dot) plus two bytes, and at most 255 bytes.
constexpr std::size_t kMaxHostName = 253;
// DOMAIN is also written as the parent of "blocked." in every CNAME target.
constexpr std::size_t kMaxBaseDomain = kMaxHostName - 8;
// The name server reads a time value into a buffer of 64 bytes.
constexpr std::size_t kMaxTimeValue = 63;

// The form each kind must have, as the refusal names it.
const char* formOf(ZoneValueKind kind) {
  switch (kind) {
    case ZoneValueKind::kTime:
      return "a BIND time value such as 3600, 1h or 1d, of at most 4294967295 seconds";
    case ZoneValueKind::kSerial:
      return "a serial of decimal digits from 0 to 4294967295";
    case ZoneValueKind::kBaseDomain:
      return "a host name such as example.com: labels of 1 to 63 letters, digits and inner "
             "hyphens, no final dot, at most 245 characters";
    case ZoneValueKind::kNameServer:
      return "a host name such as ns1.example.com: labels of 1 to 63 letters, digits and inner "
             "hyphens, no final dot, at most 253 characters";
    case ZoneValueKind::kMailbox:
      return "a mailbox such as hostmaster@example.com: a local part without blanks, control "
             "characters or ( ) ; \", then a host name";
  }
  return "";
}

constexpr const char* kRefusal = "[FATAL] %s (-%s) is %s, which BIND would not load; use %s\n";

// The zone file's reader passes over blanks, tabs and carriage returns around a number, so a
// value that an environment file carried over from another system still loads.
std::string_view withoutSurroundingBlanks(std::string_view text) {
  constexpr std::string_view kBlanks = " \t\r";
  const std::size_t begin = text.find_first_not_of(kBlanks);
  if (begin == std::string_view::npos) return {};
  return text.substr(begin, text.find_last_not_of(kBlanks) + 1 - begin);
}

// Decimal digits up to the first other byte, from `pos` on; nullopt for none or over 32 bits.
std::optional<std::uint64_t> readUint32(std::string_view text, std::size_t& pos) {
  const std::size_t begin = pos;
  std::uint64_t value = 0;
  for (; pos < text.size() && isAsciiDigit(text[pos]); ++pos) {
    value = value * 10 + static_cast<std::uint64_t>(text[pos] - '0');
    if (value > kMaxUint32) return std::nullopt;
  }
  if (pos == begin) return std::nullopt;
  return value;
}

std::uint64_t secondsPerUnit(char unit) {
  switch (unit) {
    case 'w':
    case 'W':
      return 7 * 24 * 3600;
    case 'd':
    case 'D':
      return 24 * 3600;
    case 'h':
    case 'H':
      return 3600;
    case 'm':
    case 'M':
      return 60;
    case 's':
    case 'S':
      return 1;
    default:
      return 0;
  }
}

// A plain number, or numbers each followed by a unit (1h30m, 2D, 1w2d): that is how the name
// server reads them. It also takes a last number without a unit, but only while what comes
// before it adds up to nothing (0h5).
bool isTimeValue(std::string_view text) {
  text = withoutSurroundingBlanks(text);
  if (text.empty() || text.size() > kMaxTimeValue) return false;
  std::uint64_t total = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::optional<std::uint64_t> number = readUint32(text, pos);
    if (!number) return false;
    if (pos == text.size()) {
      if (total != 0) return false;
      total = *number;
      break;
    }
    const std::uint64_t unit = secondsPerUnit(text[pos++]);
    if (unit == 0) return false;
    // At most 31 parts of at most 2^32 weeks: no overflow in 64 bits.
    total += *number * unit;
  }
  return total <= kMaxUint32;
}

bool isSerial(std::string_view text) {
  text = withoutSurroundingBlanks(text);
  std::size_t pos = 0;
  return readUint32(text, pos) && pos == text.size();
}

// Host names as the name server's name check takes them in a primary zone: letters, digits and
// hyphens, no label beginning or ending with a hyphen.
bool isHostName(std::string_view text, std::size_t maxLength) {
  if (text.empty() || text.size() > maxLength) return false;
  std::size_t labelStart = 0;
  for (std::size_t pos = 0; pos <= text.size(); ++pos) {
    if (pos < text.size() && text[pos] != '.') {
      if (!(isAsciiLetter(text[pos]) || isAsciiDigit(text[pos])) && text[pos] != '-') return false;
      continue;
    }
    const std::size_t length = pos - labelStart;
    if (length == 0 || length > kMaxLabel) return false;
    if (text[labelStart] == '-' || text[pos - 1] == '-') return false;
    labelStart = pos + 1;
  }
  return true;
}

// A byte of the mailbox's first label: printable ASCII, and where written plainly none of the
// bytes the zone file's reader treats specially.
bool isPlainLocalPartByte(char c) {
  if (c <= ' ' || c > '~') return false;
  return c != '(' && c != ')' && c != ';' && c != '"' && c != '\\';
}

// The mailbox: a first label (the local part) of any printable bytes, with the zone file's
// backslash escapes ("first\.last"), then a host name when more follows.
bool isMailbox(std::string_view text) {
  std::size_t pos = 0;
  std::size_t firstLabel = 0;  // bytes once escapes are decoded
  while (pos < text.size() && text[pos] != '.') {
    char decoded = text[pos++];
    if (decoded == '\\') {
      if (pos == text.size()) return false;  // it would escape the dot written after it
      if (isAsciiDigit(text[pos])) {
        if (pos + 3 > text.size() || !isAsciiDigit(text[pos + 1]) || !isAsciiDigit(text[pos + 2])) {
          return false;
        }
        const int value =
            (text[pos] - '0') * 100 + (text[pos + 1] - '0') * 10 + (text[pos + 2] - '0');
        if (value > 255) return false;
        decoded = static_cast<char>(value);
        pos += 3;
      } else {
        decoded = text[pos++];
      }
      if (decoded <= ' ' || decoded > '~') return false;
    } else if (!isPlainLocalPartByte(decoded)) {
      return false;
    }
    ++firstLabel;
  }
  if (firstLabel == 0 || firstLabel > kMaxLabel) return false;
  if (pos == text.size()) return true;
  const std::string_view rest = text.substr(pos + 1);
  return isHostName(rest, kMaxHostName - 1 - firstLabel);
}

}  // namespace

bool zoneValueLoads(ZoneValueKind kind, std::string_view value) {
  switch (kind) {
    case ZoneValueKind::kTime:
      return value.empty() || isTimeValue(value);
    case ZoneValueKind::kSerial:
      return value.empty() || isSerial(value);
    case ZoneValueKind::kBaseDomain:
      return isHostName(value, kMaxBaseDomain);
    case ZoneValueKind::kNameServer:
      return isHostName(value, kMaxHostName);
    case ZoneValueKind::kMailbox:
      return value.empty() || isMailbox(value);
  }
  return false;
}

std::string refusedZoneValueMessage(ZoneValueKind kind, std::string_view variable,
                                    std::string_view option, std::string_view value) {
  return formatMessage(kRefusal, std::string(variable).c_str(), std::string(option).c_str(),
                       quote(value).c_str(), formOf(kind));
}

}  // namespace rpzgen
