// SPDX-License-Identifier: MIT
#include "gzip_inflater.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

#include "support/gzip.h"

namespace rpzgen {
namespace {

using testing::gzipped;

struct Inflated {
  std::string body;
  std::optional<std::string> error;  // from feed, or else from finish
};

// Feeds `coded` in pieces of `piece` bytes (all at once for 0), as a body arrives.
Inflated inflateInPieces(std::string_view coded, std::size_t piece) {
  Inflated result;
  GzipInflater inflater([&result](std::string_view bytes) -> std::optional<std::string> {
    result.body.append(bytes);
    return std::nullopt;
  });
  if (piece == 0) piece = std::max<std::size_t>(coded.size(), 1);
  for (std::size_t at = 0; at < coded.size() && !result.error; at += piece) {
    result.error = inflater.feed(coded.substr(at, piece));
  }
  if (!result.error) result.error = inflater.finish();
  return result;
}

TEST(GzipInflater, InflatesWholeMembersAndRefusesTheRestHoweverTheBodyIsCut) {
  std::string text;
  for (int i = 0; i < 50000; ++i) text += "tracker" + std::to_string(i) + ".example\n";
  const std::string coded = gzipped(text);
  const struct {
    const char* label;
    std::string coded;
    std::string body;                  // checked when there is no error
    std::optional<std::string> error;  // the start of the cause
  } cases[] = {
      {"one member, many times the scratch buffer", coded, text, std::nullopt},
      {"two members", gzipped("a.example\n") + gzipped("b.example\n"), "a.example\nb.example\n",
       std::nullopt},
      {"an empty member", gzipped(""), "", std::nullopt},
      {"an empty body", "", "", std::nullopt},
      {"cut inside the member", coded.substr(0, coded.size() - 4), "",
       "gzip: unexpected end of compressed data"},
      {"garbage after the member", gzipped("a.example\n") + "garbage", "",
       "gzip: invalid compressed data: "},
      {"not gzip at all", "this is not gzip data", "", "gzip: invalid compressed data: "},
  };
  for (const auto& c : cases) {
    for (const std::size_t piece : {std::size_t{0}, std::size_t{1}, std::size_t{4096}}) {
      SCOPED_TRACE(std::string(c.label) + ", pieces of " + std::to_string(piece));
      const Inflated result = inflateInPieces(c.coded, piece);
      if (c.error) {
        ASSERT_TRUE(result.error);
        EXPECT_TRUE(result.error->starts_with(*c.error)) << *result.error;
      } else {
        EXPECT_EQ(result.error, std::nullopt);
        EXPECT_EQ(result.body.size(), c.body.size());
        EXPECT_TRUE(result.body == c.body);
      }
    }
  }
}

}  // namespace
}  // namespace rpzgen
