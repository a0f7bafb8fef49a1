// SPDX-License-Identifier: MIT
// Whole-program checks of what only the process shows: the program name as invoked, exit
// statuses and the split between standard error and standard output. Every run here ends
// inside the settings step, before any download.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <regex>
#include <sstream>

#include "settings.h"
#include "support/files.h"
#include "support/init_harness.h"
#include "support/paths.h"
#include "support/subprocess.h"

namespace rpzgen {
namespace {

namespace fs = std::filesystem;

// Runs the program from a link of another name, with a fixed serial and an output path that
// must never be created.
class Cli : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_symlink(testing::rpzgenBinary(), program_); }
  void TearDown() override { EXPECT_FALSE(fs::exists(output_)) << "the output file was touched"; }

  testing::ProcessResult run(std::vector<std::string> args, std::vector<std::string> env = {}) {
    args.insert(args.begin(), program_);
    env.push_back("TIMESTAMP=2403031405");
    env.push_back("FILENAME=" + output_);
    testing::ProcessResult result = testing::runProcess(args, env);
    EXPECT_EQ(result.out, "") << "nothing goes to standard output";
    return result;
  }

  // The option list the program shows under the environment that `run` gives it, plus `extra`.
  std::string optionList(const std::map<std::string, std::string>& extra = {}) const {
    std::map<std::string, std::string> env = extra;
    env["TIMESTAMP"] = "2403031405";
    env["FILENAME"] = output_;
    const testing::InitHarness init(env, {"-h"}, "x");
    return init.parserOutput().substr(std::string("Usage of x:\n").size());
  }

  testing::TempDir dir_;
  const std::string program_ = (dir_.path() / "zonegen").string();
  const std::string output_ = (dir_.path() / "zone.bind").string();
};

const std::string kLogPrefix = R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )";

TEST_F(Cli, HelpShowsUsageWithTheNameAsInvokedAndSucceeds) {
  for (const char* help : {"-h", "-help", "--h", "--help"}) {
    const testing::ProcessResult result = run({help});
    EXPECT_EQ(result.exitStatus, 0) << help;
    EXPECT_EQ(result.err, "Usage of " + program_ + ":\n" + optionList()) << help;
  }
}

TEST_F(Cli, OptionErrorShowsMessageAndUsageAndEndsWithStatusTwo) {
  const testing::ProcessResult result = run({"-bind-ttl=2h", "-nope", "-h"});
  EXPECT_EQ(result.exitStatus, 2);
  EXPECT_EQ(result.err,
            "flag provided but not defined: -nope\nUsage of " + program_ + ":\n" + optionList());
}

TEST_F(Cli, NonNumericVariableEndsWithStatusOneWhateverTheOptions) {
  const testing::ProcessResult result =
      run({"-log", "70", "-bind-ns1", "ns1"}, {"LOG_LEVEL=0x10", "HTTP_CLIENT_TLS_TIMEOUT=x"});
  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_TRUE(std::regex_match(
      result.err,
      std::regex(kLogPrefix + R"(\[ERROR\] Environment variable is not numeric: LOG_LEVEL\n)")))
      << result.err;
}

TEST_F(Cli, MissingPrimaryNameServerEndsWithStatusOne) {
  const testing::ProcessResult result = run({}, {"NS2=ns2.example.net"});
  EXPECT_EQ(result.exitStatus, 1);
  const std::string error = "[ERROR] A primary name-server must be identified.\n";
  ASSERT_TRUE(std::regex_search(result.err, std::regex("^" + kLogPrefix))) << result.err;
  EXPECT_EQ(result.err.substr(20), error + optionList({{"NS2", "ns2.example.net"}}));
}

// A value the name server would refuse in the zone ends the run before any download: the one
// line is all it writes, and the output file is never created (see TearDown).
TEST_F(Cli, ZoneValueTheNameServerRefusesEndsWithStatusOne) {
  const testing::ProcessResult result =
      run({"-bind-ns1", "ns1.example.net."}, {"NS1=ns1.example.net", "TTL=1h\r"});
  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_TRUE(std::regex_match(
      result.err,
      std::regex(kLogPrefix +
                 R"(\[FATAL\] NS1 \(-bind-ns1\) is "ns1\.example\.net\.", which BIND would )"
                 R"(not load; use a host name such as ns1\.example\.com: [^\n]*\n)")))
      << result.err;
}

// Under systemd, standard error may be the journal (JOURNAL_STREAM names it): each line then
// carries the priority journald files it under; anywhere else the lines are unchanged.
TEST_F(Cli, LinesCarryJournalPrioritiesOnlyWhenStandardErrorIsTheJournal) {
  const std::vector<std::string> args = {"-log", "70"};
  const auto runWith = [&](const std::string& journalStream) {
    // The shell names the pipe that the program's standard error will be.
    std::vector<std::string> shell = {"/bin/sh", "-c",
                                      "JOURNAL_STREAM=" + journalStream + " exec \"$0\" \"$@\""};
    shell.push_back(program_);
    shell.insert(shell.end(), args.begin(), args.end());
    testing::ProcessResult result =
        testing::runProcess(shell, {"PATH=/usr/bin:/bin", "TIMESTAMP=2403031405",
                                    "FILENAME=" + output_, "NS2=ns2.example.net"});
    EXPECT_EQ(result.exitStatus, 1);
    return result.err;
  };
  // Lines without their dates, which differ from run to run.
  const auto undated = [](const std::string& text) {
    return std::regex_replace(text, std::regex(kLogPrefix), "");
  };
  const std::string plain = undated(runWith(""));
  const std::string journal = undated(runWith("$(stat -L -c %d:%i /proc/self/fd/2)"));
  EXPECT_EQ(undated(runWith("1:1")), plain) << "JOURNAL_STREAM naming another file";

  std::string expected;
  std::istringstream lines(plain);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("[DEBUG]")) expected += "<7>";
    if (line.starts_with("[ERROR]")) expected += "<3>";
    expected += line + "\n";
  }
  EXPECT_NE(plain.find("[DEBUG] "), std::string::npos) << plain;
  EXPECT_NE(plain.find("\n  -bind-domain"), std::string::npos) << "the option list, untagged";
  EXPECT_EQ(journal, expected);
}

}  // namespace
}  // namespace rpzgen
