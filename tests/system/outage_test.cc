// SPDX-License-Identifier: MIT
// Whole runs of rpzgen with the last good copy of each list (STATE_DIRECTORY) and the metrics
// file (METRICS_FILE): a list that fails keeps its names, an answer that is not believable
// beside its copy is not taken, and monitoring sees how every list fared.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "list_copies.h"
#include "support/fault_world.h"
#include "support/paths.h"
#include "support/private_net.h"
#include "support/rpzgen_run.h"
#include "support/subprocess.h"
#include "support/test_server.h"
#include "support/world.h"

namespace rpzgen {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAreArray;
using testing::FaultWorld;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using testing::ProcessResult;
using testing::readFile;
using testing::routeKey;
using testing::TestRoute;
using testing::TestRoutes;
using testing::writeFile;

// A list's position in these two vectors gives its tag in the tests: kSimple[0] is s0, kComplex[3]
// is c3. The tests count on nine simple and four complex lists, 13 in all, so a list added or
// moved changes what they expect.
const std::vector<std::string>& kSimple = e2e::kSimpleURLs;
const std::vector<std::string>& kComplex = e2e::kComplexURLs;

// A zone with serial 2601010000 and one rewritten name, put in place before a run that must fail.
// Tests compare the file with it byte for byte afterwards, and read its serial and its count of
// one back from the metrics.
const std::string kPreviousZone =
    "$TTL 1h\n@\tIN\tSOA\texample.com.\thostmaster.example.com.\t(\n\t\t\t2601010000\t; Serial\n"
    "\t\t\t1h\t\t; Refresh\n\t\t\t30m\t\t; Retry\n\t\t\t1w\t\t; Expire\n\t\t\t1h\t\t; Minimum\n)"
    "\n\n;\n;\tName Servers\n;\n\t\t\tIN\tNS\tns1.example.com.\n\n;\n;\tAddresses\n;\n"
    "previous.example.net\t\tIN\tCNAME\tblocked.example.com.";

// The size sets the limits the tests work at: against 20 names, 1 is under a tenth, 10 is half and
// still taken, and anything above 200 is over ten times as many.
constexpr int kNamesPerList = 20;

// `count` names of list `tag` in round `round`, one per line; hosts lines for a complex list.
std::string namesText(const std::string& tag, int round, int count, bool hosts) {
  std::string text;
  // Tag and round are part of each name, as in s0-r1-0.example.org, so a name found in the zone
  // tells which list it came from and whether the first or the second answer supplied it.
  for (int i = 0; i < count; ++i)
    text += (hosts ? "0.0.0.0 " : "") + tag + "-r" + std::to_string(round) + "-" +
            std::to_string(i) + ".example.org\n";
  return text;
}

// Must build the same names as namesText. They come in counting order, not in the zone's: as text,
// -10 sorts before -2, so expectations made from them are sorted before the comparison.
std::vector<std::string> namesOf(const std::string& tag, int round, int count) {
  std::vector<std::string> names;
  for (int i = 0; i < count; ++i)
    names.push_back(tag + "-r" + std::to_string(round) + "-" + std::to_string(i) + ".example.org");
  return names;
}

// A URL in neither vector gives "?", which shows up in the made names instead of ending the test.
std::string tagOf(const std::string& url) {
  for (std::size_t i = 0; i < kSimple.size(); ++i)
    if (kSimple[i] == url) return "s" + std::to_string(i);
  for (std::size_t i = 0; i < kComplex.size(); ++i)
    if (kComplex[i] == url) return "c" + std::to_string(i);
  return "?";
}

// Relies on tagOf never returning an empty string; an unknown URL counts as simple.
bool isComplex(const std::string& url) { return tagOf(url)[0] == 'c'; }

TestRoute listRoute(const std::string& url, int round, int count = kNamesPerList) {
  TestRoute route;
  route.body = namesText(tagOf(url), round, count, isComplex(url));
  return route;
}

// Every list healthy with the names of `round`.
TestRoutes healthyRoutes(int round) {
  // Tests take this full set and then spoil single routes, so a list they do not touch answers
  // with the names of `round`.
  TestRoutes routes;
  for (const auto* urls : {&kSimple, &kComplex})
    for (const std::string& url : *urls) routes[routeKey(url)] = listRoute(url, round);
  return routes;
}

// The owner names of the CNAME records of a zone text, sorted as the zone is.
std::vector<std::string> zoneNames(const std::string& zone) {
  std::vector<std::string> names;
  std::istringstream in(zone);
  for (std::string line; std::getline(in, line);) {
    // The SOA and NS lines of the header lack this exact run of tabs and words, so they drop out.
    // Nothing is sorted here: a comparison with the result also checks the order of the zone file.
    const std::size_t at = line.find("\t\tIN\tCNAME\t");
    if (at != std::string::npos) names.push_back(line.substr(0, at));
  }
  return names;
}

// The messages (lines without their date and time) of `err` that start with `tag`.
std::vector<std::string> linesTagged(const std::string& err, const std::string& tag) {
  std::vector<std::string> lines;
  std::istringstream in(err);
  for (std::string line; std::getline(in, line);)
    if (const std::size_t at = line.find(' ' + tag); at != std::string::npos)
      lines.push_back(line.substr(at + 1));
  return lines;
}

// Whether `err` holds a message that starts with `start` and holds `then` after it.
bool logged(const std::string& err, const std::string& start, const std::string& then = "") {
  // The tag is cut from `start` itself: "[WARNING] Not taking" gives "[WARNING]". So `start` has
  // to begin with a bracketed tag.
  for (const std::string& line : linesTagged(err, start.substr(0, start.find(']') + 1)))
    if (line.rfind(start, 0) == 0 && line.find(then, start.size()) != std::string::npos)
      return true;
  return false;
}

// The samples of a metrics text: "name{labels}" -> value.
std::map<std::string, std::string> samples(const std::string& text) {
  std::map<std::string, std::string> values;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    // The last blank separates the value, so blanks inside a label's value stay in the key.
    const std::size_t space = line.rfind(' ');
    values[line.substr(0, space)] = line.substr(space + 1);
  }
  return values;
}

// Builds a key as samples() stores it, for series whose only label is `url`. The URL goes in
// without escaping, so it must hold no quote or backslash.
std::string series(const std::string& name, const std::string& url) {
  return name + "{url=\"" + url + "\"}";
}

// Gives each test a directory of its own and a replaceable world of list servers. A test calls
// startWorld, then run or runWithCopies; calling startWorld again changes the answers while the
// directory stays, so the copies of one run are there for the next.
class OutageTest : public ::testing::Test {
 public:
  void SetUp() override {
    REQUIRE_PRIVATE_NETWORK();
    dir_ = testing::makeTempDir();
    // Some tests run rpzgen or node_exporter under another user ID, which has to pass through this
    // directory to reach the files below it.
    chmod(dir_.c_str(), 0755);
    zone_ = dir_ + "/response-policy.bind";
    state_ = dir_ + "/state";
    metrics_ = dir_ + "/rpzgen.prom";
    fs::create_directory(state_);
  }

  void TearDown() override {
    world_.reset();
    // GoogleTest calls TearDown even when SetUp stopped early, and dir_ is then still empty.
    if (!dir_.empty()) {
      // With an error code, a failed removal does not throw out of TearDown.
      std::error_code ignored;
      fs::remove_all(dir_, ignored);
    }
  }

  void startWorld(const TestRoutes& routes) {
    // Ends the old world first. The assignment alone would build the new one while the old one
    // still runs.
    world_.reset();
    world_ = std::make_unique<FaultWorld>(routes);
    ASSERT_EQ(world_->error(), "");
  }

  // `extra` holds NAME=value settings for the environment. startWorld must have come first, since
  // world_ is dereferenced here.
  ProcessResult run(const std::vector<std::string>& extra) {
    return testing::runRpzgen(testing::runEnvironment(*world_, zone_, extra)).result;
  }

  // STATE_DIRECTORY may name several directories, separated by colons. The second one here is
  // never created, so these runs succeed only if the first is the one used.
  ProcessResult runWithCopies() {
    return run({"STATE_DIRECTORY=" + state_ + ":" + dir_ + "/unused", "METRICS_FILE=" + metrics_});
  }

  std::string dir_;
  std::string zone_;
  std::string state_;
  // Lies beside the zone, except in the node_exporter test, which moves it into state_.
  std::string metrics_;
  std::unique_ptr<FaultWorld> world_;
};

// Two runs share one state directory. The first, with every list healthy, fills it with copies;
// then two copies are spoiled, and the second run meets a different fault or change at nearly
// every list. Names with r1 in the final zone came from a copy, those with r2 from the second
// answer.
TEST_F(OutageTest, CopiesStandInForListsThatFailOrAreNotBelievable) {
  // The inner quotes belong to the value: HTTP writes an entity tag as a quoted string.
  const std::string etag = "\"v1-5f3a\"";
  const std::string lastModified = "Sat, 19 Dec 2026 03:00:01 GMT";
  TestRoutes first = healthyRoutes(1);
  first[routeKey(kSimple[8])].headers = {{"ETag", etag}};
  first[routeKey(kSimple[8])].conditional = true;
  // This list has only a Last-Modified date and kSimple[8] only an ETag, so each validator is
  // tested without the other.
  first[routeKey(kComplex[0])].headers = {{"Last-Modified", lastModified}};
  first[routeKey(kComplex[0])].conditional = true;
  startWorld(first);
  const ProcessResult kept = runWithCopies();
  ASSERT_EQ(kept.exitStatus, 0) << kept.err;
  EXPECT_THAT(linesTagged(kept.err, "[WARNING]"), IsEmpty()) << kept.err;
  EXPECT_EQ(zoneNames(readFile(zone_)).size(), 13u * kNamesPerList);
  std::size_t entries = 0;
  for (const auto& entry : fs::directory_iterator(state_)) {
    // The iterator also returns dot files, so a temporary file left behind would fail the match.
    EXPECT_THAT(entry.path().filename().string(), ::testing::MatchesRegex("list-[0-9a-f]+\\.copy"));
    ++entries;
  }
  EXPECT_EQ(entries, 13u);

  ListCopyStore store(state_);
  std::map<std::string, std::int64_t> confirmed;
  // Read before the second run, which renews the times of copies it confirms or replaces. The log
  // lines and the metrics are compared with these values later.
  for (const auto* urls : {&kSimple, &kComplex})
    for (const std::string& url : *urls) confirmed[url] = store.read(url).kept->copy.confirmedAt;
  // One copy is made older than a copy may stand in for, another is cut short.
  CopyLookup aged = store.read(kComplex[2]);
  ASSERT_TRUE(aged.kept);
  // One hour past the limit, so this copy is too old to use however fast the test runs.
  aged.kept->copy.confirmedAt -= kCopyStandInSeconds + 3600;
  ASSERT_EQ(store.write(aged.kept->copy), std::nullopt);
  const std::string cutEntry = store.entryPath(kComplex[3]);
  // Half an entry must be noticed as truncated. The list itself answers well in the second run, so
  // its new names are expected, not those of the damaged copy.
  fs::resize_file(cutEntry, fs::file_size(cutEntry) / 2);
  const std::string htmlEntry = readFile(store.entryPath(kSimple[4]));

  TestRoutes second = healthyRoutes(2);
  // The return type is needed: without it the lambda would return a copy of the route, and the
  // changes below would be lost.
  auto route = [&second](const std::string& url) -> TestRoute& { return second[routeKey(url)]; };
  route(kSimple[0]).status = 503;
  route(kSimple[1]).status = 404;
  route(kSimple[2]).truncate = 30;  // a transfer cut short
  route(kSimple[3]).gzip = "invalid";
  route(kSimple[4]).body =
      "<!DOCTYPE html>\n<html><body><p>Rate limit exceeded</p></body></html>\n";
  route(kSimple[5]).body = "";
  route(kSimple[6]) = listRoute(kSimple[6], 2, 1);                  // under a tenth
  route(kSimple[7]) = listRoute(kSimple[7], 2, kNamesPerList / 2);  // halved: taken
  // Unchanged: the second request carries the validators of the first answer and gets a 304.
  route(kSimple[8]).headers = {{"ETag", etag}};
  // The body behind this route holds the names of round 2, so finding those of round 1 in the zone
  // proves that the answer was a 304.
  route(kSimple[8]).conditional = true;
  route(kComplex[0]).headers = {{"Last-Modified", lastModified}};
  route(kComplex[0]).conditional = true;
  // Both conditions hold: 150,000 is above 10 times 20, and it is 149,980 more than the copy has.
  route(kComplex[1]) = listRoute(kComplex[1], 2, 150'000);  // over ten times and 100,000 more
  // Its copy is the one made too old, so nothing can stand in and the list adds no names; the run
  // still succeeds.
  route(kComplex[2]).status = 503;
  startWorld(second);
  const auto secondStarted = std::chrono::system_clock::now();
  const ProcessResult result = runWithCopies();
  ASSERT_EQ(result.exitStatus, 0) << result.err;

  std::vector<std::string> expected;
  // The seven lists that failed or were refused keep their 20 names of round 1. With 10 new names
  // of s7, 60 from s8, c0 and c1, and 20 new ones of c3, the zone has 230.
  for (int i = 0; i <= 6; ++i) {
    for (const std::string& name : namesOf("s" + std::to_string(i), 1, kNamesPerList))
      expected.push_back(name);
  }
  for (const std::string& name : namesOf("s7", 2, kNamesPerList / 2)) expected.push_back(name);
  for (const char* tag : {"s8", "c0", "c1"})
    for (const std::string& name : namesOf(tag, 1, kNamesPerList)) expected.push_back(name);
  for (const std::string& name : namesOf("c3", 2, kNamesPerList)) expected.push_back(name);
  std::sort(expected.begin(), expected.end());
  EXPECT_THAT(zoneNames(readFile(zone_)), ElementsAreArray(expected));

  // Each line names the copy's date: the time it was confirmed, written as the log writes times.
  const auto usingCopy = [&confirmed](const std::string& url) {
    return "; using its copy of " + copyDate(confirmed.at(url));
  };
  // `cause` may end in a colon: the detail that follows it in the log is left open, while logged()
  // still requires the copy's date further on.
  const auto standIn = [](const std::string& url, const std::string& cause) {
    return "[WARNING] Unable to get remote content from URL (" + url + "): " + cause;
  };
  const auto refused = [](const std::string& url, const std::string& cause) {
    return "[WARNING] Not taking the answer from URL (" + url + "): " + cause;
  };
  const std::vector<std::pair<std::string, std::string>> standIns = {
      {kSimple[0], standIn(kSimple[0], "non-successful status code received [503]")},
      {kSimple[1], standIn(kSimple[1], "non-successful status code received [404]")},
      {kSimple[2], standIn(kSimple[2], "unexpected end of body: ")},
      {kSimple[3], standIn(kSimple[3], "gzip: invalid compressed data: ")},
      {kSimple[4], refused(kSimple[4], "no names against 20 in its copy")},
      {kSimple[5], refused(kSimple[5], "no names against 20 in its copy")},
      {kSimple[6], refused(kSimple[6], "1 name against 20 in its copy, under a tenth")},
      {kComplex[1],
       refused(kComplex[1], "150000 names against 20 in its copy, over ten times as many")},
  };
  for (const auto& [url, start] : standIns)
    EXPECT_TRUE(logged(result.err, start, usingCopy(url))) << start << "\n" << result.err;
  EXPECT_TRUE(logged(result.err, "[WARNING] Ignoring the kept copy of URL (" + kComplex[3] +
                                     ") in " + store.entryPath(kComplex[3]) +
                                     ": truncated; downloading it unconditionally"));
  EXPECT_EQ(linesTagged(result.err, "[WARNING]").size(), standIns.size() + 1) << result.err;
  EXPECT_TRUE(logged(result.err, "[ERROR] Unable to get remote content from URL (" + kComplex[2] +
                                     "): non-successful status code received [503]"));
  for (const std::string& url : {kSimple[8], kComplex[0]})
    EXPECT_TRUE(logged(result.err, "[INFO] Remote content unchanged at URL (" + url + "):",
                       " using its copy of " + copyDate(confirmed.at(url))))
        << url << "\n"
        << result.err;

  // A copy that stood in for an answer not taken is kept as it was; a list taken replaces its
  // copy; a 304 confirms it.
  EXPECT_EQ(readFile(store.entryPath(kSimple[4])), htmlEntry);
  EXPECT_EQ(store.read(kSimple[7]).kept->copy.names, kNamesPerList / 2u);
  const auto secondStart =
      std::chrono::duration_cast<std::chrono::seconds>(secondStarted.time_since_epoch()).count();
  // The copy's time is in whole seconds; one second of slack is allowed against the start of the
  // run.
  EXPECT_GE(store.read(kSimple[8]).kept->copy.confirmedAt, secondStart - 1);
  // A confirmed copy has to keep its validator, or the next request could not be conditional.
  EXPECT_EQ(store.read(kSimple[8]).kept->copy.validators.etag, etag);
  EXPECT_TRUE(store.read(kComplex[3]).kept);

  // Reading a missing series with [] gives an empty string, so its absence fails the comparisons
  // below.
  std::map<std::string, std::string> values = samples(readFile(metrics_));
  EXPECT_EQ(values["rpzgen_run_success"], "1");
  EXPECT_EQ(values["rpzgen_zone_names"], std::to_string(expected.size()));
  EXPECT_EQ(values["rpzgen_zone_serial"], "2607010930");
  // `up` with no copy used covers a new answer and also a 304, although the names then come from
  // the copy. Neither of the two means that the list gave the zone nothing.
  struct Fared {
    std::string url;
    bool up;
    bool copyUsed;
    int names;
  };
  for (const Fared& f : std::vector<Fared>{{kSimple[0], false, true, 20},
                                           {kSimple[4], false, true, 20},
                                           {kSimple[7], true, false, 10},
                                           {kSimple[8], true, false, 20},
                                           {kComplex[1], false, true, 20},
                                           {kComplex[2], false, false, 0},
                                           {kComplex[3], true, false, 20}}) {
    SCOPED_TRACE(f.url);
    EXPECT_EQ(values[series("rpzgen_source_up", f.url)], f.up ? "1" : "0");
    EXPECT_EQ(values[series("rpzgen_source_copy_used", f.url)], f.copyUsed ? "1" : "0");
    EXPECT_EQ(values[series("rpzgen_source_names", f.url)], std::to_string(f.names));
  }
  // For a list that failed, this is the time its copy was confirmed, not the time of the run that
  // used it.
  EXPECT_EQ(values[series("rpzgen_source_last_success_timestamp_seconds", kSimple[0])],
            std::to_string(confirmed[kSimple[0]]));
  EXPECT_THAT(testing::hiddenEntries(dir_), IsEmpty());
  EXPECT_THAT(testing::hiddenEntries(state_), IsEmpty());
}

// With the copies of a first run, 13 failing lists give exit status 0, a full zone and one warning
// each. Without copies the same failure ends with status 1, as
// MetricsOfAFailedRunCarryTheLastSuccess shows.
TEST_F(OutageTest, ACopyCountsAsDownloadedWhenEveryListFails) {
  startWorld(healthyRoutes(1));
  ASSERT_EQ(runWithCopies().exitStatus, 0);
  TestRoutes down;
  for (const auto* urls : {&kSimple, &kComplex})
    for (const std::string& url : *urls) down[routeKey(url)].status = 503;
  startWorld(down);
  const ProcessResult result = runWithCopies();
  EXPECT_EQ(result.exitStatus, 0) << result.err;
  EXPECT_EQ(zoneNames(readFile(zone_)).size(), 13u * kNamesPerList);
  EXPECT_EQ(linesTagged(result.err, "[WARNING]").size(), 13u);
  EXPECT_THAT(linesTagged(result.err, "[ERROR]"), IsEmpty());
}

TEST_F(OutageTest, AStateDirectoryThatCannotBeWrittenEndsTheRunBeforeAnyDownload) {
  startWorld(healthyRoutes(1));
  writeFile(zone_, kPreviousZone);
  writeFile(dir_ + "/plain-file", "");
  fs::create_directory(dir_ + "/read-only");
  chmod((dir_ + "/read-only").c_str(), 0555);
  // Root is not held back by mode 0555, so rpzgen runs as an unprivileged user to get "Permission
  // denied". The closing -- ends setpriv's own options before the command to run.
  const std::vector<std::string> nobody = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                           "--clear-groups", "--"};
  struct Case {
    std::string path;
    std::string reason;
  };
  for (const Case& c : std::vector<Case>{{dir_ + "/missing", "No such file or directory"},
                                         {dir_ + "/plain-file", "Not a directory"},
                                         {dir_ + "/read-only", "Permission denied"}}) {
    SCOPED_TRACE(c.path);
    const ProcessResult result =
        testing::runRpzgen(testing::runEnvironment(*world_, zone_,
                                                   {"STATE_DIRECTORY=" + c.path + ":" + state_,
                                                    "METRICS_FILE=" + metrics_}),
                           nobody)
            .result;
    EXPECT_EQ(result.exitStatus, 1) << result.err;
    // The fatal message must be the last thing logged, and it names only the first path of
    // STATE_DIRECTORY.
    EXPECT_THAT(result.err,
                ::testing::EndsWith(" [FATAL] STATE_DIRECTORY (" + c.path +
                                    ") is not a writable directory: " + c.reason + "\n"));
    EXPECT_THAT(result.err, Not(HasSubstr("Downloading")));
    EXPECT_EQ(readFile(zone_), kPreviousZone);
    EXPECT_FALSE(fs::exists(metrics_));
  }
}

// No STATE_DIRECTORY is set here, so no copy can stand in and the run fails. Its metrics then
// describe the zone still in place, not the attempt.
TEST_F(OutageTest, MetricsOfAFailedRunCarryTheLastSuccess) {
  TestRoutes down;
  for (const auto* urls : {&kSimple, &kComplex})
    for (const std::string& url : *urls) down[routeKey(url)].status = 503;
  startWorld(down);
  writeFile(zone_, kPreviousZone);
  // The first entry is the access time, the second the modification time. Only the second has the
  // half second, so the expected 1797649201.5 shows that the modification time is reported,
  // fraction included.
  const timespec written[2] = {{1797649201, 0}, {1797649201, 500'000'000}};
  ASSERT_EQ(utimensat(AT_FDCWD, zone_.c_str(), written, 0), 0);

  const ProcessResult result = run({"METRICS_FILE=" + metrics_});
  EXPECT_EQ(result.exitStatus, 1) << result.err;
  EXPECT_EQ(readFile(zone_), kPreviousZone);
  std::map<std::string, std::string> values = samples(readFile(metrics_));
  EXPECT_EQ(values["rpzgen_run_success"], "0");
  EXPECT_EQ(values["rpzgen_last_success_timestamp_seconds"], "1797649201.5");
  EXPECT_EQ(values["rpzgen_zone_names"], "1");
  EXPECT_EQ(values["rpzgen_zone_serial"], "2601010000");
  EXPECT_EQ(values[series("rpzgen_source_up", kSimple[0])], "0");
  // A list with no known success has no such series at all, rather than one with the value 0.
  EXPECT_EQ(values.count(series("rpzgen_source_last_success_timestamp_seconds", kSimple[0])), 0u);
  EXPECT_THAT(testing::hiddenEntries(dir_), IsEmpty());

  // A metrics file that cannot be written changes nothing of the run's outcome.
  startWorld(healthyRoutes(1));
  const std::string unwritable = dir_ + "/missing/rpzgen.prom";
  const ProcessResult good = run({"METRICS_FILE=" + unwritable});
  EXPECT_EQ(good.exitStatus, 0) << good.err;
  EXPECT_THAT(linesTagged(good.err, "[WARNING]"),
              ElementsAreArray({"[WARNING] Unable to write the metrics file (" + unwritable +
                                "): create: No such file or directory"}));
}

TEST_F(OutageTest, NodeExporterServesTheRunsSeries) {
  // As the service runs: a user of its own with umask 0027, which may write its own directory
  // but not node_exporter's textfile directory; a link there, made by root, names the file.
  const std::string textfiles = dir_ + "/node-exporter";
  fs::create_directory(textfiles);
  // rpzgen, as user 65534, must be able to create the zone file here. The textfile directory made
  // just before keeps its owner, so that user gets no ownership of it.
  ASSERT_EQ(chown(dir_.c_str(), 65534, 65534), 0);
  ASSERT_EQ(chown(state_.c_str(), 65534, 65534), 0);
  metrics_ = state_ + "/rpzgen.prom";
  // The link is made before its target exists; it leads to a file once the run has written the
  // metrics.
  fs::create_symlink(metrics_, textfiles + "/rpzgen.prom");
  startWorld(healthyRoutes(1));
  // The shell sets the umask and then becomes rpzgen: the first word after the script is $0 and
  // the others are "$@", so the command passes through unchanged. Under umask 0027 a new file
  // gives other users no access, so node_exporter can read the metrics only if rpzgen itself
  // grants that.
  const ProcessResult result =
      testing::runRpzgen(
          testing::runEnvironment(*world_, zone_,
                                  {"STATE_DIRECTORY=" + state_, "METRICS_FILE=" + metrics_}),
          {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--", "/bin/sh",
           "-c", "umask 0027 && exec \"$0\" \"$@\""})
          .result;
  ASSERT_EQ(result.exitStatus, 0) << result.err;

  testing::TestServer portProbe({});  // a free port: taken, then handed to node_exporter
  const int port = portProbe.port();
  // The port has to be released before node_exporter can listen on it.
  portProbe.stop();
  const std::string address = "127.0.0.1:" + std::to_string(port);
  // node_exporter as yet another user.
  testing::BackgroundProcess exporter(
      {"/usr/bin/setpriv", "--reuid=65533", "--regid=65533", "--clear-groups", "--",
       "/usr/bin/prometheus-node-exporter", "--web.listen-address=" + address,
       "--collector.disable-defaults", "--collector.textfile",
       "--collector.textfile.directory=" + textfiles},
      {testing::kPath}, dir_ + "/node-exporter.log");
  ProcessResult scraped;
  // Waits for node_exporter to listen: up to 100 tries with 100 ms between them, about ten
  // seconds. With -f, curl also fails on an HTTP error status, so only a served page ends the loop
  // early.
  for (int attempt = 0; attempt < 100; ++attempt) {
    scraped = testing::runProcess({"/usr/bin/curl", "-sf", "http://" + address + "/metrics"},
                                  {testing::kPath});
    if (scraped.exitStatus == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_EQ(scraped.exitStatus, 0) << readFile(dir_ + "/node-exporter.log");
  std::map<std::string, std::string> values = samples(scraped.out);
  EXPECT_EQ(values["rpzgen_run_success"], "1") << scraped.out;
  EXPECT_EQ(values["rpzgen_zone_names"], std::to_string(13 * kNamesPerList));
  for (const auto* urls : {&kSimple, &kComplex}) {
    for (const std::string& url : *urls) {
      EXPECT_EQ(values[series("rpzgen_source_up", url)], "1") << url;
      // Only the presence is checked: node_exporter formats values anew and writes numbers as
      // large as a timestamp with an exponent.
      EXPECT_EQ(values.count(series("rpzgen_source_last_success_timestamp_seconds", url)), 1u);
    }
  }
  // node_exporter reports a file it could not parse here.
  EXPECT_EQ(values["node_textfile_scrape_error"], "0");
}

}  // namespace
}  // namespace rpzgen
