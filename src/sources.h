// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "http_client.h"

namespace rpzgen {

/// The built-in one-name-per-line lists, in download order.
extern const std::span<const std::string> simpleListURLs;
/// The built-in hosts-file lists, in download order.
extern const std::span<const std::string> complexListURLs;

/// The hosts of the built-in URLs, in small letters, each once, in download order.
const std::vector<std::string>& sourceHosts();

/// Fetches one URL; the retrieval workers call it from two threads at once.
using Fetcher = std::function<FetchResult(const std::string& url)>;

/// A fetcher that gives every URL a fresh `DefaultClient(timeouts)` and fetches it with `Get`.
Fetcher defaultFetcher(const ClientTimeouts& timeouts);

/// Receives one fetched body, whose ownership passes to it.
using BodySink = std::function<void(std::string body)>;

/// Fetches every URL in order with the download log lines, hands each fetched body to `take`
/// and skips a failed source after its ERROR line; returns how many URLs were fetched.
std::size_t downloadEach(std::span<const std::string> urls, const Fetcher& fetch,
                         const BodySink& take);

/// Downloads every URL in order and joins the bodies, each ending with a line feed; a failed
/// source is logged and skipped. Not on the run's path: the workers parse each body as it
/// arrives (downloadEach), and this joined text, parsed whole, is what their names must equal;
/// a body boundary is to be handled there, not here.
std::string getData(std::span<const std::string> urls, const ClientTimeouts& timeouts);
/// `getData` with the downloads done by `fetch`.
std::string getData(std::span<const std::string> urls, const Fetcher& fetch);

}  // namespace rpzgen
