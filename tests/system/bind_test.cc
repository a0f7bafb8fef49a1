// SPDX-License-Identifier: MIT
// The zone of a whole run, loaded by a real BIND as a response policy zone with the
// configuration the README shows, and asked with dig.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <csignal>
#include <string>
#include <vector>

#include "support/paths.h"
#include "support/private_net.h"
#include "support/resolvers.h"
#include "support/subprocess.h"
#include "support/world.h"

namespace rpzgen::e2e {
namespace {

constexpr int kDnsPort = 5353;

// named.conf for one test: the template with the shipped example (packaging/named.conf.rpz,
// which the README and the manual show) pasted in verbatim, the body of its options block
// into the test's options block and the rest at the top level.
std::string namedConf(const fs::path& workDir) {
  // blocked.example.com comes from the test's own example.com zone.
  std::optional<NamedSnippet> example =
      splitNamedSnippet(withoutBlockedZone(shippedSnippet("named.conf.rpz")));
  if (!example) return "";
  std::string conf = readFile(e2eDir() / "bind" / "named.conf.in");
  conf = replaced(conf, "@WORKDIR@", workDir.string());
  conf = replaced(conf, "@PORT@", std::to_string(kDnsPort));
  conf = replaced(conf, "@OPTIONS_SNIPPET@", example->optionsBody);
  conf = replaced(conf, "@LOCAL_SNIPPET@", example->rest);
  return conf;
}

std::string dig(const std::string& name) { return e2e::dig("127.0.0.1", kDnsPort, name); }

TEST(Bind, ServesTheRunsZoneAsResponsePolicy) {
  REQUIRE_PRIVATE_NETWORK();
  World world(e2eDir() / "hand");
  ASSERT_EQ(world.error(), "");

  // The shipped configuration reads the zone from /var/lib/bind; in this mount namespace that
  // directory is a fresh one of the test's own.
  TempDir lib, work;
  ASSERT_TRUE(fs::is_directory("/var/lib/bind"));
  BindMount libMount(lib.path(), "/var/lib/bind");
  ASSERT_TRUE(libMount.ok());
  fs::create_directory("/var/lib/bind/rpzgen");
  placeOverrideZone("/var/lib/bind");

  RunSettings settings;
  settings.outputPath = "/var/lib/bind/rpzgen/response-policy.bind";  // as packaging/rpzgen.default
  testing::ProcessResult run = runRpzgen(settings, world.caFile());
  ASSERT_EQ(run.exitStatus, 0) << run.err;
  expectZoneLoads(settings.outputPath);

  for (const char* zone : {"example.com.db", "example.net.db", "google.com.db"})
    fs::copy_file(e2eDir() / "bind" / zone, work.path() / zone);
  std::string conf = namedConf(work.path());
  ASSERT_NE(conf, "") << "packaging/named.conf.rpz has no options block";
  writeFile(work.path() / "named.conf", conf);
  testing::ProcessResult checked = testing::runProcess(
      {"/usr/bin/named-checkconf", (work.path() / "named.conf").string()}, {kPath});
  ASSERT_EQ(checked.exitStatus, 0) << checked.out << checked.err;

  testing::BackgroundProcess named({kDieWithTest, "--pdeathsig", "KILL", "--", "/usr/sbin/named",
                                    "-g", "-c", (work.path() / "named.conf").string()},
                                   {kPath}, (work.path() / "named.log").string());
  // Ready once it has taken the policy zone in and runs.
  const fs::path log = work.path() / "named.log";
  ASSERT_TRUE(waitUntil(
      [&] {
        return fileHolds(log, "rpz: rpz.example.com: reload done: success") &&
               fileHolds(log, " running\n");
      },
      std::chrono::seconds(5)))
      << readFile(log);

  const std::string& blocked = kBlockedAnswer;
  struct Case {
    const char* name;
    std::string answer;
  } cases[] = {
      {"ads.example.net", blocked},            // listed, and served by a zone of its own
      {"www.ads.example.net", "192.0.2.5\n"},  // below a listed name: not rewritten
      {"clients.google.com", blocked},         // listed; the wildcard entry wants one more letter
      {"localisation.example.net", "192.0.2.2\n"},  // listed, removed by the allow-list
      {"clients1.google.com", "192.0.2.4\n"},       // listed, removed by the wildcard entry
      // In no list. The lists also send policy triggers on this client's address, on this
      // answer's address and on the name servers: had one reached the zone, this answer and
      // every other would be rewritten.
      {"unlisted.example.net", "192.0.2.3\n"},
      {"ns1.example.com", "127.0.0.1\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(dig(c.name), c.answer) << c.name;

  int status = named.stop(SIGTERM);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace rpzgen::e2e
