// SPDX-License-Identifier: MIT
// The gzip decoder over arbitrary bodies cut into arbitrary pieces.
//
// The first input byte gives the piece size (1 to 256 bytes), the rest is the body. Checked: a
// body fed piece by piece gives what it gives fed whole (the same bytes, the same cause) and what
// zlib itself gives, and the body gzip-coded by zlib inflates back to exactly the body, however
// it is cut.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "gzip_inflater.h"
#include "support/gzip.h"
#include "support/zlib_inflate.h"

namespace {

using rpzgen::testing::Inflated;

Inflated inflateInPieces(std::string_view coded, std::size_t piece) {
  Inflated result;
  rpzgen::GzipInflater inflater([&result](std::string_view bytes) -> std::optional<std::string> {
    result.body.append(bytes);
    return std::nullopt;
  });
  for (std::size_t at = 0; at < coded.size() && !result.error; at += piece) {
    result.error = inflater.feed(coded.substr(at, piece));
  }
  if (!result.error) result.error = inflater.finish();
  return result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1 || size > 4096) return -1;  // a small body can still inflate a thousandfold
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t piece = static_cast<std::size_t>(data[0]) + 1;
  const std::string_view body = input.substr(1);

  const Inflated whole = inflateInPieces(body, body.size() + 1);
  const Inflated cut = inflateInPieces(body, piece);
  if (whole.error != cut.error) {
    rpzgen::fuzz::fail(
        "GzipInflater: a cut body fails otherwise", input,
        "whole: " + whole.error.value_or("(none)") + ", cut: " + cut.error.value_or("(none)"));
  }
  if (!whole.error && whole.body != cut.body) {
    rpzgen::fuzz::fail("GzipInflater: a cut body inflates otherwise", input);
  }
  const Inflated zlibs = rpzgen::testing::zlibInflated(body, piece);
  if (cut.error != zlibs.error || cut.body != zlibs.body) {
    rpzgen::fuzz::fail(
        "GzipInflater: zlib inflates the body otherwise", input,
        "ours: " + cut.error.value_or("(none)") + ", zlib's: " + zlibs.error.value_or("(none)"));
  }

  const Inflated back = inflateInPieces(rpzgen::testing::gzipped(body), piece);
  if (back.error || back.body != body) {
    rpzgen::fuzz::fail("GzipInflater: zlib's own coding does not inflate back", input,
                       back.error.value_or(""));
  }
  return 0;
}
