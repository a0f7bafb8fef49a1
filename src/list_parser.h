// SPDX-License-Identifier: MIT
#pragma once

#include <string_view>

#include "domain_list.h"

namespace rpzgen {

/// Appends, in line order, field 1 of every non-comment line of `text` that is a valid name.
/// The run's workers call it on each body as it arrives.
void appendSimpleNames(std::string_view text, NameList& names);
/// Appends, in line order, field 2 of every non-comment line of `text` that is a valid name.
/// The run's workers call it on each body as it arrives.
void appendComplexNames(std::string_view text, NameList& names);

/// The names of a one-name-per-line list text, as views into `text`. Not on the run's path:
/// this is the joined reading (of getData's text) that the workers' body-by-body parsing must
/// equal, so a name lost or split at a body boundary is the workers' fault, not this rule's.
NameList parseSimple(std::string_view text);
/// The names of a hosts-file list text, as views into `text`. Not on the run's path: the joined
/// reading that the workers' body-by-body parsing must equal, as for parseSimple.
NameList parseComplex(std::string_view text);

}  // namespace rpzgen
