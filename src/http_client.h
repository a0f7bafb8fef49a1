// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace rpzgen {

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
};

/// A client with fixed limits; nothing, not even a connection, is shared between two of them.
struct HTTPTransport {
  ClientTimeouts timeouts;
  std::string caFile;  // certificate bundle instead of the system's (SSL_CERT_FILE), or empty
  std::string caPath;  // certificate directories, colon-separated (SSL_CERT_DIR), or empty
};

/// One request's client, body, extra headers and basic-authentication credentials.
struct HTTPClient {
  std::shared_ptr<const HTTPTransport> Client;
  std::optional<std::string> Body;
  std::optional<std::map<std::string, std::string>> Headers;
  std::string Username;
  std::string Password;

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
