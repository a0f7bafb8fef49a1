#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "domain_list.h"
#include "http_client.h"
#include "sources.h"

namespace rpzgen {

/// Both kinds of list, fetched and parsed at the same time.
struct RetrievalResult {
  DomainList list;                // every simple name, then every complex name
  bool anySourceFetched = false;  // at least one URL of either table answered 2xx
  // With sortEachBody: list.names holds each body's names as a sorted run with each name once,
  // runEnds where each run ends, and dropped the repeats taken out; otherwise both are empty.
  std::vector<std::size_t> runEnds;
  std::size_t dropped = 0;
};

/// Appends the names found in one list text, as views into that text.
using NameAppender = void (*)(std::string_view text, NameList& names);

/// What a retrieval downloads, how, and how each kind is parsed.
struct RetrievalSources {
  std::span<const std::string> simpleURLs;
  std::span<const std::string> complexURLs;
  Fetcher fetch;  // called from both workers at once
  NameAppender appendSimple;
  NameAppender appendComplex;
  bool sortEachBody = false;  // sort each body's names while the next one downloads
};

/// The built-in tables, fetched with fresh clients under `timeouts` and the built-in parsers,
/// each body's names sorted as it arrives.
RetrievalSources builtinSources(const ClientTimeouts& timeouts);

/// Fetches and parses the simple and the complex lists concurrently and merges them.
RetrievalResult getListData(const ClientTimeouts& timeouts);
/// `getListData` over the given tables, fetcher and parsers.
RetrievalResult getListData(const RetrievalSources& sources);

}  // namespace rpzgen
