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

/// Removes the names of more than kMaxNameCharacters characters (UTF-8 code points, a byte that
/// does not begin a valid sequence counting as one), keeping the order; returns how many.
std::size_t dropLongNames(NameList& names);
/// Removes the names that the allow-list matches, and the source hosts with the names below
/// them, keeping the order; returns how many.
std::size_t dropAllowedHosts(NameList& names);

/// Each name once, none too long or allow-listed, in ascending byte order; `counts` gets the
/// number each stage removed and the number left. Logs nothing.
NameList cleanBadDomains(NameList names, CleanCounts& counts);

/// Each name once, none too long or allow-listed, in ascending byte order; logs four counts.
NameList cleanBadDomains(NameList names);

}  // namespace rpzgen
