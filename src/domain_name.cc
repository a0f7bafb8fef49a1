// SPDX-License-Identifier: MIT
#include "domain_name.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ascii.h"

namespace rpzgen {
namespace {

// What a byte may be inside a name.
enum ByteClass : std::uint8_t {
  kOther = 0,  // refused anywhere
  kStart,      // letter or "_": may begin a label
  kDigit,      // may begin a label; also the only bytes an IPv4 address holds besides dots
  kHyphen,     // allowed inside a label but not at its start
  kDot,        // ends a label
};

constexpr std::array<std::uint8_t, 256> makeByteClasses() {
  std::array<std::uint8_t, 256> classes{};
  for (int c = 'a'; c <= 'z'; ++c) classes[c] = kStart;
  for (int c = 'A'; c <= 'Z'; ++c) classes[c] = kStart;
  for (int c = '0'; c <= '9'; ++c) classes[c] = kDigit;
  classes['_'] = kStart;
  classes['-'] = kHyphen;
  classes['.'] = kDot;
  return classes;
}

constexpr std::array<std::uint8_t, 256> kByteClasses = makeByteClasses();

constexpr std::size_t kMaxLabel = 63;
constexpr std::size_t kMaxNonDotBytes = 255;

// Four decimal numbers 0 to 255 without leading zeros, joined by single dots.
bool isDottedIpv4Address(std::string_view text) {
  std::size_t pos = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (pos >= text.size() || text[pos] != '.') return false;
      ++pos;
    }
    const std::size_t begin = pos;
    unsigned value = 0;
    while (pos < text.size() && isAsciiDigit(text[pos]) && pos - begin < 4) {
      value = value * 10 + static_cast<unsigned>(text[pos] - '0');
      ++pos;
    }
    const std::size_t digits = pos - begin;
    if (digits == 0 || digits > 3 || value > 255) return false;
    if (digits > 1 && text[begin] == '0') return false;
  }
  return pos == text.size();
}

// In a response policy zone a name ending in one of these labels is not a domain but a trigger
// on client addresses, answer addresses or name servers: one such line in a list would rewrite
// answers for every client, whatever it asked.
constexpr std::string_view kPolicyTriggerLabels[] = {"rpz-client-ip", "rpz-ip", "rpz-nsip",
                                                     "rpz-nsdname"};

bool isPolicyTriggerLabel(std::string_view label) {
  if (label.size() < 6 || (label[0] != 'r' && label[0] != 'R')) return false;
  for (std::string_view trigger : kPolicyTriggerLabels) {
    if (equalsIgnoringAsciiCase(label, trigger)) return true;
  }
  return false;
}

}  // namespace

bool isValidDomainName(std::string_view text) {
  if (text.empty()) return false;
  std::size_t labelLength = 0;
  std::size_t dots = 0;
  bool digitsAndDotsOnly = true;
  for (const char ch : text) {
    const std::uint8_t cls = kByteClasses[static_cast<unsigned char>(ch)];
    switch (cls) {
      case kStart:
        digitsAndDotsOnly = false;
        ++labelLength;
        break;
      case kDigit:
        ++labelLength;
        break;
      case kHyphen:
        if (labelLength == 0) return false;
        digitsAndDotsOnly = false;
        ++labelLength;
        break;
      case kDot:
        if (labelLength == 0) return false;
        labelLength = 0;
        ++dots;
        continue;
      default:
        return false;
    }
    // A final "_" counts towards its label here: a 64-character label is never let through,
    // since the name server refuses the whole zone over one such name.
    if (labelLength > kMaxLabel) return false;
  }
  // A final dot makes the owner name absolute, outside the policy zone: BIND skips that record,
  // Unbound refuses the whole zone over it.
  if (labelLength == 0) return false;
  if (text.size() - dots > kMaxNonDotBytes) return false;
  if (digitsAndDotsOnly) return !isDottedIpv4Address(text);
  return !isPolicyTriggerLabel(text.substr(text.size() - labelLength));
}

}  // namespace rpzgen
