// SPDX-License-Identifier: MIT
#include "deflate_decoder.h"

#include <algorithm>
#include <cstring>

namespace rpzgen {
namespace {

// A table entry: the bits its code takes (for a subtable's pointer, the root's), the extra bits
// that follow the code (for a pointer, the subtable's index bits), what the code stands for, and
// its value: a literal byte, a length or distance base, or where the subtable starts.
constexpr std::uint32_t kLiteral = 1u << 12;
constexpr std::uint32_t kSubtable = 1u << 13;
constexpr std::uint32_t kEndOfBlock = 1u << 14;
constexpr std::uint32_t kInvalid = 1u << 15;

constexpr std::uint32_t entry(unsigned bits, unsigned extra, std::uint32_t kind, unsigned value) {
  return bits | (extra << 8) | kind | (value << 16);
}
constexpr unsigned codeBits(std::uint32_t e) { return e & 0xff; }
constexpr unsigned extraBits(std::uint32_t e) { return (e >> 8) & 0xf; }
constexpr unsigned valueOf(std::uint32_t e) { return e >> 16; }
constexpr std::uint64_t lowBits(unsigned n) { return (std::uint64_t{1} << n) - 1; }

// The first bits each table is indexed by: most literal/length codes and distance codes of a
// list's blocks are shorter, and the tables stay in the first-level cache.
constexpr unsigned kLiteralRoot = 11;
constexpr unsigned kDistanceRoot = 8;
constexpr unsigned kCodeLengthRoot = 7;

constexpr std::uint16_t kLengthBase[29] = {3,  4,  5,  6,   7,   8,   9,   10,  11, 13,
                                           15, 17, 19, 23,  27,  31,  35,  43,  51, 59,
                                           67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr std::uint8_t kLengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                           2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr std::uint16_t kDistanceBase[30] = {
    1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
    193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr std::uint8_t kDistanceExtra[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                             6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
// The order in which a dynamic block gives the code lengths of its code-length code.
constexpr std::uint8_t kCodeLengthOrder[19] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                               11, 4,  12, 3, 13, 2, 14, 1, 15};

enum class CodeKind { kCodeLengths, kLiterals, kDistances };

std::uint32_t entryFor(CodeKind kind, unsigned symbol, unsigned bits) {
  switch (kind) {
    case CodeKind::kCodeLengths:
      return entry(bits, 0, 0, symbol);
    case CodeKind::kLiterals:
      if (symbol < 256) return entry(bits, 0, kLiteral, symbol);
      if (symbol == 256) return entry(bits, 0, kEndOfBlock, 0);
      if (symbol < 286)
        return entry(bits, kLengthExtra[symbol - 257], 0, kLengthBase[symbol - 257]);
      return entry(bits, 0, kInvalid, 0);  // 286 and 287, which only the fixed code has
    case CodeKind::kDistances:
      if (symbol < 30) return entry(bits, kDistanceExtra[symbol], 0, kDistanceBase[symbol]);
      return entry(bits, 0, kInvalid, 0);  // 30 and 31, likewise
  }
  return entry(bits, 0, kInvalid, 0);
}

unsigned reversed(unsigned code, unsigned bits) {
  unsigned result = 0;
  for (unsigned i = 0; i < bits; ++i, code >>= 1) result = (result << 1) | (code & 1);
  return result;
}

// Repeats a table's first `filled` entries (a power of two) up to `size`.
void repeatEntries(std::uint32_t* entries, unsigned filled, unsigned size) {
  for (unsigned at = filled; at < size; at *= 2)
    std::memcpy(entries + at, entries, at * sizeof *entries);
}

// Builds the table of the code with the given lengths, or refuses the lengths as zlib does:
// an over-subscribed set always, an incomplete one unless it is a single one-bit code of
// literals or distances. A code with no lengths at all is taken, and any use of it refused
// (for the code-length code, zlib reads each of its codes as one bit of length 0).
bool buildTable(const std::uint8_t* lengths, unsigned symbols, CodeKind kind,
                DeflateDecoder::Table& table) {
  const unsigned root = kind == CodeKind::kLiterals    ? kLiteralRoot
                        : kind == CodeKind::kDistances ? kDistanceRoot
                                                       : kCodeLengthRoot;
  const unsigned size = 1u << root;
  std::uint32_t* const entries = table.entries.data();
  unsigned count[16] = {};
  for (unsigned i = 0; i < symbols; ++i) ++count[lengths[i]];
  unsigned longest = 15;
  while (longest >= 1 && count[longest] == 0) --longest;
  if (longest == 0) {
    const std::uint32_t none =
        kind == CodeKind::kCodeLengths ? entry(1, 0, 0, 0) : entry(1, 0, kInvalid, 0);
    entries[0] = none;
    repeatEntries(entries, 1, size);
    return true;
  }
  int left = 1;
  for (unsigned bits = 1; bits <= 15; ++bits) {
    left = (left << 1) - static_cast<int>(count[bits]);
    if (left < 0) return false;
  }
  // A code no longer than the root fills the entries of its longest codes' bits, which then
  // repeat: a short code (a block of a few symbols, which a hostile list may send by the
  // million) costs in proportion to its size, not the root's.
  const unsigned filled = 1u << std::min(root, longest);
  if (left > 0) {
    if (kind == CodeKind::kCodeLengths || longest != 1) return false;
    for (unsigned i = 0; i < filled; ++i) entries[i] = entry(1, 0, kInvalid, 0);
  }

  // The symbols by code length, then by value: the order of their canonical codes.
  unsigned offset[17] = {};
  for (unsigned bits = 1; bits <= 15; ++bits) offset[bits + 1] = offset[bits] + count[bits];
  std::uint16_t sorted[288];
  for (unsigned symbol = 0; symbol < symbols; ++symbol)
    if (lengths[symbol] != 0)
      sorted[offset[lengths[symbol]]++] = static_cast<std::uint16_t>(symbol);

  unsigned code = 0;  // the canonical code of the current symbol, first bit highest
  unsigned placed = 0;
  unsigned used = size;            // entries taken by the root and the subtables so far
  unsigned subtablePrefix = size;  // the root index of the current subtable; none yet
  unsigned subtableStart = 0;
  unsigned subtableBits = 0;
  for (unsigned bits = 1; bits <= longest; ++bits, code <<= 1) {
    for (unsigned n = 0; n < count[bits]; ++n, ++code) {
      const unsigned symbol = sorted[placed++];
      const unsigned index = reversed(code, bits);  // the code as the bits arrive
      const std::uint32_t value = entryFor(kind, symbol, bits);
      if (bits <= root) {
        for (unsigned i = index; i < filled; i += 1u << bits) entries[i] = value;
        continue;
      }
      const unsigned prefix = index & (size - 1);
      if (prefix != subtablePrefix) {
        // A subtable as big as the codes that share this prefix need: the remaining
        // lengths fill it in order.
        subtableBits = bits - root;
        int room = 1 << subtableBits;
        while (subtableBits + root < longest) {
          unsigned remaining = count[subtableBits + root];
          if (subtableBits + root == bits) remaining -= n;
          room -= static_cast<int>(remaining);
          if (room <= 0) break;
          ++subtableBits;
          room <<= 1;
        }
        subtablePrefix = prefix;
        subtableStart = used;
        used += 1u << subtableBits;
        entries[prefix] = entry(root, subtableBits, kSubtable, subtableStart);
      }
      for (unsigned i = index >> root; i < (1u << subtableBits); i += 1u << (bits - root))
        entries[subtableStart + i] = value;
    }
  }
  repeatEntries(entries, filled, size);
  return true;
}

struct FixedTables {
  DeflateDecoder::Table literals;
  DeflateDecoder::Table distances;
  FixedTables() {
    std::uint8_t lengths[288];
    std::memset(lengths, 8, 144);
    std::memset(lengths + 144, 9, 112);
    std::memset(lengths + 256, 7, 24);
    std::memset(lengths + 280, 8, 8);
    buildTable(lengths, 288, CodeKind::kLiterals, literals);
    std::memset(lengths, 5, 32);
    buildTable(lengths, 32, CodeKind::kDistances, distances);
  }
};

const FixedTables& fixedTables() {
  static const FixedTables tables;
  return tables;
}

// The entry of the code that `bits` begin with, in a table indexed by its first `root` bits and,
// for a longer code, by the subtable that the root entry points to.
inline std::uint32_t lookUp(const std::uint32_t* table, std::uint64_t bits, unsigned root) {
  const std::uint32_t e = table[bits & lowBits(root)];
  if (!(e & kSubtable)) return e;
  return table[valueOf(e) + ((bits >> root) & lowBits(extraBits(e)))];
}

std::uint64_t load64(const std::uint8_t* p) {
  std::uint64_t word;
  std::memcpy(&word, p, sizeof word);
  return word;  // the machine is little-endian, as the first bit is the lowest
}

// Copies from `from` to `to` up to `stop` in chunks of `kChunk` bytes, at least two of them:
// most matches of a list are short. The chunks lie at least `kChunk` apart, so each chunk read
// was written before, even where the two overlap.
template <std::size_t kChunk>
inline void copyChunks(std::uint8_t* to, const std::uint8_t* from, const std::uint8_t* stop) {
  std::memcpy(to, from, kChunk);
  std::memcpy(to + kChunk, from + kChunk, kChunk);
  for (to += 2 * kChunk, from += 2 * kChunk; to < stop; to += kChunk, from += kChunk)
    std::memcpy(to, from, kChunk);
}

// Copies a match of `length` bytes from `distance` back; may write up to 31 bytes past its end.
inline void copyMatch(std::uint8_t* to, unsigned distance, unsigned length) {
  const std::uint8_t* from = to - distance;
  if (distance >= 16) {
    copyChunks<16>(to, from, to + length);
  } else if (distance >= 8) {
    copyChunks<8>(to, from, to + length);
  } else if (distance == 1) {
    std::memset(to, *from, length);
  } else {
    for (std::uint8_t* const stop = to + length; to < stop;) *to++ = *from++;
  }
}

}  // namespace

DeflateDecoder::Step DeflateDecoder::decode(BitInput& input, InflateOutput& output) {
  for (;;) {
    switch (mode_) {
      case Mode::kBlockHeader:
        if (lastBlock_) {
          input.drop(input.count & 7);
          mode_ = Mode::kDone;
          return Step::kEnd;
        }
        if (!input.need(3)) return Step::kNeedInput;
        lastBlock_ = (input.bits & 1) != 0;
        switch (input.peek(3) >> 1) {
          case 0:
            mode_ = Mode::kStoredLengths;
            break;
          case 1:
            literals_ = &fixedTables().literals;
            distances_ = &fixedTables().distances;
            mode_ = Mode::kCodes;
            break;
          case 2:
            mode_ = Mode::kTableSizes;
            break;
          default:
            input.drop(3);
            return fail("invalid block type");
        }
        input.drop(3);
        break;
      case Mode::kStoredLengths: {
        input.drop(input.count & 7);
        if (!input.need(32)) return Step::kNeedInput;
        const std::uint32_t lengths = input.peek(32);
        if ((lengths & 0xffff) != ((lengths >> 16) ^ 0xffff))
          return fail("invalid stored block lengths");
        input.drop(32);
        storedLeft_ = lengths & 0xffff;
        mode_ = Mode::kStoredCopy;
        break;
      }
      case Mode::kStoredCopy:
        if (const Step step = copyStored(input, output); step != Step::kEnd) return step;
        mode_ = Mode::kBlockHeader;
        break;
      case Mode::kTableSizes:
        if (!input.need(14)) return Step::kNeedInput;
        lengthCount_ = input.peek(5) + 257;
        distanceCount_ = (input.peek(10) >> 5) + 1;
        codeLengthCount_ = (input.peek(14) >> 10) + 4;
        input.drop(14);
        if (lengthCount_ > 286 || distanceCount_ > 30)
          return fail("too many length or distance symbols");
        have_ = 0;
        mode_ = Mode::kCodeLengthLengths;
        break;
      case Mode::kCodeLengthLengths:
        while (have_ < codeLengthCount_) {
          if (!input.need(3)) return Step::kNeedInput;
          lengths_[kCodeLengthOrder[have_++]] = static_cast<std::uint8_t>(input.peek(3));
          input.drop(3);
        }
        while (have_ < 19) lengths_[kCodeLengthOrder[have_++]] = 0;
        if (!buildTable(lengths_.data(), 19, CodeKind::kCodeLengths, codeLengthCode_))
          return fail("invalid code lengths set");
        have_ = 0;
        mode_ = Mode::kCodeLengths;
        break;
      case Mode::kCodeLengths:
        if (const Step step = readCodeLengths(input); step != Step::kEnd) return step;
        mode_ = Mode::kCodes;
        break;
      case Mode::kCodes:
        if (const Step step = decodeCodes(input, output); step != Step::kEnd) return step;
        mode_ = Mode::kBlockHeader;
        break;
      case Mode::kDone:
        return Step::kEnd;
    }
  }
}

// Fills in the block's code lengths and builds its tables; kEnd when they are built.
DeflateDecoder::Step DeflateDecoder::readCodeLengths(BitInput& input) {
  const unsigned total = lengthCount_ + distanceCount_;
  while (have_ < total) {
    // A code is at most 7 bits, and its repeat count at most 7 more.
    input.need(14);
    const std::uint32_t e = codeLengthCode_.entries[input.peek(kCodeLengthRoot)];
    const unsigned bits = codeBits(e);
    if (bits > input.count) return Step::kNeedInput;
    const unsigned symbol = valueOf(e);
    if (symbol < 16) {
      input.drop(bits);
      lengths_[have_++] = static_cast<std::uint8_t>(symbol);
      continue;
    }
    const unsigned countBits = symbol == 16 ? 2 : symbol == 17 ? 3 : 7;
    if (bits + countBits > input.count) return Step::kNeedInput;
    input.drop(bits);
    std::uint8_t length = 0;
    if (symbol == 16) {
      if (have_ == 0) return fail("invalid bit length repeat");
      length = lengths_[have_ - 1];
    }
    const unsigned repeat = (symbol == 18 ? 11 : 3) + input.peek(countBits);
    input.drop(countBits);
    if (have_ + repeat > total) return fail("invalid bit length repeat");
    std::memset(lengths_.data() + have_, length, repeat);
    have_ += repeat;
  }
  if (lengths_[256] == 0) return fail("invalid code -- missing end-of-block");
  if (!buildTable(lengths_.data(), lengthCount_, CodeKind::kLiterals, ownLiterals_))
    return fail("invalid literal/lengths set");
  if (!buildTable(lengths_.data() + lengthCount_, distanceCount_, CodeKind::kDistances,
                  ownDistances_))
    return fail("invalid distances set");
  literals_ = &ownLiterals_;
  distances_ = &ownDistances_;
  return Step::kEnd;
}

// Copies the stored block's bytes; kEnd once they are all copied.
DeflateDecoder::Step DeflateDecoder::copyStored(BitInput& input, InflateOutput& output) {
  while (storedLeft_ > 0) {
    if (output.next == output.end) return Step::kNeedRoom;
    if (input.count >= 8) {  // whole bytes, since the block starts at a byte
      *output.next++ = static_cast<std::uint8_t>(input.bits);
      input.drop(8);
      --storedLeft_;
      continue;
    }
    std::size_t n = std::min<std::size_t>(storedLeft_, output.end - output.next);
    n = std::min<std::size_t>(n, input.end - input.next);
    if (n == 0) return Step::kNeedInput;
    std::memcpy(output.next, input.next, n);
    output.next += n;
    input.next += n;
    storedLeft_ -= static_cast<std::uint32_t>(n);
  }
  return Step::kEnd;
}

// Decodes the block's literals and matches; kEnd at its end-of-block code.
DeflateDecoder::Step DeflateDecoder::decodeCodes(BitInput& input, InflateOutput& output) {
  const std::uint32_t* const literals = literals_->entries.data();
  const std::uint32_t* const distances = distances_->entries.data();
  std::uint8_t* const begin = output.begin;
  std::uint8_t* const outEnd = output.end;
  std::uint8_t* out = output.next;
  std::uint64_t bits = input.bits;
  unsigned count = input.count;
  const std::uint8_t* next = input.next;
  const std::uint8_t* const end = input.end;
  Step step = Step::kNeedInput;

  // While eight bytes of input are left, one word read tops the bits up to at least 56, enough
  // for the longest symbol: a length code, its extra bits, a distance code and its extra bits.
  // Bits above `count` are then those of the bytes that follow, read again at the next top-up.
  while (end - next >= 8 && static_cast<std::size_t>(outEnd - out) >= kRoomNeeded) {
    bits |= load64(next) << count;
    next += (63 - count) >> 3;
    count |= 56;
    std::uint32_t e = lookUp(literals, bits, kLiteralRoot);
    unsigned taken = codeBits(e);
    if (e & kLiteral) {
      // Two more literals fit the bits left, if their codes are in the root table.
      *out++ = static_cast<std::uint8_t>(valueOf(e));
      bits >>= taken;
      count -= taken;
      e = literals[bits & lowBits(kLiteralRoot)];
      if (e & kLiteral) {
        *out++ = static_cast<std::uint8_t>(valueOf(e));
        bits >>= codeBits(e);
        count -= codeBits(e);
        e = literals[bits & lowBits(kLiteralRoot)];
        if (e & kLiteral) {
          *out++ = static_cast<std::uint8_t>(valueOf(e));
          bits >>= codeBits(e);
          count -= codeBits(e);
        }
      }
      continue;
    }
    if (e & (kEndOfBlock | kInvalid)) {
      if (e & kInvalid) {
        step = fail("invalid literal/length code");
      } else {
        bits >>= taken;
        count -= taken;
        step = Step::kEnd;
      }
      bits &= lowBits(count);
      input.bits = bits;
      input.count = count;
      input.next = next;
      output.next = out;
      return step;
    }
    const unsigned length =
        valueOf(e) + static_cast<unsigned>((bits >> taken) & lowBits(extraBits(e)));
    taken += extraBits(e);
    bits >>= taken;
    count -= taken;
    const std::uint32_t d = lookUp(distances, bits, kDistanceRoot);
    if (d & kInvalid) {
      step = fail("invalid distance code");
      break;
    }
    taken = codeBits(d);
    const unsigned distance =
        valueOf(d) + static_cast<unsigned>((bits >> taken) & lowBits(extraBits(d)));
    taken += extraBits(d);
    bits >>= taken;
    count -= taken;
    if (distance > static_cast<std::size_t>(out - begin)) {
      step = fail("invalid distance too far back");
      break;
    }
    copyMatch(out, distance, length);
    out += length;
  }
  bits &= lowBits(count);
  if (step == Step::kError) {
    output.next = out;
    return step;
  }

  // Near the end of the piece or of the room, a symbol at a time, and only once all of its bits
  // are at hand: one cut short waits for the next piece.
  for (;;) {
    if (static_cast<std::size_t>(outEnd - out) < kRoomNeeded) {
      step = Step::kNeedRoom;
      break;
    }
    while (count <= 56 && next != end) {
      bits |= std::uint64_t{*next++} << count;
      count += 8;
    }
    std::uint32_t e = lookUp(literals, bits, kLiteralRoot);
    unsigned taken = codeBits(e);
    if (taken > count) break;
    if (e & kLiteral) {
      *out++ = static_cast<std::uint8_t>(valueOf(e));
      bits >>= taken;
      count -= taken;
      continue;
    }
    if (e & kEndOfBlock) {
      bits >>= taken;
      count -= taken;
      step = Step::kEnd;
      break;
    }
    if (e & kInvalid) {
      step = fail("invalid literal/length code");
      break;
    }
    const unsigned length =
        valueOf(e) + static_cast<unsigned>((bits >> taken) & lowBits(extraBits(e)));
    taken += extraBits(e);
    if (taken > count) break;
    const std::uint32_t d = lookUp(distances, bits >> taken, kDistanceRoot);
    if (taken + codeBits(d) > count) break;
    if (d & kInvalid) {
      step = fail("invalid distance code");
      break;
    }
    const unsigned distance =
        valueOf(d) + static_cast<unsigned>((bits >> (taken + codeBits(d))) & lowBits(extraBits(d)));
    taken += codeBits(d) + extraBits(d);
    if (taken > count) break;
    if (distance > static_cast<std::size_t>(out - begin)) {
      step = fail("invalid distance too far back");
      break;
    }
    bits >>= taken;
    count -= taken;
    copyMatch(out, distance, length);
    out += length;
  }
  input.bits = bits;
  input.count = count;
  input.next = next;
  output.next = out;
  return step;
}

}  // namespace rpzgen
