// SPDX-License-Identifier: MIT
#include "metrics.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/paths.h"
#include "support/subprocess.h"

namespace rpzgen {
namespace {

// A successful run with every optional value set. Its numbers appear literally in the expected
// text of the rendering test, so the two must be changed together; the other tests take it as a
// starting point.
RunReport sampleReport() {
  RunReport report;
  report.success = true;
  report.finishedAt = 1797649201.25;
  report.durationSeconds = 3.5;
  report.lastSuccess = 1797649201.25;
  report.zoneNames = 214000;
  // Larger than a signed 32-bit integer can hold (2147483647) but within the unsigned range, so a
  // narrowing to int would show in the output.
  report.zoneSerial = 2612190300;
  report.withCopies = true;
  // One source for each outcome: the host answered, a copy stood in, and neither. The quotes in
  // the second URL must come out escaped in the label, and the third has no last success, so that
  // series has no line for it.
  report.sources = {{"https://a.example.org/list", true, false, 1200, 24000, 1797649200},
                    {"http://b.example.org/\"q\"", false, true, 80, 1600, 1797000000},
                    {"https://c.example.org/x", false, false, 0, 0, std::nullopt}};
  return report;
}

TEST(Metrics, RendersEverySeriesWithHelpAndType) {
  // Compares the whole text, so the order of the series and every HELP and TYPE line count. The
  // raw string keeps the backslashes before the quotes as characters of the output. Times must
  // appear in full, such as 1797649201.25, where default stream formatting would round to six
  // digits.
  EXPECT_EQ(renderMetrics(sampleReport()),
            R"(# HELP rpzgen_run_success Whether the last run wrote the zone (1) or not (0).
# TYPE rpzgen_run_success gauge
rpzgen_run_success 1
# HELP rpzgen_run_timestamp_seconds When the last run ended, in seconds since the epoch.
# TYPE rpzgen_run_timestamp_seconds gauge
rpzgen_run_timestamp_seconds 1797649201.25
# HELP rpzgen_run_duration_seconds How long the last run took.
# TYPE rpzgen_run_duration_seconds gauge
rpzgen_run_duration_seconds 3.5
# HELP rpzgen_last_success_timestamp_seconds When the last run that wrote the zone ended, in seconds since the epoch.
# TYPE rpzgen_last_success_timestamp_seconds gauge
rpzgen_last_success_timestamp_seconds 1797649201.25
# HELP rpzgen_zone_names Names in the zone file on disk.
# TYPE rpzgen_zone_names gauge
rpzgen_zone_names 214000
# HELP rpzgen_zone_serial SOA serial of the zone file on disk.
# TYPE rpzgen_zone_serial gauge
rpzgen_zone_serial 2612190300
# HELP rpzgen_source_up Whether the list's host answered with the list or said it had not changed.
# TYPE rpzgen_source_up gauge
rpzgen_source_up{url="https://a.example.org/list"} 1
rpzgen_source_up{url="http://b.example.org/\"q\""} 0
rpzgen_source_up{url="https://c.example.org/x"} 0
# HELP rpzgen_source_copy_used Whether the kept copy of the list stood in for it.
# TYPE rpzgen_source_copy_used gauge
rpzgen_source_copy_used{url="https://a.example.org/list"} 0
rpzgen_source_copy_used{url="http://b.example.org/\"q\""} 1
rpzgen_source_copy_used{url="https://c.example.org/x"} 0
# HELP rpzgen_source_names Names the list gave in the last run, before de-duplication.
# TYPE rpzgen_source_names gauge
rpzgen_source_names{url="https://a.example.org/list"} 1200
rpzgen_source_names{url="http://b.example.org/\"q\""} 80
rpzgen_source_names{url="https://c.example.org/x"} 0
# HELP rpzgen_source_bytes Decoded bytes of the list's text in the last run.
# TYPE rpzgen_source_bytes gauge
rpzgen_source_bytes{url="https://a.example.org/list"} 24000
rpzgen_source_bytes{url="http://b.example.org/\"q\""} 1600
rpzgen_source_bytes{url="https://c.example.org/x"} 0
# HELP rpzgen_source_last_success_timestamp_seconds When the list's host last gave or confirmed the list, in seconds since the epoch.
# TYPE rpzgen_source_last_success_timestamp_seconds gauge
rpzgen_source_last_success_timestamp_seconds{url="https://a.example.org/list"} 1797649200
rpzgen_source_last_success_timestamp_seconds{url="http://b.example.org/\"q\""} 1797000000
)");
}

TEST(Metrics, WithoutCopiesOrAZoneTheirSeriesAreLeftOut) {
  RunReport report = sampleReport();
  report.success = false;
  // The sources still carry their last success times, so it is this flag alone that must keep
  // their series out.
  report.withCopies = false;
  report.lastSuccess.reset();
  report.zoneNames.reset();
  report.zoneSerial.reset();
  const std::string text = renderMetrics(report);
  // The line feed in front ties the match to the sample line itself, since the name also occurs
  // within the HELP and TYPE lines.
  EXPECT_THAT(text, ::testing::HasSubstr("\nrpzgen_run_success 0\n"));
  // Searching for the bare name also rules out HELP and TYPE lines left without a sample. The last
  // entry is only the beginning of a series name.
  for (const char* absent : {"rpzgen_last_success_timestamp_seconds", "rpzgen_zone_names",
                             "rpzgen_zone_serial", "rpzgen_source_last_success"})
    EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr(absent))) << absent;
}

TEST(Metrics, PromtoolAcceptsTheFileAndNothingIsLeftBesideIt) {
  testing::TempDir dir;
  const std::string path = (dir.path() / "rpzgen.prom").string();
  // Tries the full report and then a default one with no sources. Both go to the same path, so the
  // second write must replace the first file completely.
  for (const RunReport& report : {sampleReport(), RunReport{}}) {
    ASSERT_EQ(writeMetricsFile(path, renderMetrics(report)), std::nullopt);
    const std::string text = testing::readFile(path);
    EXPECT_EQ(text, renderMetrics(report));
    // promtool reads the text on its standard input.
    testing::writeFile(dir.path() / "check.sh", "exec /usr/bin/promtool check metrics < \"$1\"\n");
    // The script gets the path as $1, and exec makes promtool's exit status that of the script.
    const testing::ProcessResult checked = testing::runProcess(
        {"/bin/sh", (dir.path() / "check.sh").string(), path}, {testing::kPath});
    EXPECT_EQ(checked.exitStatus, 0) << checked.out << checked.err;
  }
  // Lists the directory after both writes, so a temporary file left behind would appear. check.sh
  // is the test's own.
  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
    files.push_back(entry.path().filename().string());
  EXPECT_THAT(files, ::testing::UnorderedElementsAre("rpzgen.prom", "check.sh"));
  // Readable by node_exporter's user whatever the run's umask.
  struct stat info;
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  // The mask removes the file type and keeps the permission bits along with setuid, setgid and
  // sticky, so none of those may be set either.
  EXPECT_EQ(info.st_mode & 07777, 0644u);

  // With its directory missing, the file cannot be created. The error comes back as text naming
  // the failed step, where success gave nullopt.
  EXPECT_THAT(writeMetricsFile((dir.path() / "missing" / "rpzgen.prom").string(), "x"),
              ::testing::Optional(::testing::StartsWith("create: No such file or directory")));
}

// The alert rules the README gives fire when they should and not before.
TEST(Metrics, TheReadmesAlertRulesFireAfterTwoAndThreeDays) {
  const std::string readme = testing::readFile(testing::sourceDir() + "/README.md");
  // Finds the heading first, so that a yaml block in an earlier section is not taken for the
  // rules.
  const std::size_t section = readme.find("\n## Monitoring\n");
  ASSERT_NE(section, std::string::npos);
  const std::size_t start = readme.find("```yaml\n", section);
  ASSERT_NE(start, std::string::npos);
  // The opening fence with its line feed is 8 bytes, and the search for the closing one starts
  // after it. Subtracting the same 8 from the length leaves just the text between the fences.
  const std::size_t end = readme.find("```\n", start + 8);
  testing::TempDir dir;
  // Has to lie beside test.yml, which names it without a directory; promtool looks it up relative
  // to the test file.
  testing::writeFile(dir.path() / "rules.yml", readme.substr(start + 8, end - start - 8));
  // Every run from the start on failed, and list u has been on its copy since then; list v's
  // host has not confirmed it for as long either, but no copy stands in for it.
  testing::writeFile(dir.path() / "test.yml", R"(rule_files: [rules.yml]
evaluation_interval: 1h
tests:
  - interval: 1h
    input_series:
      - series: 'rpzgen_last_success_timestamp_seconds{instance="r"}'
        values: '0+0x80'
      - series: 'rpzgen_source_last_success_timestamp_seconds{instance="r",url="u"}'
        values: '0+0x80'
      - series: 'rpzgen_source_copy_used{instance="r",url="u"}'
        values: '1+0x80'
      - series: 'rpzgen_source_last_success_timestamp_seconds{instance="r",url="v"}'
        values: '0+0x80'
      - series: 'rpzgen_source_copy_used{instance="r",url="v"}'
        values: '0+0x80'
    alert_rule_test:
      - eval_time: 47h
        alertname: RpzgenNoSuccessfulRun
        exp_alerts: []
      - eval_time: 49h
        alertname: RpzgenNoSuccessfulRun
        exp_alerts:
          - exp_labels: {instance: r}
            exp_annotations:
              summary: "rpzgen has not written the policy zone for two days"
      - eval_time: 71h
        alertname: RpzgenListOnItsCopy
        exp_alerts: []
      - eval_time: 73h
        alertname: RpzgenListOnItsCopy
        exp_alerts:
          - exp_labels: {instance: r, url: u}
            exp_annotations:
              summary: "u has been stood in for by its copy for three days"
)");
  // The simulated clock starts at 0 and the last successes are 0 too, so a success is exactly as
  // old as the evaluation time. 47h and 49h lie on either side of two days, 71h and 73h on either
  // side of three. "0+0x80" repeats its value hourly up to 80h, beyond the last evaluation. At 73h
  // only list u may be reported, since v's copy series is 0.
  const testing::ProcessResult tested = testing::runProcess(
      {"/usr/bin/promtool", "test", "rules", (dir.path() / "test.yml").string()}, {testing::kPath});
  // promtool exits with a status other than zero when an alert is missing, unexpected or differs
  // in labels or summary; its output is then shown with the failure.
  EXPECT_EQ(tested.exitStatus, 0) << tested.out << tested.err;
}

}  // namespace
}  // namespace rpzgen
