// SPDX-License-Identifier: MIT
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace rpzgen {

/// A quick test of whether a text may hold any of a set of 4-byte windows, sixteen places at a
/// time: it never misses a window, but may answer yes for a text that holds none.
class WindowFilter {
 public:
  static constexpr std::size_t kWindowBytes = 4;

  /// A filter that answers yes to every text.
  WindowFilter() = default;

  /// A filter for `windows`, each kWindowBytes long; one that answers yes to every text where the
  /// processor lacks the byte shuffle it relies on.
  explicit WindowFilter(std::span<const std::string_view> windows);

  /// False only when `text` holds none of the windows.
  bool mayHold(std::string_view text) const;

 private:
  // Per byte of a window, per half of that byte: the buckets (one bit each) whose windows have
  // a byte there with that half.
  using Table = std::array<std::uint8_t, 16>;
  alignas(16) std::array<Table, kWindowBytes> lowHalves_{};
  alignas(16) std::array<Table, kWindowBytes> highHalves_{};
  bool active_ = false;
};

}  // namespace rpzgen
