// SPDX-License-Identifier: MIT
#pragma once

#include <string>
#include <vector>

#include "domain_list.h"

namespace rpzgen::testing {

/// Names held as strings, for building inputs and comparing results.
using Names = std::vector<std::string>;

/// A name list viewing `names`, which must outlive it.
inline NameList views(const Names& names) { return NameList(names.begin(), names.end()); }

/// Copies of the names of `names`.
inline Names strings(const NameList& names) { return Names(names.begin(), names.end()); }

}  // namespace rpzgen::testing
