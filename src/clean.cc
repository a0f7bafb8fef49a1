// SPDX-License-Identifier: MIT
#include "clean.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "allow_list.h"
#include "log.h"
#include "name_sort.h"
#include "parallel.h"
#include "sources.h"
#include "spare_pages.h"
#include "utf8.h"

namespace rpzgen {
namespace {

// A name too long for the zone: more than kMaxNameCharacters characters.
bool isTooLong(std::string_view name) {
  // A name has no more characters than bytes, so only long names need decoding.
  return name.size() > kMaxNameCharacters && utf8CharCount(name) > kMaxNameCharacters;
}

// A name that the allow-list matches, or a source host or a name below one.
bool isAllowed(std::string_view name) {
  static const PatternSet& allowed = allowedHosts();
  // On a resolver host the lists are fetched through the name server that loads the zone: a
  // source host in it would make that host's lists unreachable from the next run on.
  static const HostSet sources(sourceHosts());
  return allowed.matches(name) || sources.covers(name);
}

}  // namespace

void splitOffDropped(NameList& names, std::size_t from, NameList& tooLong, NameList& allowed) {
  const std::size_t count = names.size() - from;
  // Each chunk keeps its names at its own start and collects its dropped ones; the chunks then
  // close up in order.
  const std::size_t chunks = count < kParallelMinimumNames ? 1 : processingThreads() * 4;
  const std::vector<std::size_t> bounds = evenSplit(count, chunks);
  std::vector<std::size_t> kept(chunks);
  std::vector<NameList> longIn(chunks);
  std::vector<NameList> allowedIn(chunks);
  const auto split = [&](std::size_t c) {
    const std::size_t end = from + bounds[c + 1];
    std::size_t out = from + bounds[c];
    for (std::size_t i = out; i < end; ++i) {
      const std::string_view name = names[i];
      if (isTooLong(name)) {
        longIn[c].push_back(name);
      } else if (isAllowed(name)) {
        allowedIn[c].push_back(name);
      } else {
        names[out++] = name;
      }
    }
    kept[c] = out - from - bounds[c];
  };
  parallelFor(chunks, split);  // on this thread alone for one chunk
  auto out = names.begin() + static_cast<std::ptrdiff_t>(from + kept[0]);
  for (std::size_t c = 1; c < chunks; ++c) {
    const auto chunk = names.begin() + static_cast<std::ptrdiff_t>(from + bounds[c]);
    out = std::copy(chunk, chunk + static_cast<std::ptrdiff_t>(kept[c]), out);
  }
  names.erase(out, names.end());
  for (std::size_t c = 0; c < chunks; ++c) {
    tooLong.insert(tooLong.end(), longIn[c].begin(), longIn[c].end());
    allowed.insert(allowed.end(), allowedIn[c].begin(), allowedIn[c].end());
  }
}

NameList cleanSplitNames(SplitNames names, CleanCounts& counts, bool log) {
  const std::size_t found = names.kept.size() + names.tooLong.size() + names.allowed.size();
  // A name lands in the same list wherever it occurs, so each list's names once are the names
  // each stage removed from the whole list's names once. Repeated names are byte-identical, so
  // sorting and dropping neighbours gives the same set and count as keeping first occurrences.
  sortUniqueNames(names.kept);
  sortUniqueNames(names.tooLong);
  sortUniqueNames(names.allowed);
  counts.tooLong = names.tooLong.size();
  counts.allowed = names.allowed.size();
  counts.remaining = names.kept.size();
  counts.duplicates = found - counts.tooLong - counts.allowed - counts.remaining;
  if (log) {
    logf("[INFO] Duplicate items removed: %zu\n", counts.duplicates);
    logf("[INFO] Hosts with too many characters removed: %zu\n", counts.tooLong);
    logf("[INFO] Allowed hosts removed: %zu\n", counts.allowed);
    logf("[INFO] Total domains in list at end: %zu.\n", counts.remaining);
  }
  return std::move(names.kept);
}

namespace {

SplitNames split(NameList names) {
  SplitNames split;
  split.kept = std::move(names);
  splitOffDropped(split.kept, 0, split.tooLong, split.allowed);
  return split;
}

}  // namespace

NameList cleanBadDomains(NameList names, CleanCounts& counts) {
  return cleanSplitNames(split(std::move(names)), counts, false);
}

NameList cleanBadDomains(NameList names) {
  CleanCounts counts;
  return cleanSplitNames(split(std::move(names)), counts, true);
}

}  // namespace rpzgen
