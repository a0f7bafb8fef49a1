// SPDX-License-Identifier: MIT
#pragma once

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace rpzgen::testing {

// Deflate's bit stream: fields least significant bit first, Huffman codes most significant
// bit first.
class BitWriter {
 public:
  /// Appends `value`'s low `bits` bits, lowest first.
  void field(std::uint32_t value, int bits) {
    buffer_ |= static_cast<std::uint64_t>(value) << count_;
    count_ += bits;
    while (count_ >= 8) {
      out_.push_back(static_cast<char>(buffer_ & 0xff));
      buffer_ >>= 8;
      count_ -= 8;
    }
  }
  /// Appends a Huffman code of `bits` bits, highest first.
  void code(std::uint32_t code, int bits) {
    std::uint32_t reversed = 0;
    for (int i = 0; i < bits; ++i) reversed |= ((code >> i) & 1) << (bits - 1 - i);
    field(reversed, bits);
  }
  /// The stream so far, its last byte filled up with zero bits.
  std::string finish() {
    if (count_ > 0) field(0, 8 - count_);
    return std::move(out_);
  }

 private:
  std::string out_;
  std::uint64_t buffer_ = 0;
  int count_ = 0;
};

/// `text` as one gzip member, made by zlib with the given level and strategy.
inline std::string gzipped(std::string_view text, int level = Z_DEFAULT_COMPRESSION,
                           int strategy = Z_DEFAULT_STRATEGY) {
  z_stream stream{};
  if (deflateInit2(&stream, level, Z_DEFLATED, 16 + MAX_WBITS, 8, strategy) != Z_OK)
    throw std::runtime_error("deflateInit2 failed");
  std::string out(deflateBound(&stream, static_cast<uLong>(text.size())), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  stream.avail_in = static_cast<uInt>(text.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  if (rc != Z_STREAM_END) throw std::runtime_error("deflate failed");
  return out;
}

/// One valid gzip member that inflates to `size` zero bytes. It is written directly, one
/// longest match after another, so a member of gigabytes takes milliseconds to make.
std::string gzipOfZeros(std::size_t size);

}  // namespace rpzgen::testing
