// SPDX-License-Identifier: MIT
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace rpzgen {

/// A quick test of whether a text may hold any of a set of literal texts, read 32 places at a
/// time: it never misses one, but may answer yes for a text that holds none.
class WindowFilter {
 public:
  static constexpr std::size_t kWindowBytes = 4;

  /// A filter that answers yes to every text.
  WindowFilter() = default;

  /// A filter for `literals`; one that answers yes to every text when a literal is shorter than
  /// kWindowBytes or the processor lacks the AVX2 byte shuffle the filter relies on.
  explicit WindowFilter(std::span<const std::string_view> literals);

  /// False only when `text` holds none of the literals.
  bool mayHold(std::string_view text) const {
    return !active_ || mayHoldAny(text, lowHalves_.data(), highHalves_.data());
  }

 private:
  // Each literal is looked for by its first 4 bytes, its window; the windows are spread over
  // eight buckets. Per byte of a window, per half of that byte: the buckets (one bit each) whose
  // windows have a byte there with that half, twice over (once per half of a 32-byte register).
  using Table = std::array<std::uint8_t, 32>;
  alignas(32) std::array<Table, kWindowBytes> lowHalves_{};
  alignas(32) std::array<Table, kWindowBytes> highHalves_{};
  bool active_ = false;

  // The test itself: whether any 4 bytes of `text` may be a window of a bucket.
  static bool mayHoldAny(std::string_view text, const Table* lowHalves, const Table* highHalves);
};

}  // namespace rpzgen
