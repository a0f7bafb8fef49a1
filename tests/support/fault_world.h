// SPDX-License-Identifier: MIT
#pragma once

// A world for whole rpzgen runs against servers that misbehave: the seven source hosts point at
// loopback through a hosts file bind-mounted over /etc/hosts, and test_server.py answers for
// them on 127.0.0.1:443 (TLS, with a certificate from a throwaway CA) and 127.0.0.1:80. A host
// may be moved to an address of its own, where a test starts a server that stalls or resets.
// Only for tests in their own network and mount namespace (REQUIRE_PRIVATE_NETWORK()).

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "e2e/world.h"
#include "support/subprocess.h"
#include "support/test_server.h"

namespace rpzgen::testing {

/// The host names of the thirteen built-in sources (e2e::kSimpleURLs and e2e::kComplexURLs).
extern const std::vector<std::string> kSourceHosts;

/// The route key under which the servers of a FaultWorld answer `url`: "host/path".
std::string routeKey(const std::string& url);

/// The source hosts on loopback with test servers answering for them.
class FaultWorld {
 public:
  /// Serves `routes` (keys from routeKey) on 127.0.0.1:443 and :80; `addresses` moves hosts
  /// to other loopback addresses. Throws when a server does not start.
  explicit FaultWorld(const TestRoutes& routes,
                      const std::map<std::string, std::string>& addresses = {});
  ~FaultWorld();
  FaultWorld(const FaultWorld&) = delete;
  FaultWorld& operator=(const FaultWorld&) = delete;

  /// Empty when the world is up, else what went wrong.
  const std::string& error() const { return error_; }
  /// The CA to trust (SSL_CERT_FILE).
  const std::string& caFile() const { return ca_.caFile(); }
  /// A certificate for all seven host names, for servers a test starts itself.
  const TestCa::Issued& certificate() const { return certificate_; }

 private:
  TestCa ca_;
  TestCa::Issued certificate_;
  e2e::TempDir dir_;
  std::unique_ptr<TestServer> https_;
  std::unique_ptr<TestServer> http_;
  std::unique_ptr<e2e::BindMount> hosts_;
  std::string error_;
};

/// A listening socket on `address`:`port` that stalls every client. With `acceptNothing` its
/// accept queue is full, so the TCP handshake of a new connection never completes; otherwise
/// connections are accepted and then neither read nor written.
class StallingListener {
 public:
  StallingListener(const std::string& address, int port, bool acceptNothing);
  ~StallingListener();
  StallingListener(const StallingListener&) = delete;
  StallingListener& operator=(const StallingListener&) = delete;

 private:
  int fd_ = -1;
  std::vector<int> fillers_;
};

/// The environment of one run in a FaultWorld: TRACE logging, the world's CA, a name server,
/// FILENAME=`output`, a fixed serial, the sanitizers' settings, then `extra` (NAME=value).
std::vector<std::string> runEnvironment(const FaultWorld& world, const std::string& output,
                                        const std::vector<std::string>& extra = {});

/// A finished run and the peak resident memory of the largest child reaped so far, in KiB.
struct MeasuredRun {
  ProcessResult result;
  long maxRssKiB = 0;
};

/// Runs build/rpzgen with `env`, behind the command words of `wrapper` (such as setpriv), and
/// measures it (getrusage of the reaped children).
MeasuredRun runRpzgen(const std::vector<std::string>& env,
                      const std::vector<std::string>& wrapper = {},
                      std::chrono::milliseconds limit = std::chrono::seconds(60));

/// The names of the entries of `dir` that begin with a dot (pending temporary files).
std::vector<std::string> hiddenEntries(const std::string& dir);

}  // namespace rpzgen::testing
