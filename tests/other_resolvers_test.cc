// The zone of a whole run applied by Unbound and by PowerDNS Recursor, each configured with
// the shipped example that loads it from the file, and asked with dig.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <memory>
#include <string>
#include <vector>

#include "e2e/resolvers.h"
#include "e2e/world.h"
#include "support/private_net.h"
#include "support/subprocess.h"

namespace rpzgen::e2e {
namespace {

constexpr int kAuthorityPort = 5300;  // named, serving the local zones
constexpr int kResolverPort = 5400;

std::string fromTemplate(const std::string& name, const fs::path& workDir) {
  std::string conf = readFile(e2eDir() / "resolvers" / name).value_or("");
  conf = replaced(conf, "@WORKDIR@", workDir.string());
  conf = replaced(conf, "@AUTHORITY_PORT@", std::to_string(kAuthorityPort));
  return replaced(conf, "@PORT@", std::to_string(kResolverPort));
}

// The world, one run writing the zone to `zonePath` and the authority for the local zones.
class ResolverTest : public ::testing::Test {
 protected:
  // Writes the zone where the resolver's example reads it (`zoneDir` in this namespace).
  void runAndServe(const fs::path& zoneDir, const std::string& zoneFile,
                   const std::string& leftOut = "") {
    // The hand-made lists, less a line the resolver cannot take.
    fs::copy(e2eDir() / "hand", fixtures_.path(), fs::copy_options::recursive);
    if (!leftOut.empty()) {
      const fs::path list = fixtures_.path() / "raw.githubusercontent.com" / "hagezi" /
                            "dns-blocklists" / "main" / "domains" / "pro.txt";
      const std::string text = readFile(list).value_or("");
      ASSERT_NE(text.find(leftOut + "\n"), std::string::npos);
      writeFile(list, replaced(text, leftOut + "\n", ""));
    }
    world_ = std::make_unique<World>(fixtures_.path());
    ASSERT_EQ(world_->error(), "");
    ASSERT_TRUE(fs::is_directory(zoneDir));
    zoneMount_ = std::make_unique<BindMount>(zoneLib_.path(), zoneDir);
    ASSERT_TRUE(zoneMount_->ok());
    RunSettings settings;
    settings.outputPath = (zoneDir / zoneFile).string();
    testing::ProcessResult run = runRpzgen(settings, world_->caFile());
    ASSERT_EQ(run.exitStatus, 0) << run.err;

    for (const char* zone : {"example.com.db", "example.net.db", "google.com.db"})
      fs::copy_file(e2eDir() / "bind" / zone, authorityDir_.path() / zone);
    std::string conf = readFile(e2eDir() / "bind" / "named.conf.in").value_or("");
    conf = replaced(conf, "@WORKDIR@", authorityDir_.path().string());
    conf = replaced(conf, "@PORT@", std::to_string(kAuthorityPort));
    conf = replaced(conf, "@OPTIONS_SNIPPET@", "");
    conf = replaced(conf, "@LOCAL_SNIPPET@", "");
    writeFile(authorityDir_.path() / "named.conf", conf);
    authority_ = std::make_unique<testing::BackgroundProcess>(
        std::vector<std::string>{kDieWithTest, "--pdeathsig", "KILL", "--", "/usr/sbin/named", "-g",
                                 "-c", (authorityDir_.path() / "named.conf").string()},
        std::vector<std::string>{kPath}, (authorityDir_.path() / "named.log").string());
    ASSERT_TRUE(waitUntil([] {
      return dig("127.0.0.1", kAuthorityPort, "blocked.example.com") == "192.0.2.53\n";
    })) << readFile(authorityDir_.path() / "named.log").value_or("");
  }

  // Starts the resolver and checks its answers: rewritten for listed names, as they stand
  // for names the run left out or never saw.
  void expectPolicyApplied(const std::vector<std::string>& argv, const fs::path& log) {
    testing::BackgroundProcess resolver(argv, {kPath}, log.string());
    ASSERT_TRUE(waitUntil([] {
      return dig("127.0.0.1", kResolverPort, "clients.google.com") == kBlockedAnswer;
    })) << readFile(log).value_or("");
    // Names listed once: ADS.example.net and ads.example.net, both kept, are one name to a
    // resolver, and PowerDNS Recursor answers it with two CNAME records.
    const struct {
      const char* name;
      std::string answer;
    } cases[] = {
        {"redirected.example.net", kBlockedAnswer},   // listed, and not in the local zone
        {"localisation.example.net", "192.0.2.2\n"},  // listed, removed by the allow-list
        {"unlisted.example.net", "192.0.2.3\n"},      // in no list
    };
    for (const auto& c : cases)
      EXPECT_EQ(dig("127.0.0.1", kResolverPort, c.name), c.answer) << c.name;
    int status = resolver.stop(SIGTERM);
    EXPECT_TRUE(WIFEXITED(status) || WTERMSIG(status) == SIGTERM) << status;
  }

  void TearDown() override {
    if (authority_) authority_->stop(SIGTERM);
  }

  TempDir fixtures_, zoneLib_, authorityDir_, workDir_;
  std::unique_ptr<World> world_;
  std::unique_ptr<BindMount> zoneMount_;
  std::unique_ptr<testing::BackgroundProcess> authority_;
};

TEST_F(ResolverTest, UnboundAppliesTheZoneFromItsFile) {
  REQUIRE_PRIVATE_NETWORK();
  const std::string snippet = shippedSnippet("unbound.conf.rpz");
  ASSERT_NE(snippet.find("zonefile: /var/lib/unbound/response-policy.bind\n"), std::string::npos)
      << snippet;
  // A listed name that ends in a dot is written as an absolute name outside the zone: BIND
  // skips that record and PowerDNS Recursor takes it, Unbound refuses the whole zone.
  ASSERT_NO_FATAL_FAILURE(
      runAndServe("/var/lib/unbound", "response-policy.bind", "trailing-dot.example.org."));
  const fs::path conf = workDir_.path() / "unbound.conf";
  writeFile(conf, replaced(fromTemplate("unbound.conf.in", workDir_.path()), "@SNIPPET@", snippet));
  testing::ProcessResult checked =
      testing::runProcess({"/usr/sbin/unbound-checkconf", conf.string()}, {kPath});
  ASSERT_EQ(checked.exitStatus, 0) << checked.out << checked.err;
  expectPolicyApplied(
      {kDieWithTest, "--pdeathsig", "KILL", "--", "/usr/sbin/unbound", "-d", "-c", conf.string()},
      workDir_.path() / "unbound.log");
}

TEST_F(ResolverTest, PowerDnsRecursorAppliesTheZoneFromItsFile) {
  REQUIRE_PRIVATE_NETWORK();
  const std::string snippet = shippedSnippet("recursor.lua.rpz");
  ASSERT_NE(snippet.find("rpzFile(\"/var/lib/bind/response-policy.bind\""), std::string::npos)
      << snippet;
  ASSERT_NO_FATAL_FAILURE(runAndServe("/var/lib/bind", "response-policy.bind"));
  writeFile(workDir_.path() / "recursor.conf", fromTemplate("recursor.conf.in", workDir_.path()));
  writeFile(workDir_.path() / "recursor.lua", snippet);
  expectPolicyApplied({kDieWithTest, "--pdeathsig", "KILL", "--", "/usr/sbin/pdns_recursor",
                       "--config-dir=" + workDir_.path().string()},
                      workDir_.path() / "recursor.log");
}

}  // namespace
}  // namespace rpzgen::e2e
