// SPDX-License-Identifier: MIT
#pragma once

// A world for whole rpzgen runs against servers that misbehave: the seven source hosts point at
// loopback through a hosts file bind-mounted over /etc/hosts, and test_server.py answers for
// them on 127.0.0.1:443 (TLS, with a certificate from a throwaway CA) and 127.0.0.1:80. A host
// may be moved to an address of its own, where a test starts a server that stalls or resets.
// Only for tests in their own network and mount namespace (REQUIRE_PRIVATE_NETWORK()).

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/mounts.h"
#include "support/rpzgen_run.h"
#include "support/subprocess.h"
#include "support/test_server.h"

namespace rpzgen::testing {

/// The host names of the thirteen built-in sources.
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
  TempDir dir_;
  std::unique_ptr<TestServer> https_;
  std::unique_ptr<TestServer> http_;
  std::unique_ptr<BindMount> hosts_;
  std::string error_;
};

/// The environment of one run in a FaultWorld: TRACE logging, the world's CA, a name server,
/// FILENAME=`output`, a fixed serial, the sanitizers' settings, then `extra` (NAME=value).
std::vector<std::string> runEnvironment(const FaultWorld& world, const std::string& output,
                                        const std::vector<std::string>& extra = {});

/// The names of the entries of `dir` that begin with a dot (pending temporary files).
std::vector<std::string> hiddenEntries(const std::string& dir);

}  // namespace rpzgen::testing
