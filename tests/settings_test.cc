// SPDX-License-Identifier: MIT
#include "settings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "support/files.h"
#include "support/init_harness.h"

namespace rpzgen {
namespace {

using testing::InitRun;
using testing::runInit;

// The option list with no variable set but TIMESTAMP-free defaults at a fixed moment.
const std::string kDefaultOptionList =
    "  -bind-domain string\n"
    "    \t(DOMAIN)\n"
    "    \tBind zone base domain (default \"example.com\")\n"
    "  -bind-email string\n"
    "    \t(EMAIL)\n"
    "    \tBind zone authority e-mail address (default \"domain-admin@example.com\")\n"
    "  -bind-expire string\n"
    "    \t(EXPIRE)\n"
    "    \tBind zone expire time (default \"1w\")\n"
    "  -bind-minimum string\n"
    "    \t(MINIMUM)\n"
    "    \tBind zone minimum time (default \"1h\")\n"
    "  -bind-ns1 string\n"
    "    \t(NS1)\n"
    "    \tBind zone primary name-server\n"
    "  -bind-ns2 string\n"
    "    \t(NS2)\n"
    "    \tBind zone secondary name-server\n"
    "  -bind-refresh string\n"
    "    \t(REFRESH)\n"
    "    \tBind zone refresh time (default \"1h\")\n"
    "  -bind-retry string\n"
    "    \t(RETRY)\n"
    "    \tBind zone retry time (default \"30m\")\n"
    "  -bind-timestamp string\n"
    "    \t(TIMESTAMP)\n"
    "    \tBind zone serial number (default \"2403031405\")\n"
    "  -bind-ttl string\n"
    "    \t(TTL)\n"
    "    \tBind zone time to live (default \"1h\")\n"
    "  -client-con-to int\n"
    "    \t(HTTP_CLIENT_CONNECT_TIMEOUT)\n"
    "    \ttime in seconds for the internal http client connection timeout (default 5)\n"
    "  -client-idle-to int\n"
    "    \t(HTTP_CLIENT_IDLE_TIMEOUT)\n"
    "    \ttime in seconds that the internal http client will keep a connection open when "
    "idle (default 5)\n"
    "  -client-req-to int\n"
    "    \t(HTTP_CLIENT_REQUEST_TIMEOUT)\n"
    "    \ttime in seconds for the internal http client to complete a request (default 60)\n"
    "  -client-tls-to int\n"
    "    \t(HTTP_CLIENT_TLS_TIMEOUT)\n"
    "    \ttime in seconds for the internal http client to complete a tls handshake (default "
    "5)\n"
    "  -filename string\n"
    "    \t(FILENAME)\n"
    "    \tWrite local file to filename (default \"./response-policy.bind\")\n"
    "  -log int\n"
    "    \t(LOG_LEVEL)\n"
    "    \tlog level (default 50)\n";

// Replaces only the first occurrence, so the searched piece must be specific enough to hit the
// right option: "(default \"1h\")" stands in several entries, "(default 50)" in one. A piece that
// isn't found fails the test and the text comes back unchanged, so an expectation can't silently
// stay the plain list after the list's wording changes. The check is an EXPECT because gtest's
// ASSERT macros work only in functions that return void.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  // The guard is needed because replace throws std::out_of_range for npos, and the throw would
  // hide the message above.
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// NS1 is the one variable given, since it has no default and initialization fails without it.
// Everything else here must come from the built-in values, with the serial taken from the
// harness's fixed clock.
TEST(Initialize, BuiltInDefaults) {
  const InitRun run = runInit({{"NS1", "ns1.example.net"}});
  // Fatal on purpose: the next line dereferences the optional, which is empty when initialization
  // fails.
  ASSERT_TRUE(run.result.settings) << run.err;
  const Settings& s = *run.result.settings;
  EXPECT_EQ(s.logLevel, 50);
  EXPECT_EQ(s.timeouts.request, 60);
  EXPECT_EQ(s.timeouts.connect, 5);
  EXPECT_EQ(s.timeouts.tls, 5);
  EXPECT_EQ(s.timeouts.idle, 5);
  EXPECT_EQ(s.zone.TTL, "1h");
  EXPECT_EQ(s.zone.Domain, "example.com");
  EXPECT_EQ(s.zone.Email, "domain-admin.example.com");
  EXPECT_EQ(s.zone.Timestamp, "2403031405");
  EXPECT_EQ(s.zone.Refresh, "1h");
  EXPECT_EQ(s.zone.Retry, "30m");
  EXPECT_EQ(s.zone.Expire, "1w");
  EXPECT_EQ(s.zone.Minimum, "1h");
  EXPECT_THAT(s.zone.NameServers, ::testing::ElementsAre("ns1.example.net"));
  EXPECT_THAT(s.zone.BadDomains, ::testing::IsEmpty());
  EXPECT_EQ(s.outputPath, "./response-policy.bind");
  EXPECT_EQ(run.err, "");  // the report is DEBUG, below the default level
  // The harness logs an INFO and a DEBUG probe, and what comes through shows the installed filter.
  // At level 50 only the INFO one passes.
  EXPECT_EQ(run.logged, "[INFO] probe\n");
}

// Each case reads one setting after a run. For TTL the order shows in three steps: the default is
// 1h, a variable of 2h replaces it, and -bind-ttl=3h replaces both. Empty values differ by origin:
// an empty variable counts as unset and gives the default, while an empty option is a real value,
// so -bind-retry= turns RETRY=1m into "". When an option is repeated, the last one wins.
TEST(Initialize, OptionBeatsNonEmptyVariableBeatsDefault) {
  using Env = std::map<std::string, std::string>;
  const struct {
    Env env;
    std::vector<std::string> args;
    // A plain function pointer is enough because the lambdas in the table capture nothing. Integer
    // settings go through std::to_string so that they can share the table with the strings.
    std::string (*field)(const Settings&);
    std::string expected;
  } cases[] = {
      {{{"TTL", "2h"}}, {}, [](const Settings& s) { return s.zone.TTL; }, "2h"},
      {{{"TTL", ""}}, {}, [](const Settings& s) { return s.zone.TTL; }, "1h"},
      {{{"TTL", "2h"}}, {"-bind-ttl=3h"}, [](const Settings& s) { return s.zone.TTL; }, "3h"},
      {{{"TTL", "1H30M"}}, {}, [](const Settings& s) { return s.zone.TTL; }, "1H30M"},
      {{{"RETRY", "1m"}}, {"-bind-retry="}, [](const Settings& s) { return s.zone.Retry; }, ""},
      {{},
       {"--bind-expire", "2w", "-bind-expire", "3w"},
       [](const Settings& s) { return s.zone.Expire; },
       "3w"},
      {{{"DOMAIN", "rpz.example.org"}},
       {},
       [](const Settings& s) { return s.zone.Domain; },
       "rpz.example.org"},
      // The e-mail default does not follow DOMAIN.
      {{{"DOMAIN", "rpz.example.org"}},
       {},
       [](const Settings& s) { return s.zone.Email; },
       "domain-admin.example.com"},
      {{{"EMAIL", "a@b@c"}}, {}, [](const Settings& s) { return s.zone.Email; }, "a.b.c"},
      {{{"EMAIL", "hostmaster"}}, {}, [](const Settings& s) { return s.zone.Email; }, "hostmaster"},
      {{{"TIMESTAMP", "0042"}}, {}, [](const Settings& s) { return s.zone.Timestamp; }, "0042"},
      {{},
       {"-bind-timestamp", "2024010101"},
       [](const Settings& s) { return s.zone.Timestamp; },
       "2024010101"},
      {{{"REFRESH", " 2h "}}, {}, [](const Settings& s) { return s.zone.Refresh; }, " 2h "},
      {{{"MINIMUM", "5m"}}, {}, [](const Settings& s) { return s.zone.Minimum; }, "5m"},
      {{{"FILENAME", "/tmp/z"}}, {}, [](const Settings& s) { return s.outputPath; }, "/tmp/z"},
      {{}, {"-filename", "-"}, [](const Settings& s) { return s.outputPath; }, "-"},
      {{{"LOG_LEVEL", "+70"}},
       {},
       [](const Settings& s) { return std::to_string(s.logLevel); },
       "70"},
      {{{"LOG_LEVEL", ""}}, {}, [](const Settings& s) { return std::to_string(s.logLevel); }, "50"},
      {{{"LOG_LEVEL", "70"}},
       {"-log", "0x50"},
       [](const Settings& s) { return std::to_string(s.logLevel); },
       "80"},
      {{{"HTTP_CLIENT_REQUEST_TIMEOUT", "-1"}},
       {},
       [](const Settings& s) { return std::to_string(s.timeouts.request); },
       "-1"},
      {{},
       {"-client-con-to=7"},
       [](const Settings& s) { return std::to_string(s.timeouts.connect); },
       "7"},
      {{{"HTTP_CLIENT_TLS_TIMEOUT", "9"}},
       {},
       [](const Settings& s) { return std::to_string(s.timeouts.tls); },
       "9"},
      {{},
       {"-client-idle-to", "1_000"},
       [](const Settings& s) { return std::to_string(s.timeouts.idle); },
       "1000"},
      // Everything after a non-option is ignored, options and errors alike.
      {{}, {"stop", "-bind-ttl=9h", "-bogus"}, [](const Settings& s) { return s.zone.TTL; }, "1h"},
  };
  // The table also fixes how numbers are read: "+70" in a variable gives 70, and options
  // additionally take a base prefix and digit separators, so "0x50" gives 80 and "1_000" gives
  // 1000.
  for (const auto& c : cases) {
    Env env = c.env;
    // Without a primary name-server every case would fail before its field could be read. emplace
    // would leave an NS1 set by a case as it is.
    env.emplace("NS1", "ns1.example.net");
    const InitRun run = runInit(env, c.args);
    // Stops at the first failed run, since the getter below needs settings to read from. The
    // arguments are printed because the cases have no names.
    ASSERT_TRUE(run.result.settings) << ::testing::PrintToString(c.args) << run.err;
    // On failure both the variables and the options are shown, as either may have supplied the
    // value. The environment printed is the case's own, without the added NS1.
    EXPECT_EQ(c.field(*run.result.settings), c.expected)
        << ::testing::PrintToString(c.env) << ::testing::PrintToString(c.args);
  }
}

// The primary comes first in the list and the secondary second. An empty NS2 must add no entry at
// all, because an empty string in the list would be taken for a name-server.
TEST(Initialize, NameServersTakeTheSecondOnlyWhenSet) {
  EXPECT_THAT(runInit({{"NS1", "a"}, {"NS2", "b"}}).result.settings->zone.NameServers,
              ::testing::ElementsAre("a", "b"));
  EXPECT_THAT(runInit({{"NS1", "a"}, {"NS2", ""}}).result.settings->zone.NameServers,
              ::testing::ElementsAre("a"));
  // The variable and the option can be mixed: NS1 comes from the environment here and the second
  // name from the command line.
  EXPECT_THAT(runInit({{"NS1", "a"}}, {"-bind-ns2", "c"}).result.settings->zone.NameServers,
              ::testing::ElementsAre("a", "c"));
  // The option alone meets the demand for a primary name-server, with nothing in the environment.
  EXPECT_THAT(runInit({}, {"-bind-ns1=x"}).result.settings->zone.NameServers,
              ::testing::ElementsAre("x"));
}

// Only the clock's serial may be raised past the previous zone's; a TIMESTAMP is kept as
// given, also when it equals the clock's.
TEST(Initialize, SerialIsTheClocksOnlyWithoutTimestamp) {
  using Env = std::map<std::string, std::string>;
  // The harness's clock also gives 2403031405, so two cases supply exactly that value and still
  // expect false. Comparing the final serial with the clock's would get them wrong; the flag has
  // to follow where the value came from. An empty variable leaves the clock in charge, but an
  // empty option counts as given.
  const struct {
    Env env;
    std::vector<std::string> args;
    bool fromClock;
  } cases[] = {
      {{}, {}, true},
      {{{"TIMESTAMP", ""}}, {}, true},
      {{{"TIMESTAMP", "2403031405"}}, {}, false},
      {{}, {"-bind-timestamp", "2403031405"}, false},
      {{}, {"-bind-timestamp="}, false},
  };
  for (const auto& c : cases) {
    Env env = c.env;
    env["NS1"] = "ns1.example.net";
    const InitRun run = runInit(env, c.args);
    ASSERT_TRUE(run.result.settings) << run.err;
    // The flag is checked rather than the serial itself, which is the same text in four of the
    // five cases.
    EXPECT_EQ(run.result.settings->serialFromClock, c.fromClock)
        << ::testing::PrintToString(c.args);
  }
}

// The report shows values after defaults, variables and options are merged, but before conversion
// for the zone. The option 0x10 is therefore shown as 16, the empty retry option as an empty
// value, and the e-mail address still with its @ signs. The idle timeout is the smallest 64-bit
// integer, which must survive reading and printing unchanged.
TEST(Initialize, ReportsSettingsAtDebugLevel) {
  const InitRun run = runInit({{"LOG_LEVEL", "61"},
                               {"NS1", "ns1.example.net"},
                               {"EMAIL", "ops@rpz@example.org"},
                               {"HTTP_CLIENT_IDLE_TIMEOUT", "-9223372036854775808"}},
                              {"-bind-retry=", "-client-req-to", "0x10"});
  ASSERT_TRUE(run.result.settings) << run.err;
  // Comparing the whole text fixes the order of the lines and their layout too. Names are padded
  // to the 27 characters of the longest ones, such as HTTP_CLIENT_REQUEST_TIMEOUT, so a longer
  // name would shift every line. STATE_DIRECTORY and METRICS_FILE are absent because they are
  // unset.
  EXPECT_EQ(run.err,
            "[DEBUG] configuration value set: LOG_LEVEL                   = 61\n"
            "[DEBUG] configuration value set: HTTP_CLIENT_REQUEST_TIMEOUT = 16\n"
            "[DEBUG] configuration value set: HTTP_CLIENT_CONNECT_TIMEOUT = 5\n"
            "[DEBUG] configuration value set: HTTP_CLIENT_TLS_TIMEOUT     = 5\n"
            "[DEBUG] configuration value set: HTTP_CLIENT_IDLE_TIMEOUT    = -9223372036854775808\n"
            "[DEBUG] configuration value set: TTL                         = 1h\n"
            "[DEBUG] configuration value set: DOMAIN                      = example.com\n"
            "[DEBUG] configuration value set: EMAIL                       = ops@rpz@example.org\n"
            "[DEBUG] configuration value set: TIMESTAMP                   = 2403031405\n"
            "[DEBUG] configuration value set: REFRESH                     = 1h\n"
            "[DEBUG] configuration value set: RETRY                       = \n"
            "[DEBUG] configuration value set: EXPIRE                      = 1w\n"
            "[DEBUG] configuration value set: MINIMUM                     = 1h\n"
            "[DEBUG] configuration value set: NS1                         = ns1.example.net\n"
            "[DEBUG] configuration value set: NS2                         = \n"
            "[DEBUG] configuration value set: MAX_ZONE_NAMES              = 4000000\n"
            "[DEBUG] Initialization Complete\n");
  EXPECT_EQ(run.result.settings->zone.Email, "ops.rpz.example.org");
}

// STATE_DIRECTORY may hold several paths separated by colons, of which the first is used. Both
// settings are optional, and the report leaves out the state directory's line when no path
// results.
TEST(Initialize, StateDirectoryAndMetricsFileAreReportedOnlyWhenSet) {
  testing::TempDir dir;
  const std::string state = dir.path().string();
  const InitRun run = runInit({{"LOG_LEVEL", "61"},
                               {"NS1", "ns1.example.net"},
                               {"STATE_DIRECTORY", state + ":/var/lib/other"},
                               {"METRICS_FILE", "/run/rpzgen.prom"}});
  ASSERT_TRUE(run.result.settings) << run.err;
  // Only the part before the colon is kept; /var/lib/other is dropped.
  EXPECT_EQ(run.result.settings->stateDirectory, state);
  EXPECT_EQ(run.result.settings->metricsFile, "/run/rpzgen.prom");
  // The expected lines are joined into one piece so that their position is checked as well: both
  // come after MAX_ZONE_NAMES and directly before the closing line, with the state directory
  // first.
  EXPECT_THAT(run.err,
              ::testing::HasSubstr(
                  "[DEBUG] configuration value set: NS2                         = \n"
                  "[DEBUG] configuration value set: MAX_ZONE_NAMES              = 4000000\n"
                  "[DEBUG] configuration value set: STATE_DIRECTORY             = " +
                  state +
                  "\n"
                  "[DEBUG] configuration value set: METRICS_FILE                = "
                  "/run/rpzgen.prom\n"
                  "[DEBUG] Initialization Complete\n"));

  // An empty first entry means no state directory. With ":/var/lib/other" the second path must not
  // move up to take its place.
  for (const char* unset : {"", ":/var/lib/other"}) {
    const InitRun without =
        runInit({{"LOG_LEVEL", "61"}, {"NS1", "ns1.example.net"}, {"STATE_DIRECTORY", unset}});
    ASSERT_TRUE(without.result.settings) << without.err;
    EXPECT_EQ(without.result.settings->stateDirectory, "");
    // The name alone is searched for, so a line with an empty value would fail the test too.
    EXPECT_THAT(without.err, ::testing::Not(::testing::HasSubstr("STATE_DIRECTORY")));
  }
}

// The filter must use the level left after the options are applied. With LOG_LEVEL=20 nothing
// passes, but adding -log=41 lets the INFO probe through. Levels 61 and 81 also pass DEBUG, while
// a negative level is accepted and silences both probes.
TEST(Initialize, InstallsTheFilterAtTheFinalLevel) {
  const struct {
    std::map<std::string, std::string> env;
    std::vector<std::string> args;
    std::string logged;
  } cases[] = {
      {{}, {}, "[INFO] probe\n"},
      {{{"LOG_LEVEL", "20"}}, {}, ""},
      {{{"LOG_LEVEL", "-5"}}, {}, ""},
      {{{"LOG_LEVEL", "20"}}, {"-log=41"}, "[INFO] probe\n"},
      {{{"LOG_LEVEL", "61"}}, {}, "[INFO] probe\n[DEBUG] probe\n"},
      {{}, {"-log", "81"}, "[INFO] probe\n[DEBUG] probe\n"},
  };
  for (const auto& c : cases) {
    auto env = c.env;
    env.emplace("NS1", "ns");
    // Only the probes are compared, since the settings report at levels 61 and 81 goes to the
    // run's other output.
    EXPECT_EQ(runInit(env, c.args).logged, c.logged) << ::testing::PrintToString(c.env);
  }
}

// A missing NS1 is found only after the options are parsed, because -bind-ns1 could still supply
// it. The run then prints the error and the bare option list, without the "Usage of prog:" heading
// that help and option errors have.
TEST(Initialize, MissingPrimaryNameServerShowsOptionListAndFails) {
  const std::string error = "[ERROR] A primary name-server must be identified.\n";
  const InitRun quiet = runInit({});
  EXPECT_FALSE(quiet.result.settings);
  EXPECT_EQ(quiet.result.exitStatus, 1);
  // Exact equality at the default level shows that nothing is printed besides the error and the
  // list.
  EXPECT_EQ(quiet.err, error + kDefaultOptionList);

  // An empty option overrides the variable; the option list shows the variable as default.
  const InitRun overridden = runInit({{"NS1", "ns1"}, {"LOG_LEVEL", "70"}}, {"-bind-ns1="});
  EXPECT_EQ(overridden.result.exitStatus, 1);
  // At level 70 the report appears even though the run fails, so it is written before the check
  // for a name-server. It shows the value in force, which is empty.
  EXPECT_THAT(overridden.err,
              ::testing::HasSubstr("configuration value set: NS1                         = \n"));
  // The list shows what the environment supplied, not what the options made of it: NS1 appears as
  // "ns1" although -bind-ns1= emptied it. The inner replacement includes the line break, so the
  // default is added at the end of the description.
  EXPECT_THAT(overridden.err,
              ::testing::EndsWith(
                  "configuration value set: MAX_ZONE_NAMES              = 4000000\n" + error +
                  replaced(replaced(kDefaultOptionList, "primary name-server\n",
                                    "primary name-server (default \"ns1\")\n"),
                           "(default 50)", "(default 70)")));
  // The closing line belongs to successful runs only; here the report stops after MAX_ZONE_NAMES.
  EXPECT_THAT(overridden.err, ::testing::Not(::testing::HasSubstr("Initialization Complete")));
}

// Defaults in the help text are the values after the environment is read. An integer default of 0
// is left out, like an empty string, while -3 is shown. String defaults are quoted with inner
// quotes escaped, so a"b appears as "a\"b". No case but one sets NS1, and help works without it.
TEST(Initialize, HelpShowsDefaultsFromTheEnvironment) {
  const std::string usage = "Usage of prog:\n";
  const struct {
    std::map<std::string, std::string> env;
    std::string optionList;
  } cases[] = {
      {{}, kDefaultOptionList},
      {{{"LOG_LEVEL", "0"}}, replaced(kDefaultOptionList, "log level (default 50)", "log level")},
      {{{"LOG_LEVEL", "-3"}},
       replaced(kDefaultOptionList, "log level (default 50)", "log level (default -3)")},
      {{{"NS1", "ns1.example.net"}},
       replaced(kDefaultOptionList, "primary name-server\n",
                "primary name-server (default \"ns1.example.net\")\n")},
      {{{"DOMAIN", "a\"b"}},
       replaced(kDefaultOptionList, "(default \"example.com\")", "(default \"a\\\"b\")")},
      {{{"TIMESTAMP", "1"}},
       replaced(kDefaultOptionList, "(default \"2403031405\")", "(default \"1\")")},
      {{{"HTTP_CLIENT_REQUEST_TIMEOUT", "0"}},
       replaced(kDefaultOptionList, " a request (default 60)", " a request")},
  };
  for (const auto& c : cases) {
    // One or two dashes are equal, and a value attached to the help option is ignored.
    for (const char* help : {"-h", "-help", "--h", "--help", "-h=x"}) {
      // Parsing ends at the help option, so -bogus after it is never reported. The -log=1 before
      // it is accepted but doesn't alter the default shown for that option.
      const InitRun run = runInit(c.env, {"-log=1", help, "-bogus"});
      EXPECT_FALSE(run.result.settings);
      // Empty settings alone don't mean failure; callers have to look at the status, which is 0
      // for help.
      EXPECT_EQ(run.result.exitStatus, 0);
      EXPECT_EQ(run.err, usage + c.optionList) << help << ::testing::PrintToString(c.env);
    }
  }
}

// Parsing stops at the first bad option, and its message comes ahead of the heading and option
// list. Text that is no number and a number too large for 64 bits get different messages. NS1 is
// unset in every case, yet status 2 shows that the option error comes first.
TEST(Initialize, OptionErrorsEndWithStatusTwo) {
  const struct {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"-log", "abc"}, "invalid value \"abc\" for flag -log: parse error"},
      {{"-log=99999999999999999999"},
       "invalid value \"99999999999999999999\" for flag -log: value out of range"},
      {{"-bogus"}, "flag provided but not defined: -bogus"},
      {{"-bind-ttl"}, "flag needs an argument: -bind-ttl"},
      {{"---log=1"}, "bad flag syntax: ---log=1"},
  };
  for (const auto& c : cases) {
    const InitRun run = runInit({{"LOG_LEVEL", "99"}}, c.args);
    EXPECT_FALSE(run.result.settings);
    EXPECT_EQ(run.result.exitStatus, 2);
    // LOG_LEVEL=99 would let the settings report through, so equality also proves that the run
    // ended before the report. The 99 in the list shows that the environment had already been
    // read.
    EXPECT_EQ(run.err, c.message + "\nUsage of prog:\n" +
                           replaced(kDefaultOptionList, "(default 50)", "(default 99)"))
        << c.message;
  }
}

// Variables are read more strictly than options: 0x10 and 1_0 are refused here, although the same
// notations work on the command line. Spaces, units and a lone sign are refused as well, and so is
// 9223372036854775808, one more than the largest signed 64-bit value.
TEST(Initialize, NonNumericIntegerVariableEndsBeforeOptions) {
  const struct {
    std::map<std::string, std::string> env;
    std::vector<std::string> args;
    // The variable the error must name. Where a case has two bad ones, it is the one read first,
    // because reading stops there.
    std::string named;
  } cases[] = {
      {{{"LOG_LEVEL", "abc"}}, {}, "LOG_LEVEL"},
      {{{"LOG_LEVEL", " 5"}}, {}, "LOG_LEVEL"},
      {{{"LOG_LEVEL", "0x10"}}, {}, "LOG_LEVEL"},
      {{{"LOG_LEVEL", "1_0"}}, {}, "LOG_LEVEL"},
      {{{"LOG_LEVEL", "9223372036854775808"}}, {}, "LOG_LEVEL"},
      {{{"LOG_LEVEL", "x"}, {"HTTP_CLIENT_REQUEST_TIMEOUT", "y"}}, {}, "LOG_LEVEL"},
      {{{"HTTP_CLIENT_IDLE_TIMEOUT", "5s"}, {"HTTP_CLIENT_CONNECT_TIMEOUT", "+"}},
       {},
       "HTTP_CLIENT_CONNECT_TIMEOUT"},
      {{{"HTTP_CLIENT_TLS_TIMEOUT", "1e3"}}, {}, "HTTP_CLIENT_TLS_TIMEOUT"},
      // The variable is read before any option: a valid -log, -h or a bad option change nothing.
      {{{"LOG_LEVEL", "abc"}}, {"-log", "70"}, "LOG_LEVEL"},
      {{{"HTTP_CLIENT_REQUEST_TIMEOUT", "abc"}}, {"-h"}, "HTTP_CLIENT_REQUEST_TIMEOUT"},
      {{{"LOG_LEVEL", "abc"}}, {"-bogus"}, "LOG_LEVEL"},
  };
  for (const auto& c : cases) {
    auto env = c.env;
    // With a name-server present, status 1 can't come from the check for a missing one.
    env.emplace("NS1", "ns");
    const InitRun run = runInit(env, c.args);
    EXPECT_FALSE(run.result.settings);
    EXPECT_EQ(run.result.exitStatus, 1);
    // Equality rules out a second error, a usage text and a settings report, also in the cases
    // with -h or -bogus.
    EXPECT_EQ(run.err, "[ERROR] Environment variable is not numeric: " + c.named + "\n")
        << ::testing::PrintToString(c.env);
    // Shown unfiltered: the filter was never installed.
    EXPECT_EQ(run.logged, "[INFO] probe\n[DEBUG] probe\n");
  }
}

// The value is read like the other integer variables, so a plus sign is allowed, and is then
// checked for being above zero. That gives two kinds of refusal: "4M" fails as a number, while 0
// and -1 are numbers and get a message that quotes the value and suggests a usable one.
TEST(Initialize, MaxZoneNamesIsAPositiveNumberOfTheEnvironmentOnly) {
  EXPECT_EQ(runInit({{"NS1", "ns"}}).result.settings->maxZoneNames, 4'000'000);
  EXPECT_EQ(runInit({{"NS1", "ns"}, {"MAX_ZONE_NAMES", "+25"}}).result.settings->maxZoneNames, 25);
  const struct {
    std::string value;
    std::string err;  // the line that ends the run
  } refused[] = {
      {"0", "[FATAL] MAX_ZONE_NAMES is \"0\"; use a positive number of names such as 4000000\n"},
      {"-1", "[FATAL] MAX_ZONE_NAMES is \"-1\"; use a positive number of names such as 4000000\n"},
      {"4M", "[ERROR] Environment variable is not numeric: MAX_ZONE_NAMES\n"},
  };
  for (const auto& c : refused) {
    const InitRun run = runInit({{"NS1", "ns"}, {"MAX_ZONE_NAMES", c.value}});
    EXPECT_FALSE(run.result.settings) << c.value;
    EXPECT_EQ(run.result.exitStatus, 1) << c.value;
    // Only the end is compared, which requires the refusal to be the last thing printed.
    EXPECT_THAT(run.err, ::testing::EndsWith(c.err));
  }
  // No option sets it.
  const InitRun option = runInit({{"NS1", "ns"}}, {"-max-zone-names", "5"});
  EXPECT_EQ(option.result.exitStatus, 2);
  // The usage text follows the message, so only the beginning is compared.
  EXPECT_THAT(option.err, ::testing::StartsWith("flag provided but not defined: -max-zone-names"));
}

// A line break in a value could otherwise start a new line in the log that looks like a real
// entry. Such values are put in quotes with the control characters escaped. A value containing a
// quote is treated the same way, as TTL shows, so that quoted and plain values can't be confused.
TEST(Initialize, ReportShowsAValueWithControlCharactersQuotedAndEscaped) {
  const InitRun run = runInit({{"LOG_LEVEL", "61"},
                               {"NS1", "ns1.example.net"},
                               {"DOMAIN", "x.example\n2026/12/20 10:00:00 [FATAL] forged"},
                               {"EMAIL", "tab\there@example.org"},
                               {"TTL", "1h \"quoted\""}});
  // The doubled backslash in the literal stands for one in the output: the report holds a
  // backslash and an n where the value had a line break.
  EXPECT_THAT(run.err,
              ::testing::HasSubstr("DOMAIN                      = "
                                   "\"x.example\\n2026/12/20 10:00:00 [FATAL] forged\"\n"));
  EXPECT_THAT(run.err,
              ::testing::HasSubstr("EMAIL                       = \"tab\\there@example.org\"\n"));
  EXPECT_THAT(run.err,
              ::testing::HasSubstr("TTL                         = \"1h \\\"quoted\\\"\"\n"));
  // The date must not appear right after a real line break anywhere in the output.
  EXPECT_THAT(run.err, ::testing::Not(::testing::HasSubstr("\n2026/12/20")));
}

// The lookup tells an empty variable from a missing one, by returning "" or nullopt, and both
// getters must treat the two alike and return the default.
TEST(GetEnv, EmptyCountsAsUnset) {
  const std::map<std::string, std::string> vars = {{"EMPTY", ""}, {"N", "+70"}, {"S", " x "}};
  // The map is captured by reference, so it has to outlive the lookup.
  const EnvLookup env = [&vars](const std::string& name) -> std::optional<std::string> {
    const auto it = vars.find(name);
    return it == vars.end() ? std::nullopt : std::optional<std::string>(it->second);
  };
  EXPECT_EQ(getEnvInt(env, "EMPTY", 50), 50);
  EXPECT_EQ(getEnvInt(env, "UNSET", 50), 50);
  EXPECT_EQ(getEnvInt(env, "N", 50), 70);
  // nullopt means a value was present but isn't an integer. The default isn't used then, which
  // lets the caller report the variable.
  EXPECT_EQ(getEnvInt(env, "S", 50), std::nullopt);
  EXPECT_EQ(getEnvString(env, "EMPTY", "d"), "d");
  EXPECT_EQ(getEnvString(env, "UNSET", "d"), "d");
  // Strings are passed on untouched, including the spaces around them.
  EXPECT_EQ(getEnvString(env, "S", "d"), " x ");
}

}  // namespace
}  // namespace rpzgen
