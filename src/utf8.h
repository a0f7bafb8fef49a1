#pragma once

#include <cstddef>
#include <string_view>

namespace rpzgen {

/// The byte length of the character that begins at `text[pos]` (pos < size): the length of a
/// valid UTF-8 sequence, or 1 for a byte that does not begin one.
inline std::size_t utf8CharLength(std::string_view text, std::size_t pos) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[pos + i]); };
  const auto continuation = [&](std::size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return pos + i < text.size() && byte(i) >= lo && byte(i) <= hi;
  };
  const unsigned char b0 = byte(0);
  if (b0 < 0x80) return 1;
  if (b0 >= 0xC2 && b0 <= 0xDF) return continuation(1) ? 2 : 1;
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    // Overlong forms (E0 80..9F) and surrogates (ED A0..BF) are not valid.
    const unsigned char lo = b0 == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = b0 == 0xED ? 0x9F : 0xBF;
    return continuation(1, lo, hi) && continuation(2) ? 3 : 1;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    // Overlong forms (F0 80..8F) and code points above U+10FFFF (F4 90..) are not valid.
    const unsigned char lo = b0 == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = b0 == 0xF4 ? 0x8F : 0xBF;
    return continuation(1, lo, hi) && continuation(2) && continuation(3) ? 4 : 1;
  }
  return 1;
}

/// The number of characters of `text`, each byte that does not begin a valid UTF-8 sequence
/// counting as one.
inline std::size_t utf8CharCount(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t pos = 0; pos < text.size(); pos += utf8CharLength(text, pos)) ++count;
  return count;
}

}  // namespace rpzgen
