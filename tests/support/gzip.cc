// SPDX-License-Identifier: MIT
#include "support/gzip.h"

#include <zlib.h>

#include <cstdint>

namespace rpzgen::testing {
namespace {

// Writes a gzip member of zeros by hand: a header, one fixed-code deflate block that repeats a
// first literal zero through matches at distance 1, and a trailer of CRC and length, low byte
// first. The CRC is combined from that of a 1 MiB block, so no buffer of the full size is needed.
void littleEndian32(std::string& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(value >> (8 * i) & 0xff));
}

std::uint32_t crcOfZeros(std::size_t size) {
  static const std::string kBlock(std::size_t{1} << 20, '\0');
  const auto* block = reinterpret_cast<const Bytef*>(kBlock.data());
  const uLong blockCrc = crc32(0, block, static_cast<uInt>(kBlock.size()));
  uLong crc = crc32(0, nullptr, 0);
  for (; size >= kBlock.size(); size -= kBlock.size())
    crc = crc32_combine(crc, blockCrc, static_cast<z_off_t>(kBlock.size()));
  return static_cast<std::uint32_t>(crc32(crc, block, static_cast<uInt>(size)));
}

}  // namespace

std::string gzipOfZeros(std::size_t size) {
  // Fixed Huffman codes: literal 0 is 00110000, length 258 (symbol 285) is 11000101,
  // distance 1 is 00000 and the end of the block is 0000000.
  BitWriter bits;
  bits.field(1, 1);  // the last block
  bits.field(1, 2);  // fixed codes
  std::size_t left = size;
  if (left > 0) {
    bits.code(0x30, 8);
    --left;
  }
  // For size 600, the literal leaves 599, two matches leave 83, and those follow as literals.
  for (; left >= 258; left -= 258) {
    bits.code(0xc5, 8);
    bits.code(0, 5);
  }
  for (; left > 0; --left) bits.code(0x30, 8);
  bits.code(0, 7);

  std::string member("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10);
  member += bits.finish();
  littleEndian32(member, crcOfZeros(size));
  // The format stores the length modulo 2^32, so the cast may drop high bits.
  littleEndian32(member, static_cast<std::uint32_t>(size));
  return member;
}

}  // namespace rpzgen::testing
