// SPDX-License-Identifier: MIT
#include "list_parser.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "domain_name.h"
#include "mapped_allocator.h"
#include "parallel.h"
#include "spare_pages.h"

namespace rpzgen {
namespace {

using Byte = unsigned char;

enum SpaceClass : std::uint8_t {
  kFieldByte = 0,
  kAsciiSpace,    // tab, line feed, vertical tab, form feed, carriage return, space
  kMaybeUnicode,  // lead byte of a multi-byte white-space character
};

constexpr std::array<std::uint8_t, 256> makeSpaceClasses() {
  std::array<std::uint8_t, 256> classes{};
  for (int c = 0x09; c <= 0x0D; ++c) classes[c] = kAsciiSpace;
  classes[0x20] = kAsciiSpace;
  for (const int lead : {0xC2, 0xE1, 0xE2, 0xE3}) classes[lead] = kMaybeUnicode;
  return classes;
}

constexpr std::array<std::uint8_t, 256> kSpaceClasses = makeSpaceClasses();

// Every multi-byte white-space character begins with a lead byte, which can never sit inside
// another valid UTF-8 sequence; so matching the encodings at any byte position finds exactly the
// white space that decoding the line from its start would find, invalid bytes included.
std::size_t unicodeSpaceLength(const Byte* p, const Byte* end) {
  const std::size_t left = static_cast<std::size_t>(end - p);
  if (p[0] == 0xC2) return left >= 2 && (p[1] == 0x85 || p[1] == 0xA0) ? 2 : 0;
  if (left < 3) return 0;
  switch (p[0]) {
    case 0xE1:  // U+1680
      return p[1] == 0x9A && p[2] == 0x80 ? 3 : 0;
    case 0xE2:
      if (p[1] == 0x80) {  // U+2000..U+200A, U+2028, U+2029, U+202F
        const Byte b = p[2];
        return (b >= 0x80 && b <= 0x8A) || b == 0xA8 || b == 0xA9 || b == 0xAF ? 3 : 0;
      }
      return p[1] == 0x81 && p[2] == 0x9F ? 3 : 0;  // U+205F
    default:                                        // 0xE3: U+3000
      return p[1] == 0x80 && p[2] == 0x80 ? 3 : 0;
  }
}

// The length of the white-space character at `p` (before `end`), or 0 when it is none.
inline std::size_t spaceLength(const Byte* p, const Byte* end) {
  switch (kSpaceClasses[*p]) {
    case kFieldByte:
      return 0;
    case kAsciiSpace:
      return 1;
    default:
      return unicodeSpaceLength(p, end);
  }
}

inline const Byte* skipSpace(const Byte* p, const Byte* end) {
  while (p < end) {
    const std::size_t n = spaceLength(p, end);
    if (n == 0) break;
    p += n;
  }
  return p;
}

inline const Byte* fieldEnd(const Byte* p, const Byte* end) {
  while (p < end && spaceLength(p, end) == 0) ++p;
  return p;
}

// The white space the comment rule allows before its marker: tab, LF, FF, CR and space only.
inline bool isCommentSpace(Byte b) {
  return b == ' ' || b == '\t' || b == '\n' || b == '\f' || b == '\r';
}

// Field `kField` (1 or 2) of a non-comment line when it is a valid name, or an empty view. The
// text goes on readable up to `readable`.
template <int kField>
std::string_view candidate(const Byte* p, const Byte* end, const Byte* readable) {
  while (p < end && isCommentSpace(*p)) ++p;
  if (p < end && (*p == '#' || (*p == '/' && end - p >= 2 && p[1] == '/'))) return {};
  // The comment white space is part of the field separators, so splitting goes on from here.
  p = skipSpace(p, end);
  if constexpr (kField == 2) {
    if (p == end) return {};
    p = skipSpace(fieldEnd(p, end), end);
  }
  const char* const field = reinterpret_cast<const char*>(p);
  const NameScan scan = scanDomainName(field, reinterpret_cast<const char*>(end),
                                       reinterpret_cast<const char*>(readable));
  // A name ends the field; any other byte but a separator makes the field no name.
  if (!scan.valid) return {};
  const Byte* const stop = reinterpret_cast<const Byte*>(scan.end);
  if (stop != end && spaceLength(stop, end) == 0) return {};
  return {field, static_cast<std::size_t>(stop - p)};
}

// Reads the line at `p` when it is of the common form, its name field right at the start (or
// after an address and spaces or tabs) and then the line end: without looking for the line end
// first. Returns where the next line begins, or nullptr when the line is to be read in full.
template <int kField, typename Names>
inline const Byte* readPlainLine(const Byte* p, const Byte* const end, const Byte* const readable,
                                 Names& names) {
  // A line that begins with a name byte begins with neither white space nor a comment marker.
  if (name_scan_detail::kNameByteClasses[*p] == 0) return nullptr;
  if constexpr (kField == 2) {
    while (p < end && kSpaceClasses[*p] == kFieldByte) ++p;
    if (p == end || (*p != ' ' && *p != '\t')) return nullptr;
    while (p < end && (*p == ' ' || *p == '\t')) ++p;
  }
  const char* const field = reinterpret_cast<const char*>(p);
  const NameScan scan = scanDomainName(field, reinterpret_cast<const char*>(end),
                                       reinterpret_cast<const char*>(readable));
  const Byte* const stop = reinterpret_cast<const Byte*>(scan.end);
  if (stop == p) return nullptr;
  const Byte* next;
  if (stop == end) {
    next = end;
  } else if (*stop == '\n') {
    next = stop + 1;
  } else if (*stop == '\r' && end - stop >= 2 && stop[1] == '\n') {
    next = stop + 2;
  } else {
    return nullptr;
  }
  if (scan.valid) names.push_back({field, static_cast<std::size_t>(stop - p)});
  return next;
}

// The names of the lines in [p, end), a part of a text that is readable up to `readable`.
template <int kField, typename Names>
void appendLineNames(const Byte* p, const Byte* const end, const Byte* const readable,
                     Names& names) {
  // Lines may be of any length: a huge line is read like any other and the names after it kept.
  while (p < end) {
    if (const Byte* const next = readPlainLine<kField>(p, end, readable, names)) {
      p = next;
      continue;
    }
    const Byte* lf =
        static_cast<const Byte*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
    const Byte* lineEnd = lf != nullptr ? lf : end;
    const Byte* const next = lf != nullptr ? lf + 1 : end;
    if (lineEnd > p && lineEnd[-1] == '\r') --lineEnd;
    const std::string_view name = candidate<kField>(p, lineEnd, readable);
    if (!name.empty()) names.push_back(name);
    p = next;
  }
}

// Texts from this size on are cut, after line feeds, into pieces parsed on several threads.
constexpr std::size_t kParallelTextMinimum = std::size_t{1} << 20;

template <int kField>
void appendNames(std::string_view text, NameList& names, ParseScratch* scratch) {
  const Byte* const begin = reinterpret_cast<const Byte*>(text.data());
  const Byte* const end = begin + text.size();
  if (text.size() < kParallelTextMinimum) {
    appendLineNames<kField>(begin, end, end, names);
    return;
  }
  // Every line ends at a line feed and the next begins after it, so the pieces' names, joined in
  // order, are exactly the names of the whole text.
  const std::size_t pieces = processingThreads() * 2;
  std::vector<const Byte*> cuts(pieces + 1, end);
  cuts[0] = begin;
  for (std::size_t i = 1; i < pieces; ++i) {
    const Byte* from = std::max(cuts[i - 1], begin + text.size() / pieces * i);
    const void* lf = std::memchr(from, '\n', static_cast<std::size_t>(end - from));
    cuts[i] = lf != nullptr ? static_cast<const Byte*>(lf) + 1 : end;
  }
  ParseScratch ownScratch;
  std::vector<ParseScratch::Piece>& found =
      (scratch != nullptr ? *scratch : ownScratch).pieces(pieces);
  parallelFor(pieces, [&](std::size_t i) {
    // Filled on the thread's own stack: the pieces' lists lie side by side, and growing each
    // where it lies would pass the cache line of their ends from core to core at every name.
    ParseScratch::Piece piece = std::move(found[i]);
    // Most list lines are longer than this; reserved room that no name fills is never touched.
    // In powers of two, so that the next bodies, of about the same size, find the room made.
    piece.reserve(std::bit_ceil(static_cast<std::size_t>(cuts[i + 1] - cuts[i]) / 12));
    appendLineNames<kField>(cuts[i], cuts[i + 1], end, piece);
    found[i] = std::move(piece);
  });
  std::size_t total = names.size();
  for (const ParseScratch::Piece& piece : found) total += piece.size();
  reserveNames(names, total);
  for (const ParseScratch::Piece& piece : found)
    names.insert(names.end(), piece.begin(), piece.end());
}

}  // namespace

void reserveNames(NameList& names, std::size_t total) {
  if (total <= names.capacity()) return;
  // Huge pages are asked for before the names found so far are copied over.
  NameList grown;
  grown.reserve(std::max(total, names.capacity() * 4));
  adviseHugePages(grown.data(), grown.capacity() * sizeof(std::string_view));
  grown.insert(grown.end(), names.begin(), names.end());
  names = std::move(grown);
}

std::vector<ParseScratch::Piece>& ParseScratch::pieces(std::size_t count) {
  pieces_.resize(count);
  for (Piece& piece : pieces_) piece.clear();
  return pieces_;
}

void appendSimpleNames(std::string_view text, NameList& names, ParseScratch* scratch) {
  appendNames<1>(text, names, scratch);
}
void appendComplexNames(std::string_view text, NameList& names, ParseScratch* scratch) {
  appendNames<2>(text, names, scratch);
}

NameList parseSimple(std::string_view text) {
  NameList names;
  appendSimpleNames(text, names);
  return names;
}

NameList parseComplex(std::string_view text) {
  NameList names;
  appendComplexNames(text, names);
  return names;
}

}  // namespace rpzgen
