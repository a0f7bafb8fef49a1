// SPDX-License-Identifier: MIT
// Whole runs of the rpzgen executable against local servers for the thirteen built-in sources,
// as an operator runs it: environment only, the zone file and the log as the results.

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "support/paths.h"
#include "support/private_net.h"
#include "support/subprocess.h"
#include "support/world.h"

namespace rpzgen::e2e {
namespace {

std::vector<Expected> traceLines(const std::vector<std::string>& urls) {
  std::vector<Expected> lines;
  for (const std::string& url : urls) lines.emplace_back("[TRACE] Downloading URL: " + url);
  return lines;
}

std::vector<Expected> countLines(long detected, long duplicates, long tooLong, long allowed,
                                 long total) {
  return {"[INFO] Number of domains detected: " + std::to_string(detected),
          "[INFO] Duplicate items removed: " + std::to_string(duplicates),
          "[INFO] Hosts with too many characters removed: " + std::to_string(tooLong),
          "[INFO] Allowed hosts removed: " + std::to_string(allowed),
          "[INFO] Total domains in list at end: " + std::to_string(total) + "."};
}

std::string wroteLine(size_t bytes, const fs::path& path) {
  return "[DEBUG] Wrote " + std::to_string(bytes) + " bytes to " + path.string() + ".";
}

// The log of a run in the hand-made world up to and including the four cleaning counts.
ExpectedLog handWorldLog(const RunSettings& settings) {
  ExpectedLog log;
  log.before = settingsReport(settings);
  log.simple = traceLines(kSimpleURLs);
  // Prigent-Ads.txt is missing from the hand-made world; its error follows its TRACE line.
  log.simple.insert(log.simple.begin() + 5,
                    Expected("[ERROR] Unable to get remote content from URL (" + kSimpleURLs[4] +
                             "): non-successful status code received [404]"));
  log.complex = traceLines(kComplexURLs);
  log.after = countLines(58, 9, 1, 16, 32);
  return log;
}

// The hand-made lists show every line and name rule, and every way a source can answer: a
// redirect, a 404, gzip, an empty body and a body without a final line feed.
TEST(EndToEnd, HandMadeListsGiveTheExpectedZoneAndLog) {
  REQUIRE_PRIVATE_NETWORK();
  World world(e2eDir() / "hand");
  ASSERT_EQ(world.error(), "");
  TempDir out;
  RunSettings settings;
  settings.outputPath = (out.path() / "rpz.example.com.db").string();
  // An older, longer zone is replaced, not patched.
  writeFile(settings.outputPath, std::string(20000, ';'));

  testing::ProcessResult run = runRpzgen(settings, world.caFile());
  ASSERT_FALSE(run.timedOut) << run.err;
  EXPECT_EQ(run.exitStatus, 0) << run.err;
  EXPECT_EQ(run.out, "");

  std::optional<std::string> expectedZone = readExistingFile(e2eDir() / "expected" / "hand.zone");
  ASSERT_TRUE(expectedZone);
  EXPECT_EQ(readExistingFile(settings.outputPath), expectedZone);
  expectZoneLoads(settings.outputPath);

  ExpectedLog log = handWorldLog(settings);
  log.after.emplace_back(wroteLine(expectedZone->size(), settings.outputPath));
  expectLog(logMessages(run.err), log);

  // What the servers saw: one HTTP/1.1 request per source and one for the redirect's target,
  // gzip sent where it was offered, and the program's own agent on every request.
  std::vector<std::string> requests;
  std::istringstream served(readFile(world.accessLog()));
  for (std::string line; std::getline(served, line);) {
    size_t agent = line.rfind('\t');
    EXPECT_EQ(line.compare(agent + 1, 7, "rpzgen/"), 0) << line;
    requests.push_back(line.substr(0, agent));
  }
  std::sort(requests.begin(), requests.end());
  const std::vector<std::string> expectedRequests = {
      "https\tadaway.org\t/hosts.txt\tHTTP/1.1\t200\t-",
      "https\tphishing.army\t/download/phishing_army_blocklist_extended.txt\tHTTP/1.1\t200\t-",
      "https\traw.githubusercontent.com\t/StevenBlack/hosts/master/hosts\tHTTP/1.1\t200\tgzip",
      ("https\traw.githubusercontent.com\t/blocklistproject/Lists/main/alt-version/tracking-nl.txt"
       "\tHTTP/1.1\t200\t-"),
      ("https\traw.githubusercontent.com\t/hagezi/dns-blocklists/main/domains/pro.txt\tHTTP/1.1"
       "\t200\t-"),
      "https\ts3.amazonaws.com\t/lists.disconnect.me/simple_ad.txt\tHTTP/1.1\t200\t-",
      "https\ts3.amazonaws.com\t/lists.disconnect.me/simple_tracking.txt\tHTTP/1.1\t200\t-",
      "https\ts3.amazonaws.com\t/moved/Admiral.txt\tHTTP/1.1\t200\t-",
      "https\tsomeonewhocares.org\t/hosts/zero/hosts\tHTTP/1.1\t200\t-",
      "https\tv.firebog.net\t/hosts/AdguardDNS.txt\tHTTP/1.1\t200\t-",
      "https\tv.firebog.net\t/hosts/Admiral.txt\tHTTP/1.1\t301\t-",
      "https\tv.firebog.net\t/hosts/Easyprivacy.txt\tHTTP/1.1\t200\t-",
      "https\tv.firebog.net\t/hosts/Prigent-Ads.txt\tHTTP/1.1\t404\t-",
      "https\twinhelp2002.mvps.org\t/hosts.txt\tHTTP/1.1\t200\t-",
  };
  EXPECT_EQ(requests, expectedRequests);
}

// Slices of the real samples at every source, checked against an independent statement of the
// rules (tests/e2e/reference.py) rather than against a copy of the program's own output.
TEST(EndToEnd, RealSamplesGiveWhatTheRulesSay) {
  REQUIRE_PRIVATE_NETWORK();
  TempDir fixtures;
  testing::ProcessResult made =
      testing::runProcess({(e2eDir() / "make-real-fixtures").string(), testing::realFixturesDir(),
                           fixtures.path().string(), "3000"},
                          {kPath});
  ASSERT_EQ(made.exitStatus, 0) << made.err;
  World world(fixtures.path());
  ASSERT_EQ(world.error(), "");
  TempDir out;
  RunSettings settings;
  settings.outputPath = (out.path() / "rpz.example.com.db").string();

  std::vector<std::string> reference = {"/usr/bin/python3",
                                        (e2eDir() / "reference.py").string(),
                                        "--zone",
                                        (out.path() / "expected.zone").string(),
                                        "--domain",
                                        settings.domain,
                                        "--email",
                                        "hostmaster.example.com",
                                        "--timestamp",
                                        settings.timestamp,
                                        "--ns",
                                        settings.ns1,
                                        settings.ns2,
                                        "--simple"};
  for (const std::string& url : kSimpleURLs) reference.push_back(fixtureFor(fixtures.path(), url));
  reference.emplace_back("--complex");
  for (const std::string& url : kComplexURLs) reference.push_back(fixtureFor(fixtures.path(), url));
  testing::ProcessResult expected = testing::runProcess(reference, {kPath});
  ASSERT_EQ(expected.exitStatus, 0) << expected.err;
  std::istringstream counts(expected.out);
  std::string key;
  long detected = 0, duplicates = 0, tooLong = 0, allowed = 0, total = 0;
  counts >> key >> detected >> key >> duplicates >> key >> tooLong >> key >> allowed >> key >>
      total;
  ASSERT_GT(total, 10000) << "the slices should give a sizeable zone: " << expected.out;

  testing::ProcessResult run = runRpzgen(settings, world.caFile());
  ASSERT_FALSE(run.timedOut) << run.err;
  EXPECT_EQ(run.exitStatus, 0) << run.err;

  std::optional<std::string> expectedZone = readExistingFile(out.path() / "expected.zone");
  ASSERT_TRUE(expectedZone);
  std::optional<std::string> zone = readExistingFile(settings.outputPath);
  ASSERT_TRUE(zone);
  EXPECT_TRUE(*zone == *expectedZone)
      << "the zone differs from the reference; compare " << settings.outputPath << " with "
      << out.path() / "expected.zone";
  expectZoneLoads(settings.outputPath);

  ExpectedLog log;
  log.before = settingsReport(settings);
  log.simple = traceLines(kSimpleURLs);
  log.complex = traceLines(kComplexURLs);
  log.after = countLines(detected, duplicates, tooLong, allowed, total);
  log.after.emplace_back(wroteLine(expectedZone->size(), settings.outputPath));
  expectLog(logMessages(run.err), log);
}

// An outage must not switch blocking off: with no source answering, the operator's zone stays
// as it was (or absent), the run says why and ends with status 1.
TEST(EndToEnd, NothingDownloadedLeavesTheZoneAlone) {
  REQUIRE_PRIVATE_NETWORK();
  TempDir empty;
  World world(empty.path(), /*serve=*/false);  // the names resolve; nothing listens
  ASSERT_EQ(world.error(), "");
  TempDir out;

  for (bool existing : {true, false}) {
    SCOPED_TRACE(existing ? "existing zone" : "no zone yet");
    RunSettings settings;
    settings.outputPath = (out.path() / (existing ? "old.db" : "new.db")).string();
    const std::string oldZone = "; the zone of yesterday's run\n";
    if (existing) writeFile(settings.outputPath, oldZone);

    testing::ProcessResult run = runRpzgen(settings, world.caFile());
    ASSERT_FALSE(run.timedOut) << run.err;
    EXPECT_EQ(run.exitStatus, 1) << run.err;
    if (existing) {
      EXPECT_EQ(readExistingFile(settings.outputPath), oldZone);
    } else {
      EXPECT_FALSE(fs::exists(settings.outputPath));
    }

    auto failures = [](const std::vector<std::string>& urls) {
      std::vector<Expected> lines;
      for (const std::string& url : urls) {
        lines.emplace_back("[TRACE] Downloading URL: " + url);
        // The connection is refused before any response: the error names the request.
        lines.emplace_back(
            "[ERROR] Unable to get remote content from URL (" + url + "): Get \"" + url + "\": ",
            true);
      }
      return lines;
    };
    ExpectedLog log;
    log.before = settingsReport(settings);
    log.simple = failures(kSimpleURLs);
    log.complex = failures(kComplexURLs);
    // Retrieval reports as usual; cleaning never starts.
    log.after = {
        "[INFO] Number of domains detected: 0",
        "[FATAL] No blocklist could be downloaded; leaving " + settings.outputPath + " unchanged"};
    expectLog(logMessages(run.err), log);
  }
}

// A zone that cannot be written ends the run with its FATAL line and status 1, and creates
// nothing.
TEST(EndToEnd, UnwritableZoneEndsTheRunWithStatusOne) {
  REQUIRE_PRIVATE_NETWORK();
  World world(e2eDir() / "hand");
  ASSERT_EQ(world.error(), "");
  TempDir out;
  RunSettings settings;
  settings.outputPath = (out.path() / "no-such-directory" / "rpz.example.com.db").string();

  testing::ProcessResult run = runRpzgen(settings, world.caFile());
  ASSERT_FALSE(run.timedOut) << run.err;
  EXPECT_EQ(run.exitStatus, 1) << run.err;
  EXPECT_FALSE(fs::exists(out.path() / "no-such-directory"));

  ExpectedLog log = handWorldLog(settings);
  log.after.emplace_back("[FATAL] Unable to open file (" + settings.outputPath + ") for writing: ",
                         true);
  expectLog(logMessages(run.err), log);
}

}  // namespace
}  // namespace rpzgen::e2e
