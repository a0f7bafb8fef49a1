// SPDX-License-Identifier: MIT
#pragma once

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

namespace rpzgen::testing {

/// A gzip-coded body inflated: the bytes, and the cause of the first failure if any.
struct Inflated {
  std::string body;
  std::optional<std::string> error;
  bool operator==(const Inflated&) const = default;
};

inline void PrintTo(const Inflated& inflated, std::ostream* out) {
  *out << inflated.body.size() << " bytes, " << inflated.error.value_or("no error");
}

/// The cause an inflated body is refused with once it passes `limit` bytes.
inline constexpr std::string_view kPastLimit = "past the limit";

/// What zlib itself makes of `coded` fed in pieces of `piece` bytes (all at once for 0), in the
/// words the inflater reports, with an output that refuses more than `limit` bytes: the
/// reference the inflater's verdicts must match.
inline Inflated zlibInflated(std::string_view coded, std::size_t piece,
                             std::size_t limit = SIZE_MAX) {
  Inflated result;
  z_stream stream{};
  if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK) return {"", "inflateInit2 failed"};
  bool ended = false;
  if (piece == 0) piece = coded.size() + 1;
  for (std::size_t at = 0; at < coded.size() && !result.error; at += piece) {
    const std::string_view data = coded.substr(at, piece);
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    while (stream.avail_in > 0 && !result.error) {
      if (ended) {
        inflateReset(&stream);
        ended = false;
      }
      Bytef scratch[64 * 1024];
      stream.next_out = scratch;
      stream.avail_out = sizeof scratch;
      const int rc = inflate(&stream, Z_NO_FLUSH);
      const std::size_t produced = sizeof scratch - stream.avail_out;
      if (produced > limit - result.body.size()) {
        result.error = std::string(kPastLimit);
      } else {
        result.body.append(reinterpret_cast<const char*>(scratch), produced);
        if (rc == Z_STREAM_END) {
          ended = true;
        } else if (rc == Z_DATA_ERROR) {
          result.error = std::string("gzip: invalid compressed data: ") + stream.msg;
        } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
          result.error = "zlib failed with " + std::to_string(rc);
        }
      }
    }
  }
  if (!result.error && !coded.empty() && !ended)
    result.error = "gzip: unexpected end of compressed data";
  inflateEnd(&stream);
  return result;
}

}  // namespace rpzgen::testing
