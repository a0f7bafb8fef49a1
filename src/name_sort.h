#pragma once

#include <cstddef>
#include <span>

#include "domain_list.h"

namespace rpzgen {

/// Sorts `names` in ascending unsigned byte order, keeping each name once, and returns how many
/// it removed. A long list is sorted on several threads; the result is the same.
std::size_t sortUniqueNames(NameList& names);

/// Merges consecutive runs of `names`, each sorted as sortUniqueNames sorts and holding a name
/// once (`runEnds`: where each run ends, ascending, the last at names.size()), into one sorted
/// list with each name once; returns how many names it removed.
std::size_t mergeUniqueRuns(NameList& names, std::span<const std::size_t> runEnds);

}  // namespace rpzgen
