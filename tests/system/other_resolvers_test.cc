// SPDX-License-Identifier: MIT
// The zone of a whole run applied by Unbound and by PowerDNS Recursor, each configured with
// a shipped example: from the file, and as a transfer client of a BIND primary.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <memory>
#include <string>
#include <vector>

#include "support/private_net.h"
#include "support/resolvers.h"
#include "support/subprocess.h"
#include "support/world.h"

namespace rpzgen::e2e {
namespace {

constexpr int kAuthorityPort = 5300;  // named, serving the local zones
constexpr int kPrimaryPort = 53;      // the primary of named.conf.rpz-primary
constexpr int kUnboundPort = 5400;
constexpr int kRecursorPort = 5401;
// The file of named.conf.rpz-primary, as the package's FILENAME.
const std::string kPrimaryZone = "/var/lib/bind/rpzgen/response-policy.bind";

std::string fromTemplate(const std::string& name, const fs::path& workDir, int port) {
  std::string conf = readFile(e2eDir() / "resolvers" / name);
  conf = replaced(conf, "@WORKDIR@", workDir.string());
  conf = replaced(conf, "@AUTHORITY_PORT@", std::to_string(kAuthorityPort));
  return replaced(conf, "@PORT@", std::to_string(port));
}

std::vector<std::string> unboundCommand(const fs::path& conf) {
  return {kDieWithTest,        "--pdeathsig", "KILL", "--",
          "/usr/sbin/unbound", "-d",          "-c",   conf.string()};
}

std::vector<std::string> recursorCommand(const fs::path& configDir) {
  return {kDieWithTest,
          "--pdeathsig",
          "KILL",
          "--",
          "/usr/sbin/pdns_recursor",
          "--config-dir=" + configDir.string()};
}

// Answers as the hand-made world's zone gives them: rewritten for listed names, as they stand
// for names the run left out or never saw. Names listed once: ADS.example.net and
// ads.example.net, both kept, are one name to a resolver, and PowerDNS Recursor answers it
// with two CNAME records.
void expectHandWorldAnswers(int port) {
  const struct {
    const char* name;
    std::string answer;
  } cases[] = {
      {"clients.google.com", kBlockedAnswer},       // listed
      {"redirected.example.net", kBlockedAnswer},   // listed, and not in the local zone
      {"localisation.example.net", "192.0.2.2\n"},  // listed, removed by the allow-list
      {"unlisted.example.net", "192.0.2.3\n"},      // in no list
  };
  for (const auto& c : cases) EXPECT_EQ(dig("127.0.0.1", port, c.name), c.answer) << c.name;
}

// The snippet's comment has the operator make the zone's directory, readable by `group`, write
// `zone` there and let the service write there.
void expectServiceSetUpFor(const std::string& snippet, const fs::path& zone,
                           const std::string& group) {
  const std::string dir = zone.parent_path().string();
  for (const std::string& line :
       {"install -d -o rpzgen -g " + group + " -m 2750 " + dir + "\n",
        "FILENAME=" + zone.string() + ",", "ReadWritePaths=" + dir + "\n"})
    EXPECT_NE(snippet.find(line), std::string::npos) << line << "\n" << snippet;
}

void expectStopped(testing::BackgroundProcess& server) {
  int status = server.stop(SIGTERM);
  EXPECT_TRUE(WIFEXITED(status) || WTERMSIG(status) == SIGTERM) << status;
}

// True when the resolver on `port` answers `name` with the zone's rewrite.
bool rewrites(int port, const char* name) { return dig("127.0.0.1", port, name) == kBlockedAnswer; }

// Starts a resolver that reads the zone from its file, waits until it applies it, checks the
// hand-made world's answers and stops it.
void expectAppliesTheZone(const std::vector<std::string>& command, int port, const fs::path& log) {
  testing::BackgroundProcess resolver(command, {kPath}, log.string());
  ASSERT_TRUE(waitUntil([port] { return rewrites(port, "clients.google.com"); })) << readFile(log);
  expectHandWorldAnswers(port);
  expectStopped(resolver);
}

// The world serving the hand-made lists, the zone of a run where a resolver's example reads it,
// and named answering for the local zones.
class ResolverTest : public ::testing::Test {
 protected:
  // Serves the hand-made lists as they are, and the local zones, and makes `resolverDir` a
  // fresh directory of this namespace with the zone's directory `rpzgen` in it.
  void serve(const fs::path& resolverDir) {
    fs::copy(e2eDir() / "hand", fixtures_.path(), fs::copy_options::recursive);
    world_ = std::make_unique<World>(fixtures_.path());
    ASSERT_EQ(world_->error(), "");
    ASSERT_NO_FATAL_FAILURE(mountFresh(resolverDir));
    fs::create_directory(resolverDir / "rpzgen");
    placeOverrideZone(resolverDir);

    for (const char* zone : {"example.com.db", "example.net.db", "google.com.db"})
      fs::copy_file(e2eDir() / "bind" / zone, authorityDir_.path() / zone);
    std::string conf = readFile(e2eDir() / "bind" / "named.conf.in");
    conf = replaced(conf, "@WORKDIR@", authorityDir_.path().string());
    conf = replaced(conf, "@PORT@", std::to_string(kAuthorityPort));
    conf = replaced(conf, "@OPTIONS_SNIPPET@", "");
    conf = replaced(conf, "@LOCAL_SNIPPET@", "");
    authority_ = startNamed(authorityDir_.path(), conf);
    ASSERT_TRUE(waitUntil([] {
      return dig("127.0.0.1", kAuthorityPort, "blocked.example.com") == "192.0.2.53\n";
    })) << readFile(authorityDir_.path() / "named.log");
  }

  // Mounts a fresh directory over `dir` (a resolver's own) for the test's lifetime.
  void mountFresh(const fs::path& dir) {
    ASSERT_TRUE(fs::is_directory(dir)) << dir;
    mountSources_.push_back(std::make_unique<TempDir>());
    mounts_.push_back(std::make_unique<BindMount>(mountSources_.back()->path(), dir));
    ASSERT_TRUE(mounts_.back()->ok()) << dir;
  }

  void runTo(const fs::path& zonePath) {
    RunSettings settings;
    settings.outputPath = zonePath.string();
    settings.timestamp = "";  // the clock's serial, raised past the previous zone's
    testing::ProcessResult run = runRpzgen(settings, world_->caFile());
    ASSERT_EQ(run.exitStatus, 0) << run.err;
  }

  // The list served at the first source URL.
  fs::path handList() const {
    return fixtures_.path() / "raw.githubusercontent.com" / "hagezi" / "dns-blocklists" / "main" /
           "domains" / "pro.txt";
  }

  void TearDown() override {
    if (authority_) authority_->stop(SIGTERM);
  }

  TempDir fixtures_, authorityDir_, workDir_;
  std::unique_ptr<World> world_;
  std::vector<std::unique_ptr<TempDir>> mountSources_;
  std::vector<std::unique_ptr<BindMount>> mounts_;
  std::unique_ptr<testing::BackgroundProcess> authority_;
};

// The hand-made lists hold a name with a final dot: in the zone, Unbound would refuse all of it.
TEST_F(ResolverTest, UnboundAppliesTheZoneFromItsFile) {
  REQUIRE_PRIVATE_NETWORK();
  const std::string snippet = shippedSnippet("unbound.conf.rpz");
  const fs::path zone = "/var/lib/unbound/rpzgen/response-policy.bind";
  ASSERT_NE(snippet.find("zonefile: " + zone.string() + "\n"), std::string::npos) << snippet;
  expectServiceSetUpFor(snippet, zone, "unbound");
  ASSERT_NO_FATAL_FAILURE(serve("/var/lib/unbound"));
  ASSERT_NO_FATAL_FAILURE(runTo(zone));
  const fs::path conf = workDir_.path() / "unbound.conf";
  writeFile(conf, replaced(fromTemplate("unbound.conf.in", workDir_.path(), kUnboundPort),
                           "@SNIPPET@", snippet));
  testing::ProcessResult checked =
      testing::runProcess({"/usr/sbin/unbound-checkconf", conf.string()}, {kPath});
  ASSERT_EQ(checked.exitStatus, 0) << checked.out << checked.err;

  expectAppliesTheZone(unboundCommand(conf), kUnboundPort, workDir_.path() / "unbound.log");
}

TEST_F(ResolverTest, PowerDnsRecursorAppliesTheZoneFromItsFile) {
  REQUIRE_PRIVATE_NETWORK();
  const std::string snippet = shippedSnippet("recursor.lua.rpz");
  const fs::path zone = "/var/spool/powerdns/rpzgen/response-policy.bind";
  ASSERT_NE(snippet.find("rpzFile(\"" + zone.string() + "\""), std::string::npos) << snippet;
  expectServiceSetUpFor(snippet, zone, "pdns");
  ASSERT_NO_FATAL_FAILURE(serve("/var/spool/powerdns"));
  ASSERT_NO_FATAL_FAILURE(runTo(zone));
  writeFile(workDir_.path() / "recursor.conf",
            fromTemplate("recursor.conf.in", workDir_.path(), kRecursorPort));
  writeFile(workDir_.path() / "recursor.lua", snippet);

  expectAppliesTheZone(recursorCommand(workDir_.path()), kRecursorPort,
                       workDir_.path() / "recursor.log");
}

// Both as transfer clients of the primary of named.conf.rpz-primary. Here every server is on
// 127.0.0.1, so the primary's example addresses become loopback: the clients' for queries and
// transfers, Unbound's port for notifies.
TEST_F(ResolverTest, UnboundAndPowerDnsRecursorTakeTheZoneFromThePrimary) {
  REQUIRE_PRIVATE_NETWORK();
  ASSERT_NO_FATAL_FAILURE(serve("/var/lib/bind"));
  ASSERT_NO_FATAL_FAILURE(mountFresh("/var/lib/unbound"));     // Unbound's copy
  ASSERT_NO_FATAL_FAILURE(mountFresh("/var/spool/powerdns"));  // PowerDNS Recursor's copy
  ASSERT_NO_FATAL_FAILURE(runTo(kPrimaryZone));

  std::string primarySnippet = shippedSnippet("named.conf.rpz-primary");
  ASSERT_NE(primarySnippet.find("file \"" + kPrimaryZone + "\";"), std::string::npos);
  for (const char* list : {"allow-query", "allow-transfer"})
    primarySnippet = replaced(primarySnippet, std::string(list) + " { 192.0.2.2; }",
                              std::string(list) + " { 127.0.0.0/8; }");
  primarySnippet = replaced(primarySnippet, "also-notify { 192.0.2.2; }",
                            "also-notify { 127.0.0.1 port " + std::to_string(kUnboundPort) + "; }");
  TempDir primaryDir, unboundDir, recursorDir;
  std::string primaryConf = readFile(e2eDir() / "bind" / "primary.conf.in");
  primaryConf = replaced(primaryConf, "@WORKDIR@", primaryDir.path().string());
  primaryConf = replaced(primaryConf, "@PORT@", std::to_string(kPrimaryPort));
  auto primary = startNamed(primaryDir.path(), replaced(primaryConf, "@SNIPPET@", primarySnippet));
  const fs::path primaryLog = primaryDir.path() / "named.log";
  ASSERT_TRUE(waitUntil([&] { return fileHolds(primaryLog, "loaded serial"); }));

  const fs::path unboundConf = unboundDir.path() / "unbound.conf";
  writeFile(
      unboundConf,
      replaced(fromTemplate("unbound.conf.in", unboundDir.path(), kUnboundPort), "@SNIPPET@",
               replaced(shippedSnippet("unbound.conf.rpz-secondary"), "192.0.2.1", "127.0.0.1")));
  const fs::path unboundLog = unboundDir.path() / "unbound.log";
  testing::BackgroundProcess unbound(unboundCommand(unboundConf), {kPath}, unboundLog.string());

  writeFile(recursorDir.path() / "recursor.conf",
            fromTemplate("recursor.conf.in", recursorDir.path(), kRecursorPort));
  writeFile(recursorDir.path() / "recursor.lua",
            replaced(shippedSnippet("recursor.lua.rpz-secondary"), "192.0.2.1", "127.0.0.1"));
  const fs::path recursorLog = recursorDir.path() / "recursor.log";
  testing::BackgroundProcess recursor(recursorCommand(recursorDir.path()), {kPath},
                                      recursorLog.string());

  auto logs = [&] {
    return "primary:\n" + readFile(primaryLog) + "unbound:\n" + readFile(unboundLog) +
           "recursor:\n" + readFile(recursorLog);
  };
  ASSERT_TRUE(waitUntil([] { return rewrites(kUnboundPort, "clients.google.com"); })) << logs();
  expectHandWorldAnswers(kUnboundPort);
  // PowerDNS Recursor keeps what it answered before its first transfer for the answer's TTL,
  // so the other names are asked only once it applies the zone. Its log's "RPZ load completed"
  // comes for either zone: the one name asked until then is wiped from its caches each try.
  ASSERT_TRUE(waitUntil([&] {
    testing::runProcess({"/usr/bin/rec_control", "--socket-dir=" + recursorDir.path().string(),
                         "wipe-cache", "clients.google.com$"},
                        {kPath});
    return rewrites(kRecursorPort, "clients.google.com");
  })) << logs();
  expectHandWorldAnswers(kRecursorPort);

  // A second run with one more name: the primary's notify brings it to Unbound by IXFR.
  std::ofstream(handList(), std::ios::app) << "added.example.net\n";
  ASSERT_NO_FATAL_FAILURE(runTo(kPrimaryZone));
  ASSERT_EQ(kill(primary->pid(), SIGHUP), 0);
  EXPECT_TRUE(waitUntil([] { return rewrites(kUnboundPort, "added.example.net"); })) << logs();
  EXPECT_TRUE(fileHolds(primaryLog, "IXFR ended")) << logs();

  expectStopped(unbound);
  expectStopped(recursor);
  expectStopped(*primary);
}

}  // namespace
}  // namespace rpzgen::e2e
