#include "clean.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "allow_list.h"
#include "log.h"
#include "parallel.h"
#include "utf8.h"

namespace rpzgen {
namespace {

// A name with the eight bytes from the current sort depth on, big-endian and zero-padded, so
// that most comparisons are one integer comparison without touching the name's bytes.
// Trivial, so that a large array of them is not written before it is filled.
struct Entry {
  std::uint64_t key;
  const char* data;
  std::size_t size;

  std::string_view name() const { return {data, size}; }
};

inline std::uint64_t keyAt(std::string_view name, std::size_t depth) {
  unsigned char bytes[8] = {};
  if (depth < name.size()) {
    std::memcpy(bytes, name.data() + depth, std::min<std::size_t>(8, name.size() - depth));
  }
  std::uint64_t key;
  std::memcpy(&key, bytes, 8);
  return __builtin_bswap64(key);
}

constexpr std::size_t kKeyBytes = 8;

inline bool keyLess(const Entry& a, const Entry& b) { return a.key < b.key; }

// Permutes [begin, end) in place so that the entries stand in ascending order of the key byte
// at `shift` (one pass of an American flag sort); `counts` gets the size of each of the 256
// groups.
void partitionByKeyByte(Entry* begin, Entry* end, int shift, std::size_t (&counts)[256]) {
  const auto digit = [shift](const Entry& e) {
    return static_cast<unsigned>(e.key >> shift) & 0xFF;
  };
  std::fill(std::begin(counts), std::end(counts), 0);
  for (const Entry* e = begin; e != end; ++e) ++counts[digit(*e)];
  Entry* next[256];
  Entry* groupEnd[256];
  Entry* position = begin;
  for (int d = 0; d < 256; ++d) {
    next[d] = position;
    position += counts[d];
    groupEnd[d] = position;
  }
  for (int d = 0; d < 256; ++d) {
    while (next[d] != groupEnd[d]) {
      Entry value = *next[d];
      unsigned target = digit(value);
      while (target != static_cast<unsigned>(d)) {
        std::swap(value, *next[target]++);
        target = digit(value);
      }
      *next[d]++ = value;
    }
  }
}

// Sorts by key, one key byte at a time from the most significant, permuting in place: millions
// of short names sort several times faster than by comparisons, and no second buffer is needed.
void radixSortByKey(Entry* begin, Entry* end, int shift) {
  if (shift < 0) return;
  if (end - begin < 64) {
    std::sort(begin, end, keyLess);
    return;
  }
  std::size_t counts[256];
  partitionByKeyByte(begin, end, shift, counts);
  if (shift == 0) return;
  Entry* group = begin;
  for (int d = 0; d < 256; ++d) {
    if (counts[d] > 1) radixSortByKey(group, group + counts[d], shift - 8);
    group += counts[d];
  }
}

// Sorts [begin, end), whose names all share their first `depth` bytes and whose keys hold the
// bytes from `depth` on, removes repeated names, and returns the end of what is kept. The key
// bits above `shift + 8` are already known to be equal.
Entry* sortUnique(Entry* begin, Entry* end, std::size_t depth, int shift = 56) {
  radixSortByKey(begin, end, shift);
  Entry* out = begin;
  for (Entry* group = begin; group != end;) {
    Entry* groupEnd = group + 1;
    while (groupEnd != end && groupEnd->key == group->key) ++groupEnd;
    if (groupEnd - group > 1) {
      // Equal keys: names that end within these eight bytes are prefixes of the longer ones
      // (the padding equals their bytes) and differ from each other only in length.
      const std::size_t window = depth + kKeyBytes;
      Entry* longer =
          std::partition(group, groupEnd, [&](const Entry& e) { return e.size <= window; });
      std::sort(group, longer, [](const Entry& a, const Entry& b) { return a.size < b.size; });
      Entry* kept = std::unique(group, longer,
                                [](const Entry& a, const Entry& b) { return a.size == b.size; });
      if (groupEnd - longer > 1) {
        for (Entry* e = longer; e != groupEnd; ++e) e->key = keyAt(e->name(), window);
        Entry* longerEnd = sortUnique(longer, groupEnd, window);
        kept = std::copy(longer, longerEnd, kept);
      } else {
        kept = std::copy(longer, groupEnd, kept);
      }
      out = std::copy(group, kept, out);
    } else {
      *out++ = *group;
    }
    group = groupEnd;
  }
  return out;
}

// Below this many names one thread does all of a stage's work.
constexpr std::size_t kParallelMinimum = std::size_t{1} << 15;
// The names are first spread over buckets by their first two bytes.
constexpr std::size_t kPrefixBuckets = std::size_t{1} << 16;
constexpr int kPrefixShift = 48;

Entry entryOf(std::string_view name) { return {keyAt(name, 0), name.data(), name.size()}; }

std::size_t sortAndDropDuplicatesOnOneThread(NameList& names) {
  const std::size_t before = names.size();
  std::vector<Entry> entries;
  entries.reserve(before);
  for (const std::string_view name : names) entries.push_back(entryOf(name));
  const Entry* const end = sortUnique(entries.data(), entries.data() + entries.size(), 0);
  names.clear();
  for (const Entry* e = entries.data(); e != end; ++e) names.push_back(e->name());
  return before - names.size();
}

// Spreads the names over buckets by their first two bytes (each thread its share of the list),
// sorts the buckets on all threads, biggest first, and gathers them back into `names`.
std::size_t sortAndDropDuplicatesOnThreads(NameList& names) {
  const std::size_t before = names.size();
  const std::size_t chunks = processingThreads();
  const std::vector<std::size_t> bounds = evenSplit(before, chunks);
  std::vector<std::size_t> slots(chunks * kPrefixBuckets);  // per chunk: count, then position
  parallelFor(chunks, [&](std::size_t c) {
    std::size_t* counts = &slots[c * kPrefixBuckets];
    for (std::size_t i = bounds[c]; i < bounds[c + 1]; ++i) {
      ++counts[keyAt(names[i], 0) >> kPrefixShift];
    }
  });
  std::vector<std::size_t> bucketBegin(kPrefixBuckets + 1);
  std::size_t position = 0;
  for (std::size_t b = 0; b < kPrefixBuckets; ++b) {
    bucketBegin[b] = position;
    for (std::size_t c = 0; c < chunks; ++c) {
      const std::size_t count = slots[c * kPrefixBuckets + b];
      slots[c * kPrefixBuckets + b] = position;
      position += count;
    }
  }
  bucketBegin[kPrefixBuckets] = position;
  const auto entries = std::make_unique_for_overwrite<Entry[]>(before);
  parallelFor(chunks, [&](std::size_t c) {
    std::size_t* next = &slots[c * kPrefixBuckets];
    for (std::size_t i = bounds[c]; i < bounds[c + 1]; ++i) {
      const Entry entry = entryOf(names[i]);
      entries[next[entry.key >> kPrefixShift]++] = entry;
    }
  });

  // The ranges to sort, in ascending key order. A range too big for one thread's share (the
  // names of one site, or of one common first label) is cut by its next key byte first, on
  // all threads, until every range is small or its keys are used up.
  struct Range {
    std::size_t begin, end;
    int shift;  // the key byte the range's sort begins with
    std::size_t kept = 0;
  };
  std::vector<Range> ranges;
  for (std::size_t b = 0; b < kPrefixBuckets; ++b) {
    if (bucketBegin[b + 1] > bucketBegin[b]) {
      ranges.push_back({bucketBegin[b], bucketBegin[b + 1], kPrefixShift - 8});
    }
  }
  const std::size_t share = std::max<std::size_t>(before / (chunks * 8), 4096);
  const auto tooBig = [&](const Range& r) { return r.end - r.begin > share && r.shift >= 0; };
  while (std::any_of(ranges.begin(), ranges.end(), tooBig)) {
    std::vector<std::size_t> big;
    for (std::size_t i = 0; i < ranges.size(); ++i) {
      if (tooBig(ranges[i])) big.push_back(i);
    }
    std::vector<std::array<std::size_t, 256>> groups(big.size());
    parallelFor(big.size(), [&](std::size_t i) {
      const Range& r = ranges[big[i]];
      std::size_t counts[256];
      partitionByKeyByte(entries.get() + r.begin, entries.get() + r.end, r.shift, counts);
      std::copy(std::begin(counts), std::end(counts), groups[i].begin());
    });
    std::vector<Range> refined;
    std::size_t nextBig = 0;
    for (std::size_t i = 0; i < ranges.size(); ++i) {
      if (nextBig == big.size() || big[nextBig] != i) {
        refined.push_back(ranges[i]);
        continue;
      }
      std::size_t at = ranges[i].begin;
      for (const std::size_t count : groups[nextBig]) {
        if (count > 0) refined.push_back({at, at + count, ranges[i].shift - 8});
        at += count;
      }
      ++nextBig;
    }
    ranges = std::move(refined);
  }

  std::vector<std::uint32_t> order(ranges.size());
  for (std::size_t i = 0; i < ranges.size(); ++i) order[i] = static_cast<std::uint32_t>(i);
  const auto size = [&](std::uint32_t i) { return ranges[i].end - ranges[i].begin; };
  std::sort(order.begin(), order.end(),
            [&](std::uint32_t a, std::uint32_t b) { return size(a) > size(b); });
  parallelFor(order.size(), [&](std::size_t i) {
    Range& r = ranges[order[i]];
    Entry* const first = entries.get() + r.begin;
    // The key bytes above r.shift are the range's own, so the radix passes start there.
    r.kept = static_cast<std::size_t>(sortUnique(first, entries.get() + r.end, 0, r.shift) - first);
  });

  // Each share of the ranges writes its kept names at its place in `names`, which the entries
  // no longer need.
  std::vector<std::size_t> out(ranges.size() + 1);
  for (std::size_t i = 0; i < ranges.size(); ++i) out[i + 1] = out[i] + ranges[i].kept;
  const std::size_t total = out.back();
  const std::vector<std::size_t> rangeBounds = evenSplit(ranges.size(), chunks * 4);
  parallelFor(chunks * 4, [&](std::size_t c) {
    for (std::size_t i = rangeBounds[c]; i < rangeBounds[c + 1]; ++i) {
      const Entry* from = entries.get() + ranges[i].begin;
      for (std::size_t to = out[i]; to < out[i + 1]; ++to) names[to] = (from++)->name();
    }
  });
  names.resize(total);
  releaseSpareCapacity(names);
  return before - total;
}

}  // namespace

std::size_t sortAndDropDuplicates(NameList& names) {
  // Repeated names are byte-identical, so sorting first and then dropping neighbours gives the
  // same set and count as keeping first occurrences.
  return names.size() < kParallelMinimum ? sortAndDropDuplicatesOnOneThread(names)
                                         : sortAndDropDuplicatesOnThreads(names);
}

std::size_t dropLongNames(NameList& names) {
  const std::size_t before = names.size();
  std::erase_if(names, [](std::string_view name) {
    // A name has no more characters than bytes, so only long names need decoding.
    return name.size() > kMaxNameCharacters && utf8CharCount(name) > kMaxNameCharacters;
  });
  return before - names.size();
}

std::size_t dropAllowedHosts(NameList& names) {
  const PatternSet& allowed = allowedHosts();
  const std::size_t before = names.size();
  // Each chunk keeps its names at its own start; the chunks then close up in order.
  const std::size_t chunks = before < kParallelMinimum ? 1 : processingThreads() * 4;
  const std::vector<std::size_t> bounds = evenSplit(before, chunks);
  std::vector<std::size_t> kept(chunks);
  parallelFor(chunks, [&](std::size_t c) {
    // Sorted names lie scattered over the list texts: fetch a few names ahead of the matching.
    constexpr std::size_t kAhead = 16;
    const std::size_t end = bounds[c + 1];
    std::size_t out = bounds[c];
    for (std::size_t i = bounds[c]; i < end; ++i) {
      if (i + kAhead < end) __builtin_prefetch(names[i + kAhead].data());
      if (!allowed.matches(names[i])) names[out++] = names[i];
    }
    kept[c] = out - bounds[c];
  });
  auto out = names.begin() + static_cast<std::ptrdiff_t>(kept[0]);
  for (std::size_t c = 1; c < chunks; ++c) {
    const auto from = names.begin() + static_cast<std::ptrdiff_t>(bounds[c]);
    out = std::copy(from, from + static_cast<std::ptrdiff_t>(kept[c]), out);
  }
  names.erase(out, names.end());
  releaseSpareCapacity(names);
  return before - names.size();
}

namespace {

NameList runStages(NameList names, CleanCounts& counts, bool log) {
  counts.duplicates = sortAndDropDuplicates(names);
  if (log) logf("[INFO] Duplicate items removed: %zu\n", counts.duplicates);
  counts.tooLong = dropLongNames(names);
  if (log) logf("[INFO] Hosts with too many characters removed: %zu\n", counts.tooLong);
  counts.allowed = dropAllowedHosts(names);
  if (log) logf("[INFO] Allowed hosts removed: %zu\n", counts.allowed);
  counts.remaining = names.size();
  if (log) logf("[INFO] Total domains in list at end: %zu.\n", counts.remaining);
  return names;
}

}  // namespace

NameList cleanBadDomains(NameList names, CleanCounts& counts) {
  return runStages(std::move(names), counts, false);
}

NameList cleanBadDomains(NameList names) {
  CleanCounts counts;
  return runStages(std::move(names), counts, true);
}

}  // namespace rpzgen
