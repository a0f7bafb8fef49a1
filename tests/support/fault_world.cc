// SPDX-License-Identifier: MIT
#include "support/fault_world.h"

#include <dirent.h>
#include <sys/stat.h>

#include <filesystem>
#include <utility>

namespace rpzgen::testing {

// Redirects the source hosts to local servers by name resolution alone, so a run keeps its usual
// URLs and ports. The constructor issues one certificate for this whole list, starts a TLS and a
// plain server with the same routes, and mounts the hosts file last. runEnvironment then gives a
// run the CA that this certificate verifies against.
const std::vector<std::string> kSourceHosts = {
    "raw.githubusercontent.com", "v.firebog.net", "s3.amazonaws.com",   "phishing.army",
    "winhelp2002.mvps.org",      "adaway.org",    "someonewhocares.org"};

std::string routeKey(const std::string& url) { return url.substr(url.find("://") + 3); }

FaultWorld::FaultWorld(const TestRoutes& routes,
                       const std::map<std::string, std::string>& addresses) {
  certificate_ = ca_.issue(kSourceHosts);
  // The runs under test may drop privileges; they must still read the CA.
  chmod(ca_.dir().c_str(), 0755);

  TestServerOptions tls;
  tls.port = 443;
  tls.routes = routes;
  tls.certFile = certificate_.certFile;
  tls.keyFile = certificate_.keyFile;
  https_ = std::make_unique<TestServer>(tls);
  TestServerOptions plain;
  plain.port = 80;
  plain.routes = routes;
  http_ = std::make_unique<TestServer>(plain);

  std::string hosts = "127.0.0.1 localhost\n::1 localhost ip6-localhost ip6-loopback\n";
  for (const std::string& host : kSourceHosts) {
    auto moved = addresses.find(host);
    hosts +=
        (moved != addresses.end() ? moved->second : std::string("127.0.0.1")) + " " + host + "\n";
  }
  const std::filesystem::path hostsFile = dir_.path() / "hosts";
  writeFile(hostsFile, hosts);
  // The bind mount shows this file's own mode at /etc/hosts, so it must be readable by runs that
  // dropped their privileges, whatever the umask.
  chmod(hostsFile.c_str(), 0644);
  chmod(dir_.path().c_str(), 0755);
  hosts_ = std::make_unique<BindMount>(hostsFile, "/etc/hosts");
  // A failed mount does not throw, so a test has to check error() before it starts a run.
  if (!hosts_->ok()) error_ = "cannot bind-mount the hosts file over /etc/hosts";
}

FaultWorld::~FaultWorld() {
  // The mount goes first, so the names stop leading to these servers before they stop.
  hosts_.reset();
  https_.reset();
  http_.reset();
}

std::vector<std::string> runEnvironment(const FaultWorld& world, const std::string& output,
                                        const std::vector<std::string>& extra) {
  std::vector<std::string> env = {kPath,
                                  "LOG_LEVEL=81",
                                  "SSL_CERT_FILE=" + world.caFile(),
                                  "NS1=ns1.example.com",
                                  "DOMAIN=example.com",
                                  "TIMESTAMP=2607010930",
                                  "FILENAME=" + output};
  for (std::string& setting : sanitizerSettings()) env.push_back(std::move(setting));
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

std::vector<std::string> hiddenEntries(const std::string& dir) {
  std::vector<std::string> names;
  DIR* stream = opendir(dir.c_str());
  // A directory that cannot be opened gives the same empty list as one without hidden entries.
  if (stream == nullptr) return names;
  while (dirent* entry = readdir(stream)) {
    std::string name = entry->d_name;
    if (name != "." && name != ".." && name[0] == '.') names.push_back(name);
  }
  closedir(stream);
  return names;
}

}  // namespace rpzgen::testing
