// SPDX-License-Identifier: MIT
// The operator's override zone in front of rpzgen's: a passthru rule lifts a listed name and
// a rule of their own blocks an unlisted one, on each resolver, soon after the one command
// the README gives for it (rpzgen-override on BIND; the file and a reload elsewhere).

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "support/policy_world.h"

namespace rpzgen::e2e {
namespace {

using Clock = std::chrono::steady_clock;

const std::string kAllowed = "clients.google.com";    // listed once; really 192.0.2.5
const std::string kBlocked = "unlisted.example.net";  // in no list; really 192.0.2.3

fs::path overrideScript() {
  return fs::path(testing::sourceDir()) / "packaging" / "rpzgen-override";
}

class Override : public PolicyWorld {
 protected:
  // rpzgen-override with `words`, aimed at the named on `port` whose session key is `key`.
  testing::ProcessResult runOverride(const std::vector<std::string>& words, const fs::path& key,
                                     int port) {
    writeFile(workDir_.path() / "rpzgen.default", "DOMAIN=example.com\n");
    std::vector<std::string> command = {overrideScript().string()};
    command.insert(command.end(), words.begin(), words.end());
    return testing::runProcess(
        command, {kPath, "RPZGEN_OVERRIDE_PORT=" + std::to_string(port),
                  "RPZGEN_OVERRIDE_KEY=" + key.string(),
                  "RPZGEN_SETTINGS=" + (workDir_.path() / "rpzgen.default").string()});
  }
  testing::ProcessResult runOverride(const std::vector<std::string>& words) {
    return runOverride(words, workDir_.path() / "session.key", kBindPort);
  }

  // Runs `command`, which must succeed.
  static void expectRuns(const std::vector<std::string>& command) {
    testing::ProcessResult result = testing::runProcess(command, {kPath});
    EXPECT_EQ(result.exitStatus, 0) << command[0] << " " << described(result);
  }

  // The override as the README has the operator make it on `resolver`: rpzgen-override on
  // BIND, elsewhere the rules added to the file, its reload and the cache flush.
  void allowAndBlock(Resolver resolver) {
    if (resolver == Resolver::kBind) {
      for (const auto& [verb, name] :
           {std::pair{"allow", kAllowed}, std::pair{"block", kBlocked}}) {
        testing::ProcessResult result = runOverride({verb, name});
        EXPECT_EQ(result.exitStatus, 0) << described(result);
      }
      return;
    }
    const fs::path zone =
        (resolver == Resolver::kUnbound ? "/var/lib/unbound" : "/var/spool/powerdns");
    std::ofstream(zone / "db.rpz-override.invalid", std::ios::app)
        << kAllowed << "\tCNAME\trpz-passthru.\n*." << kAllowed << "\tCNAME\trpz-passthru.\n"
        << kBlocked << "\tCNAME\tblocked.example.com.\n*." << kBlocked
        << "\tCNAME\tblocked.example.com.\n";
    if (resolver == Resolver::kUnbound) {
      expectRuns(control(resolver, {"auth_zone_reload", "rpz-override.invalid"}));
    } else {
      expectRuns(control(resolver, {"reload-lua-config"}));
      for (const std::string& name : {kAllowed, kBlocked})
        expectRuns(control(resolver, {"wipe-cache", name + "$"}));
    }
  }
};

class OverrideOn : public Override, public ::testing::WithParamInterface<Resolver> {};

// Both names asked first, so that what the resolver has cached for them must not count.
TEST_P(OverrideOn, LiftsAListedNameAndBlocksAnotherWithinTwoSeconds) {
  REQUIRE_PRIVATE_NETWORK();
  const Resolver resolver = GetParam();
  ASSERT_NO_FATAL_FAILURE(start(resolver));
  const int port = portOf(resolver);
  ASSERT_EQ(dig("127.0.0.1", port, kAllowed), kBlockedAnswer);
  ASSERT_EQ(dig("127.0.0.1", port, kBlocked), "192.0.2.3\n");

  const Clock::time_point command = Clock::now();
  ASSERT_NO_FATAL_FAILURE(allowAndBlock(resolver));
  const Clock::time_point done = Clock::now();
  const bool applied = waitUntil(
      [&] {
        return dig("127.0.0.1", port, kAllowed) == "192.0.2.5\n" &&
               dig("127.0.0.1", port, kBlocked) == kBlockedAnswer;
      },
      std::chrono::seconds(10));
  const auto ms = [](Clock::duration d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  };
  const auto total = ms(Clock::now() - command);
  std::printf(
      "[ figure ] %s: override commands %lld ms, answered as overridden %lld ms after the "
      "first command\n",
      nameOf(resolver), static_cast<long long>(ms(done - command)), static_cast<long long>(total));
  ASSERT_TRUE(applied) << dig("127.0.0.1", port, kAllowed) << dig("127.0.0.1", port, kBlocked)
                       << readFile(logPath_);
  EXPECT_LT(total, 2000);
  // The rest of rpzgen's zone still applies.
  EXPECT_EQ(dig("127.0.0.1", port, "redirected.example.net"), kBlockedAnswer);
}

INSTANTIATE_TEST_SUITE_P(EachResolver, OverrideOn,
                         ::testing::Values(Resolver::kBind, Resolver::kUnbound,
                                           Resolver::kRecursor),
                         [](const ::testing::TestParamInfo<Resolver>& tested) {
                           std::string name = nameOf(tested.param);
                           return name.substr(0, name.find(' '));
                         });

// On the primary of named.conf.rpz-primary, whose override zone reaches the secondary of
// named.conf.rpz-secondary by NOTIFY and IXFR. Both on port 53, their example addresses made
// loopback ones.
TEST_F(Override, OnThePrimaryReachesTheSecondaryWithinTwoSeconds) {
  REQUIRE_PRIVATE_NETWORK();
  ASSERT_NO_FATAL_FAILURE(prepare("/var/lib/bind"));
  ASSERT_NO_FATAL_FAILURE(mountFreshForTest("/var/cache/bind"));
  auto here = [](const std::string& name) {
    return replaced(replaced(shippedSnippet(name), "192.0.2.1", "127.0.0.1"), "192.0.2.2",
                    "127.0.0.2");
  };
  TempDir primaryDir, secondaryDir;
  std::string primary = readFile(e2eDir() / "bind" / "primary.conf.in");
  primary = replaced(primary, "@WORKDIR@", primaryDir.path().string());
  primary = replaced(primary, "@PORT@", "53");
  servers_.push_back(startNamed(primaryDir.path(),
                                replaced(primary, "@SNIPPET@", here("named.conf.rpz-primary"))));

  for (const char* zone : {"example.com.db", "example.net.db", "google.com.db"})
    fs::copy_file(e2eDir() / "bind" / zone, secondaryDir.path() / zone);
  std::optional<NamedSnippet> parts =
      splitNamedSnippet(withoutBlockedZone(here("named.conf.rpz-secondary")));
  ASSERT_TRUE(parts);
  std::string secondary = readFile(e2eDir() / "bind" / "secondary.conf.in");
  secondary = replaced(secondary, "@WORKDIR@", secondaryDir.path().string());
  secondary = replaced(secondary, "@PORT@", "53");
  secondary = replaced(secondary, "@OPTIONS_SNIPPET@", parts->optionsBody);
  servers_.push_back(
      startNamed(secondaryDir.path(), replaced(secondary, "@LOCAL_SNIPPET@", parts->rest)));
  const fs::path secondaryLog = secondaryDir.path() / "named.log";
  ASSERT_TRUE(waitUntil([] { return dig("127.0.0.2", 53, kAllowed) == kBlockedAnswer; }))
      << readFile(secondaryLog);
  ASSERT_EQ(dig("127.0.0.2", 53, kBlocked), "192.0.2.3\n");
  // The override zone's first transfer is the secondary's start, not the figure's.
  ASSERT_TRUE(waitUntil([&] {
    return fileHolds(secondaryLog, "rpz-override.invalid: reload done");
  })) << readFile(secondaryLog);

  const Clock::time_point command = Clock::now();
  for (const auto& [verb, name] : {std::pair{"allow", kAllowed}, std::pair{"block", kBlocked}}) {
    testing::ProcessResult result =
        runOverride({verb, name}, primaryDir.path() / "session.key", 53);
    ASSERT_EQ(result.exitStatus, 0) << described(result);
  }
  const bool applied = waitUntil(
      [] {
        return dig("127.0.0.2", 53, kAllowed) == "192.0.2.5\n" &&
               dig("127.0.0.2", 53, kBlocked) == kBlockedAnswer;
      },
      std::chrono::seconds(10));
  const auto total =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - command).count();
  std::printf(
      "[ figure ] BIND secondary: answered as overridden %lld ms after the first command "
      "on the primary\n",
      static_cast<long long>(total));
  ASSERT_TRUE(applied) << readFile(secondaryLog) << readFile(primaryDir.path() / "named.log");
  // The logs' times show where a slow run spent it: update, notify, transfer.
  EXPECT_LT(total, 2000) << readFile(secondaryLog) << readFile(primaryDir.path() / "named.log");
  EXPECT_TRUE(fileHolds(secondaryLog,
                        "transfer of 'rpz-override.invalid/IN' from 127.0.0.1#53: "
                        "Transfer completed"))
      << readFile(secondaryLog);
}

// Unbound and PowerDNS Recursor as transfer clients of the primary, with their shipped
// snippets: Unbound on the primary's NOTIFY, PowerDNS Recursor at its next serial query
// (each second), after which its packet cache still wants a wipe.
TEST_F(Override, OnThePrimaryReachesUnboundAndPowerDnsRecursorTransferClients) {
  REQUIRE_PRIVATE_NETWORK();
  ASSERT_NO_FATAL_FAILURE(prepare("/var/lib/bind"));
  // All on 127.0.0.1 here: the clients' address for queries and transfers, Unbound's port
  // for the override zone's notifies.
  std::string snippet = shippedSnippet("named.conf.rpz-primary");
  for (const char* list : {"allow-query", "allow-transfer"})
    snippet = replaced(snippet, std::string(list) + " { 192.0.2.2; }",
                       std::string(list) + " { 127.0.0.0/8; }");
  const std::string notifies = "also-notify { 192.0.2.2; };\n\t// Notify at once";
  ASSERT_NE(snippet.find(notifies), std::string::npos) << snippet;
  snippet = replaced(
      snippet, notifies,
      "also-notify { 127.0.0.1 port " + std::to_string(kUnboundPort) + "; };\n\t// Notify at once");
  TempDir primaryDir;
  std::string primary = readFile(e2eDir() / "bind" / "primary.conf.in");
  primary = replaced(primary, "@WORKDIR@", primaryDir.path().string());
  primary = replaced(primary, "@PORT@", "53");
  servers_.push_back(startNamed(primaryDir.path(), replaced(primary, "@SNIPPET@", snippet)));

  auto fromPrimary = [](const char* name) {
    return replaced(shippedSnippet(name), "192.0.2.1", "127.0.0.1");
  };
  ASSERT_NO_FATAL_FAILURE(startUnbound(fromPrimary("unbound.conf.rpz-secondary")));
  const fs::path unboundLog = logPath_;
  ASSERT_NO_FATAL_FAILURE(awaitPolicy(Resolver::kUnbound));
  ASSERT_NO_FATAL_FAILURE(startRecursor(fromPrimary("recursor.lua.rpz-secondary")));
  // PowerDNS Recursor answers before its first transfers are in, and its packet cache keeps
  // such an answer for the answer's TTL (an hour): wiped before each try.
  ASSERT_TRUE(waitUntil([this] {
    testing::runProcess(control(Resolver::kRecursor, {"wipe-cache", kAllowed + "$"}), {kPath});
    return dig("127.0.0.1", kRecursorPort, kAllowed) == kBlockedAnswer;
  })) << readFile(logPath_);
  for (int port : {kUnboundPort, kRecursorPort}) {
    ASSERT_EQ(dig("127.0.0.1", port, kAllowed), kBlockedAnswer) << port;
    ASSERT_EQ(dig("127.0.0.1", port, kBlocked), "192.0.2.3\n") << port;
  }

  const Clock::time_point command = Clock::now();
  for (const auto& [verb, name] : {std::pair{"allow", kAllowed}, std::pair{"block", kBlocked}}) {
    testing::ProcessResult result =
        runOverride({verb, name}, primaryDir.path() / "session.key", 53);
    ASSERT_EQ(result.exitStatus, 0) << described(result);
  }
  auto overridden = [](int port) {
    return dig("127.0.0.1", port, kAllowed) == "192.0.2.5\n" &&
           dig("127.0.0.1", port, kBlocked) == kBlockedAnswer;
  };
  const auto since = [&command] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - command).count();
  };
  EXPECT_TRUE(waitUntil([&] { return overridden(kUnboundPort); }, std::chrono::seconds(10)))
      << readFile(unboundLog);
  const auto unbound = since();
  // The operator's wipe, repeated until the rules have arrived.
  EXPECT_TRUE(waitUntil(
      [&] {
        for (const std::string& name : {kAllowed, kBlocked})
          testing::runProcess(control(Resolver::kRecursor, {"wipe-cache", name + "$"}), {kPath});
        return overridden(kRecursorPort);
      },
      std::chrono::seconds(10)))
      << readFile(logPath_);
  const auto recursor = since();
  std::printf(
      "[ figure ] transfer clients: answered as overridden after %lld ms (Unbound), "
      "%lld ms (PowerDNS Recursor, with wipe-cache) from the first command on the "
      "primary\n",
      static_cast<long long>(unbound), static_cast<long long>(recursor));
  EXPECT_LT(unbound, 2000) << readFile(unboundLog) << readFile(primaryDir.path() / "named.log");
  EXPECT_LT(recursor, 2000) << readFile(logPath_);
}

// The script's other verbs, and what it refuses, on BIND.
TEST_F(Override, ListsAndRemovesRulesAndRefusesWhatIsNoName) {
  REQUIRE_PRIVATE_NETWORK();
  ASSERT_NO_FATAL_FAILURE(start(Resolver::kBind));
  ASSERT_NO_FATAL_FAILURE(allowAndBlock(Resolver::kBind));
  testing::ProcessResult listed = runOverride({"list"});
  EXPECT_EQ(listed.exitStatus, 0) << described(listed);
  EXPECT_EQ(listed.out, "allow " + kAllowed + "\nblock " + kBlocked + "\n");

  // Allowed again in other case and with a final dot: the same rule, not a second one.
  testing::ProcessResult again = runOverride({"allow", "Clients.Google.COM."});
  EXPECT_EQ(again.exitStatus, 0) << described(again);
  EXPECT_EQ(runOverride({"list"}).out, listed.out);

  testing::ProcessResult removed = runOverride({"remove", kAllowed});
  EXPECT_EQ(removed.exitStatus, 0) << described(removed);
  EXPECT_EQ(runOverride({"list"}).out, "block " + kBlocked + "\n");
  EXPECT_TRUE(waitUntil([] { return dig("127.0.0.1", kBindPort, kAllowed) == kBlockedAnswer; },
                        std::chrono::seconds(2)));

  const struct {
    std::vector<std::string> words;
    int status;
    const char* message;
  } refused[] = {
      {{"allow", "two words"}, 1, "not a domain name: two words"},
      {{"block", "a..b"}, 1, "not a domain name: a..b"},
      {{"allow", ""}, 1, "not a domain name: "},
      {{"allow"}, 2, "usage: rpzgen-override"},
      {{"unblock", kAllowed}, 2, "usage: rpzgen-override"},
  };
  for (const auto& r : refused) {
    testing::ProcessResult result = runOverride(r.words);
    EXPECT_EQ(result.exitStatus, r.status) << r.message;
    EXPECT_NE(result.err.find(r.message), std::string::npos) << result.err;
  }
  EXPECT_EQ(runOverride({"list"}).out, "block " + kBlocked + "\n");
}

}  // namespace
}  // namespace rpzgen::e2e
