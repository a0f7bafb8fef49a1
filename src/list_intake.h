// SPDX-License-Identifier: MIT
#pragma once

// How one downloaded list joins the names of a run: its own text, or its kept copy in its place
// when the download failed, the host said it had not changed, or the answer is not believable
// beside the copy; the copy is brought up to date with every list taken.

#include <cstdint>

#include "domain_list.h"
#include "list_copies.h"
#include "metrics.h"
#include "sources.h"

namespace rpzgen {

class ParseScratch;

/// Appends the names found in one list text, as views into that text, parsing in `scratch`
/// (room of its own when null).
using NameAppender = void (*)(std::string_view text, NameList& names, ParseScratch* scratch);

/// Appends the names of `fetched` to `into` with `append`, keeping the text they point into
/// there, and reports how the list fared. With `copies`, a list taken is kept there and a copy
/// that stood in for a 304 is confirmed; `now` is in seconds since the epoch. `scratch`, kept
/// by the caller from list to list, is the parser's room.
SourceReport takeList(FetchedList fetched, NameAppender append, DomainList& into,
                      const ListCopyStore* copies, std::int64_t now,
                      ParseScratch* scratch = nullptr);

}  // namespace rpzgen
