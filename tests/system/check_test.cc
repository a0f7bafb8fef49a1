// SPDX-License-Identifier: MIT
// rpzgen-check against a real named configured with the shipped snippet (allow-query none):
// the zone loaded with the file's serial, a listed name rewritten, the file's age, and each way
// the reload after a run can miss (another file, another zone, a file named refuses).

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <algorithm>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "support/private_net.h"
#include "support/resolvers.h"
#include "support/subprocess.h"
#include "support/world.h"

namespace rpzgen::e2e {
namespace {

constexpr int kDnsPort = 5353;
constexpr int kControlPort = 9953;
// The serial of the hand-made world's zone, and the zone name of the shipped snippet.
const std::string kSerial = "2607010930";
const std::string kZone = "rpz.example.com";

class CheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* zone : {"example.com.db", "example.net.db", "google.com.db"})
      fs::copy_file(e2eDir() / "bind" / zone, work_.path() / zone);
    writeFile(zoneFile(), readFile(e2eDir() / "expected" / "hand.zone"));
    testing::ProcessResult key = testing::runProcess(
        {"/usr/sbin/rndc-confgen", "-a", "-k", "rndc-key", "-c", (work_.path() / "rndc.key")},
        {kPath});
    ASSERT_EQ(key.exitStatus, 0) << key.err;
    writeFile(work_.path() / "rndc.conf",
              "include \"" + (work_.path() / "rndc.key").string() +
                  "\";\noptions { default-key \"rndc-key\"; default-server 127.0.0.1; "
                  "default-port " +
                  std::to_string(kControlPort) + "; };\n");
    writeSettings(kZone, zoneFile().string());
  }

  fs::path zoneFile() const { return work_.path() / "response-policy.bind"; }

  void writeSettings(const std::string& zone, const std::string& file) {
    writeFile(work_.path() / "settings",
              "NS1=localhost\nFILENAME=" + file + "\nRPZ_ZONE=\"" + zone + "\"\n");
  }

  // named with the shipped snippet, its file pointed at this test's zone, and an rndc channel;
  // without the snippet's response-policy statement when `applied` is false.
  void startNamed(bool applied = true) {
    if (named_) named_->stop();
    std::optional<NamedSnippet> snippet =
        splitNamedSnippet(withoutBlockedZone(shippedSnippet("named.conf.rpz")));
    ASSERT_TRUE(snippet);
    placeOverrideZone(work_.path());
    std::string conf = readFile(e2eDir() / "bind" / "named.conf.in");
    conf = replaced(conf, "@WORKDIR@", work_.path().string());
    conf = replaced(conf, "@PORT@", std::to_string(kDnsPort));
    conf = replaced(conf, "@OPTIONS_SNIPPET@", applied ? snippet->optionsBody : "");
    conf = replaced(conf, "@LOCAL_SNIPPET@",
                    replaced(replaced(snippet->rest, "/var/lib/bind/rpzgen/response-policy.bind",
                                      zoneFile().string()),
                             "/var/lib/bind/db.rpz-override.invalid",
                             (work_.path() / "db.rpz-override.invalid").string()));
    conf = replaced(conf, "controls { };",
                    "include \"" + (work_.path() / "rndc.key").string() +
                        "\";\ncontrols { inet 127.0.0.1 port " + std::to_string(kControlPort) +
                        " allow { 127.0.0.1; } keys { rndc-key; }; };");
    fs::remove(work_.path() / "named.log");
    named_ = e2e::startNamed(work_.path(), conf);
    const fs::path log = work_.path() / "named.log";
    ASSERT_TRUE(waitUntil([&] { return fileHolds(log, " running\n"); }, std::chrono::seconds(10)))
        << readFile(log);
  }

  // rpzgen-check with `args`, asking this test's named; its output must be one line.
  testing::ProcessResult check(std::vector<std::string> args) {
    args.insert(
        args.begin(),
        {"/bin/sh", (fs::path(testing::sourceDir()) / "packaging" / "rpzgen-check").string(), "-f",
         (work_.path() / "settings").string(), "-p", std::to_string(kDnsPort)});
    testing::ProcessResult result =
        testing::runProcess(args, {kPath, "RNDC=rndc -c " + (work_.path() / "rndc.conf").string()});
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(std::count(result.out.begin(), result.out.end(), '\n'), 1) << result.out;
    return result;
  }

  // The hand-made world's zone with `serial`, and its first record's type misspelt when
  // `broken`, at `file` (the test's zone file by default).
  void writeZone(const std::string& serial, bool broken = false, const fs::path& file = {}) {
    std::string text = replaced(readFile(e2eDir() / "expected" / "hand.zone"), kSerial, serial);
    if (broken)
      text = replaced(text, "\tCNAME\tblocked.example.com.\nLOCAL", "\tCNAMEX\tx.\nLOCAL");
    writeFile(file.empty() ? zoneFile() : file, text);
  }

  TempDir work_;
  std::unique_ptr<testing::BackgroundProcess> named_;
};

TEST_F(CheckTest, HealthyResolverIsOkAndAnOldFileAWarning) {
  REQUIRE_PRIVATE_NETWORK();
  startNamed();
  testing::ProcessResult ok = check({});
  EXPECT_EQ(ok.exitStatus, 0) << ok.out;
  EXPECT_TRUE(ok.out.starts_with("RPZGEN OK - zone " + kZone + " serial " + kSerial +
                                 " loaded, ADS.example.net rewritten, " + zoneFile().string() +
                                 " written 0 min ago | age="))
      << ok.out;

  // Three days old: the policy is applied, but rpzgen has stopped writing it.
  const std::time_t old = std::time(nullptr) - 3 * 86400;
  const utimbuf times{old, old};
  ASSERT_EQ(utime(zoneFile().c_str(), &times), 0);
  testing::ProcessResult stale = check({});
  EXPECT_EQ(stale.exitStatus, 1) << stale.out;
  EXPECT_TRUE(stale.out.starts_with("RPZGEN WARNING - ")) << stale.out;
  EXPECT_NE(stale.out.find("written 3 d 0 h ago"), std::string::npos) << stale.out;
  EXPECT_EQ(check({"-a", "4d"}).exitStatus, 0);
}

// What the unit and the cron line run after a run: reload, then wait for the new serial.
TEST_F(CheckTest, ReloadSucceedsOnlyWhenNamedHoldsTheSerialJustWritten) {
  REQUIRE_PRIVATE_NETWORK();
  startNamed();
  writeZone("2607010931");
  testing::ProcessResult reloaded = check({"-R", "-w", "10"});
  EXPECT_EQ(reloaded.exitStatus, 0) << reloaded.out;
  EXPECT_EQ(reloaded.out, "RPZGEN OK - zone " + kZone + " serial 2607010931 loaded\n");

  struct Case {
    const char* what;
    std::string zone;
    std::string file;
    bool broken;
    std::string says;
  } cases[] = {
      {"a zone named refuses", kZone, zoneFile().string(), true,
       "named holds serial 2607010931 of zone rpz.example.com, but " + zoneFile().string() +
           " has 2607010932: named did not load it"},
      // A FILENAME with a typo: rpzgen writes beside the file named.conf loads, which keeps
      // its serial.
      {"another file", kZone, zoneFile().string() + "x", false,
       "named loads zone rpz.example.com from " + zoneFile().string() + ", not from FILENAME " +
           zoneFile().string() + "x"},
      {"a zone not in named.conf", "rpz.example.org", zoneFile().string(), false,
       "named has no zone rpz.example.org (RPZ_ZONE in "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    writeSettings(c.zone, c.file);
    writeZone("2607010932", c.broken, c.file);
    testing::ProcessResult failed = check({"-R", "-w", "2"});
    EXPECT_EQ(failed.exitStatus, 2) << failed.out;
    EXPECT_TRUE(failed.out.starts_with("RPZGEN CRITICAL - " + c.says)) << failed.out;
    writeZone("2607010931");
  }

  // A zone in a view, named with its class and view as one setting.
  writeSettings(kZone + " IN _default", zoneFile().string());
  writeZone("2607010933");
  EXPECT_EQ(check({"-R", "-w", "10"}).out,
            "RPZGEN OK - zone rpz.example.com IN _default serial 2607010933 loaded\n");
}

TEST_F(CheckTest, ZoneNotLoadedOrNotAppliedIsCritical) {
  REQUIRE_PRIVATE_NETWORK();
  // Loaded, but no response-policy statement applies it: the listed name is answered as is.
  startNamed(false);
  testing::ProcessResult unapplied = check({});
  EXPECT_EQ(unapplied.exitStatus, 2) << unapplied.out;
  EXPECT_TRUE(unapplied.out.starts_with(
      "RPZGEN CRITICAL - zone rpz.example.com serial " + kSerial +
      " loaded, but the resolver 127.0.0.1 port 5353 does not rewrite ADS.example.net or "))
      << unapplied.out;

  // named started while the file was one it refuses: no zone at all.
  writeZone(kSerial, true);
  startNamed();
  testing::ProcessResult unloaded = check({});
  EXPECT_EQ(unloaded.exitStatus, 2) << unloaded.out;
  EXPECT_TRUE(unloaded.out.starts_with("RPZGEN CRITICAL - named has not loaded zone " + kZone))
      << unloaded.out;

  named_->stop();
  testing::ProcessResult down = check({"-N"});
  EXPECT_EQ(down.exitStatus, 2) << down.out;
  EXPECT_TRUE(
      down.out.starts_with("RPZGEN CRITICAL - the resolver 127.0.0.1 port 5353 does not "
                           "answer"))
      << down.out;
}

}  // namespace
}  // namespace rpzgen::e2e
