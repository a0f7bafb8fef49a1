// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "validators.h"

namespace rpzgen {

/// The largest decoded body a download takes: the largest real list is about 10 MB, and a body
/// without end or a small gzip member that inflates without bound must not exhaust the memory
/// of the name server's host.
inline constexpr std::size_t kMaxBodyBytes = std::size_t{256} << 20;

/// Time limits of a download client, in seconds; zero or less means no limit.
struct ClientTimeouts {
  std::int64_t request = 60;  // the whole exchange: redirects and the full body included
  std::int64_t connect = 5;   // name resolution and the TCP connection
  std::int64_t tls = 5;       // the TLS handshake
  std::int64_t idle = 5;      // an idle kept connection
};

/// The outcome of one request: the complete body, or an error text.
struct FetchResult {
  std::string body;
  std::optional<std::string> error;
  // A 304 answer to a request that carried validators: the list has not changed, no body.
  bool notModified = false;
  Validators validators{};  // the final answer's ETag and Last-Modified
};

class TrustStore;

/// A client with fixed limits; nothing, not even a connection, is shared between two of them
/// but the certificates they trust.
struct HTTPTransport {
  ClientTimeouts timeouts;
  // What TLS peers are checked against: SSL_CERT_FILE's bundle and SSL_CERT_DIR's directories,
  // or the system's; nullptr for libcurl's own defaults, read for each connection.
  std::shared_ptr<const TrustStore> trust;
};

/// One request's client, body, extra headers and basic-authentication credentials.
struct HTTPClient {
  std::shared_ptr<const HTTPTransport> Client;
  std::optional<std::string> Body;
  std::optional<std::map<std::string, std::string>> Headers;
  std::string Username;
  std::string Password;
  // Asks whether the resource changed since the answer these came from: a 304 is then an
  // answer (FetchResult::notModified) and not a failure.
  Validators IfChanged{};

  /// `Do` with the method GET.
  FetchResult Get(const std::string& url) const;
  /// Sends one request (following redirects) and returns the whole body of a 2xx answer.
  FetchResult Do(const std::string& url, const std::string& method) const;
};

/// Sets up the HTTP library for the process; call once at start-up, before any thread.
void initHttpLibrary();

/// A record with a new client of its own under `timeouts`, and nothing else set.
HTTPClient DefaultClient(const ClientTimeouts& timeouts);

}  // namespace rpzgen
