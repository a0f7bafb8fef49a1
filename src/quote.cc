// SPDX-License-Identifier: MIT
#include "quote.h"

#include "utf8.h"

namespace rpzgen {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Writes exactly `digits` digits, highest first, zero-padded and without any bits above them: 0xad
// with 4 digits gives "00ad".
void appendHex(std::string& out, char32_t value, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(value >> shift) & 0xf];
}

// Characters that would not show on a terminal, or would reorder what follows them.
bool isInvisible(char32_t rune) {
  return rune <= 0x9f  // C1 controls (C0 and DEL never reach here)
         || rune == 0xad || (rune >= 0x200b && rune <= 0x200f) ||
         (rune >= 0x2028 && rune <= 0x202e) || (rune >= 0x2060 && rune <= 0x206f) ||
         rune == 0xfeff || rune == 0xfffe || rune == 0xffff;
}

}  // namespace

std::string quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (std::size_t i = 0; i < text.size();) {
    // Where plain char is signed, a byte such as 0xe2 would be negative and pass the ASCII test
    // below without this cast.
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      // Advancing before the switch matters: each `continue` in it goes straight to the loop's
      // next round.
      ++i;
      switch (c) {
        case '"':
          out += "\\\"";
          continue;
        case '\\':
          out += "\\\\";
          continue;
        case '\a':
          out += "\\a";
          continue;
        case '\b':
          out += "\\b";
          continue;
        case '\f':
          out += "\\f";
          continue;
        case '\n':
          out += "\\n";
          continue;
        case '\r':
          out += "\\r";
          continue;
        case '\t':
          out += "\\t";
          continue;
        case '\v':
          out += "\\v";
          continue;
        default:
          break;
      }
      if (c < 0x20 || c == 0x7f) {
        out += "\\x";
        appendHex(out, c, 2);
      } else {
        out += static_cast<char>(c);
      }
      continue;
    }
    const Utf8Char decoded = decodeUtf8(text, i);
    // Length 0 means no valid character starts here. Only this one byte is escaped and decoding
    // resumes at the next, so 0xff followed by "a" gives \xffa.
    if (decoded.length == 0) {
      out += "\\x";
      appendHex(out, c, 2);
      ++i;
    } else if (isInvisible(decoded.codePoint)) {
      out += "\\u";
      appendHex(out, decoded.codePoint, 4);
      i += decoded.length;
    } else {
      out.append(text.substr(i, decoded.length));
      i += decoded.length;
    }
  }
  out += '"';
  return out;
}

}  // namespace rpzgen
