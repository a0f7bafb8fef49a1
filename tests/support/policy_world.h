// SPDX-License-Identifier: MIT
#pragma once

// A resolver of each kind applying the shipped snippets to the zone of the hand-made world,
// in front of an authority whose example.net is DNSSEC-signed and which the resolvers
// validate with a trust anchor of their own.

#include <gtest/gtest.h>
#include <signal.h>

#include <memory>
#include <string>
#include <vector>

#include "support/mounts.h"
#include "support/private_net.h"
#include "support/resolvers.h"
#include "support/subprocess.h"
#include "support/world.h"

namespace rpzgen::e2e {

inline constexpr int kAuthorityPort = 5300;
inline constexpr int kBindPort = 5353;
inline constexpr int kUnboundPort = 5400;
inline constexpr int kRecursorPort = 5401;

/// A listed name in the signed zone, listed once: its real answer and the rewritten one.
inline const std::string kSignedListed = "ad-one.example.net";
inline const std::string kSignedListedAddress = "192.0.2.6\n";

/// The resolvers that apply the zone.
enum class Resolver { kBind, kUnbound, kRecursor };

inline const char* nameOf(Resolver resolver) {
  switch (resolver) {
    case Resolver::kBind:
      return "BIND";
    case Resolver::kUnbound:
      return "Unbound";
    case Resolver::kRecursor:
      return "PowerDNS Recursor";
  }
  return "";
}

inline int portOf(Resolver resolver) {
  switch (resolver) {
    case Resolver::kBind:
      return kBindPort;
    case Resolver::kUnbound:
      return kUnboundPort;
    case Resolver::kRecursor:
      return kRecursorPort;
  }
  return 0;
}

/// What `command` printed and how it ended, for a failure message.
inline std::string described(const testing::ProcessResult& result) {
  return "status " + std::to_string(result.exitStatus) + "\n" + result.out + result.err;
}

/// The answer of the resolver on `port` for `name`, asked with the DO bit: `dig +short`
/// lines, RRSIGs included.
inline std::string digDnssec(int port, const std::string& name) {
  return testing::runProcess({"/usr/bin/dig", "@127.0.0.1", "-p", std::to_string(port), "+dnssec",
                              "+short", "+time=2", "+tries=1", name, "A"},
                             {kPath})
      .out;
}

/// True when the resolver on `port` answers `name` validated (the AD flag), asked with +dnssec.
inline bool validated(int port, const std::string& name) {
  std::string header =
      testing::runProcess({"/usr/bin/dig", "@127.0.0.1", "-p", std::to_string(port), "+dnssec",
                           "+noall", "+comments", "+time=2", "+tries=1", name, "A"},
                          {kPath})
          .out;
  size_t flags = header.find(";; flags:");
  return flags != std::string::npos &&
         header.substr(flags, header.find(';', flags + 3) - flags).find(" ad") != std::string::npos;
}

/// True when `answer` is the zone's rewrite: the CNAME to blocked.example.com first.
inline bool isRewrite(const std::string& answer) {
  return answer.rfind("blocked.example.com.\n", 0) == 0;
}

/// The authority for the world's names (example.net signed with keys made for this test),
/// one resolver's directories mounted fresh, and the resolver started on the shipped snippet.
class PolicyWorld : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(startAuthority()); }

  void TearDown() override {
    for (auto& server : servers_) server->stop(SIGTERM);
  }

  // Signs example.net (the test world's zone plus kSignedListed) and serves the zones on
  // kAuthorityPort; keeps the key's DS and DNSKEY for the resolvers' trust anchors.
  void startAuthority() {
    const fs::path dir = authorityDir_.path();
    for (const char* zone : {"example.com.db", "example.net.db", "google.com.db"})
      fs::copy_file(e2eDir() / "bind" / zone, dir / zone);
    std::ofstream(dir / "example.net.db", std::ios::app) << "ad-one\tIN\tA\t192.0.2.6\n";
    testing::ProcessResult ksk =
        testing::runProcess({"/usr/bin/dnssec-keygen", "-q", "-K", dir.string(), "-a",
                             "ECDSAP256SHA256", "-f", "KSK", "example.net"},
                            {kPath});
    ASSERT_EQ(ksk.exitStatus, 0) << described(ksk);
    testing::ProcessResult zsk =
        testing::runProcess({"/usr/bin/dnssec-keygen", "-q", "-K", dir.string(), "-a",
                             "ECDSAP256SHA256", "example.net"},
                            {kPath});
    ASSERT_EQ(zsk.exitStatus, 0) << described(zsk);
    testing::ProcessResult signing = testing::runProcess(
        {"/usr/bin/dnssec-signzone", "-q", "-S", "-K", dir.string(), "-d", dir.string(), "-o",
         "example.net", "-f", (dir / "example.net.signed").string(),
         (dir / "example.net.db").string()},
        {kPath});
    ASSERT_EQ(signing.exitStatus, 0) << described(signing);
    const fs::path kskFile = dir / (trimmed(ksk.out) + ".key");
    testing::ProcessResult ds =
        testing::runProcess({"/usr/bin/dnssec-dsfromkey", "-2", kskFile.string()}, {kPath});
    ASSERT_EQ(ds.exitStatus, 0) << described(ds);
    anchorDs_ = trimmed(ds.out.substr(ds.out.find(" DS ") + 4));
    const std::string key = readFile(kskFile);
    const std::string dnskey = "DNSKEY 257 3 13 ";
    ASSERT_NE(key.find(dnskey), std::string::npos) << key;
    anchorKey_ = trimmed(key.substr(key.find(dnskey) + dnskey.size()));

    std::string conf = readFile(e2eDir() / "bind" / "named.conf.in");
    conf = replaced(conf, "@WORKDIR@", dir.string());
    conf = replaced(conf, "@PORT@", std::to_string(kAuthorityPort));
    conf = replaced(conf, "@OPTIONS_SNIPPET@", "\tquerylog yes;\n");  // what reaches it
    conf = replaced(conf, "@LOCAL_SNIPPET@", "");
    conf = replaced(conf, "example.net.db", "example.net.signed");
    servers_.push_back(startNamed(dir, conf));
    // Not asked for kSignedListed: whether a resolver asks for it is for the tests to see.
    ASSERT_TRUE(waitUntil([] {
      return dig("127.0.0.1", kAuthorityPort, "unlisted.example.net") == "192.0.2.3\n";
    })) << readFile(dir / "named.log");
  }

  // Mounts a fresh, empty directory over `dir` for the test: a tmpfs, where named's fsync of
  // a zone's journal after each update takes no time even while a build keeps the disk busy
  // (seconds then on disk, in what the override tests measure).
  void mountFreshForTest(const fs::path& dir) {
    mounts_.push_back(std::make_unique<testing::TmpfsMount>(dir, "size=64m,mode=0755"));
    ASSERT_EQ(mounts_.back()->error(), "") << dir;
  }

  // Mounts a fresh directory over `dir` for the test, with rpzgen's zone (the hand-made
  // world's, as a run writes it) in rpzgen/ and the shipped, empty override zone.
  void prepare(const fs::path& dir) {
    ASSERT_NO_FATAL_FAILURE(mountFreshForTest(dir));
    fs::create_directory(dir / "rpzgen");
    fs::copy_file(e2eDir() / "expected" / "hand.zone", dir / "rpzgen" / "response-policy.bind");
    placeOverrideZone(dir);
  }

  // Starts `resolver` on the shipped snippet, `edit` applied to it, validating example.net
  // with the test's key; returns once it rewrites a listed name.
  void start(
      Resolver resolver, const std::function<std::string(const std::string&)>& edit =
                             [](const std::string& s) { return s; }) {
    switch (resolver) {
      case Resolver::kBind:
        startBind(edit(shippedSnippet("named.conf.rpz")));
        break;
      case Resolver::kUnbound:
        startUnbound(edit(shippedSnippet("unbound.conf.rpz")));
        break;
      case Resolver::kRecursor:
        startRecursor(edit(shippedSnippet("recursor.lua.rpz")));
        break;
    }
    if (HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(awaitPolicy(resolver));
  }

  // Returns once `resolver` rewrites a listed name.
  void awaitPolicy(Resolver resolver) {
    const int port = portOf(resolver);
    ASSERT_TRUE(waitUntil([port] {
      return dig("127.0.0.1", port, "clients.google.com") == kBlockedAnswer;
    })) << nameOf(resolver)
        << "\n"
        << readFile(logPath_);
  }

  // The command that has the running Unbound or PowerDNS Recursor read its files again.
  std::vector<std::string> control(Resolver resolver, const std::vector<std::string>& words) const {
    std::vector<std::string> command;
    if (resolver == Resolver::kUnbound)
      command = {"/usr/sbin/unbound-control", "-c", (workDir_.path() / "unbound.conf").string()};
    else
      command = {"/usr/bin/rec_control", "--socket-dir=" + workDir_.path().string()};
    command.insert(command.end(), words.begin(), words.end());
    return command;
  }

  static std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
  }

  /// The authority's log: each query it got, as "query: NAME IN TYPE".
  fs::path authorityLog() const { return authorityDir_.path() / "named.log"; }

  TempDir authorityDir_, workDir_;
  std::string anchorDs_, anchorKey_;
  fs::path logPath_;
  std::vector<std::unique_ptr<testing::TmpfsMount>> mounts_;
  std::vector<std::unique_ptr<testing::BackgroundProcess>> servers_;

  // named resolving the world's zones through the authority (forward zones, validated), with
  // the snippet's options and zones; blocked.example.com comes from the authority instead of
  // the snippet's example zone. Its control channel and session key are in its directory.
  void startBind(const std::string& snippet) {
    ASSERT_NO_FATAL_FAILURE(prepare("/var/lib/bind"));
    std::optional<NamedSnippet> parts = splitNamedSnippet(withoutBlockedZone(snippet));
    ASSERT_TRUE(parts) << snippet;
    const fs::path dir = workDir_.path();
    std::string conf = "options {\n\tdirectory \"" + dir.string() + "\";\n\tpid-file \"" +
                       (dir / "named.pid").string() + "\";\n\tsession-keyfile \"" +
                       (dir / "session.key").string() + "\";\n\tmanaged-keys-directory \"" +
                       dir.string() + "\";\n\tlisten-on port " + std::to_string(kBindPort) +
                       " { 127.0.0.1; };\n\tlisten-on-v6 { none; };\n\trecursion yes;\n"
                       "\tallow-recursion { 127.0.0.1; };\n\tdnssec-validation yes;\n" +
                       parts->optionsBody + "};\ncontrols { };\n";
    conf += "trust-anchors { example.net. static-key 257 3 13 \"" + anchorKey_ + "\"; };\n";
    for (const char* zone : {"example.com", "example.net", "google.com"})
      conf += "zone \"" + std::string(zone) +
              "\" { type forward; forward only; forwarders { 127.0.0.1 port " +
              std::to_string(kAuthorityPort) + "; }; };\n";
    conf += parts->rest;
    logPath_ = dir / "named.log";
    servers_.push_back(startNamed(dir, conf));
  }

  void startUnbound(const std::string& snippet) {
    ASSERT_NO_FATAL_FAILURE(prepare("/var/lib/unbound"));
    const fs::path dir = workDir_.path();
    std::string conf = readFile(e2eDir() / "resolvers" / "unbound.conf.in");
    conf = replaced(conf, "@WORKDIR@", dir.string());
    conf = replaced(conf, "@AUTHORITY_PORT@", std::to_string(kAuthorityPort));
    conf = replaced(conf, "@PORT@", std::to_string(kUnboundPort));
    conf = replaced(conf, "server:\n",
                    "server:\n\ttrust-anchor: \"example.net. DS " + anchorDs_ + "\"\n");
    conf =
        replaced(conf, "\tcontrol-enable: no\n",
                 "\tcontrol-enable: yes\n\tcontrol-interface: " + (dir / "unbound.ctl").string() +
                     "\n\tcontrol-use-cert: no\n");
    const fs::path confPath = dir / "unbound.conf";
    writeFile(confPath, replaced(conf, "@SNIPPET@", snippet));
    logPath_ = dir / "unbound.log";
    servers_.push_back(std::make_unique<testing::BackgroundProcess>(
        std::vector<std::string>{kDieWithTest, "--pdeathsig", "KILL", "--", "/usr/sbin/unbound",
                                 "-d", "-c", confPath.string()},
        std::vector<std::string>{kPath}, logPath_.string()));
  }

  // Without the built-in root anchor, which nothing here can reach: only example.net is
  // signed, and the other zones stay insecure instead of bogus.
  void startRecursor(const std::string& snippet) {
    ASSERT_NO_FATAL_FAILURE(prepare("/var/spool/powerdns"));
    const fs::path dir = workDir_.path();
    std::string conf = readFile(e2eDir() / "resolvers" / "recursor.conf.in");
    conf = replaced(conf, "@WORKDIR@", dir.string());
    conf = replaced(conf, "@AUTHORITY_PORT@", std::to_string(kAuthorityPort));
    conf = replaced(conf, "@PORT@", std::to_string(kRecursorPort));
    writeFile(dir / "recursor.conf", replaced(conf, "dnssec=off", "dnssec=validate"));
    writeFile(dir / "recursor.lua",
              "clearTA('.')\naddTA('example.net', '" + anchorDs_ + "')\n" + snippet);
    logPath_ = dir / "recursor.log";
    servers_.push_back(std::make_unique<testing::BackgroundProcess>(
        std::vector<std::string>{kDieWithTest, "--pdeathsig", "KILL", "--",
                                 "/usr/sbin/pdns_recursor", "--config-dir=" + dir.string()},
        std::vector<std::string>{kPath}, logPath_.string()));
  }
};

}  // namespace rpzgen::e2e
