// SPDX-License-Identifier: MIT
#pragma once

// Helpers shared by the fuzz targets: a silent logger, the failure report, and plain reference
// pieces (UTF-8 decoding, splitting) written for clarity rather than speed.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "log.h"

namespace rpzgen::fuzz {

/// A log destination that drops every line.
class NullSink : public LogSink {
 public:
  void write(std::string_view) override {}
};

/// Points the process-wide logger at a sink that drops everything, so runs stay quiet.
inline void silenceLogger() {
  static NullSink sink;
  logger().setOutput(sink);
}

/// `text` with every byte outside printable ASCII, and the backslash, as \xHH.
inline std::string escaped(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    }
  }
  return out;
}

/// Reports a disagreement between the code and its reference, with the input, and aborts so
/// that libFuzzer keeps the input as a crash.
[[noreturn]] inline void fail(std::string_view what, std::string_view input,
                              std::string_view detail = {}) {
  std::fprintf(stderr, "\n*** DISAGREEMENT: %.*s\n*** input (%zu bytes): \"%s\"\n",
               static_cast<int>(what.size()), what.data(), input.size(), escaped(input).c_str());
  if (!detail.empty()) {
    std::fprintf(stderr, "*** %.*s\n", static_cast<int>(detail.size()), detail.data());
  }
  std::fflush(stderr);
  std::abort();
}

/// One decoded character: its code point (or -1 for a byte that begins no valid sequence) and
/// its length in bytes.
struct DecodedChar {
  std::int32_t codePoint;
  std::size_t length;
};

/// Decodes the character at `text[pos]` the textbook way: the lead byte gives the length, the
/// continuation bytes the value, and overlong forms, surrogates and values above U+10FFFF are
/// invalid; an invalid start is one byte.
inline DecodedChar decodeUtf8(std::string_view text, std::size_t pos) {
  const auto byte = [&](std::size_t i) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(text[pos + i]));
  };
  const std::uint32_t lead = byte(0);
  std::size_t length;
  std::uint32_t value;
  std::uint32_t smallest;
  if (lead < 0x80) return {static_cast<std::int32_t>(lead), 1};
  if ((lead & 0xE0) == 0xC0) {
    length = 2, value = lead & 0x1F, smallest = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, value = lead & 0x0F, smallest = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, value = lead & 0x07, smallest = 0x10000;
  } else {
    return {-1, 1};
  }
  if (pos + length > text.size()) return {-1, 1};
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return {-1, 1};
    value = (value << 6) | (byte(i) & 0x3F);
  }
  if (value < smallest || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
    return {-1, 1};
  }
  return {static_cast<std::int32_t>(value), length};
}

/// The pieces of `text` between the separator bytes `separator`, including empty ones.
inline std::vector<std::string_view> splitOn(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == separator) {
      pieces.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  return pieces;
}

}  // namespace rpzgen::fuzz
