#pragma once

#include <string_view>

#include "domain_list.h"

namespace rpzgen {

/// Appends, in line order, field 1 of every non-comment line of `text` that is a valid name.
void appendSimpleNames(std::string_view text, NameList& names);
/// Appends, in line order, field 2 of every non-comment line of `text` that is a valid name.
void appendComplexNames(std::string_view text, NameList& names);

/// The names of a one-name-per-line list text, as views into `text`.
NameList parseSimple(std::string_view text);
/// The names of a hosts-file list text, as views into `text`.
NameList parseComplex(std::string_view text);

}  // namespace rpzgen
