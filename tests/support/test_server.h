// SPDX-License-Identifier: MIT
#pragma once

#include <sys/types.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/files.h"
#include "support/subprocess.h"

namespace rpzgen::testing {

/// One answer of the test server (see test_server.py for the meaning of each field).
struct TestRoute {
  std::optional<int> status;  // default 200, or 302 with redirectTo
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;      // any bytes
  std::optional<std::string> bodyFile;  // a file whose bytes are the body
  std::string gzip;                     // "", "yes", "invalid" or "truncated"
  std::optional<std::string> redirectTo;
  double delayBeforeHeaders = 0;
  std::optional<std::size_t> stallBodyAfter;
  std::optional<std::size_t> truncate;
  std::optional<std::size_t> resetAfter;
  double chunkDelay = 0;
  std::size_t chunkSize = 1;
  bool chunked = false;
  bool endless = false;  // the body repeats until the client hangs up
  bool closeWithoutResponse = false;
  bool echo = false;
  bool alpn = false;
  bool conditional = false;        // 304 to a request whose validators match ETag / Last-Modified
  std::optional<std::string> raw;  // bytes sent verbatim after the request, then close
  double holdSeconds = 30;
};

/// Routes by key: "/path?query" for any host, or "host/path" for one host name.
using TestRoutes = std::map<std::string, TestRoute>;

/// The routes as the JSON object that test_server.py reads.
std::string routesJson(const TestRoutes& routes);

/// How to start a test server.
struct TestServerOptions {
  std::string host = "127.0.0.1";
  int port = 0;  // 0: a free port chosen when it starts listening
  TestRoutes routes;
  std::string certFile;  // with keyFile: serve TLS
  std::string keyFile;
  bool silent = false;            // accept connections and never send or read a byte
  std::string alpn = "http/1.1";  // ALPN protocols accepted with TLS, comma-separated
  bool tls11Only = false;         // with TLS: TLS 1.1 and nothing newer
};

/// tests/support/test_server.py running as a child process; stopped (by PID) when the object
/// goes. The constructor returns once the server listens and throws when it does not start.
class TestServer {
 public:
  explicit TestServer(TestServerOptions options);
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  /// The port it listens on.
  int port() const { return port_; }
  /// "http://host:port" + path, or https with TLS.
  std::string url(std::string_view path) const;
  pid_t pid() const { return process_ ? process_->pid() : -1; }
  /// What the server wrote to its standard output and error so far.
  std::string log() const;
  /// Ends the server (SIGKILL to its PID) and reaps it; safe to call twice.
  void stop();

 private:
  TestServerOptions options_;
  std::string dir_;
  std::unique_ptr<BackgroundProcess> process_;
  int port_ = 0;
};

/// A throwaway certificate authority in a temporary directory of its own, made by
/// tests/support/throwaway-ca (as the end-to-end world's is); the directory goes with the object.
class TestCa {
 public:
  TestCa();
  /// An intermediate CA, which `issuer` signed.
  struct SignedBy {
    const TestCa& issuer;
  };
  explicit TestCa(SignedBy signer);
  ~TestCa();
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;

  /// A server certificate and key signed by this CA.
  struct Issued {
    std::string certFile;
    std::string keyFile;
  };
  /// Issues a certificate for `names`: DNS names, or IPv4/IPv6 addresses (one SAN list).
  Issued issue(const std::vector<std::string>& names);
  /// A certificate and key that no CA signed (self-signed) for `names`.
  Issued selfSigned(const std::vector<std::string>& names);

  /// The CA certificate, to trust as a bundle file.
  const std::string& caFile() const { return caFile_; }
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
  std::string caFile_;
  int issued_ = 0;
};

}  // namespace rpzgen::testing
