// SPDX-License-Identifier: MIT
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "domain_list.h"
#include "http_client.h"
#include "list_intake.h"
#include "metrics.h"
#include "sources.h"

namespace rpzgen {

/// Both kinds of list, fetched and parsed at the same time.
struct RetrievalResult {
  DomainList list;   // every simple name, then every complex name, for the zone but repeats
  NameList tooLong;  // the names too long for the zone, repeats and all
  NameList allowed;  // the names the allow-list keeps out of the zone, repeats and all
  // At least one URL of either table answered 2xx or 304, or had its copy stand in.
  bool anySourceFetched = false;
  std::vector<SourceReport> sources;  // each URL, simple ones first, in table order
};

/// What a retrieval downloads, how, and how each kind is parsed.
struct RetrievalSources {
  std::span<const std::string> simpleURLs;
  std::span<const std::string> complexURLs;
  Fetcher fetch;  // called from both workers at once
  NameAppender appendSimple;
  NameAppender appendComplex;
  const ListCopyStore* copies = nullptr;  // where the lists' copies are kept, if anywhere
};

/// The built-in tables, fetched with fresh clients under `timeouts` and the built-in parsers,
/// with their copies in `copies` when it is given.
RetrievalSources builtinSources(const ClientTimeouts& timeouts,
                                const ListCopyStore* copies = nullptr);

/// Fetches and parses the simple and the complex lists concurrently and merges them.
RetrievalResult getListData(const ClientTimeouts& timeouts, const ListCopyStore* copies = nullptr);
/// `getListData` over the given tables, fetcher and parsers.
RetrievalResult getListData(const RetrievalSources& sources);

}  // namespace rpzgen
