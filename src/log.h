// SPDX-License-Identifier: MIT
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace rpzgen {

/// A destination for whole log lines.
class LogSink {
 public:
  virtual ~LogSink() = default;
  /// Takes one whole line (prefix, message and its single line feed); failures are ignored.
  virtual void write(std::string_view line) = 0;
};

/// Writes every line to a file descriptor in one write request (more only after a partial one).
class FdSink : public LogSink {
 public:
  explicit FdSink(int fd) : fd_(fd) {}
  void write(std::string_view line) override;

 private:
  int fd_;
};

/// Adds journald's priority prefix ("<3>" and so on) to each line of a write, by its level tag.
class JournalSink : public LogSink {
 public:
  explicit JournalSink(LogSink& output) : output_(&output) {}
  void write(std::string_view line) override;

 private:
  LogSink* output_;
};

/// The level tag of `line`: the text between its first "[" and the next "]", or empty.
std::string_view levelTag(std::string_view line);

/// The priority prefix journald reads for a level tag ("<3>" for ERROR and FATAL, "<4>"
/// WARNING, "<6>" INFO, "<7>" DEBUG and TRACE); empty for any other tag.
std::string_view journalPriorityPrefix(std::string_view tag);

/// True when `journalStream` ("device:inode", as systemd sets JOURNAL_STREAM) names the file
/// open on `fd`.
bool isJournalStream(int fd, const char* journalStream);

/// The process's standard error as a sink: with journald's priority prefixes when standard
/// error is the journal stream that JOURNAL_STREAM names, else the lines as they are.
LogSink& stderrSink();

/// Drops lines whose level tag lies below the minimum level and passes the rest on whole.
class LogFilter : public LogSink {
 public:
  /// The levels in ascending order; a minimum level drops every level before it.
  static constexpr std::string_view kLevels[] = {"TRACE", "DEBUG", "INFO", "WARNING", "ERROR"};

  explicit LogFilter(LogSink& output) : output_(&output) {}
  /// Makes `level` the minimum level; every level before it in TRACE..ERROR is dropped.
  void setMinLevel(std::string_view level);
  /// Drops `line` when its tag (the text between its first "[" and the next "]") is a
  /// dropped level; a line without such a tag, or with any other tag, always passes.
  void write(std::string_view line) override;

 private:
  LogSink* output_;
  std::vector<std::string> dropped_;
};

/// The minimum level name for a LOG_LEVEL value.
std::string_view minLevelFor(std::int64_t logLevel);

/// The "YYYY/MM/DD HH:MM:SS " prefix of a line logged at `when`, in the host's local time.
std::string logPrefix(std::chrono::system_clock::time_point when);

/// Prefixes each message with the local date and time and hands it to its output whole.
class Logger {
 public:
  explicit Logger(LogSink& output) : output_(&output) {}
  void setOutput(LogSink& output);
  /// Writes one line: the prefix, `message`, and a line feed unless it already ends with one.
  void log(std::string_view message);

 private:
  std::mutex mutex_;
  LogSink* output_;
};

/// The process-wide logger; it writes to standard error until `logFilter()` is installed.
Logger& logger();
/// The process-wide level filter in front of standard error.
LogFilter& logFilter();

/// Formats a message printf-style, of any length.
std::string formatMessage(const char* format, ...) __attribute__((format(printf, 1, 2)));

/// Formats a message printf-style and logs it through `logger()`.
void logf(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace rpzgen
