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
  // On a resolver host the lists are fetched through the name server that loads the zone: a
  // source host in it would make that host's lists unreachable from the next run on.
  static const HostSet sources(sourceHosts());
  const auto dropped = [&](std::string_view name) {
    return allowed.matches(name) || sources.covers(name);
  };
  const std::size_t before = names.size();
  // Each chunk keeps its names at its own start; the chunks then close up in order.
  const std::size_t chunks = before < kParallelMinimumNames ? 1 : processingThreads() * 4;
  const std::vector<std::size_t> bounds = evenSplit(before, chunks);
  std::vector<std::size_t> kept(chunks);
  parallelFor(chunks, [&](std::size_t c) {
    // Sorted names lie scattered over the list texts: fetch a few names ahead of the matching.
    constexpr std::size_t kAhead = 16;
    const std::size_t end = bounds[c + 1];
    std::size_t out = bounds[c];
    for (std::size_t i = bounds[c]; i < end; ++i) {
      if (i + kAhead < end) __builtin_prefetch(names[i + kAhead].data());
      if (!dropped(names[i])) names[out++] = names[i];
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
  // Repeated names are byte-identical, so sorting first and then dropping neighbours gives the
  // same set and count as keeping first occurrences.
  counts.duplicates = sortUniqueNames(names);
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
