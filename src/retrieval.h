#pragma once

#include "domain_list.h"
#include "http_client.h"

namespace rpzgen {

/// Both kinds of list, fetched and parsed at the same time.
struct RetrievalResult {
  DomainList list;            // every simple name, then every complex name
  bool anySourceFetched = false;
};

/// Fetches and parses the simple and the complex lists concurrently and merges them.
RetrievalResult getListData(const ClientTimeouts& timeouts);

}  // namespace rpzgen
