// SPDX-License-Identifier: MIT
#include "window_filter.h"

#include <bit>
#include <cstring>
#include <string>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define RPZGEN_WINDOW_FILTER_SSSE3 1
#endif

namespace rpzgen {
namespace {

constexpr std::size_t kBuckets = 8;

// The nibble bits a bucket accepts, per byte of the window: low halves in bits 0-15, high
// halves in bits 16-31.
using BucketShape = std::array<std::uint32_t, WindowFilter::kWindowBytes>;

BucketShape shapeOf(std::string_view window) {
  BucketShape shape{};
  for (std::size_t j = 0; j < WindowFilter::kWindowBytes; ++j) {
    const auto byte = static_cast<unsigned char>(window[j]);
    shape[j] = (1u << (byte & 0x0F)) | (1u << (16 + (byte >> 4)));
  }
  return shape;
}

// How many more bytes a bucket lets through, summed over the window, once `add` joins it.
int growthOf(const BucketShape& bucket, const BucketShape& add) {
  int growth = 0;
  for (std::size_t j = 0; j < WindowFilter::kWindowBytes; ++j) {
    const auto accepted = [](std::uint32_t s) {
      return std::popcount(s & 0xFFFFu) * std::popcount(s >> 16);
    };
    growth += accepted(bucket[j] | add[j]) - accepted(bucket[j]);
  }
  return growth;
}

#if defined(RPZGEN_WINDOW_FILTER_SSSE3)
// The buckets whose window starts at each of the 16 places from `p`.
__attribute__((target("ssse3"))) inline __m128i bucketsAt(const char* p, const __m128i* low,
                                                          const __m128i* high) {
  const __m128i halfMask = _mm_set1_epi8(0x0F);
  __m128i found = _mm_set1_epi8(-1);
  for (std::size_t j = 0; j < WindowFilter::kWindowBytes; ++j) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + j));
    const __m128i lows = _mm_shuffle_epi8(low[j], _mm_and_si128(bytes, halfMask));
    const __m128i highs =
        _mm_shuffle_epi8(high[j], _mm_and_si128(_mm_srli_epi16(bytes, 4), halfMask));
    found = _mm_and_si128(found, _mm_and_si128(lows, highs));
  }
  return found;
}

__attribute__((target("ssse3"))) inline bool anyBucket(__m128i found) {
  return _mm_movemask_epi8(_mm_cmpeq_epi8(found, _mm_setzero_si128())) != 0xFFFF;
}

__attribute__((target("ssse3"))) bool mayHoldSsse3(std::string_view text, const void* lowTables,
                                                   const void* highTables) {
  const auto* low = static_cast<const __m128i*>(lowTables);
  const auto* high = static_cast<const __m128i*>(highTables);
  constexpr std::size_t kSpan = 16 + WindowFilter::kWindowBytes - 1;  // bytes one step reads
  const std::size_t size = text.size();
  if (size < WindowFilter::kWindowBytes) return false;
  if (size < kSpan) {
    // Too short to read in place without passing its end: a zero-padded copy instead. Places
    // past the end see zeros or the name's last bytes; a false alarm there costs only time.
    alignas(16) char padded[32] = {};
    std::memcpy(padded, text.data(), size);
    return anyBucket(bucketsAt(padded, low, high));
  }
  // Steps of 16 places; the last one ends at the text's end and may overlap the one before.
  for (std::size_t at = 0;; at += 16) {
    if (at + kSpan > size) at = size - kSpan;
    if (anyBucket(bucketsAt(text.data() + at, low, high))) return true;
    if (at + kSpan == size) return false;
  }
}
#endif

}  // namespace

WindowFilter::WindowFilter(std::span<const std::string_view> windows) {
#if defined(RPZGEN_WINDOW_FILTER_SSSE3)
  // May run before main, from a static initializer.
  __builtin_cpu_init();
  if (!__builtin_cpu_supports("ssse3")) return;
  // Windows whose nibbles agree share a bucket, so that a bucket lets few other bytes through.
  std::array<BucketShape, kBuckets> buckets{};
  std::array<bool, kBuckets> used{};
  for (const std::string_view window : windows) {
    if (window.size() != kWindowBytes) return;
    const BucketShape shape = shapeOf(window);
    std::size_t best = 0;
    int bestGrowth = -1;
    for (std::size_t b = 0; b < kBuckets; ++b) {
      const int growth = used[b] ? growthOf(buckets[b], shape) : growthOf(BucketShape{}, shape);
      // An empty bucket lets through only this window's own bytes; prefer one while it lasts.
      const int cost = used[b] ? growth : growth - 1;
      if (bestGrowth < 0 || cost < bestGrowth) {
        best = b;
        bestGrowth = cost;
      }
    }
    used[best] = true;
    for (std::size_t j = 0; j < kWindowBytes; ++j) {
      buckets[best][j] |= shape[j];
      const auto byte = static_cast<unsigned char>(window[j]);
      lowHalves_[j][byte & 0x0F] |= static_cast<std::uint8_t>(1u << best);
      highHalves_[j][byte >> 4] |= static_cast<std::uint8_t>(1u << best);
    }
  }
  active_ = true;
#else
  (void)windows;
#endif
}

bool WindowFilter::mayHold(std::string_view text) const {
#if defined(RPZGEN_WINDOW_FILTER_SSSE3)
  if (active_) return mayHoldSsse3(text, lowHalves_.data(), highHalves_.data());
#endif
  (void)text;
  return true;
}

}  // namespace rpzgen
