// SPDX-License-Identifier: MIT
// One primary named loading the zone of each run and one secondary named taking it from the
// primary by zone transfer, with the shipped snippets; the secondary applies it as its policy.

#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "previous_serial.h"
#include "serial.h"
#include "support/private_net.h"
#include "support/resolvers.h"
#include "support/subprocess.h"
#include "support/world.h"

namespace rpzgen::e2e {
namespace {

constexpr int kDnsPort = 53;
const std::string kPrimary = "127.0.0.1";
const std::string kSecondary = "127.0.0.2";

// A shipped snippet with its example addresses (192.0.2.1 the primary, 192.0.2.2 the
// secondary) made the test's own.
std::string snippetHere(const std::string& name) {
  return replaced(replaced(shippedSnippet(name), "192.0.2.1", kPrimary), "192.0.2.2", kSecondary);
}

std::string fromTemplate(const std::string& name, const fs::path& workDir) {
  std::string conf = readFile(e2eDir() / "bind" / name);
  conf = replaced(conf, "@WORKDIR@", workDir.string());
  return replaced(conf, "@PORT@", std::to_string(kDnsPort));
}

std::string primaryConf(const fs::path& workDir) {
  return replaced(fromTemplate("primary.conf.in", workDir), "@SNIPPET@",
                  snippetHere("named.conf.rpz-primary"));
}

std::string secondaryConf(const fs::path& workDir) {
  // blocked.example.com comes from the test's own example.com zone.
  std::optional<NamedSnippet> example =
      splitNamedSnippet(withoutBlockedZone(snippetHere("named.conf.rpz-secondary")));
  if (!example) return "";
  // A new policy version takes effect at most once per min-update-interval (60 s by default);
  // the test's versions come seconds apart.
  const std::string policy = "zone \"rpz.example.com\" log no;";
  if (example->optionsBody.find(policy) == std::string::npos) return "";
  std::string body = replaced(example->optionsBody, policy,
                              "zone \"rpz.example.com\" log no min-update-interval 0;");
  std::string conf = fromTemplate("secondary.conf.in", workDir);
  conf = replaced(conf, "@OPTIONS_SNIPPET@", body);
  return replaced(conf, "@LOCAL_SNIPPET@", example->rest);
}

std::uint32_t serialOf(const fs::path& zone) { return readZoneSerial(zone.string()).value_or(0); }

TEST(BindSecondary, TakesEveryRunByTransferEvenInTheSameMinute) {
  REQUIRE_PRIVATE_NETWORK();
  TempDir fixtures, lib, cache, primaryDir, secondaryDir;
  fs::copy(e2eDir() / "hand", fixtures.path(), fs::copy_options::recursive);
  World world(fixtures.path());
  ASSERT_EQ(world.error(), "");
  BindMount libMount(lib.path(), "/var/lib/bind");        // the primary's zone file
  BindMount cacheMount(cache.path(), "/var/cache/bind");  // the secondary's copy
  ASSERT_TRUE(libMount.ok() && cacheMount.ok());
  // The primary runs as the user bind, as on Debian: /var/lib/bind as the bind9 package makes
  // it, the zone's directory as rpzgen's package does (another owner, group bind, 2750), so
  // named may read the zone there but write nothing beside it.
  const passwd* account = getpwnam("bind");
  ASSERT_NE(account, nullptr);
  const uid_t bindUser = account->pw_uid;
  const gid_t bindGroup = account->pw_gid;
  account = getpwnam("nobody");
  ASSERT_NE(account, nullptr);
  ASSERT_EQ(chown("/var/lib/bind", 0, bindGroup), 0);
  fs::permissions("/var/lib/bind", fs::perms(0775));
  ASSERT_TRUE(fs::create_directory("/var/lib/bind/rpzgen"));
  ASSERT_EQ(chown("/var/lib/bind/rpzgen", account->pw_uid, bindGroup), 0);
  ASSERT_EQ(chmod("/var/lib/bind/rpzgen", 02750), 0);
  placeOverrideZone("/var/lib/bind");
  ASSERT_EQ(chown("/var/lib/bind/db.rpz-override.invalid", bindUser, bindGroup), 0);
  ASSERT_EQ(chown(primaryDir.path().c_str(), bindUser, bindGroup), 0);
  for (const char* zone : {"example.com.db", "example.net.db", "google.com.db"})
    fs::copy_file(e2eDir() / "bind" / zone, secondaryDir.path() / zone);

  // Both runs take the clock's serial; started early in a minute, they share it.
  while (chicagoSerial(std::chrono::system_clock::now()) !=
         chicagoSerial(std::chrono::system_clock::now() + std::chrono::seconds(20)))
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const std::string minute = chicagoSerial(std::chrono::system_clock::now());

  RunSettings settings;
  settings.outputPath = "/var/lib/bind/rpzgen/response-policy.bind";  // as rpzgen.default says
  settings.timestamp = "";                                            // unset
  testing::ProcessResult first = runRpzgen(settings, world.caFile());
  ASSERT_EQ(first.exitStatus, 0) << first.err;
  const std::uint32_t firstSerial = serialOf(settings.outputPath);
  EXPECT_EQ(std::to_string(firstSerial), minute);

  auto primary = startNamed(primaryDir.path(), primaryConf(primaryDir.path()), "bind");
  auto secondary = startNamed(secondaryDir.path(), secondaryConf(secondaryDir.path()));
  const fs::path primaryLog = primaryDir.path() / "named.log";
  const fs::path secondaryLog = secondaryDir.path() / "named.log";
  auto logs = [&] {
    return "primary:\n" + readFile(primaryLog) + "secondary:\n" + readFile(secondaryLog);
  };
  ASSERT_TRUE(waitUntil([&] {
    return dig(kSecondary, kDnsPort, "ads.example.net") == kBlockedAnswer;
  })) << logs();
  EXPECT_TRUE(fileHolds(primaryLog, "AXFR started (serial " + std::to_string(firstSerial) + ")"))
      << logs();
  EXPECT_EQ(dig(kSecondary, kDnsPort, "unlisted.example.net"), "192.0.2.3\n");
  EXPECT_EQ(dig(kPrimary, kDnsPort, "ads.example.net"), "");  // it serves nobody but them

  // The second run, in the same minute, lists one more name.
  std::ofstream(
      fixtures.path() / "phishing.army" / "download" / "phishing_army_blocklist_extended.txt",
      std::ios::app)
      << "\nunlisted.example.net\n";
  testing::ProcessResult second = runRpzgen(settings, world.caFile());
  ASSERT_EQ(second.exitStatus, 0) << second.err;
  const std::uint32_t secondSerial = serialOf(settings.outputPath);
  EXPECT_EQ(secondSerial, firstSerial + 1);
  EXPECT_NE(second.err.find("[DEBUG] Serial " + std::to_string(secondSerial) +
                            " written instead of the clock's " + minute + ": " +
                            settings.outputPath + " already holds serial " + minute + "\n"),
            std::string::npos)
      << second.err;

  ASSERT_EQ(kill(primary->pid(), SIGHUP), 0);  // named's reload, as rndc reload does
  ASSERT_TRUE(waitUntil([&] {
    return dig(kSecondary, kDnsPort, "unlisted.example.net") == kBlockedAnswer;
  })) << logs();
  // Only the difference went over: one name, the SOA twice each way.
  EXPECT_TRUE(fileHolds(primaryLog, "IXFR started (serial " + std::to_string(firstSerial) + " -> " +
                                        std::to_string(secondSerial) + ")"))
      << logs();
  EXPECT_TRUE(fileHolds(primaryLog, "IXFR ended: 1 messages, 5 records")) << logs();
  EXPECT_EQ(dig(kSecondary, kDnsPort, "ads.example.net"), kBlockedAnswer);

  for (auto* server : {primary.get(), secondary.get()}) {
    int status = server->stop(SIGTERM);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << logs();
  }
}

}  // namespace
}  // namespace rpzgen::e2e
