// SPDX-License-Identifier: MIT
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "domain_list.h"
#include "http_client.h"
#include "sources.h"

namespace rpzgen {

/// Both kinds of list, fetched and parsed at the same time.
struct RetrievalResult {
  DomainList list;                // every simple name, then every complex name
  bool anySourceFetched = false;  // at least one URL of either table answered 2xx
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
};

/// The built-in tables, fetched with fresh clients under `timeouts` and the built-in parsers.
RetrievalSources builtinSources(const ClientTimeouts& timeouts);

/// Fetches and parses the simple and the complex lists concurrently and merges them.
RetrievalResult getListData(const ClientTimeouts& timeouts);
/// `getListData` over the given tables, fetcher and parsers.
RetrievalResult getListData(const RetrievalSources& sources);

}  // namespace rpzgen
