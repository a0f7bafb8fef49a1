// SPDX-License-Identifier: MIT
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

/// Scans [begin, end) up to the first byte that no name holds, in one pass, for the parsers' hot
/// loop; isValidDomainName(text) is a scan that reaches the end and is valid. The bytes up to
/// `readable` (at or after `end`) may be read, though they are no part of the text.
inline NameScan scanDomainName(const char* begin, const char* end, const char* readable);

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

// Whether the run of name bytes [begin, end) is a name: the last steps of a scan.
inline NameScan finishScan(const char* begin, const char* end, const char* lastLabel,
                           std::uint8_t seen) {
  const std::string_view text(begin, static_cast<std::size_t>(end - begin));
  if (!(seen & kNotDigit)) return {end, !isDottedIpv4Address(text)};
  return {end, !isPolicyTriggerLabel(text.substr(static_cast<std::size_t>(lastLabel - begin)))};
}

// The scan one byte at a time: for long runs, and near the end of what may be read.
inline NameScan scanByBytes(const char* const begin, const char* const end) {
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
  return finishScan(begin, p, label, seen);
}

#if defined(__SSE2__)
// One bit per byte of 16, set for the bytes that `mask` marks.
inline std::uint64_t bitsOf(__m128i mask) {
  return static_cast<std::uint16_t>(_mm_movemask_epi8(mask));
}

// The bytes of `v` in [low, low + count), compared as unsigned bytes.
inline __m128i inRange(__m128i v, char low, int count) {
  const __m128i shifted = _mm_xor_si128(_mm_sub_epi8(v, _mm_set1_epi8(low)), _mm_set1_epi8(-128));
  return _mm_cmplt_epi8(shifted, _mm_set1_epi8(static_cast<char>(-128 + count)));
}
#endif

}  // namespace name_scan_detail

inline NameScan scanDomainName(const char* const begin, const char* const end,
                               const char* const readable) {
  using namespace name_scan_detail;
#if defined(__SSE2__)
  // Most names are shorter than 64 bytes: their bytes are classed 16 at a time, and the labels
  // checked on bit masks, so no label can be longer than 63 bytes here.
  if (readable - begin >= 64) {
    std::uint64_t nameBytes = 0, dotBytes = 0, hyphens = 0, notDigits = 0;
    for (int chunk = 0; chunk < 4; ++chunk) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(begin + 16 * chunk));
      const __m128i letter = inRange(_mm_or_si128(v, _mm_set1_epi8(0x20)), 'a', 26);
      const __m128i hyphen = _mm_cmpeq_epi8(v, _mm_set1_epi8('-'));
      const __m128i dot = _mm_cmpeq_epi8(v, _mm_set1_epi8('.'));
      const __m128i notDigit =
          _mm_or_si128(_mm_or_si128(letter, hyphen), _mm_cmpeq_epi8(v, _mm_set1_epi8('_')));
      const __m128i name = _mm_or_si128(_mm_or_si128(notDigit, dot), inRange(v, '0', 10));
      const std::uint64_t chunkNameBytes = bitsOf(name);
      const int at = 16 * chunk;
      nameBytes |= chunkNameBytes << at;
      dotBytes |= bitsOf(dot) << at;
      hyphens |= bitsOf(hyphen) << at;
      notDigits |= bitsOf(notDigit) << at;
      if (chunkNameBytes != 0xFFFF) break;
    }
    const std::size_t run =
        nameBytes == ~std::uint64_t{0} ? 64 : static_cast<std::size_t>(__builtin_ctzll(~nameBytes));
    const std::size_t length = std::min(run, static_cast<std::size_t>(end - begin));
    if (length < 64) {
      const char* const stop = begin + length;
      if (length == 0) return {stop, false};
      const std::uint64_t inName = (std::uint64_t{1} << length) - 1;
      const std::uint64_t dots = dotBytes & inName;
      const std::uint64_t labelStarts = (dots << 1 | 1) & inName;
      // An empty label: a dot first, two dots in a row, or a final dot; or one begun with "-".
      if ((dots & (dots << 1 | 1 | std::uint64_t{1} << (length - 1))) != 0 ||
          (hyphens & labelStarts) != 0) {
        return {stop, false};
      }
      const char* const lastLabel = dots == 0 ? begin : begin + 64 - __builtin_clzll(dots);
      return finishScan(begin, stop, lastLabel, (notDigits & inName) != 0 ? kNotDigit : 0);
    }
  }
#endif
  static_cast<void>(readable);
  return scanByBytes(begin, end);
}

}  // namespace rpzgen
