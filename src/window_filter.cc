// SPDX-License-Identifier: MIT
#include "window_filter.h"

#include <bit>
#include <cstring>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define RPZGEN_WINDOW_FILTER_AVX2 1
#endif

namespace rpzgen {
namespace {

constexpr std::size_t kBuckets = 8;

// The nibbles a bucket accepts, per byte of the window: low halves in bits 0-15, high halves in
// bits 16-31. A bucket lets through every combination of them.
using BucketShape = std::array<std::uint32_t, WindowFilter::kWindowBytes>;

BucketShape shapeOf(std::string_view window) {
  BucketShape shape{};
  for (std::size_t j = 0; j < WindowFilter::kWindowBytes; ++j) {
    const auto byte = static_cast<unsigned char>(window[j]);
    shape[j] = (1u << (byte & 0x0F)) | (1u << (16 + (byte >> 4)));
  }
  return shape;
}

// How many 4-byte texts a bucket of this shape lets through.
std::uint64_t passingTexts(const BucketShape& shape) {
  std::uint64_t texts = 1;
  for (const std::uint32_t s : shape) {
    texts *= static_cast<std::uint64_t>(std::popcount(s & 0xFFFFu) * std::popcount(s >> 16));
  }
  return texts;
}

BucketShape joined(const BucketShape& a, const BucketShape& b) {
  BucketShape shape{};
  for (std::size_t j = 0; j < WindowFilter::kWindowBytes; ++j) shape[j] = a[j] | b[j];
  return shape;
}

}  // namespace

WindowFilter::WindowFilter(std::span<const std::string_view> literals) {
#if defined(RPZGEN_WINDOW_FILTER_AVX2)
  // May run before main, from a static initializer.
  __builtin_cpu_init();
  if (!__builtin_cpu_supports("avx2")) return;
  std::vector<std::string_view> windows;
  for (std::size_t i = 0; i < literals.size(); ++i) {
    const std::string_view literal = literals[i];
    if (literal.size() < kWindowBytes) return;
    // A text that holds this literal holds any literal inside it, whose window then stands for
    // both; fewer windows share the buckets less.
    bool covered = false;
    for (std::size_t k = 0; k < literals.size() && !covered; ++k) {
      covered = k != i && literal.find(literals[k]) != std::string_view::npos &&
                (literals[k] != literal || k < i);
    }
    if (!covered) windows.push_back(literal.substr(0, kWindowBytes));
  }
  // Each window goes where it adds the fewest texts that pass: to an empty bucket, or to one
  // whose windows share its bytes.
  std::array<BucketShape, kBuckets> buckets{};
  std::array<bool, kBuckets> used{};
  for (const std::string_view window : windows) {
    const BucketShape shape = shapeOf(window);
    std::size_t best = 0;
    std::uint64_t bestAdded = UINT64_MAX;
    for (std::size_t b = 0; b < kBuckets; ++b) {
      const std::uint64_t added =
          used[b] ? passingTexts(joined(buckets[b], shape)) - passingTexts(buckets[b]) : 1;
      if (added < bestAdded) {
        best = b;
        bestAdded = added;
      }
    }
    used[best] = true;
    buckets[best] = joined(buckets[best], shape);
    for (std::size_t j = 0; j < kWindowBytes; ++j) {
      const auto byte = static_cast<unsigned char>(window[j]);
      for (const std::size_t half : {0u, 16u}) {
        lowHalves_[j][half + (byte & 0x0F)] |= static_cast<std::uint8_t>(1u << best);
        highHalves_[j][half + (byte >> 4)] |= static_cast<std::uint8_t>(1u << best);
      }
    }
  }
  active_ = true;
#else
  (void)literals;
#endif
}

#if defined(RPZGEN_WINDOW_FILTER_AVX2)
namespace {

// The buckets whose window starts at each of the 32 places from `p`.
__attribute__((target("avx2"))) inline __m256i bucketsAt(const char* p, const __m256i* low,
                                                         const __m256i* high) {
  const __m256i halfMask = _mm256_set1_epi8(0x0F);
  __m256i found = _mm256_set1_epi8(-1);
  for (std::size_t j = 0; j < WindowFilter::kWindowBytes; ++j) {
    const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + j));
    const __m256i lows = _mm256_shuffle_epi8(low[j], _mm256_and_si256(bytes, halfMask));
    const __m256i highs =
        _mm256_shuffle_epi8(high[j], _mm256_and_si256(_mm256_srli_epi16(bytes, 4), halfMask));
    found = _mm256_and_si256(found, _mm256_and_si256(lows, highs));
  }
  return found;
}

__attribute__((target("avx2"))) inline bool anyBucket(__m256i found) {
  return _mm256_testz_si256(found, found) == 0;
}

// Copies the `size` bytes at `from` (4 to 64 of them) to `to` in two overlapping moves of a
// fixed length, so that no call to memcpy is made for each short name.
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
  if (size >= 32) {
    moves(Bytes32{});
  } else if (size >= 16) {
    moves(Bytes16{});
  } else if (size >= 8) {
    moves(std::uint64_t{});
  } else {
    moves(std::uint32_t{});
  }
}

}  // namespace

__attribute__((target("avx2"))) bool WindowFilter::mayHoldAny(std::string_view text,
                                                              const Table* lowHalves,
                                                              const Table* highHalves) {
  const auto* low = reinterpret_cast<const __m256i*>(lowHalves);
  const auto* high = reinterpret_cast<const __m256i*>(highHalves);
  constexpr std::size_t kSpan = 32 + kWindowBytes - 1;  // bytes one step reads
  const std::size_t size = text.size();
  if (size < kWindowBytes) return false;
  if (size < kSpan) {
    // Too short to read in place without passing its end: a zero-padded copy instead. Places
    // past the end see zeros or the name's last bytes; a false alarm there costs only time.
    alignas(32) char padded[64] = {};
    copyShort(padded, text.data(), size);
    return anyBucket(bucketsAt(padded, low, high));
  }
  // Steps of 32 places; the last one ends at the text's end and may overlap the one before.
  for (std::size_t at = 0;; at += 32) {
    if (at + kSpan > size) at = size - kSpan;
    if (anyBucket(bucketsAt(text.data() + at, low, high))) return true;
    if (at + kSpan == size) return false;
  }
}
#else
bool WindowFilter::mayHoldAny(std::string_view, const Table*, const Table*) { return true; }
#endif

}  // namespace rpzgen
