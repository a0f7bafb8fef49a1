// SPDX-License-Identifier: MIT
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace rpzgen {

/// True when `text` is a domain name that may enter a domain list: one or more labels of 1 to 63
/// characters (letters, digits, "_" and, after the first character, "-") joined by single dots,
/// with no final dot, with at most 255 bytes that are not dots, and not an IPv4 address in
/// dotted-decimal form, nor a response policy trigger (a last label of rpz-client-ip, rpz-ip,
/// rpz-nsip or rpz-nsdname, in any case).
bool isValidDomainName(std::string_view text);

/// The run of name bytes (letters, digits, "_", "-" and ".") that begins a text, and whether
/// that run is a name isValidDomainName accepts.
struct NameScan {
  const char* end;  // the first byte that no name holds, or the end of the text
  bool valid;
};

/// Scans [begin, end) up to the first byte that no name holds, in one pass over the bytes, for
/// the parsers' hot loop; isValidDomainName(text) is a scan that reaches the end and is valid.
inline NameScan scanDomainName(const char* begin, const char* end);

namespace name_scan_detail {

enum : std::uint8_t {
  kLabelByte = 1,  // letter, digit, "_" or "-"
  kNotDigit = 2,   // letter, "_" or "-": the text is no IPv4 address
  kDotByte = 4,
};

constexpr std::array<std::uint8_t, 256> makeNameByteClasses() {
  std::array<std::uint8_t, 256> classes{};
  for (int c = 'a'; c <= 'z'; ++c) classes[c] = kLabelByte | kNotDigit;
  for (int c = 'A'; c <= 'Z'; ++c) classes[c] = kLabelByte | kNotDigit;
  for (int c = '0'; c <= '9'; ++c) classes[c] = kLabelByte;
  classes['_'] = kLabelByte | kNotDigit;
  classes['-'] = kLabelByte | kNotDigit;
  classes['.'] = kDotByte;
  return classes;
}

inline constexpr std::array<std::uint8_t, 256> kNameByteClasses = makeNameByteClasses();

// A label of label bytes is 1 to 63 of them and does not begin with "-". (A final "_" counts
// towards its label: a 64-character label is never let through, since the name server refuses
// the whole zone over one such name.)
inline bool isLabel(const char* begin, const char* end) {
  const auto length = static_cast<std::size_t>(end - begin);
  return length - 1 < 63 && *begin != '-';
}

bool isDottedIpv4Address(std::string_view text);
bool isPolicyTriggerLabel(std::string_view label);

}  // namespace name_scan_detail

inline NameScan scanDomainName(const char* const begin, const char* const end) {
  using namespace name_scan_detail;
  const char* p = begin;
  const char* label = begin;
  std::uint8_t seen = 0;
  bool labels = true;
  std::size_t dots = 0;
  for (; p != end; ++p) {
    const std::uint8_t c = kNameByteClasses[static_cast<unsigned char>(*p)];
    seen |= c;
    if (c & kLabelByte) continue;
    if (c != kDotByte) break;
    labels &= isLabel(label, p);
    label = p + 1;
    ++dots;
  }
  // An empty last label also rules out an empty text and a final dot, which makes the owner
  // name absolute, outside the policy zone: BIND skips that record, Unbound refuses the zone.
  if (!labels || !isLabel(label, p)) return {p, false};
  if (static_cast<std::size_t>(p - begin) - dots > 255) return {p, false};
  const std::string_view text(begin, static_cast<std::size_t>(p - begin));
  if (!(seen & kNotDigit)) return {p, !isDottedIpv4Address(text)};
  return {p, !isPolicyTriggerLabel(text.substr(static_cast<std::size_t>(label - begin)))};
}

}  // namespace rpzgen
