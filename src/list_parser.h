// SPDX-License-Identifier: MIT
#pragma once

#include <string_view>
#include <vector>

#include "domain_list.h"
#include "mapped_allocator.h"

namespace rpzgen {

/// Room that parsing keeps from one body to the next: a long body is parsed in pieces on
/// several threads, each into a list of its own, and lists kept for the next body are not
/// mapped, faulted in page by page and handed back again for every body. Its memory goes back
/// when it is destroyed.
class ParseScratch {
 public:
  using Piece = std::vector<std::string_view, MappedAllocator<std::string_view>>;
  /// `count` empty lists, with the room of earlier bodies kept.
  std::vector<Piece>& pieces(std::size_t count);

 private:
  std::vector<Piece> pieces_;
};

/// Appends, in line order, field 1 of every non-comment line of `text` that is a valid name.
/// The run's workers call it on each body as it arrives, with `scratch` kept from body to body;
/// without it the call uses room of its own.
void appendSimpleNames(std::string_view text, NameList& names, ParseScratch* scratch = nullptr);
/// Appends, in line order, field 2 of every non-comment line of `text` that is a valid name, as
/// appendSimpleNames does.
void appendComplexNames(std::string_view text, NameList& names, ParseScratch* scratch = nullptr);

/// Makes room in `names` for `total` names unless it has it, at least quadrupling its room:
/// texts arrive one body at a time, room that no name fills is never touched, and each growth
/// copies every name so far into fresh pages.
void reserveNames(NameList& names, std::size_t total);

/// The names of a one-name-per-line list text, as views into `text`. Not on the run's path:
/// this is the joined reading (of getData's text) that the workers' body-by-body parsing must
/// equal, so a name lost or split at a body boundary is the workers' fault, not this rule's.
NameList parseSimple(std::string_view text);
/// The names of a hosts-file list text, as views into `text`. Not on the run's path: the joined
/// reading that the workers' body-by-body parsing must equal, as for parseSimple.
NameList parseComplex(std::string_view text);

}  // namespace rpzgen
