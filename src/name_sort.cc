// SPDX-License-Identifier: MIT
#include "name_sort.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include "parallel.h"
#include "spare_pages.h"

namespace rpzgen {
namespace {

// A name's length takes the low bits of an entry's second word, its address the rest: sixteen
// bytes an entry rather than twenty-four, so that each radix pass moves a third less memory.
constexpr int kSizeBits = 16;
constexpr std::uint64_t kSizeMask = (std::uint64_t{1} << kSizeBits) - 1;

// A name with the eight bytes from the current sort depth on, big-endian and zero-padded, so
// that most comparisons are one integer comparison without touching the name's bytes.
// Trivial, so that a large array of them is not written before it is filled.
struct Entry {
  std::uint64_t key;
  std::uint64_t place;  // address << kSizeBits | length

  std::size_t size() const { return place & kSizeMask; }
  std::string_view name() const {
    return {reinterpret_cast<const char*>(place >> kSizeBits), size()};
  }
};

// Whether `name` fits an entry: its length in the length bits, its address in the rest (every
// address of a 64-bit process's own memory does, with the top bits clear).
inline bool fitsEntry(std::string_view name) {
  const auto address = reinterpret_cast<std::uintptr_t>(name.data());
  return name.size() <= kSizeMask && (address >> (64 - kSizeBits)) == 0;
}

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

// keyAt(name, depth) for a name longer than `depth` and than kKeyBytes, with no branch on the
// length: the names to re-key lie all over the list texts, and a mispredicted branch would wait
// on each read in turn instead of many reads at once.
inline std::uint64_t keyInside(std::string_view name, std::size_t depth) {
  const std::size_t at = std::min(depth, name.size() - kKeyBytes);
  std::uint64_t word;
  std::memcpy(&word, name.data() + at, kKeyBytes);
  return __builtin_bswap64(word) << (8 * (depth - at));
}

inline bool keyLess(const Entry& a, const Entry& b) { return a.key < b.key; }

// keyAt(name, 0), with one well-predicted branch: most names have eight bytes or more.
inline std::uint64_t firstKey(std::string_view name) {
  return name.size() >= kKeyBytes ? keyInside(name, 0) : keyAt(name, 0);
}

Entry entryOf(std::string_view name) {
  const auto address = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(name.data()));
  return {firstKey(name), address << kSizeBits | name.size()};
}

inline unsigned keyByte(const Entry& e, int shift) {
  return static_cast<unsigned>(e.key >> shift) & 0xFF;
}

// Counts the entries of [begin, end) by their key byte at `shift` into `counts`, and sets
// `starts` to where each byte value's group begins once they stand in order.
void countByKeyByte(const Entry* begin, const Entry* end, int shift, std::size_t (&counts)[256],
                    std::size_t (&starts)[256]) {
  std::fill(std::begin(counts), std::end(counts), 0);
  for (const Entry* e = begin; e != end; ++e) ++counts[keyByte(*e, shift)];
  std::size_t position = 0;
  for (int d = 0; d < 256; ++d) {
    starts[d] = position;
    position += counts[d];
  }
}

// Permutes [begin, end) in place so that the entries stand in ascending order of the key byte
// at `shift` (one pass of an American flag sort); `counts` gets the size of each of the 256
// groups.
void partitionByKeyByte(Entry* begin, Entry* end, int shift, std::size_t (&counts)[256]) {
  std::size_t starts[256];
  countByKeyByte(begin, end, shift, counts, starts);
  Entry* next[256];
  Entry* groupEnd[256];
  for (int d = 0; d < 256; ++d) {
    next[d] = begin + starts[d];
    groupEnd[d] = next[d] + counts[d];
  }
  for (unsigned d = 0; d < 256; ++d) {
    while (next[d] != groupEnd[d]) {
      Entry value = *next[d];
      unsigned target = keyByte(value, shift);
      while (target != d) {
        std::swap(value, *next[target]++);
        target = keyByte(value, shift);
      }
      *next[d]++ = value;
    }
  }
}

// Room for one range's entries while a pass places them, one for each sorting thread.
class PassBuffer {
 public:
  // Ranges up to this many entries (1 MiB of them) are placed through the buffer; bigger ones,
  // which no cache holds anyway, are permuted in place.
  static constexpr std::size_t kMostEntries = std::size_t{1} << 16;

  Entry* room(std::size_t entries) {
    if (entries > size_) {
      size_ = std::min(std::max(entries, 2 * size_), kMostEntries);
      data_ = std::make_unique_for_overwrite<Entry[]>(size_);
    }
    return data_.get();
  }

 private:
  std::unique_ptr<Entry[]> data_;
  std::size_t size_ = 0;
};

// Like partitionByKeyByte, through a second buffer: each entry is read once and written to its
// place, with no chain of swaps in which each waits on the one before. For ranges that a cache
// holds, where that chain is the cost.
void placeByKeyByte(Entry* begin, Entry* end, int shift, std::size_t (&counts)[256],
                    PassBuffer& buffer) {
  const auto size = static_cast<std::size_t>(end - begin);
  Entry* const placed = buffer.room(size);
  std::size_t next[256];
  countByKeyByte(begin, end, shift, counts, next);
  for (const Entry* e = begin; e != end; ++e) placed[next[keyByte(*e, shift)]++] = *e;
  std::copy(placed, placed + size, begin);
}

// Sorts by key, one key byte at a time from the most significant: millions of short names sort
// several times faster than by comparisons.
void radixSortByKey(Entry* begin, Entry* end, int shift, PassBuffer& buffer) {
  if (shift < 0) return;
  if (end - begin < 64) {
    std::sort(begin, end, keyLess);
    return;
  }
  // Names of one site, or with a common first label, share many key bytes: a pass over such a
  // byte would leave the entries as they are, so the sort goes on at the first byte that differs.
  std::uint64_t differing = 0;
  for (const Entry* e = begin + 1; e != end; ++e) differing |= e->key ^ begin->key;
  differing &= shift == 56 ? ~std::uint64_t{0} : (std::uint64_t{1} << (shift + 8)) - 1;
  if (differing == 0) return;
  shift = (63 - __builtin_clzll(differing)) / 8 * 8;
  std::size_t counts[256];
  if (static_cast<std::size_t>(end - begin) <= PassBuffer::kMostEntries) {
    placeByKeyByte(begin, end, shift, counts, buffer);
  } else {
    partitionByKeyByte(begin, end, shift, counts);
  }
  if (shift == 0) return;
  Entry* group = begin;
  for (int d = 0; d < 256; ++d) {
    if (counts[d] > 1) radixSortByKey(group, group + counts[d], shift - 8, buffer);
    group += counts[d];
  }
}

// Writes the two entries of a pair whose names agree up to `window` to `out` in order, once when
// the names are equal, and returns the end of what it wrote; `out` may be where the pair stands.
// Most ties that go on past a key are a name and its repeat from another list, and comparing the
// two on, a key at a time, costs far less than sorting a group of two.
Entry* keepPair(Entry a, Entry b, std::size_t window, Entry* out) {
  for (;; window += kKeyBytes) {
    const bool aEnds = a.size() <= window;
    const bool bEnds = b.size() <= window;
    if (aEnds || bEnds) {
      // A name that ends within the bytes the two agree on is a prefix of the other.
      if (aEnds && bEnds && a.size() == b.size()) {
        *out++ = a;
        return out;
      }
      if (b.size() < a.size()) std::swap(a, b);
      break;
    }
    a.key = keyInside(a.name(), window);
    b.key = keyInside(b.name(), window);
    if (a.key != b.key) {
      if (b.key < a.key) std::swap(a, b);
      break;
    }
  }
  *out++ = a;
  *out++ = b;
  return out;
}

// Sorts [begin, end), whose names all share their first `depth` bytes and whose keys hold the
// bytes from `depth` on, removes repeated names, and returns the end of what is kept. The key
// bits above `shift + 8` are already known to be equal.
Entry* sortUnique(Entry* begin, Entry* end, std::size_t depth, PassBuffer& buffer, int shift = 56) {
  radixSortByKey(begin, end, shift, buffer);
  Entry* out = begin;
  for (Entry* group = begin; group != end;) {
    Entry* groupEnd = group + 1;
    while (groupEnd != end && groupEnd->key == group->key) ++groupEnd;
    if (groupEnd - group == 2) {
      out = keepPair(group[0], group[1], depth + kKeyBytes, out);
    } else if (groupEnd - group > 1) {
      // Equal keys: names that end within these eight bytes are prefixes of the longer ones
      // (the padding equals their bytes) and differ from each other only in length.
      const std::size_t window = depth + kKeyBytes;
      Entry* longer =
          std::partition(group, groupEnd, [&](const Entry& e) { return e.size() <= window; });
      std::sort(group, longer, [](const Entry& a, const Entry& b) { return a.size() < b.size(); });
      Entry* kept = std::unique(
          group, longer, [](const Entry& a, const Entry& b) { return a.size() == b.size(); });
      if (groupEnd - longer > 1) {
        for (Entry* e = longer; e != groupEnd; ++e) e->key = keyInside(e->name(), window);
        Entry* longerEnd = sortUnique(longer, groupEnd, window, buffer);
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

// For a list with a name that no entry can hold (only names set aside as too long can be so
// long): comparisons of the names themselves.
std::size_t sortUniqueByComparing(NameList& names) {
  const std::size_t before = names.size();
  std::sort(names.begin(), names.end());  // string_view compares bytes as unsigned
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return before - names.size();
}

std::size_t sortUniqueOnOneThread(NameList& names) {
  if (!std::all_of(names.begin(), names.end(), fitsEntry)) return sortUniqueByComparing(names);
  const std::size_t before = names.size();
  std::vector<Entry> entries;
  entries.reserve(before);
  for (const std::string_view name : names) entries.push_back(entryOf(name));
  PassBuffer buffer;
  const Entry* const end = sortUnique(entries.data(), entries.data() + entries.size(), 0, buffer);
  names.clear();
  for (const Entry* e = entries.data(); e != end; ++e) names.push_back(e->name());
  return before - names.size();
}

// On several threads the names are first spread over buckets by their first two bytes.
constexpr std::size_t kPrefixBuckets = std::size_t{1} << 16;
constexpr int kPrefixShift = 48;

// The entries of all names, bucket after bucket in ascending key order; bucket b holds
// [begin[b], begin[b + 1]). No entries when a name does not fit one.
struct Buckets {
  std::unique_ptr<Entry[]> entries;
  std::vector<std::size_t> begin;
};

// Spreads the names over the buckets by their first two bytes, each of `chunks` threads taking
// its share of the list: first counting, then placing each entry.
Buckets spreadByPrefix(const NameList& names, std::size_t chunks) {
  const std::vector<std::size_t> bounds = evenSplit(names.size(), chunks);
  std::vector<std::size_t> slots(chunks * kPrefixBuckets);  // per chunk: count, then position
  std::vector<char> fits(chunks);
  parallelFor(chunks, [&](std::size_t c) {
    std::size_t* counts = &slots[c * kPrefixBuckets];
    bool all = true;
    for (std::size_t i = bounds[c]; i < bounds[c + 1]; ++i) {
      ++counts[firstKey(names[i]) >> kPrefixShift];
      all &= fitsEntry(names[i]);
    }
    fits[c] = all;
  });
  Buckets buckets;
  if (std::find(fits.begin(), fits.end(), 0) != fits.end()) return buckets;
  buckets.begin.resize(kPrefixBuckets + 1);
  std::size_t position = 0;
  for (std::size_t b = 0; b < kPrefixBuckets; ++b) {
    buckets.begin[b] = position;
    for (std::size_t c = 0; c < chunks; ++c) {
      const std::size_t count = slots[c * kPrefixBuckets + b];
      slots[c * kPrefixBuckets + b] = position;
      position += count;
    }
  }
  buckets.begin[kPrefixBuckets] = position;
  buckets.entries = std::make_unique_for_overwrite<Entry[]>(names.size());
  adviseHugePages(buckets.entries.get(), names.size() * sizeof(Entry));
  parallelFor(chunks, [&](std::size_t c) {
    std::size_t* next = &slots[c * kPrefixBuckets];
    for (std::size_t i = bounds[c]; i < bounds[c + 1]; ++i) {
      const Entry entry = entryOf(names[i]);
      buckets.entries[next[entry.key >> kPrefixShift]++] = entry;
    }
  });
  return buckets;
}

// A stretch of the entries that one thread sorts on its own.
struct Range {
  std::size_t begin, end;
  int shift;  // the key byte the range's sort begins with
  std::size_t kept = 0;
};

// Sorts the buckets' ranges and drops their repeated names on all threads, and returns them in
// ascending key order, each with the number of entries it keeps at its start. A range of more
// than `share` entries (the names of one site, or of one common first label) is first cut by its
// next key byte, by whichever thread takes it, and its groups join the work: cutting the big
// ranges overlaps sorting the small ones, and the biggest are taken first, so that no thread is
// left with a big one at the end.
std::vector<Range> sortAllRanges(const Buckets& buckets, std::size_t share) {
  Entry* const entries = buckets.entries.get();
  std::vector<Range> work;
  for (std::size_t b = 0; b < kPrefixBuckets; ++b) {
    if (buckets.begin[b + 1] > buckets.begin[b]) {
      work.push_back({buckets.begin[b], buckets.begin[b + 1], kPrefixShift - 8});
    }
  }
  // A heap of the ranges left, the biggest on top.
  const auto size = [](const Range& r) { return r.end - r.begin; };
  const auto smaller = [&](const Range& a, const Range& b) { return size(a) < size(b); };
  std::make_heap(work.begin(), work.end(), smaller);
  std::mutex mutex;
  std::condition_variable changed;
  std::size_t busy = 0;  // threads with a range taken and not yet handed back
  std::vector<Range> sorted;
  const auto takeRanges = [&](std::size_t) {
    PassBuffer buffer;
    std::unique_lock lock(mutex);
    for (;;) {
      changed.wait(lock, [&] { return !work.empty() || busy == 0; });
      if (work.empty()) return;
      std::pop_heap(work.begin(), work.end(), smaller);
      Range r = work.back();
      work.pop_back();
      ++busy;
      lock.unlock();
      std::vector<Range> groups;
      if (size(r) > share && r.shift >= 0) {
        std::size_t counts[256];
        partitionByKeyByte(entries + r.begin, entries + r.end, r.shift, counts);
        std::size_t at = r.begin;
        for (const std::size_t count : counts) {
          if (count > 0) groups.push_back({at, at + count, r.shift - 8});
          at += count;
        }
      } else {
        Entry* const first = entries + r.begin;
        // The key bytes above r.shift are the range's own, so the radix passes start there.
        r.kept = static_cast<std::size_t>(sortUnique(first, entries + r.end, 0, buffer, r.shift) -
                                          first);
      }
      lock.lock();
      if (groups.empty()) sorted.push_back(r);
      for (const Range& group : groups) {
        work.push_back(group);
        std::push_heap(work.begin(), work.end(), smaller);
      }
      --busy;
      changed.notify_all();
    }
  };
  parallelFor(processingThreads(), takeRanges);
  // Partitioning in place keeps key order and position order the same.
  std::sort(sorted.begin(), sorted.end(),
            [](const Range& a, const Range& b) { return a.begin < b.begin; });
  return sorted;
}

// Writes the kept names of the ranges one after another over `names`, which the entries no
// longer need, each of `pieces` shares of the ranges at its own place; returns their number.
std::size_t gatherKept(const Entry* entries, const std::vector<Range>& ranges, NameList& names,
                       std::size_t pieces) {
  std::vector<std::size_t> out(ranges.size() + 1);
  for (std::size_t i = 0; i < ranges.size(); ++i) out[i + 1] = out[i] + ranges[i].kept;
  const std::vector<std::size_t> rangeBounds = evenSplit(ranges.size(), pieces);
  parallelFor(pieces, [&](std::size_t c) {
    for (std::size_t i = rangeBounds[c]; i < rangeBounds[c + 1]; ++i) {
      const Entry* from = entries + ranges[i].begin;
      for (std::size_t to = out[i]; to < out[i + 1]; ++to) names[to] = (from++)->name();
    }
  });
  return out.back();
}

std::size_t sortUniqueOnThreads(NameList& names) {
  const std::size_t before = names.size();
  const std::size_t chunks = processingThreads();
  const Buckets buckets = spreadByPrefix(names, chunks);
  if (!buckets.entries) return sortUniqueByComparing(names);
  const std::vector<Range> ranges =
      sortAllRanges(buckets, std::max<std::size_t>(before / (chunks * 8), 4096));
  const std::size_t total = gatherKept(buckets.entries.get(), ranges, names, chunks * 4);
  names.resize(total);
  releaseSpareCapacity(names);
  return before - total;
}

}  // namespace

std::size_t sortUniqueNames(NameList& names) {
  return names.size() < kParallelMinimumNames ? sortUniqueOnOneThread(names)
                                              : sortUniqueOnThreads(names);
}

}  // namespace rpzgen
