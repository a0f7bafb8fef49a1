// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <string_view>

namespace rpzgen {

/// One decoded UTF-8 character: its code point and its length in bytes; the length is 0 when
/// the bytes are not a valid, shortest-form encoding of a scalar value.
struct Utf8Char {
  char32_t codePoint;
  std::size_t length;
};

/// Decodes the character that begins at `text[pos]` (pos < size). The allow-list's ".", the
/// name-length limit and the quoting of messages all read characters this one way.
inline Utf8Char decodeUtf8(std::string_view text, std::size_t pos) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[pos + i]); };
  const unsigned char b0 = byte(0);
  if (b0 < 0x80) return {b0, 1};
  std::size_t length;
  char32_t value;
  // The bounds of the second byte; they rule out overlong forms (E0 80..9F, F0 80..8F),
  // surrogates (ED A0..BF) and code points above U+10FFFF (F4 90..).
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2, value = b0 & 0x1Fu;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3, value = b0 & 0x0Fu;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4, value = b0 & 0x07u;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {0, 0};
  }
  if (text.size() - pos < length) return {0, 0};
  for (std::size_t i = 1; i < length; ++i) {
    const unsigned char b = byte(i);
    if (b < (i == 1 ? lo : 0x80) || b > (i == 1 ? hi : 0xBF)) return {0, 0};
    value = value << 6 | (b & 0x3Fu);
  }
  return {value, length};
}

/// The byte length of the character that begins at `text[pos]` (pos < size): the length of a
/// valid UTF-8 sequence, or 1 for a byte that does not begin one.
inline std::size_t utf8CharLength(std::string_view text, std::size_t pos) {
  const std::size_t length = decodeUtf8(text, pos).length;
  return length != 0 ? length : 1;
}

/// The number of characters of `text`, each byte that does not begin a valid UTF-8 sequence
/// counting as one.
inline std::size_t utf8CharCount(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t pos = 0; pos < text.size(); pos += utf8CharLength(text, pos)) ++count;
  return count;
}

}  // namespace rpzgen
