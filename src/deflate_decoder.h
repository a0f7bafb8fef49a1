// SPDX-License-Identifier: MIT
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace rpzgen {

/// The coded bytes still to be read, as bits taken first from a word and then from the piece
/// of the body at hand. A read that the bits at hand cannot complete leaves them where they
/// are, so the reading resumes when the next piece arrives.
struct BitInput {
  std::uint64_t bits = 0;  // the next `count` bits, the first lowest; every bit above is zero
  unsigned count = 0;
  const std::uint8_t* next = nullptr;  // the rest of the current piece
  const std::uint8_t* end = nullptr;

  /// True once at least `n` (at most 57) bits are at hand; false when the piece runs out first.
  bool need(unsigned n) {
    while (count < n) {
      if (next == end) return false;
      bits |= std::uint64_t{*next++} << count;
      count += 8;
    }
    return true;
  }
  /// The next `n` (below 64) bits, without taking them.
  std::uint32_t peek(unsigned n) const {
    return static_cast<std::uint32_t>(bits & ((std::uint64_t{1} << n) - 1));
  }
  void drop(unsigned n) {
    bits >>= n;
    count -= n;
  }
  /// True when nothing is left, neither at hand nor in the piece.
  bool empty() const { return count == 0 && next == end; }
};

/// Where inflated bytes go: after `begin`, the bytes inflated so far (the history that matches
/// copy from), then room up to `end`.
struct InflateOutput {
  std::uint8_t* begin = nullptr;
  std::uint8_t* next = nullptr;
  std::uint8_t* end = nullptr;
};

/// Decodes a raw deflate stream, block after block, given in pieces as they arrive, and refuses
/// exactly the streams that zlib refuses, with zlib's words and at the same bit: a list's verdict
/// must not depend on which inflater read it.
class DeflateDecoder {
 public:
  /// The room that decoding needs at `InflateOutput::next`: the longest match, and the slack
  /// that copying a match a word at a time writes past its end.
  static constexpr std::size_t kRoomNeeded = 258 + 32;
  /// The farthest a match may reach back.
  static constexpr std::size_t kHistory = 32768;

  enum class Step {
    kNeedInput,  // every whole symbol at hand is decoded
    kNeedRoom,   // less than kRoomNeeded is left in the output
    kEnd,        // the last block ended; the input is at the next whole byte
    kError,      // the stream is refused for error()
  };

  /// Decodes from `input` into `output` as far as both allow.
  Step decode(BitInput& input, InflateOutput& output);
  /// zlib's words for a refused stream.
  const char* error() const { return error_; }
  /// Starts over, for the next stream. (Everything else is set before it is read.)
  void reset() {
    mode_ = Mode::kBlockHeader;
    lastBlock_ = false;
    error_ = nullptr;
  }

  /// One decoding table of a Huffman code: an entry per value of its first bits, pointing to a
  /// subtable for the longer codes.
  struct Table {
    static constexpr std::size_t kMostEntries = 2342;  // enough for any complete code here
    std::array<std::uint32_t, kMostEntries> entries;
  };

 private:
  enum class Mode {
    kBlockHeader,
    kStoredLengths,
    kStoredCopy,
    kTableSizes,
    kCodeLengthLengths,
    kCodeLengths,
    kCodes,
    kDone,
  };

  Step fail(const char* words) {
    error_ = words;
    return Step::kError;
  }
  Step readBlockHeader(BitInput& input);
  Step readCodeLengths(BitInput& input);
  Step copyStored(BitInput& input, InflateOutput& output);
  Step decodeCodes(BitInput& input, InflateOutput& output);

  Mode mode_ = Mode::kBlockHeader;
  bool lastBlock_ = false;
  const char* error_ = nullptr;
  std::uint32_t storedLeft_ = 0;
  unsigned lengthCount_ = 0;  // literal/length code lengths of a dynamic block
  unsigned distanceCount_ = 0;
  unsigned codeLengthCount_ = 0;
  unsigned have_ = 0;  // code lengths read so far
  std::array<std::uint8_t, 320> lengths_{};
  const Table* literals_ = nullptr;  // the current block's codes: own tables or the fixed ones
  const Table* distances_ = nullptr;
  Table ownLiterals_;
  Table ownDistances_;
  Table codeLengthCode_;
};

}  // namespace rpzgen
