// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>

#include "domain_list.h"

namespace rpzgen {

/// Sorts `names` in ascending unsigned byte order, keeping each name once, and returns how many
/// it removed. A long list is sorted on several threads; the result is the same.
std::size_t sortUniqueNames(NameList& names);

}  // namespace rpzgen
