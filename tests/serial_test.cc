// SPDX-License-Identifier: MIT
#include "serial.h"

#include <gtest/gtest.h>

#include "support/files.h"
#include "support/paths.h"
#include "support/private_net.h"
#include "support/subprocess.h"

namespace rpzgen {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;
using std::chrono::sys_days;
using namespace std::chrono_literals;

constexpr auto kYear2024 = std::chrono::year(2024);

// Instants in UTC and the Chicago serial for each, around both daylight-saving changes.
const struct {
  std::chrono::system_clock::time_point utc;
  std::string_view serial;
} kInstants[] = {
    {sys_days(kYear2024 / 3 / 3) + 20h + 5min + 30s, "2403031405"},   // CST, UTC-6
    {sys_days(kYear2024 / 3 / 10) + 7h + 59min + 59s, "2403100159"},  // last second of CST
    {sys_days(kYear2024 / 3 / 10) + 8h, "2403100300"},                // 02:00 becomes 03:00
    {sys_days(kYear2024 / 7 / 4) + 17h, "2407041200"},                // CDT, UTC-5
    {sys_days(kYear2024 / 11 / 3) + 6h + 59min, "2411030159"},        // first 01:59, CDT
    {sys_days(kYear2024 / 11 / 3) + 7h, "2411030100"},                // 02:00 CDT is 01:00 CST
    {sys_days(kYear2024 / 11 / 3) + 7h + 59min, "2411030159"},        // second 01:59, CST
    {sys_days(std::chrono::year(2025) / 1 / 1) + 5h + 59min, "2412312359"},  // local year behind
    {sys_days(std::chrono::year(2009) / 1 / 2), "0901011800"},
};

TEST(ChicagoSerial, FollowsCentralTimeAcrossDaylightSavingChanges) {
  for (const auto& c : kInstants) {
    EXPECT_EQ(chicagoSerial(c.utc), c.serial) << c.serial;
    EXPECT_EQ(builtInChicagoSerial(c.utc), c.serial) << c.serial;
  }
}

TEST(ChicagoSerial, BuiltInRulesAgreeWithTheHostDatabaseHourByHour) {
  const auto start =
      std::chrono::system_clock::time_point(sys_days(std::chrono::year(2007) / 1 / 1));
  const auto end = std::chrono::system_clock::time_point(sys_days(std::chrono::year(2037) / 1 / 1));
  int mismatches = 0;
  for (auto t = start; t < end && mismatches < 5; t += 1h) {
    const std::string host = chicagoSerial(t), own = builtInChicagoSerial(t);
    if (host != own) {
      ++mismatches;
      ADD_FAILURE() << "at " << std::chrono::system_clock::to_time_t(t) << ": host " << host
                    << ", built-in " << own;
    }
  }
}

// The default serial must be Chicago time even where the host has no time-zone database:
// the program runs with an empty directory mounted over the database.
TEST(ChicagoSerial, DefaultSerialWithoutHostDatabase) {
  REQUIRE_PRIVATE_NETWORK();
  const testing::TempDir empty;
  const std::string before = chicagoSerial(std::chrono::system_clock::now());
  const testing::ProcessResult result =
      testing::runProcess({"/usr/bin/unshare", "--mount", "--fork", "/bin/sh", "-c",
                           "mount --bind \"$0\" /usr/share/zoneinfo && exec \"$1\"",
                           empty.path().string(), testing::rpzgenBinary()},
                          {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LOG_LEVEL=70"});
  const std::string after = chicagoSerial(std::chrono::system_clock::now());

  // Without NS1 the run ends after the settings report.
  EXPECT_EQ(result.exitStatus, 1) << result.err;
  const std::string tag = "configuration value set: TIMESTAMP                   = ";
  const auto at = result.err.find(tag);
  ASSERT_NE(at, std::string::npos) << result.err;
  const std::string shown = result.err.substr(at + tag.size(), 10);
  EXPECT_TRUE(shown == before || shown == after) << shown << " not " << before << "/" << after;
}

}  // namespace
}  // namespace rpzgen
