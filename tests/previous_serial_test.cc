// SPDX-License-Identifier: MIT
#include "previous_serial.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "serial.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "zone.h"

namespace rpzgen {
namespace {

using std::chrono::sys_days;
using namespace std::chrono_literals;

TEST(SoaSerialIn, FindsTheSerialOfTheSoaRecord) {
  const struct {
    const char* head;
    std::optional<std::uint32_t> serial;
  } cases[] = {
      {"$TTL 1h\n@\tIN\tSOA\texample.com.\thostmaster.example.com.\t(\n\t\t\t2612200934\t; "
       "Serial\n\t\t\t1h\t\t; Refresh\n",
       2612200934u},
      {"$ORIGIN rpz.example.\n@ 3600 IN SOA ns. mail. 7 1h 30m 1w 1h\n", 7u},
      {"; SOA 1 2 3 in a comment\n@ IN soa ns. mail. ( ; the serial follows\n 42 1 2 3 4 )\n", 42u},
      {"@ IN SOA ns. mail. (4294967295 1 2 3 4)\n", 4294967295u},
      {"@ IN SOA ns. mail. 0000000000 1 2 3 4\n", 0u},
      // "soa" at the start of a line is an owner name, and a quoted SOA is a text.
      {"soa IN CNAME blocked.example.com.\n@ TXT \"SOA\" \n@ SOA ns. mail. 9 1 2 3 4\n", 9u},
      {"", std::nullopt},
      {"@ IN NS ns.\n", std::nullopt},
      {"@ IN SOA ns. mail. 4294967296 1 2 3 4\n", std::nullopt},  // beyond 32 bits
      {"@ IN SOA ns. mail. -1 1 2 3 4\n", std::nullopt},
      {"@ IN SOA ns. mail. serial-x 1 2 3 4\n", std::nullopt},  // a TIMESTAMP as given
      {"@ IN SOA ns. mail. 26122", std::nullopt},               // head ends inside the serial
      {"\x7f"
       "ELF\x02\x01\x01",
       std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(soaSerialIn(c.head), c.serial) << c.head;
}

TEST(SerialFollowing, IsTheClocksUnlessThePreviousIsNotOlder) {
  const struct {
    std::uint32_t clock, previous, expected;
  } cases[] = {
      {2612200935u, 2612200934u, 2612200935u},  // a later minute
      {2612200934u, 2612200934u, 2612200935u},  // the same minute
      {2611010130u, 2611010159u, 2611010160u},  // the repeated hour
      {2612200934u, 4294967295u, 0u},           // wraps: 0 follows 4294967295
      // After a wrap the clock lies more than half the range ahead: a step as large as
      // secondaries accept, after which the clock's serial follows again.
      {2612200934u, 0u, 2147483647u},
      {2612200935u, 2147483647u, 2612200935u},
      {2612200934u, 1u, 2147483648u},
  };
  for (const auto& c : cases) {
    const std::uint32_t next = serialFollowing(c.clock, c.previous);
    EXPECT_EQ(next, c.expected) << c.clock << " after " << c.previous;
    EXPECT_TRUE(serialNewer(next, c.previous)) << next << " after " << c.previous;
  }
}

class ZoneFileSerial : public ::testing::Test {
 protected:
  void writeZone(const std::string& serial) {
    namedConfigStruct zone;
    zone.Domain = "example.com";
    zone.Timestamp = serial;
    zone.NameServers = {"ns1.example.com"};
    testing::writeFile(path_, renderZone(zone));
  }

  testing::TempDir dir_;
  const std::string path_ = (dir_.path() / "rpz.db").string();
};

TEST_F(ZoneFileSerial, MissingOrForeignFileKeepsTheClocksSerial) {
  EXPECT_EQ(serialForZoneFile("2612200934", path_), "2612200934");
  testing::writeFile(path_, "not a zone\n");
  EXPECT_EQ(serialForZoneFile("2612200934", path_), "2612200934");
  writeZone("2612200933");
  EXPECT_EQ(serialForZoneFile("2612200934", path_), "2612200934");
}

TEST_F(ZoneFileSerial, SameMinuteRerunRaisesTheSerialAndSaysWhy) {
  const auto now = sys_days(std::chrono::year(2026) / 12 / 20) + 15h + 34min + 10s;
  writeZone(chicagoSerial(now));
  testing::LogCapture log;
  EXPECT_EQ(serialForZoneFile(chicagoSerial(now + 20s), path_), "2612200935");
  ASSERT_EQ(log.messages().size(), 1u);
  EXPECT_EQ(log.messages()[0],
            "[DEBUG] Serial 2612200935 written instead of the clock's 2612200934: " + path_ +
                " already holds serial 2612200934\n");
}

// Runs every 20 minutes through the night when Chicago leaves daylight time (01:00 to 02:00
// comes twice): every zone's serial is newer than the one before.
TEST_F(ZoneFileSerial, EveryRunThroughTheRepeatedHourIsNewer) {
  std::chrono::system_clock::time_point at = sys_days(std::chrono::year(2026) / 11 / 1) + 5h;
  writeZone(chicagoSerial(at));
  std::uint32_t last = *readZoneSerial(path_);
  std::vector<std::string> serials;
  for (int run = 0; run < 9; ++run) {
    at += 20min;
    writeZone(serialForZoneFile(chicagoSerial(at), path_));
    const std::uint32_t serial = *readZoneSerial(path_);
    EXPECT_TRUE(serialNewer(serial, last)) << serial << " after " << last;
    serials.push_back(std::to_string(serial));
    last = serial;
  }
  EXPECT_EQ(serials, (std::vector<std::string>{"2611010020", "2611010040", "2611010100",
                                               "2611010120", "2611010140", "2611010141",
                                               "2611010142", "2611010143", "2611010200"}));
}

TEST_F(ZoneFileSerial, FifoAtThePathIsNoZoneAndDoesNotBlock) {
  ASSERT_EQ(::mkfifo(path_.c_str(), 0600), 0) << std::strerror(errno);
  // In a child with an alarm: opening a FIFO that no one writes to would wait forever.
  const pid_t child = ::fork();
  if (child == 0) {
    ::alarm(5);
    ::_exit(serialForZoneFile("2612200934", path_) == "2612200934" ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
}

TEST_F(ZoneFileSerial, ReadsOnlyTheHead) {
  // A zone whose SOA lies past the head counts as no zone.
  testing::writeFile(path_, std::string(kZoneHeadBytes, ';') + "\n@ SOA ns. mail. 5 1 2 3 4\n");
  EXPECT_EQ(readZoneSerial(path_), std::nullopt);
}

}  // namespace
}  // namespace rpzgen
