#include "clean.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "allow_list.h"
#include "log.h"
#include "utf8.h"

namespace rpzgen {
namespace {

// A name with the eight bytes from the current sort depth on, big-endian and zero-padded, so
// that most comparisons are one integer comparison without touching the name's bytes.
struct Entry {
  std::uint64_t key;
  std::string_view name;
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

// Sorts by key, one key byte at a time from the most significant, permuting in place (American
// flag sort): millions of short names sort several times faster than by comparisons, and no
// second buffer is needed.
void radixSortByKey(Entry* begin, Entry* end, int shift) {
  const std::size_t n = static_cast<std::size_t>(end - begin);
  if (n < 64) {
    std::sort(begin, end, keyLess);
    return;
  }
  const auto digit = [shift](const Entry& e) {
    return static_cast<unsigned>(e.key >> shift) & 0xFF;
  };
  std::size_t counts[256] = {};
  for (const Entry* e = begin; e != end; ++e) ++counts[digit(*e)];
  Entry* next[256];
  Entry* bucketEnd[256];
  Entry* position = begin;
  for (int d = 0; d < 256; ++d) {
    next[d] = position;
    position += counts[d];
    bucketEnd[d] = position;
  }
  for (int d = 0; d < 256; ++d) {
    while (next[d] != bucketEnd[d]) {
      Entry value = *next[d];
      unsigned target = digit(value);
      while (target != static_cast<unsigned>(d)) {
        std::swap(value, *next[target]++);
        target = digit(value);
      }
      *next[d]++ = value;
    }
  }
  if (shift == 0) return;
  Entry* bucket = begin;
  for (int d = 0; d < 256; ++d) {
    if (counts[d] > 1) radixSortByKey(bucket, bucket + counts[d], shift - 8);
    bucket += counts[d];
  }
}

// Sorts [begin, end), whose names all share their first `depth` bytes and whose keys hold the
// bytes from `depth` on, removes repeated names, and returns the end of what is kept.
Entry* sortUnique(Entry* begin, Entry* end, std::size_t depth) {
  radixSortByKey(begin, end, 56);
  Entry* out = begin;
  for (Entry* group = begin; group != end;) {
    Entry* groupEnd = group + 1;
    while (groupEnd != end && groupEnd->key == group->key) ++groupEnd;
    if (groupEnd - group > 1) {
      // Equal keys: names that end within these eight bytes are prefixes of the longer ones
      // (the padding equals their bytes) and differ from each other only in length.
      const std::size_t window = depth + kKeyBytes;
      Entry* longer =
          std::partition(group, groupEnd, [&](const Entry& e) { return e.name.size() <= window; });
      std::sort(group, longer,
                [](const Entry& a, const Entry& b) { return a.name.size() < b.name.size(); });
      Entry* kept = std::unique(group, longer, [](const Entry& a, const Entry& b) {
        return a.name.size() == b.name.size();
      });
      if (groupEnd - longer > 1) {
        for (Entry* e = longer; e != groupEnd; ++e) e->key = keyAt(e->name, window);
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

}  // namespace

std::size_t sortAndDropDuplicates(NameList& names) {
  const std::size_t before = names.size();
  std::vector<Entry> entries;
  entries.reserve(before);
  for (const std::string_view name : names) entries.push_back({keyAt(name, 0), name});
  // The names are byte-identical copies of each other when repeated, so sorting first and then
  // dropping neighbours gives the same set and count as keeping first occurrences.
  names.clear();
  names.shrink_to_fit();
  Entry* const end = sortUnique(entries.data(), entries.data() + entries.size(), 0);
  names.reserve(static_cast<std::size_t>(end - entries.data()));
  for (const Entry* e = entries.data(); e != end; ++e) names.push_back(e->name);
  return before - names.size();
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
  // Sorted names lie scattered over the list texts: fetch a few names ahead of the matching.
  constexpr std::size_t kAhead = 16;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < before; ++i) {
    if (i + kAhead < before) __builtin_prefetch(names[i + kAhead].data());
    if (!allowed.matches(names[i])) names[kept++] = names[i];
  }
  names.resize(kept);
  return before - kept;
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
