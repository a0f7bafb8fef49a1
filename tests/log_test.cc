// SPDX-License-Identifier: MIT
#include "log.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <regex>
#include <thread>

#include "support/log_capture.h"

namespace rpzgen {
namespace {

using testing::CaptureSink;

// Tries both sides of each boundary: 20 and 21, 40 and 41, 60 and 61, 80 and 81. The extremes of
// the type show that negative values fall into the lowest range and huge ones into the highest.
TEST(MinLevelFor, MapsLogLevelRanges) {
  const struct {
    std::int64_t logLevel;
    std::string_view level;
  } cases[] = {
      {std::numeric_limits<std::int64_t>::min(), "ERROR"},
      {-5, "ERROR"},
      {0, "ERROR"},
      {20, "ERROR"},
      {21, "WARNING"},
      {40, "WARNING"},
      {41, "INFO"},
      {50, "INFO"},
      {60, "INFO"},
      {61, "DEBUG"},
      {80, "DEBUG"},
      {81, "TRACE"},
      {std::numeric_limits<std::int64_t>::max(), "TRACE"},
  };
  for (const auto& c : cases) EXPECT_EQ(minLevelFor(c.logLevel), c.level) << c.logLevel;
}

TEST(LogFilter, DropsLevelsBelowTheMinimum) {
  const std::string_view tags[] = {"[TRACE]",   "[DEBUG]", "[INFO]",
                                   "[WARNING]", "[ERROR]", "[FATAL]"};
  const struct {
    std::string_view minLevel;
    std::string_view shown;  // one letter per tag above: the first letter when it passes
  } cases[] = {
      {"TRACE", "TDIWEF"},   {"DEBUG", "-DIWEF"}, {"INFO", "--IWEF"},
      {"WARNING", "---WEF"}, {"ERROR", "----EF"},
  };
  for (const auto& c : cases) {
    CaptureSink sink;
    LogFilter filter(sink);
    filter.setMinLevel(c.minLevel);
    std::string shown;
    for (std::string_view tag : tags) {
      // The sink keeps the lines of all earlier tags, so only growth during this one write shows
      // that the line passed.
      const std::size_t before = sink.lines.size();
      filter.write("2024/03/03 14:05:00 " + std::string(tag) + " message\n");
      // tag[1] is the letter after the bracket, W for "[WARNING]". At minimum INFO the first two
      // tags add dashes and the other four their letters, which gives "--IWEF".
      shown += sink.lines.size() > before ? tag[1] : '-';
    }
    EXPECT_EQ(shown, c.shown) << c.minLevel;
  }
}

// With the minimum at INFO, a line is dropped only if its tag is exactly DEBUG. In "[[DEBUG]" the
// text between the brackets is "[DEBUG", which is no known level, so the line passes, as do lines
// with no complete tag.
TEST(LogFilter, TakesTheTagBetweenTheFirstBracketAndTheNextClosingOne) {
  const struct {
    std::string_view line;
    bool passes;
  } cases[] = {
      {"2024/03/03 14:05:00 [DEBUG] x\n", false},
      {"[DEBUG]\n", false},
      {"2024/03/03 14:05:00 x ] [DEBUG] y\n", false},  // a "]" before the "[" does not count
      {"2024/03/03 14:05:00 [DEBUG] [ERROR]\n", false},
      {"2024/03/03 14:05:00 [INFO] see [DEBUG]\n", true},
      {"2024/03/03 14:05:00 [debug] lower case\n", true},
      {"2024/03/03 14:05:00 [ DEBUG] blank inside\n", true},
      {"2024/03/03 14:05:00 [[DEBUG] doubled\n", true},
      {"2024/03/03 14:05:00 [DEBUG no closing bracket\n", true},
      {"2024/03/03 14:05:00 no tag at all\n", true},
      {"2024/03/03 14:05:00 [] empty tag\n", true},
      {"", true},
  };
  for (const auto& c : cases) {
    CaptureSink sink;
    LogFilter filter(sink);
    filter.setMinLevel("INFO");
    filter.write(c.line);
    if (c.passes) {
      // A line that passes must arrive once and unchanged, and that holds for the empty line too.
      EXPECT_THAT(sink.lines, ::testing::ElementsAre(std::string(c.line))) << c.line;
    } else {
      EXPECT_THAT(sink.lines, ::testing::IsEmpty()) << c.line;
    }
  }
}

TEST(LogFilter, PassesEverythingUntilAMinimumIsSet) {
  CaptureSink sink;
  LogFilter filter(sink);
  // TRACE is the lowest level, so if this line passes without setMinLevel, no default minimum is
  // in force.
  filter.write("[TRACE] x\n");
  EXPECT_EQ(sink.lines.size(), 1u);
}

// The three messages cover the cases of the line end: one without LF gets it, one that has it gets
// no second, and an empty one becomes the prefix and an LF.
TEST(Logger, PrefixesLocalTimeAndEndsWithOneLineFeed) {
  CaptureSink sink;
  Logger log(sink);
  log.log("[ERROR] A primary name-server must be identified.");
  log.log("[INFO] Downloading blocklists\n");
  log.log("");
  // Stops the test here if a line is missing, because the indexes below would run past the end.
  ASSERT_EQ(sink.lines.size(), 3u);
  const std::regex prefix(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  for (const std::string& line : sink.lines) {
    // The prefix is 20 bytes: 10 for the date, a blank, 8 for the time and another blank.
    // regex_match must cover all of them.
    EXPECT_TRUE(std::regex_match(line.substr(0, 20), prefix)) << line;
  }
  EXPECT_EQ(sink.lines[0].substr(20), "[ERROR] A primary name-server must be identified.\n");
  EXPECT_EQ(sink.lines[1].substr(20), "[INFO] Downloading blocklists\n");
  EXPECT_EQ(sink.lines[2].substr(20), "\n");
}

// Each sink must end up with exactly one line: the first gets nothing after the switch, and the
// line already written is not repeated to the second.
TEST(Logger, SetOutputRedirectsLaterLines) {
  CaptureSink first, second;
  Logger log(first);
  log.log("one");
  log.setOutput(second);
  log.log("two");
  EXPECT_EQ(first.lines.size(), 1u);
  ASSERT_EQ(second.lines.size(), 1u);
  EXPECT_EQ(second.lines[0].substr(20), "two\n");
}

TEST(LogPrefix, ShowsTheHostsLocalTime) {
  const char* saved = std::getenv("TZ");
  // Copied before setenv is called, since changing the environment may invalidate the pointer that
  // getenv returned.
  const std::string savedValue = saved != nullptr ? saved : "";
  // A POSIX zone five hours behind UTC with no daylight-saving rule, so the expected hour does not
  // depend on the date or on installed zone files.
  setenv("TZ", "EST5", 1);
  tzset();
  // 2024-03-03 20:05:09 UTC is 15:05:09 at UTC-5.
  const auto instant = std::chrono::system_clock::from_time_t(1709496309);
  const std::string prefix = logPrefix(instant);
  // The zone belongs to the whole process, so it is put back before the check. A variable that was
  // not set is removed again and not set to "", because an empty TZ selects UTC and not the
  // system's zone.
  if (saved != nullptr) {
    setenv("TZ", savedValue.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
  EXPECT_EQ(prefix, "2024/03/03 15:05:09 ");
}

// Fails the test when two writes overlap, which the logger's lock must prevent.
class OverlapSink : public LogSink {
 public:
  void write(std::string_view line) override {
    // fetch_add returns the count before this call; anything but zero means that another thread is
    // still inside write.
    if (inside_.fetch_add(1) != 0) overlapped = true;
    // Gives other threads a chance to run while this one is inside, which makes a missing lock
    // more likely to show.
    std::this_thread::yield();
    lines.emplace_back(line);
    inside_.fetch_sub(1);
  }
  std::atomic<bool> overlapped{false};
  // Has no lock of its own and relies on the logger letting one thread in at a time. The test
  // reads it only after all threads have been joined.
  std::vector<std::string> lines;

 private:
  std::atomic<int> inside_{0};
};

TEST(Logger, LinesFromSeveralThreadsStayWhole) {
  OverlapSink sink;
  Logger log(sink);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop goes on changing it; log is captured by reference
    // and outlives the threads, which are joined below.
    threads.emplace_back([&log, t] {
      const std::string message = "[INFO] worker " + std::to_string(t) + std::string(300, 'x');
      for (int i = 0; i < 200; ++i) log.log(message);
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_FALSE(sink.overlapped);
  ASSERT_EQ(sink.lines.size(), 800u);
  for (const std::string& line : sink.lines) {
    // 20 bytes of prefix, 15 of "[INFO] worker 0", 300 of filler and the LF. The 15 holds only
    // while worker numbers have one digit.
    EXPECT_EQ(line.size(), 20 + 15 + 300 + 1u);
    EXPECT_EQ(line.back(), '\n');
  }
}

// The first message is longer than 100000 bytes, so any fixed buffer on the way would cut it. The
// second brings its own LF and must not get another.
TEST(Logf, FormatsMessagesOfAnyLength) {
  testing::LogCapture log;
  const std::string big(100000, 'n');
  logf("[INFO] %s has %d bytes", big.c_str(), 100000);
  logf("[DEBUG] Wrote %d bytes to %s.\n", 12, "./zone");
  const std::vector<std::string> lines = log.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].substr(20), "[INFO] " + big + " has 100000 bytes\n");
  EXPECT_EQ(lines[1].substr(20), "[DEBUG] Wrote 12 bytes to ./zone.\n");
}

// The numbers are syslog priorities, which journald reads from a "<n>" at the start of a line.
// FATAL shares 3 with ERROR, and TRACE shares 7 with DEBUG.
TEST(JournalSink, PrefixesEveryLineWithThePriorityOfItsTag) {
  const struct {
    std::string_view line;
    std::string_view written;
  } cases[] = {
      {"2024/03/03 14:05:00 [FATAL] m\n", "<3>2024/03/03 14:05:00 [FATAL] m\n"},
      {"2024/03/03 14:05:00 [ERROR] m\n", "<3>2024/03/03 14:05:00 [ERROR] m\n"},
      {"2024/03/03 14:05:00 [WARNING] m\n", "<4>2024/03/03 14:05:00 [WARNING] m\n"},
      {"2024/03/03 14:05:00 [INFO] m\n", "<6>2024/03/03 14:05:00 [INFO] m\n"},
      {"2024/03/03 14:05:00 [DEBUG] m\n", "<7>2024/03/03 14:05:00 [DEBUG] m\n"},
      {"2024/03/03 14:05:00 [TRACE] m\n", "<7>2024/03/03 14:05:00 [TRACE] m\n"},
      // A message of several lines: each line, so that journald gives each the same priority.
      {"2024/03/03 14:05:00 [ERROR] a\nb\n", "<3>2024/03/03 14:05:00 [ERROR] a\n<3>b\n"},
      // Untagged text (the option list) and unknown tags keep journald's default.
      {"Usage of rpzgen:\n  -h\n", "Usage of rpzgen:\n  -h\n"},
      {"2024/03/03 14:05:00 [NOTE] m\n", "2024/03/03 14:05:00 [NOTE] m\n"},
  };
  for (const auto& c : cases) {
    CaptureSink sink;
    JournalSink(sink).write(c.line);
    EXPECT_EQ(sink.text(), c.written) << c.line;
  }
}

TEST(IsJournalStream, MatchesOnlyTheDeviceAndInodeOfTheOpenFile) {
  char path[] = "/tmp/rpzgen-journal-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  // Removes only the name. The open descriptor keeps the inode in use, so its number stays valid
  // for the checks and no file is left behind.
  unlink(path);
  struct stat info {};
  ASSERT_EQ(fstat(fd, &info), 0);
  const std::string dev = std::to_string(info.st_dev);
  const std::string ino = std::to_string(info.st_ino);
  EXPECT_TRUE(isJournalStream(fd, (dev + ":" + ino).c_str()));
  // Each value differs from the right one in one way: the next inode, the next device, a trailing
  // character, no inode part, an empty string, and text without numbers.
  for (const std::string& other :
       {dev + ":" + std::to_string(info.st_ino + 1), std::to_string(info.st_dev + 1) + ":" + ino,
        dev + ":" + ino + "x", dev, std::string(), std::string("journal")}) {
    EXPECT_FALSE(isJournalStream(fd, other.c_str())) << other;
  }
  EXPECT_FALSE(isJournalStream(fd, nullptr));
  close(fd);
  // The same string matched above; now fstat has no open file to compare it with, and the answer
  // must be false.
  EXPECT_FALSE(isJournalStream(fd, (dev + ":" + ino).c_str())) << "a closed descriptor";
}

TEST(FdSink, DeliversLongLinesWhole) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const std::string line = std::string(300000, 'z') + "\n";  // far more than a pipe holds
  std::string received;
  // The reader must already be running when the line is written: once the pipe is full, a write
  // blocks until somebody reads.
  std::thread reader([&] {
    char buffer[65536];
    ssize_t n;
    while ((n = read(fds[0], buffer, sizeof buffer)) > 0) received.append(buffer, n);
  });
  FdSink(fds[1]).write(line);
  // Closing the write end makes read return 0, which ends the reader's loop. It has to happen
  // before join, which would otherwise wait forever.
  close(fds[1]);
  reader.join();
  close(fds[0]);
  EXPECT_EQ(received, line);
}

}  // namespace
}  // namespace rpzgen
