// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace rpzgen {

/// Copies the `size` bytes at `from` to `to`, as memcpy does. Names are short: up to 64 bytes
/// the copy is two overlapping moves of a fixed length, with no call and no loop.
inline void copyShort(char* to, const char* from, std::size_t size) {
  const auto moves = [&](auto bytes) {
    constexpr std::size_t kLength = sizeof(bytes);
    std::memcpy(&bytes, from, kLength);
    std::memcpy(to, &bytes, kLength);
    std::memcpy(&bytes, from + size - kLength, kLength);
    std::memcpy(to + size - kLength, &bytes, kLength);
  };
  struct Bytes16 {
    std::uint64_t a, b;
  };
  struct Bytes32 {
    Bytes16 a, b;
  };
  if (size > 64) {
    std::memcpy(to, from, size);
  } else if (size >= 32) {
    moves(Bytes32{});
  } else if (size >= 16) {
    moves(Bytes16{});
  } else if (size >= 8) {
    moves(std::uint64_t{});
  } else if (size >= 4) {
    moves(std::uint32_t{});
  } else {
    for (std::size_t i = 0; i < size; ++i) to[i] = from[i];
  }
}

}  // namespace rpzgen
