// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace rpzgen {

/// True for the ASCII digits 0 to 9.
constexpr bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }

/// True for the ASCII letters, capital or small.
constexpr bool isAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

/// `c` with an ASCII capital letter turned into its small letter; every other byte as it is.
constexpr char asciiLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

/// `c` with an ASCII small letter turned into its capital letter; every other byte as it is.
constexpr char asciiUpper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

/// `text` with every ASCII capital letter turned into its small letter.
inline std::string lowerAscii(std::string_view text) {
  std::string result(text);
  for (char& c : result) c = asciiLower(c);
  return result;
}

/// True when `text` is `lowerCase` but for the case of ASCII letters; `lowerCase` holds no
/// capital letter.
constexpr bool equalsIgnoringAsciiCase(std::string_view text, std::string_view lowerCase) {
  if (text.size() != lowerCase.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (asciiLower(text[i]) != lowerCase[i]) return false;
  }
  return true;
}

}  // namespace rpzgen
