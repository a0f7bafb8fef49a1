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

#define RPZGEN_AVX2 __attribute__((target("avx2")))

// `found` keeps the buckets with byte j of a window among `bytes`, at each of its 32 places.
RPZGEN_AVX2 inline __m256i andWindowByte(__m256i found, std::size_t j, __m256i bytes,
                                         const __m256i* low, const __m256i* high) {
  const __m256i halfMask = _mm256_set1_epi8(0x0F);
  const __m256i lows = _mm256_shuffle_epi8(low[j], _mm256_and_si256(bytes, halfMask));
  const __m256i highs =
      _mm256_shuffle_epi8(high[j], _mm256_and_si256(_mm256_srli_epi16(bytes, 4), halfMask));
  return _mm256_and_si256(found, _mm256_and_si256(lows, highs));
}

// The buckets whose window starts at each of the 32 places of `text`, whose at<j>() are the 32
// bytes from place j on.
template <typename Text>
RPZGEN_AVX2 inline __m256i bucketsOf(const Text& text, const __m256i* low, const __m256i* high) {
  static_assert(WindowFilter::kWindowBytes == 4);
  __m256i found = _mm256_set1_epi8(-1);
  found = andWindowByte(found, 0, text.template at<0>(), low, high);
  found = andWindowByte(found, 1, text.template at<1>(), low, high);
  found = andWindowByte(found, 2, text.template at<2>(), low, high);
  return andWindowByte(found, 3, text.template at<3>(), low, high);
}

// A text read in place.
struct InPlace {
  const char* p;
  template <int kPlace>
  RPZGEN_AVX2 __m256i at() const {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + kPlace));
  }
};

RPZGEN_AVX2 inline __m128i byteOffsets(std::size_t offset) {
  return _mm_add_epi8(_mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15),
                      _mm_set1_epi8(static_cast<char>(offset)));
}

// Byte i is source[index[i]] for the first `valid` bytes, zero after them.
RPZGEN_AVX2 inline __m128i pickBytes(__m128i source, __m128i index, std::size_t valid) {
  const __m128i kept = _mm_cmplt_epi8(byteOffsets(0), _mm_set1_epi8(static_cast<char>(valid)));
  const __m128i dropped = _mm_andnot_si128(kept, _mm_set1_epi8(static_cast<char>(0x80)));
  return _mm_shuffle_epi8(source, _mm_or_si128(index, dropped));
}

RPZGEN_AVX2 inline __m128i load16(const char* at) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
}

// A text of 4 to 34 bytes, zero-padded in registers: read without passing its end, and without
// a copy through memory, whose small writes the wide reads after them would wait for.
struct Padded {
  __m256i first;   // bytes 0 to 31
  __m256i middle;  // bytes 16 to 47

  RPZGEN_AVX2 Padded(const char* p, std::size_t size) {
    __m128i bytes0, bytes16 = _mm_setzero_si128(), bytes32 = _mm_setzero_si128();
    if (size >= 16) {
      bytes0 = load16(p);
      const __m128i last = load16(p + size - 16);  // bytes size - 16 to size - 1
      if (size >= 32) {
        bytes16 = load16(p + 16);
        bytes32 = pickBytes(last, byteOffsets(48 - size), size - 32);
      } else {
        bytes16 = pickBytes(last, byteOffsets(32 - size), size - 16);
      }
    } else {
      // The first and the last word of the text side by side: the bytes past the first word
      // come from the last one.
      const std::size_t word = size >= 8 ? 8 : 4;
      __m128i words;
      if (word == 8) {
        std::int64_t a, b;
        std::memcpy(&a, p, 8);
        std::memcpy(&b, p + size - 8, 8);
        words = _mm_set_epi64x(b, a);
      } else {
        std::int32_t a, b;
        std::memcpy(&a, p, 4);
        std::memcpy(&b, p + size - 4, 4);
        words = _mm_set_epi32(0, 0, b, a);
      }
      const __m128i inLast =
          _mm_cmpgt_epi8(byteOffsets(0), _mm_set1_epi8(static_cast<char>(word - 1)));
      bytes0 = pickBytes(
          words, _mm_blendv_epi8(byteOffsets(0), byteOffsets(2 * word - size), inLast), size);
    }
    first = _mm256_set_m128i(bytes16, bytes0);
    middle = _mm256_set_m128i(bytes32, bytes16);
  }

  template <int kPlace>
  RPZGEN_AVX2 __m256i at() const {
    // Each half moved on by kPlace bytes: bytes kPlace to kPlace + 15, and 16 + kPlace on.
    return _mm256_alignr_epi8(middle, first, kPlace);
  }
};

RPZGEN_AVX2 inline bool anyBucket(__m256i found) { return _mm256_testz_si256(found, found) == 0; }

}  // namespace

RPZGEN_AVX2 bool WindowFilter::mayHoldAny(std::string_view text, const Table* lowHalves,
                                          const Table* highHalves) {
  const auto* low = reinterpret_cast<const __m256i*>(lowHalves);
  const auto* high = reinterpret_cast<const __m256i*>(highHalves);
  constexpr std::size_t kSpan = 32 + kWindowBytes - 1;  // bytes one step reads
  const std::size_t size = text.size();
  if (size < kWindowBytes) return false;
  if (size < kSpan) {
    // Too short to read in place without passing its end: zero-padded instead. Places past the
    // end see zeros; a false alarm there costs only time.
    return anyBucket(bucketsOf(Padded(text.data(), size), low, high));
  }
  // Steps of 32 places; the last one ends at the text's end and may overlap the one before.
  for (std::size_t at = 0;; at += 32) {
    if (at + kSpan > size) at = size - kSpan;
    if (anyBucket(bucketsOf(InPlace{text.data() + at}, low, high))) return true;
    if (at + kSpan == size) return false;
  }
}
#else
bool WindowFilter::mayHoldAny(std::string_view, const Table*, const Table*) { return true; }
#endif

}  // namespace rpzgen
