// SPDX-License-Identifier: MIT
#pragma once

// The private world of the end-to-end tests: nginx answering for the seven source hosts, the
// hosts file that points them at loopback, and whole rpzgen runs inside it. Only for tests that
// run in their own network and mount namespace (REQUIRE_PRIVATE_NETWORK()).

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/mounts.h"
#include "support/paths.h"
#include "support/rpzgen_run.h"
#include "support/subprocess.h"
#include "support/wait.h"

namespace rpzgen::e2e {

namespace fs = std::filesystem;

using testing::BindMount;
using testing::kDieWithTest;
using testing::kPath;

/// The nine one-name-per-line sources, in the program's download order.
inline const std::vector<std::string> kSimpleURLs = {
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

/// The four hosts-file sources, in the program's download order.
inline const std::vector<std::string> kComplexURLs = {
    "https://raw.githubusercontent.com/StevenBlack/hosts/master/hosts",
    "https://winhelp2002.mvps.org/hosts.txt",
    "https://adaway.org/hosts.txt",
    "https://someonewhocares.org/hosts/zero/hosts",
};

/// The directory of the world's scripts, templates and hand-made fixtures.
inline fs::path e2eDir() { return fs::path(testing::sourceDir()) / "tests" / "e2e"; }

/// Where FIXTURES serves `url`: FIXTURES/host/path.
inline fs::path fixtureFor(const fs::path& fixtures, const std::string& url) {
  std::string rest = url.substr(url.find("://") + 3);
  return fixtures / rest;
}

using testing::readExistingFile;
using testing::readFile;
using testing::TempDir;
using testing::writeFile;

/// True once something accepts TCP connections on 127.0.0.1:`port`, polling for up to 5 s.
inline bool waitForPort(int port) {
  return testing::waitUntil(
      [port] {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bool up = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        close(fd);
        return up;
      },
      std::chrono::seconds(5), std::chrono::milliseconds(10));
}

/// The seven source hosts on loopback: certificates, the hosts file over /etc/hosts and, unless
/// `serve` is false, nginx serving `fixtures` on port 443.
class World {
 public:
  explicit World(const fs::path& fixtures, bool serve = true) {
    testing::ProcessResult prepared = testing::runProcess(
        {(e2eDir() / "world").string(), "prepare", state_.path().string(), fixtures.string()},
        {kPath});
    if (prepared.exitStatus != 0) {
      error_ = "world prepare failed: " + prepared.err;
      return;
    }
    hosts_ = std::make_unique<BindMount>(state_.path() / "hosts", "/etc/hosts");
    if (!hosts_->ok()) {
      error_ = "cannot bind-mount the world's hosts file over /etc/hosts";
      return;
    }
    if (!serve) return;
    // One process in the foreground, so that stopping it by its pid stops the whole server;
    // it also dies with the test, should the test itself be killed.
    nginx_ = std::make_unique<testing::BackgroundProcess>(
        std::vector<std::string>{
            kDieWithTest, "--pdeathsig", "KILL", "--", "/usr/sbin/nginx", "-p",
            state_.path().string(), "-e", (state_.path() / "logs" / "error.log").string(), "-c",
            (state_.path() / "nginx.conf").string(), "-g", "daemon off; master_process off;"},
        std::vector<std::string>{kPath}, (state_.path() / "logs" / "nginx.out").string());
    if (!waitForPort(443))
      error_ = "nginx did not start: " + readFile(state_.path() / "logs" / "error.log");
  }
  ~World() {
    if (nginx_) nginx_->stop();
  }
  World(const World&) = delete;
  World& operator=(const World&) = delete;

  /// Empty when the world is up, else what went wrong.
  const std::string& error() const { return error_; }
  /// The throwaway CA that signed the servers' certificate.
  fs::path caFile() const { return state_.path() / "ca.pem"; }
  /// One line per request served: scheme, host, path, protocol, status, content coding and
  /// user agent, separated by tabs.
  fs::path accessLog() const { return state_.path() / "logs" / "access.log"; }

 private:
  TempDir state_;
  std::unique_ptr<BindMount> hosts_;
  std::unique_ptr<testing::BackgroundProcess> nginx_;
  std::string error_;
};

/// The settings of every run here, as an operator sets them in the environment.
struct RunSettings {
  std::string outputPath;
  std::string domain = "example.com";
  std::string email = "hostmaster@example.com";
  std::string timestamp = "2607010930";
  std::string ns1 = "ns1.example.com";
  std::string ns2 = "ns2.example.com";
};

/// Runs rpzgen once with only the environment an operator would give it, at LOG_LEVEL 81
/// (plus the sanitizers' own settings, when the suite runs under them).
inline testing::ProcessResult runRpzgen(const RunSettings& settings, const fs::path& caFile) {
  std::vector<std::string> env = {kPath,
                                  "LOG_LEVEL=81",
                                  "SSL_CERT_FILE=" + caFile.string(),
                                  "NS1=" + settings.ns1,
                                  "NS2=" + settings.ns2,
                                  "DOMAIN=" + settings.domain,
                                  "EMAIL=" + settings.email,
                                  "TIMESTAMP=" + settings.timestamp,
                                  "FILENAME=" + settings.outputPath};
  for (std::string& setting : testing::sanitizerSettings()) env.push_back(std::move(setting));
  return testing::runRpzgen(env, {}, std::chrono::seconds(30)).result;
}

/// The lines of `err` without their date-and-time prefix; a line without one fails the test.
inline std::vector<std::string> logMessages(const std::string& err) {
  static const std::regex prefix(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  std::vector<std::string> messages;
  std::istringstream in(err);
  for (std::string line; std::getline(in, line);) {
    std::smatch match;
    if (std::regex_search(line, match, prefix)) {
      messages.push_back(match.suffix());
    } else {
      ADD_FAILURE() << "log line without its date and time: " << line;
      messages.push_back(line);
    }
  }
  EXPECT_TRUE(err.empty() || err.back() == '\n') << "the last log line is not ended";
  return messages;
}

/// The settings report and the line after it, for a run with `settings`.
inline std::vector<std::string> settingsReport(const RunSettings& settings) {
  const std::vector<std::pair<std::string, std::string>> values = {
      {"LOG_LEVEL", "81"},
      {"HTTP_CLIENT_REQUEST_TIMEOUT", "60"},
      {"HTTP_CLIENT_CONNECT_TIMEOUT", "5"},
      {"HTTP_CLIENT_TLS_TIMEOUT", "5"},
      {"HTTP_CLIENT_IDLE_TIMEOUT", "5"},
      {"TTL", "1h"},
      {"DOMAIN", settings.domain},
      {"EMAIL", settings.email},
      {"TIMESTAMP", settings.timestamp},
      {"REFRESH", "1h"},
      {"RETRY", "30m"},
      {"EXPIRE", "1w"},
      {"MINIMUM", "1h"},
      {"NS1", settings.ns1},
      {"NS2", settings.ns2},
      {"MAX_ZONE_NAMES", "4000000"},
  };
  std::vector<std::string> lines;
  for (const auto& [name, value] : values) {
    std::string padded = name;
    padded.resize(27, ' ');
    lines.push_back("[DEBUG] configuration value set: " + padded + " = " + value);
  }
  lines.push_back("[DEBUG] Initialization Complete");
  return lines;
}

/// An expected log line: the whole message, or (with `prefix`) its beginning.
struct Expected {
  std::string text;
  bool prefix = false;
  // Implicit, so that a table of expected lines reads as plain text.
  Expected(std::string t, bool p = false) : text(std::move(t)), prefix(p) {}  // NOLINT
  Expected(const char* t) : text(t) {}                                        // NOLINT
  bool matches(const std::string& line) const {
    return prefix ? line.compare(0, text.size(), text) == 0 : line == text;
  }
};

/// What a run logs, by the flow that logs it. The workers' lines interleave with each other
/// and with the main flow's wait, so only the order within each flow is fixed.
struct ExpectedLog {
  std::vector<std::string> before;  // main flow up to the start of retrieval
  std::vector<Expected> simple;     // the simple worker's lines after "Downloading blocklists"
  std::vector<Expected> complex;    // the same for the hosts-list worker
  std::vector<Expected> after;      // main flow after the two "retrieved" lines
};

inline bool mentionsAny(const std::string& line, const std::vector<std::string>& urls) {
  return std::any_of(urls.begin(), urls.end(), [&](const std::string& url) {
    return line.find("URL: " + url) != std::string::npos ||
           line.find("URL (" + url + ")") != std::string::npos;
  });
}

inline std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += "  " + line + "\n";
  return text;
}

/// Checks the messages of one run against `expected`, flow by flow.
inline void expectLog(const std::vector<std::string>& messages, const ExpectedLog& expected) {
  SCOPED_TRACE("log:\n" + joined(messages));
  const std::string downloading = "[INFO] Downloading blocklists";
  const std::string simpleDone = "[INFO] All simple lists have been retrieved.";
  const std::string complexDone = "[INFO] All complex lists have been retrieved.";

  std::vector<std::string> simple, complex, main;
  std::vector<size_t> downloadingAt;
  size_t lastSimple = 0, lastComplex = 0, firstSimple = messages.size(),
         firstComplex = messages.size(), simpleDoneAt = 0, complexDoneAt = 0;
  for (size_t i = 0; i < messages.size(); ++i) {
    const std::string& line = messages[i];
    if (line == downloading) {
      downloadingAt.push_back(i);
    } else if (mentionsAny(line, kSimpleURLs)) {
      simple.push_back(line);
      firstSimple = std::min(firstSimple, i);
      lastSimple = i;
    } else if (mentionsAny(line, kComplexURLs)) {
      complex.push_back(line);
      firstComplex = std::min(firstComplex, i);
      lastComplex = i;
    } else {
      if (line == simpleDone) simpleDoneAt = i;
      if (line == complexDone) complexDoneAt = i;
      main.push_back(line);
    }
  }

  auto expectFlow = [](const char* flow, const std::vector<std::string>& got,
                       const std::vector<Expected>& want) {
    bool same = got.size() == want.size();
    for (size_t i = 0; same && i < got.size(); ++i) same = want[i].matches(got[i]);
    std::string wanted;
    for (const Expected& line : want)
      wanted += "  " + line.text + (line.prefix ? "..." : "") + "\n";
    EXPECT_TRUE(same) << flow << " lines:\n" << joined(got) << "expected:\n" << wanted;
  };
  expectFlow("simple worker", simple, expected.simple);
  expectFlow("hosts-list worker", complex, expected.complex);

  // Each worker announces itself before its first download.
  ASSERT_EQ(downloadingAt.size(), 2u);
  EXPECT_LT(downloadingAt[0], std::min(firstSimple, firstComplex));
  EXPECT_LT(downloadingAt[1], std::max(firstSimple, firstComplex));

  std::vector<Expected> mainWanted(expected.before.begin(), expected.before.end());
  size_t retrievedAt = mainWanted.size();
  // The two kinds arrive in either order; each only after its worker's last line.
  mainWanted.emplace_back(simpleDone);
  mainWanted.emplace_back(complexDone);
  EXPECT_GT(simpleDoneAt, lastSimple);
  EXPECT_GT(complexDoneAt, lastComplex);
  if (retrievedAt + 1 < main.size() && main[retrievedAt] == complexDone)
    std::swap(main[retrievedAt], main[retrievedAt + 1]);
  mainWanted.insert(mainWanted.end(), expected.after.begin(), expected.after.end());
  expectFlow("main flow", main, mainWanted);
  // Retrieval starts only after the settings step has ended.
  if (!expected.before.empty() && downloadingAt[0] > 0) {
    EXPECT_EQ(messages[downloadingAt[0] - 1], expected.before.back());
  }
}

/// Checks that BIND's own checker loads `zone` as rpz.example.com.
inline void expectZoneLoads(const fs::path& zone) {
  testing::ProcessResult checked =
      testing::runProcess({"/usr/bin/named-checkzone", "rpz.example.com", zone.string()}, {kPath});
  EXPECT_EQ(checked.exitStatus, 0) << checked.out << checked.err;
  EXPECT_NE(checked.out.find("loaded serial"), std::string::npos) << checked.out;
}

}  // namespace rpzgen::e2e
