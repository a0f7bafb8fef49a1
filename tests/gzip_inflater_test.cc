// SPDX-License-Identifier: MIT
#include "gzip_inflater.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "support/gzip.h"
#include "support/zlib_inflate.h"

namespace rpzgen {
namespace {

using testing::gzipped;

using testing::BitWriter;
using testing::Inflated;

// Feeds `coded` in pieces of `piece` bytes (all at once for 0), as a body arrives, to an output
// that refuses more than `limit` bytes.
Inflated inflateInPieces(std::string_view coded, std::size_t piece, std::size_t limit = SIZE_MAX) {
  Inflated result;
  GzipInflater inflater([&](std::string_view bytes) -> std::optional<std::string> {
    EXPECT_FALSE(bytes.empty());
    EXPECT_LE(bytes.size(), GzipInflater::kMostOutput);
    if (bytes.size() > limit - result.body.size()) return std::string(testing::kPastLimit);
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

// A gzip member around `deflate`, whose trailer is right for `text`.
std::string member(const std::string& deflate, std::string_view text = "",
                   std::string_view header = std::string_view("\x1f\x8b\x08\x00\0\0\0\0\0\xff",
                                                              10)) {
  std::string out(header);
  out += deflate;
  const auto crc = static_cast<std::uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(text.data()), static_cast<uInt>(text.size())));
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(crc >> (8 * i)));
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(text.size() >> (8 * i)));
  return out;
}

// A dynamic block's header up to its code lengths: the three counts, and the code-length code's
// lengths in the order the block gives them.
BitWriter dynamicHeader(unsigned lengths, unsigned distances,
                        std::initializer_list<unsigned> codeLengthLengths) {
  BitWriter bits;
  bits.field(1, 1);
  bits.field(2, 2);
  bits.field(lengths - 257, 5);
  bits.field(distances - 1, 5);
  bits.field(static_cast<std::uint32_t>(codeLengthLengths.size() - 4), 4);
  for (const unsigned length : codeLengthLengths) bits.field(length, 3);
  return bits;
}

// Appends `n` copies of a code.
void repeat(BitWriter& bits, int n, std::uint32_t code, int length) {
  for (int i = 0; i < n; ++i) bits.code(code, length);
}

// Code lengths 0 and 1 as one-bit codes (0 and 1), and the codes of a block whose literal 0 and
// end-of-block have one-bit codes and whose one distance code has length `distanceLength`.
std::string literalZeroAndEnd(unsigned distanceLength, std::initializer_list<int> blockCodes) {
  // The code-length code's lengths, for 16 17 18 0 8 7 9 6 10 5 11 4 12 3 13 2 14 1.
  BitWriter bits = dynamicHeader(257, 1, {0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
  bits.code(1, 1);               // literal 0: length 1
  repeat(bits, 255, 0, 1);       // literals 1-255: none
  bits.code(1, 1);               // end of block: length 1
  bits.code(distanceLength, 1);  // distance 0
  for (const int code : blockCodes) bits.code(static_cast<std::uint32_t>(code), 1);
  return bits.finish();
}

// Fixed-code blocks: a literal, then `codes` (code, length) as given.
std::string fixedBlock(std::initializer_list<std::pair<std::uint32_t, int>> codes) {
  BitWriter bits;
  bits.field(1, 1);
  bits.field(1, 2);
  bits.code(0x30 + 'a', 8);
  for (const auto& [code, length] : codes) bits.code(code, length);
  bits.code(0, 7);  // end of block
  return bits.finish();
}

// `literals` letters, then `matches` matches of 258 bytes from 32768 back (the farthest a match
// reaches), in fixed codes; and the text that they stand for, as far as there is one.
std::pair<std::string, std::string> farMatches(std::size_t literals, int matches) {
  BitWriter bits;
  bits.field(1, 1);
  bits.field(1, 2);
  std::string text;
  for (std::size_t i = 0; i < literals; ++i) {
    text.push_back(static_cast<char>('a' + (i * 7 + i / 26) % 26));
    bits.code(0x30 + static_cast<unsigned char>(text.back()), 8);
  }
  for (int i = 0; i < matches; ++i) {
    bits.code(0xc5, 8);  // length 258
    bits.code(29, 5);    // distance 24577 and 13 extra bits
    bits.field(8191, 13);
    // Before 32768 bytes the match reaches before the start, and there is no text to give.
    if (text.size() < 32768) continue;
    for (int j = 0; j < 258; ++j) text.push_back(text[text.size() - 32768]);
  }
  bits.code(0, 7);
  return {bits.finish(), text};
}

TEST(GzipInflater, RefusesExactlyWhatZlibRefusesWithZlibsWords) {
  const std::string text = "ads.example\ntracker.example\n";
  const std::string good = gzipped(text);
  std::string badCrc = good;
  badCrc[badCrc.size() - 8] ^= 1;
  std::string badSize = good;
  badSize[badSize.size() - 1] ^= 1;
  // A header with every optional field; its check value (of the bytes before it) right or wrong.
  std::string fullHeader("\x1f\x8b\x08\x1e\0\0\0\0\0\xff\x03\x00xyzname\0comment\0", 28);
  const auto headerCrc = crc32(0, reinterpret_cast<const Bytef*>(fullHeader.data()),
                               static_cast<uInt>(fullHeader.size()));
  std::string wrongHeaderCrc = fullHeader + std::string("\0\0", 2);
  fullHeader.push_back(static_cast<char>(headerCrc & 0xff));
  fullHeader.push_back(static_cast<char>(headerCrc >> 8 & 0xff));
  const std::string deflated = good.substr(10, good.size() - 18);

  BitWriter storedBits;
  storedBits.field(1, 1);
  storedBits.field(0, 2);
  const std::string stored = storedBits.finish() + std::string("\x05\x00\x00\x00", 4);
  BitWriter reservedBits;
  reservedBits.field(1, 1);
  reservedBits.field(3, 2);
  BitWriter repeatFirst = dynamicHeader(257, 1, {1, 0, 0, 1});  // 0 is code 0, 16 is code 1
  repeatFirst.code(1, 1);
  repeatFirst.field(0, 2);
  BitWriter noEnd = dynamicHeader(257, 1, {0, 0, 1, 1});  // 0 is code 0, 18 is code 1
  noEnd.code(1, 1);
  noEnd.field(127, 7);  // 138 zero lengths
  noEnd.code(1, 1);
  noEnd.field(109, 7);                                          // and 120 more: all of them
  BitWriter allZeroCode = dynamicHeader(257, 1, {0, 0, 0, 0});  // each length is one 0 bit
  repeat(allZeroCode, 258, 0, 1);
  BitWriter tooManyLiterals;
  tooManyLiterals.field(1, 1);
  tooManyLiterals.field(2, 2);
  tooManyLiterals.field(30, 5);
  tooManyLiterals.field(0, 9);
  BitWriter overfullCodeLengths = dynamicHeader(257, 1, {1, 1, 1, 0});
  BitWriter incompleteCodeLengths = dynamicHeader(257, 1, {1, 0, 0, 0});
  BitWriter overfullLiterals =
      dynamicHeader(257, 1, {0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
  repeat(overfullLiterals, 3, 1, 1);  // literals 0-2 of length 1
  repeat(overfullLiterals, 253, 0, 1);
  repeat(overfullLiterals, 2, 1, 1);  // the end of block and the distance
  BitWriter incompleteDistances =
      dynamicHeader(257, 1, {0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 2});
  // Lengths 0, 1 and 2 coded 0, 10 and 11.
  incompleteDistances.code(2, 2);  // literal 0: length 1
  repeat(incompleteDistances, 255, 0, 1);
  incompleteDistances.code(2, 2);  // end of block: length 1
  incompleteDistances.code(3, 2);  // the only distance: length 2

  const auto far = farMatches(32768, 2000);

  const struct {
    const char* label;
    std::string coded;
    std::optional<std::string> error;  // after "gzip: invalid compressed data: "
  } cases[] = {
      {"every header field", member(deflated, text, fullHeader), std::nullopt},
      {"not gzip", "plain text, not gzip", "incorrect header check"},
      {"another method",
       member(deflated, text, std::string_view("\x1f\x8b\x07\0\0\0\0\0\0\xff", 10)),
       "unknown compression method"},
      {"reserved flag",
       member(deflated, text, std::string_view("\x1f\x8b\x08\x20\0\0\0\0\0\xff", 10)),
       "unknown header flags set"},
      {"wrong header check value", member(deflated, text, wrongHeaderCrc), "header crc mismatch"},
      {"reserved block type", member(reservedBits.finish()), "invalid block type"},
      {"stored lengths that disagree", member(stored), "invalid stored block lengths"},
      {"287 literal/length codes", member(tooManyLiterals.finish()),
       "too many length or distance symbols"},
      {"overfull code-length code", member(overfullCodeLengths.finish()),
       "invalid code lengths set"},
      {"incomplete code-length code", member(incompleteCodeLengths.finish()),
       "invalid code lengths set"},
      {"a repeat before any length", member(repeatFirst.finish()), "invalid bit length repeat"},
      {"no end-of-block code", member(noEnd.finish()), "invalid code -- missing end-of-block"},
      {"a code-length code without codes", member(allZeroCode.finish()),
       "invalid code -- missing end-of-block"},
      {"overfull literal/length code", member(overfullLiterals.finish()),
       "invalid literal/lengths set"},
      {"incomplete distance code", member(incompleteDistances.finish()), "invalid distances set"},
      {"a single one-bit distance code", member(literalZeroAndEnd(1, {0, 1}), std::string(1, '\0')),
       std::nullopt},
      {"no distance code", member(literalZeroAndEnd(0, {0, 1}), std::string(1, '\0')),
       std::nullopt},
      {"literal/length code 286", member(fixedBlock({{0xc6, 8}})), "invalid literal/length code"},
      {"distance code 30", member(fixedBlock({{1, 7}, {30, 5}})), "invalid distance code"},
      {"a match before the start", member(fixedBlock({{1, 7}, {1, 5}})),
       "invalid distance too far back"},
      {"a match of the first byte", member(fixedBlock({{1, 7}, {0, 5}}), "aaaa"), std::nullopt},
      {"matches from the farthest back, past many slides of the window",
       member(far.first, far.second), std::nullopt},
      {"a match from one byte farther back than the start", member(farMatches(32767, 1).first),
       "invalid distance too far back"},
      {"wrong check value", badCrc, "incorrect data check"},
      {"wrong length", badSize, "incorrect length check"},
  };
  for (const auto& c : cases) {
    for (const std::size_t piece : {std::size_t{0}, std::size_t{1}, std::size_t{3}}) {
      SCOPED_TRACE(std::string(c.label) + ", pieces of " + std::to_string(piece));
      const Inflated ours = inflateInPieces(c.coded, piece);
      EXPECT_EQ(ours, testing::zlibInflated(c.coded, piece));
      if (c.error) {
        EXPECT_EQ(ours.error, "gzip: invalid compressed data: " + *c.error);
      } else {
        EXPECT_EQ(ours.error, std::nullopt);
      }
    }
  }
}

// Damaged copies of members of every block kind, cut in every way, with outputs that refuse
// more than a random size: the same bytes and the same cause as zlib's, every time.
TEST(GzipInflater, AgreesWithZlibOnDamagedStreams) {
  std::mt19937 random(20261221);
  std::string text;
  for (int i = 0; text.size() < 40000; ++i)
    text += "0.0.0.0 ad" + std::to_string(i * 7919 % 1000) + ".tracker" + std::to_string(i % 37) +
            ".example\n";
  std::vector<std::string> members;
  for (const int strategy : {Z_DEFAULT_STRATEGY, Z_FIXED, Z_HUFFMAN_ONLY, Z_RLE}) {
    for (const int level : {1, 6, 9}) members.push_back(gzipped(text, level, strategy));
  }
  members.push_back(gzipped(text.substr(0, 3000), 0));
  members.push_back(gzipped(text.substr(0, 500), 9) + gzipped(text.substr(500, 700), 1, Z_FIXED));
  std::map<std::string, int> seen;
  for (int round = 0; round < 3000; ++round) {
    std::string coded = members[random() % members.size()];
    for (int n = 1 + static_cast<int>(random() % 3); n > 0; --n) {
      // Most damage within the first block's header, where the codes are described.
      const std::size_t reach =
          random() % 2 ? std::min<std::size_t>(coded.size(), 80) : coded.size();
      const std::size_t at = random() % reach;
      switch (random() % 4) {
        case 0:
          coded[at] = static_cast<char>(coded[at] ^ (1 << (random() % 8)));
          break;
        case 1:
          coded[at] = static_cast<char>(random());
          break;
        case 2:
          coded.erase(at, 1);
          break;
        default:
          if (random() % 4 == 0) coded.resize(at);
      }
      if (coded.empty()) break;
    }
    const std::size_t piece =
        std::initializer_list<std::size_t>{0, 1, 7, 500, 16384}.begin()[random() % 5];
    const std::size_t limit = random() % 8 ? SIZE_MAX : random() % 60000;
    SCOPED_TRACE("round " + std::to_string(round) + ", pieces of " + std::to_string(piece));
    const Inflated ours = inflateInPieces(coded, piece, limit);
    const Inflated zlibs = testing::zlibInflated(coded, piece, limit);
    ASSERT_EQ(ours.error, zlibs.error);
    if (ours.error != testing::kPastLimit) {
      ASSERT_TRUE(ours.body == zlibs.body);
    }
    ++seen[ours.error.value_or("(none)")];
  }
  // The damage reaches the codes' descriptions, the blocks and the trailer alike.
  EXPECT_GE(seen.size(), 12u);
}

}  // namespace
}  // namespace rpzgen
