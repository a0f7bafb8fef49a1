// SPDX-License-Identifier: MIT
// Which settings reach the zone, proven against the name server's own zone checker: every value
// the settings step lets through gives a zone that loads, every value it refuses one that
// does not.

#include "zone_settings_check.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "quote.h"
#include "settings.h"
#include "support/files.h"
#include "support/init_harness.h"
#include "support/subprocess.h"
#include "zone.h"

namespace rpzgen {
namespace {

using testing::runInit;

// Builds a host name of a chosen length: each of the `count` labels is 63 characters, the longest
// DNS permits, plus a dot, and the last label has `lastLength` characters with no final dot. So
// labels(3, 53) is 3 * 64 + 53 = 245 characters and labels(3, 61) is 253, which lets the table sit
// exactly on a limit and one past it. A `lastLength` of 0 would leave a trailing dot.
std::string labels(std::size_t count, std::size_t lastLength) {
  std::string name;
  for (std::size_t i = 0; i < count; ++i) name += std::string(63, 'a') + ".";
  return name + std::string(lastLength, 'b');
}

// Loads `zone` the way the name server loads a primary zone, name checks failing the load.
testing::ProcessResult checkZone(const namedConfigStruct& zone) {
  testing::TempDir dir;
  const std::filesystem::path file = dir.path() / "rpz.db";
  // The text goes through the program's own zone writer, so the checker judges what would really
  // be served, fallbacks for empty values included, and not the bare setting.
  testing::writeFile(file, renderZone(zone));
  // Exit status 0 means that the zone loaded. With `-k fail` a host name that breaks the naming
  // rules, such as ns_1.example.com, is an error; named-checkzone by default only warns about it
  // and the zone would count as loading.
  return testing::runProcess(
      {"/usr/bin/named-checkzone", "-k", "fail", "rpz.example.com", file.string()},
      {testing::kPath});
}

// The zone field that the setting `variable` fills, as the zone writer reads it.
std::string* zoneField(namedConfigStruct& zone, const std::string& variable) {
  // The pointer leads into the caller's `zone`, so it is good only as long as that object is.
  // Writing through it skips every check of the settings step, which is how a refused value still
  // gets into a zone.
  if (variable == "TTL") return &zone.TTL;
  if (variable == "DOMAIN") return &zone.Domain;
  if (variable == "EMAIL") return &zone.Email;
  if (variable == "TIMESTAMP") return &zone.Timestamp;
  if (variable == "REFRESH") return &zone.Refresh;
  if (variable == "RETRY") return &zone.Retry;
  if (variable == "EXPIRE") return &zone.Expire;
  if (variable == "MINIMUM") return &zone.Minimum;
  if (variable == "NS1") return &zone.NameServers[0];
  // Everything not matched above lands here, NS2 and a misspelt variable alike, so a new variable
  // in the table needs its own line. The second entry must already exist: the base run sets NS2
  // for that reason.
  return &zone.NameServers[1];
}

// One value tried for one setting. `variable` is the environment name used in messages, `option`
// the command line flag without its dash, and `loads` the verdict expected twice: from the
// settings step and from the name server's checker.
struct Case {
  const char* variable;
  const char* option;
  std::string value;
  bool loads;
};

const std::vector<Case>& cases() {
  // Limits are tried in pairs, the last value accepted and the first refused. For TTL, 4294967295
  // passes and 4294967296 does not, nor does 4294967295s1s, whose parts add up to the same
  // 4294967296. Length counts too: 62 zeros and a 1 make 63 characters and pass, one more zero is
  // refused, while TIMESTAMP takes 71 digits. For EMAIL, a@ with labels(3, 59) takes 2 + 192 + 60
  // + 1 = 255 bytes on the wire, the most a DNS name may have.
  static const std::vector<Case> table = {
      {"TTL", "bind-ttl", "1h", true},
      {"TTL", "bind-ttl", "1H30M", true},
      {"TTL", "bind-ttl", "3600", true},
      {"TTL", "bind-ttl", "1w", true},
      {"TTL", "bind-ttl", "2d", true},
      {"TTL", "bind-ttl", "1W2d3H4m5S", true},
      {"TTL", "bind-ttl", "0", true},
      {"TTL", "bind-ttl", "4294967295", true},
      {"TTL", "bind-ttl", "1h1h", true},
      {"TTL", "bind-ttl", "0h5", true},  // a last bare number, after parts adding up to nothing
      {"TTL", "bind-ttl", std::string(62, '0') + "1", true},
      {"TTL", "bind-ttl", " 1h\t", true},
      {"TTL", "bind-ttl", "1h\r", true},  // the zone file's reader skips it
      {"TTL", "bind-ttl", "", true},      // the zone writes its fallback
      {"TTL", "bind-ttl", "1hour", false},
      {"TTL", "bind-ttl", "1 h", false},
      {"TTL", "bind-ttl", "1h 30m", false},
      {"TTL", "bind-ttl", "1h30", false},
      {"TTL", "bind-ttl", "h", false},
      {"TTL", "bind-ttl", "1.5h", false},
      {"TTL", "bind-ttl", "-1", false},
      {"TTL", "bind-ttl", "+5", false},
      {"TTL", "bind-ttl", "0x10", false},
      {"TTL", "bind-ttl", "4294967296", false},
      {"TTL", "bind-ttl", "4294967295s1s", false},
      {"TTL", "bind-ttl", std::string(63, '0') + "1", false},
      {"TTL", "bind-ttl", " ", false},
      {"TTL", "bind-ttl", "1h\v", false},
      {"MINIMUM", "bind-minimum", "1hour", false},
      {"MINIMUM", "bind-minimum", "5m", true},
      {"REFRESH", "bind-refresh", "abc", false},
      {"REFRESH", "bind-refresh", "2147483648", true},
      {"RETRY", "bind-retry", "30m", true},
      {"RETRY", "bind-retry", "30 m", false},
      {"EXPIRE", "bind-expire", "4294967296", false},
      {"EXPIRE", "bind-expire", "", true},
      {"TIMESTAMP", "bind-timestamp", "0", true},
      {"TIMESTAMP", "bind-timestamp", "4294967295", true},
      {"TIMESTAMP", "bind-timestamp", "0000000000", true},
      {"TIMESTAMP", "bind-timestamp", "2403031405", true},
      {"TIMESTAMP", "bind-timestamp", std::string(70, '0') + "7", true},
      {"TIMESTAMP", "bind-timestamp", " 5\r", true},
      {"TIMESTAMP", "bind-timestamp", "", true},
      {"TIMESTAMP", "bind-timestamp", "5000000000", false},
      {"TIMESTAMP", "bind-timestamp", "4294967296", false},
      {"TIMESTAMP", "bind-timestamp", "-1", false},
      {"TIMESTAMP", "bind-timestamp", "+5", false},
      {"TIMESTAMP", "bind-timestamp", "1h", false},
      {"TIMESTAMP", "bind-timestamp", "24030314O5", false},
      {"TIMESTAMP", "bind-timestamp", "2403 1405", false},
      {"DOMAIN", "bind-domain", "example.net", true},
      {"DOMAIN", "bind-domain", "RPZ.EXAMPLE.NET", true},
      {"DOMAIN", "bind-domain", "localhost", true},
      {"DOMAIN", "bind-domain", "a--b.example", true},
      {"DOMAIN", "bind-domain", "xn--caf-dma.example", true},
      {"DOMAIN", "bind-domain", "1.2.3.4", true},
      {"DOMAIN", "bind-domain", labels(3, 53), true},  // 245 characters
      {"DOMAIN", "bind-domain", labels(3, 54), false},
      {"DOMAIN", "bind-domain", "example net", false},
      {"DOMAIN", "bind-domain", "example.net.", false},
      {"DOMAIN", "bind-domain", "", false},
      {"DOMAIN", "bind-domain", "example.net\r", false},
      {"DOMAIN", "bind-domain", "rpz_1.example.com", false},
      {"DOMAIN", "bind-domain", "-rpz.example.com", false},
      {"DOMAIN", "bind-domain", "rpz-.example.com", false},
      {"DOMAIN", "bind-domain", "rpz..example.com", false},
      {"DOMAIN", "bind-domain", ".example.com", false},
      {"DOMAIN", "bind-domain", "*.example.com", false},
      {"DOMAIN", "bind-domain", std::string(64, 'a') + ".example", false},
      {"DOMAIN", "bind-domain", "caf\xC3\xA9.example", false},
      {"NS1", "bind-ns1", "ns1.example.net", true},
      {"NS1", "bind-ns1", "localhost", true},
      {"NS1", "bind-ns1", "NS1.EXAMPLE.NET", true},
      {"NS1", "bind-ns1", labels(3, 61), true},  // 253 characters
      {"NS1", "bind-ns1", labels(3, 62), false},
      {"NS1", "bind-ns1", "ns1.example.net.", false},
      {"NS1", "bind-ns1", "ns1.example.net ns2.example.net", false},
      {"NS1", "bind-ns1", "ns_1.example.com", false},
      {"NS1", "bind-ns1", "ns1.example.net\r", false},
      {"NS1", "bind-ns1", "ns1.example.net;x", false},
      {"NS2", "bind-ns2", "ns2.example.net", true},
      {"NS2", "bind-ns2", "", true},  // no second name server
      {"NS2", "bind-ns2", "ns2.example.net.", false},
      {"EMAIL", "bind-email", "hostmaster@example.com", true},
      {"EMAIL", "bind-email", "first.last@example.net", true},
      {"EMAIL", "bind-email", "first\\.last@example.net", true},
      {"EMAIL", "bind-email", "hostmaster", true},
      {"EMAIL", "bind-email", "a+b_c-@Example.COM", true},
      {"EMAIL", "bind-email", "ops\\059x\\(y@example.com", true},
      {"EMAIL", "bind-email", "", true},
      {"EMAIL", "bind-email", "host master@example.com", false},
      {"EMAIL", "bind-email", "hostmaster@example.com.", false},
      {"EMAIL", "bind-email", "hostmaster@@example.com", false},
      {"EMAIL", "bind-email", "@example.com", false},
      {"EMAIL", "bind-email", "hostmaster@example.com\r", false},
      {"EMAIL", "bind-email", "host;master@example.com", false},
      {"EMAIL", "bind-email", "host(master@example.com", false},
      {"EMAIL", "bind-email", "hostmaster@ex_ample.com", false},
      {"EMAIL", "bind-email", "host\\032master@example.com", false},
      {"EMAIL", "bind-email", "host\\1master@example.com", false},
      {"EMAIL", "bind-email", "host\\256master@example.com", false},
      {"EMAIL", "bind-email", "host\tmaster@example.com", false},
      {"EMAIL", "bind-email", std::string(64, 'a') + "@example.com", false},
      {"EMAIL", "bind-email", "a@" + labels(3, 59), true},  // 255 bytes on the wire
      {"EMAIL", "bind-email", "a@" + labels(3, 60), false},
  };
  return table;
}

// Each case is judged twice, by the settings step and by named-checkzone on the resulting zone,
// and both must agree with `loads`. A check that is too lax fails here, and so does one that is
// too strict.
TEST(ZoneSettingsCheck, RefusesExactlyWhatTheNameServerWouldNotLoad) {
  // A run with nothing wrong in it supplies the zone into which refused values are later written,
  // since a refused run returns no settings to take a zone from.
  const testing::InitRun base = runInit({{"NS1", "ns1.example.net"}, {"NS2", "ns2.example.net"}});
  ASSERT_TRUE(base.result.settings) << base.err;

  for (const Case& c : cases()) {
    // PrintToString escapes control characters, so a value ending in a carriage return or a
    // vertical tab can be told apart in a failure.
    SCOPED_TRACE(std::string(c.variable) + "=" + ::testing::PrintToString(c.value));
    // The value is passed as a flag over a valid environment. For NS1 and NS2 both are set, and
    // the flag has to win: an empty -bind-ns2 must count as empty although NS2 is in the
    // environment.
    const testing::InitRun run = runInit({{"NS1", "ns1.example.net"}, {"NS2", "ns2.example.net"}},
                                         {"-" + std::string(c.option) + "=" + c.value});
    // Fatal because the accepted branch below dereferences `settings`. The first mismatch
    // therefore ends the test and later cases do not run.
    ASSERT_EQ(run.result.settings.has_value(), c.loads) << run.err;

    namedConfigStruct zone;
    if (c.loads) {
      // Taken from the run itself and not rebuilt from `c.value`, so whatever the settings step
      // did to the value is part of what is checked.
      zone = run.result.settings->zone;
    } else {
      EXPECT_EQ(run.result.exitStatus, 1);
      // One line, naming the setting and showing the value as typed.
      EXPECT_THAT(run.err, ::testing::StartsWith("[FATAL] " + std::string(c.variable) + " (-" +
                                                 c.option + ") is " + quote(c.value) +
                                                 ", which BIND would not load; use "));
      EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
      // What the zone writer would have made of the value had it been let through.
      zone = base.result.settings->zone;
      std::string raw = c.value;
      // An SOA record holds the mailbox as a domain name, with a dot for the @. Thus
      // hostmaster@@example.com becomes hostmaster..example.com, whose empty label cannot load.
      // `variable` is a plain char pointer, so one side has to be a std::string for the text to be
      // compared and not the address.
      if (c.variable == std::string("EMAIL")) std::replace(raw.begin(), raw.end(), '@', '.');
      *zoneField(zone, c.variable) = raw;
    }
    // Set after both branches, so accepted and refused zones carry the same listed names and
    // differ only in the setting under test.
    zone.BadDomains = {"ads.example.org", "Tracker.Example"};
    const testing::ProcessResult checked = checkZone(zone);
    // Compares two truths, so a refused value whose zone loads after all is a failure as well.
    EXPECT_EQ(checked.exitStatus == 0, c.loads) << checked.out << checked.err;
  }
}

TEST(ZoneSettingsCheck, RefusalNamesTheSettingItsValueAndTheAcceptedForm) {
  // The part of the message shared by DOMAIN and the name servers. It stops before the number
  // because the limits differ: 245 characters for DOMAIN, 253 for NS1 and NS2.
  const std::string host =
      "labels of 1 to 63 letters, digits and inner hyphens, no final dot, at most ";
  const struct {
    std::map<std::string, std::string> env;
    std::string line;
  } cases[] = {
      {{{"TTL", "1hour"}},
       "[FATAL] TTL (-bind-ttl) is \"1hour\", which BIND would not load; use a BIND time value "
       "such as 3600, 1h or 1d, of at most 4294967295 seconds\n"},
      {{{"TIMESTAMP", "5000000000"}},
       "[FATAL] TIMESTAMP (-bind-timestamp) is \"5000000000\", which BIND would not load; use a "
       "serial of decimal digits from 0 to 4294967295\n"},
      {{{"DOMAIN", "example.net."}},
       "[FATAL] DOMAIN (-bind-domain) is \"example.net.\", which BIND would not load; use a host "
       "name such as example.com: " +
           host + "245 characters\n"},
      {{{"NS1", "ns1.example.net\r"}},
       "[FATAL] NS1 (-bind-ns1) is \"ns1.example.net\\r\", which BIND would not load; use a host "
       "name such as ns1.example.com: " +
           host + "253 characters\n"},
      {{{"NS2", "ns 2"}},
       "[FATAL] NS2 (-bind-ns2) is \"ns 2\", which BIND would not load; use a host name such as "
       "ns1.example.com: " +
           host + "253 characters\n"},
      {{{"EMAIL", "host master@example.com"}},
       "[FATAL] EMAIL (-bind-email) is \"host master@example.com\", which BIND would not load; use "
       "a mailbox such as hostmaster@example.com: a local part without blanks, control "
       "characters or ( ) ; \", then a host name\n"},
      // The first refused value in the order of the settings is the one named.
      {{{"NS1", "ns_1"}, {"MINIMUM", "1hour"}, {"DOMAIN", "a..b"}},
       "[FATAL] DOMAIN (-bind-domain) is \"a..b\", which BIND would not load; use a host name "
       "such as example.com: " +
           host + "245 characters\n"},
  };
  for (const auto& c : cases) {
    auto env = c.env;
    // emplace leaves an existing key alone, so rows that set a bad NS1 keep it and the others get
    // a valid one. Without it those runs would end at the missing name server and never reach the
    // refusal.
    env.emplace("NS1", "ns1.example.net");
    const testing::InitRun run = runInit(env);
    EXPECT_FALSE(run.result.settings);
    EXPECT_EQ(run.result.exitStatus, 1);
    // Equality over the whole error output also shows that nothing else is printed, and that a run
    // with three bad values reports just one.
    EXPECT_EQ(run.err, c.line) << ::testing::PrintToString(c.env);
  }
}

// Pins the order of the settings step: values are checked after the report has been printed and
// after the primary name server is known to be present. Moving the check earlier would break one
// half of this test or the other.
TEST(ZoneSettingsCheck, CheckedAfterTheReportAndTheMissingNameServer) {
  // The report still shows what was read, then the refusal ends the settings step.
  const testing::InitRun reported = runInit({{"LOG_LEVEL", "61"}, {"NS1", "ns1"}, {"TTL", "1 h"}});
  EXPECT_EQ(reported.result.exitStatus, 1);
  EXPECT_THAT(reported.err, ::testing::StartsWith("[DEBUG] configuration value set: LOG_LEVEL "));
  // The two lines are matched as one string, so the refusal must directly follow the
  // MAX_ZONE_NAMES line of the report.
  EXPECT_THAT(reported.err,
              ::testing::HasSubstr("MAX_ZONE_NAMES              = 4000000\n[FATAL] TTL "));
  EXPECT_THAT(reported.err, ::testing::Not(::testing::HasSubstr("Initialization Complete")));

  // Without a primary name server the run ends as it always has, whatever else is wrong.
  const testing::InitRun missing = runInit({{"TTL", "1 h"}, {"DOMAIN", "a b"}});
  EXPECT_EQ(missing.result.exitStatus, 1);
  EXPECT_THAT(missing.err,
              ::testing::StartsWith("[ERROR] A primary name-server must be identified.\n"));
  // StartsWith looks only at the beginning, so this rules out a refusal printed later, although
  // TTL and DOMAIN both hold a blank and would each be refused.
  EXPECT_THAT(missing.err, ::testing::Not(::testing::HasSubstr("[FATAL]")));
}

}  // namespace
}  // namespace rpzgen
