// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "http_client.h"
#include "list_copies.h"

namespace rpzgen {

/// The built-in one-name-per-line lists, in download order.
extern const std::span<const std::string> simpleListURLs;
/// The built-in hosts-file lists, in download order.
extern const std::span<const std::string> complexListURLs;

/// The hosts of the built-in URLs, in small letters, each once, in download order.
const std::vector<std::string>& sourceHosts();

/// Fetches one URL, asking with `validators` whether it changed unless they are empty; the
/// retrieval workers call it from two threads at once.
using Fetcher = std::function<FetchResult(const std::string& url, const Validators& validators)>;

/// A fetcher that gives every URL a fresh `DefaultClient(timeouts)` and fetches it with `Get`.
Fetcher defaultFetcher(const ClientTimeouts& timeouts);

/// One URL as the download loop hands it on.
struct FetchedList {
  std::string url;
  FetchResult answer;            // a body, a 304, or the failure
  std::optional<KeptCopy> copy;  // its kept copy; with a failure, only one that may stand in
};

/// Receives each URL's outcome, whose ownership passes to it.
using ListSink = std::function<void(FetchedList list)>;

/// Fetches every URL in order with the download log lines and hands each outcome to `take`.
/// With `copies`, a URL with a usable copy is asked whether it changed, and a failure with a
/// copy that may stand in is handed on without its ERROR line. Returns how many URLs gave a
/// body, a 304 or a copy that stands in.
std::size_t downloadEach(std::span<const std::string> urls, const Fetcher& fetch,
                         const ListSink& take, const ListCopyStore* copies = nullptr);

/// Downloads every URL in order and joins the bodies, each ending with a line feed; a failed
/// source is logged and skipped. Not on the run's path: the workers parse each body as it
/// arrives (downloadEach), and this joined text, parsed whole, is what their names must equal;
/// a body boundary is to be handled there, not here.
std::string getData(std::span<const std::string> urls, const ClientTimeouts& timeouts);
/// `getData` with the downloads done by `fetch`.
std::string getData(std::span<const std::string> urls, const Fetcher& fetch);

}  // namespace rpzgen
