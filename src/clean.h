// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>

#include "domain_list.h"

namespace rpzgen {

/// Names with more characters than this are dropped: with the "." and a response-policy zone
/// name of up to 52 characters, a longer owner name no longer fits in a DNS name.
inline constexpr std::size_t kMaxNameCharacters = 200;

/// What each cleaning stage removed, and how many names remain.
struct CleanCounts {
  std::size_t duplicates = 0;
  std::size_t tooLong = 0;
  std::size_t allowed = 0;
  std::size_t remaining = 0;
};

/// Moves the names of `names` from position `from` on that are too long to `tooLong` and those
/// that the allow-list matches (or source hosts and the names below them) to `allowed`, repeats
/// and all, keeping the order in each list. Run on each list as it arrives, while its text is
/// still in the cache, it leaves only the names for the zone to be sorted.
void splitOffDropped(NameList& names, std::size_t from, NameList& tooLong, NameList& allowed);

/// A run's names as splitOffDropped left them, repeats and all.
struct SplitNames {
  NameList kept;
  NameList tooLong;
  NameList allowed;
};

/// The kept names, each once, in ascending byte order; `counts` gets the number each stage
/// removed, counted as if all the names had been cleaned as one list, and the number left.
/// Logs the four counts when `log` is set.
NameList cleanSplitNames(SplitNames names, CleanCounts& counts, bool log);

/// Each name once, none too long or allow-listed, in ascending byte order; `counts` gets the
/// number each stage removed and the number left. Logs nothing.
NameList cleanBadDomains(NameList names, CleanCounts& counts);

/// Each name once, none too long or allow-listed, in ascending byte order; logs four counts.
NameList cleanBadDomains(NameList names);

}  // namespace rpzgen
