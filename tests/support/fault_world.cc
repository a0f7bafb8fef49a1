// SPDX-License-Identifier: MIT
#include "support/fault_world.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <utility>

#include "support/paths.h"

namespace rpzgen::testing {

const std::vector<std::string> kSourceHosts = {
    "raw.githubusercontent.com", "v.firebog.net", "s3.amazonaws.com",   "phishing.army",
    "winhelp2002.mvps.org",      "adaway.org",    "someonewhocares.org"};

namespace {

sockaddr_in loopbackAddress(const std::string& address, int port) {
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, address.c_str(), &in.sin_addr) != 1)
    throw std::runtime_error("not an IPv4 address: " + address);
  return in;
}

int listenOn(const std::string& address, int port, int backlog) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in in = loopbackAddress(address, port);
  if (bind(fd, reinterpret_cast<sockaddr*>(&in), sizeof in) != 0 || listen(fd, backlog) != 0) {
    const std::string reason = std::strerror(errno);
    close(fd);
    throw std::runtime_error("cannot listen on " + address + ":" + std::to_string(port) + ": " +
                             reason);
  }
  return fd;
}

}  // namespace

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
  chmod(hostsFile.c_str(), 0644);
  chmod(dir_.path().c_str(), 0755);
  hosts_ = std::make_unique<e2e::BindMount>(hostsFile, "/etc/hosts");
  if (!hosts_->ok()) error_ = "cannot bind-mount the hosts file over /etc/hosts";
}

FaultWorld::~FaultWorld() {
  hosts_.reset();
  https_.reset();
  http_.reset();
}

StallingListener::StallingListener(const std::string& address, int port, bool acceptNothing) {
  // Connections complete in the kernel's queue and wait there unread; a backlog of 0 holds
  // one, so after two fillers later handshakes get no answer at all.
  fd_ = listenOn(address, port, acceptNothing ? 0 : 64);
  if (!acceptNothing) return;
  sockaddr_in in = loopbackAddress(address, port);
  for (int i = 0; i < 2; ++i) {
    int client = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    connect(client, reinterpret_cast<sockaddr*>(&in), sizeof in);
    fillers_.push_back(client);
  }
  usleep(100 * 1000);
}

StallingListener::~StallingListener() {
  for (int fd : fillers_) close(fd);
  close(fd_);
}

std::vector<std::string> runEnvironment(const FaultWorld& world, const std::string& output,
                                        const std::vector<std::string>& extra) {
  std::vector<std::string> env = {e2e::kPath,
                                  "LOG_LEVEL=81",
                                  "SSL_CERT_FILE=" + world.caFile(),
                                  "NS1=ns1.example.com",
                                  "DOMAIN=example.com",
                                  "TIMESTAMP=2607010930",
                                  "FILENAME=" + output};
  for (const std::string& entry : currentEnvironment()) {
    for (const char* sanitizer :
         {"ASAN_OPTIONS=", "UBSAN_OPTIONS=", "TSAN_OPTIONS=", "LSAN_OPTIONS="})
      if (entry.rfind(sanitizer, 0) == 0) env.push_back(entry);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

MeasuredRun runRpzgen(const std::vector<std::string>& env, const std::vector<std::string>& wrapper,
                      std::chrono::milliseconds limit) {
  std::vector<std::string> argv = wrapper;
  argv.push_back(rpzgenBinary());
  MeasuredRun run;
  run.result = runProcess(argv, env, limit);
  rusage usage{};
  getrusage(RUSAGE_CHILDREN, &usage);
  run.maxRssKiB = usage.ru_maxrss;
  return run;
}

std::vector<std::string> hiddenEntries(const std::string& dir) {
  std::vector<std::string> names;
  DIR* stream = opendir(dir.c_str());
  if (stream == nullptr) return names;
  while (dirent* entry = readdir(stream)) {
    std::string name = entry->d_name;
    if (name != "." && name != ".." && name[0] == '.') names.push_back(name);
  }
  closedir(stream);
  return names;
}

}  // namespace rpzgen::testing
