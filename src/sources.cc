// SPDX-License-Identifier: MIT
#include "sources.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include "ascii.h"
#include "log.h"

namespace rpzgen {

namespace {

// Turns fixed lists of source URLs into downloaded bodies. The download loop handles one URL at a
// time: it looks up a kept copy if a store was given, asks the fetcher for the list with that
// copy's validators, and hands the outcome to the caller's sink before starting the next. A failed
// source doesn't stop the loop; it is either covered by its copy or logged and left out of the
// returned count. The joined-text variant runs the same loop with a sink that appends bodies.
const std::string kSimpleListURLs[] = {
    "https://raw.githubusercontent.com/hagezi/dns-blocklists/main/domains/pro.txt",
    "https://v.firebog.net/hosts/AdguardDNS.txt",
    "https://v.firebog.net/hosts/Admiral.txt",
    "https://v.firebog.net/hosts/Easyprivacy.txt",
    "https://v.firebog.net/hosts/Prigent-Ads.txt",
    "https://s3.amazonaws.com/lists.disconnect.me/simple_ad.txt",
    "https://s3.amazonaws.com/lists.disconnect.me/simple_tracking.txt",
    "https://raw.githubusercontent.com/blocklistproject/Lists/main/alt-version/tracking-nl.txt",
    "https://phishing.army/download/phishing_army_blocklist_extended.txt",
};

const std::string kComplexListURLs[] = {
    "https://raw.githubusercontent.com/StevenBlack/hosts/master/hosts",
    "https://winhelp2002.mvps.org/hosts.txt",
    "https://adaway.org/hosts.txt",
    "https://someonewhocares.org/hosts/zero/hosts",
};

// The host of `url`: what follows the scheme, up to a port, path, query or fragment.
std::string hostOf(std::string_view url) {
  const std::size_t scheme = url.find("://");
  if (scheme != std::string_view::npos) url.remove_prefix(scheme + 3);
  std::string host(url.substr(0, url.find_first_of(":/?#")));
  std::transform(host.begin(), host.end(), host.begin(), asciiLower);
  return host;
}

}  // namespace

// A span holds just an address and a length, so it is ready before the strings it points to are
// constructed during static initialization.
constinit const std::span<const std::string> simpleListURLs(kSimpleListURLs);
constinit const std::span<const std::string> complexListURLs(kComplexListURLs);

const std::vector<std::string>& sourceHosts() {
  // Built on the first call and shared afterwards. The 13 URLs give 7 hosts, so a linear search
  // for duplicates is enough and keeps the order.
  static const std::vector<std::string> hosts = [] {
    std::vector<std::string> found;
    for (const auto urls : {simpleListURLs, complexListURLs}) {
      for (const std::string& url : urls) {
        std::string host = hostOf(url);
        if (std::find(found.begin(), found.end(), host) == found.end()) {
          found.push_back(std::move(host));
        }
      }
    }
    return found;
  }();
  return hosts;
}

Fetcher defaultFetcher(const ClientTimeouts& timeouts) {
  // The timeouts are captured by value, so the fetcher may outlive the caller's argument.
  return [timeouts](const std::string& url, const Validators& validators) {
    // A client per URL: no connection or state carries over from one source to the next.
    HTTPClient client = DefaultClient(timeouts);
    client.IfChanged = validators;
    return client.Get(url);
  };
}

std::size_t downloadEach(std::span<const std::string> urls, const Fetcher& fetch,
                         const ListSink& take, const ListCopyStore* copies) {
  // Built with std::string rather than logf: a URL or an error text has no length limit.
  logger().log("[INFO] Downloading blocklists\n");
  std::size_t fetched = 0;
  for (const std::string& url : urls) {
    logger().log("[TRACE] Downloading URL: " + url + "\n");
    FetchedList list{url, {}, std::nullopt};
    if (copies != nullptr) {
      CopyLookup lookup = copies->read(url);
      if (lookup.unusable)
        logger().log("[WARNING] Ignoring the kept copy of URL (" + url + ") in " + lookup.path +
                     ": " + *lookup.unusable + "; downloading it unconditionally");
      list.copy = std::move(lookup.kept);
    }
    // Without a copy the validators are empty, which makes the request unconditional.
    list.answer = fetch(url, list.copy ? list.copy->copy.validators : Validators{});
    if (list.answer.error) {
      // After this, a failure that still has a copy means the copy stands in; the log line and the
      // count below both rely on that.
      if (list.copy && !mayStandIn(list.copy->copy, copyClock())) list.copy.reset();
      if (!list.copy)
        logger().log("[ERROR] Unable to get remote content from URL (" + url +
                     "): " + *list.answer.error);
    }
    if (!list.answer.error || list.copy) ++fetched;
    take(std::move(list));
  }
  return fetched;
}

std::string getData(std::span<const std::string> urls, const ClientTimeouts& timeouts) {
  return getData(urls, defaultFetcher(timeouts));
}

std::string getData(std::span<const std::string> urls, const Fetcher& fetch) {
  std::string text;
  // The sink runs before `downloadEach` returns, so capturing `text` by reference holds. Skipping
  // empty bodies keeps `text.back()` valid.
  downloadEach(urls, fetch, [&text](FetchedList list) {
    if (list.answer.error) return;
    std::string& body = list.answer.body;
    if (body.empty()) return;
    if (text.empty()) {
      text = std::move(body);
    } else {
      text += body;
    }
    // Without it, a list lacking a final line feed would merge its last line with the next
    // list's first line.
    if (text.back() != '\n') text += '\n';
  });
  return text;
}

}  // namespace rpzgen
