// SPDX-License-Identifier: MIT
#include "log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

namespace rpzgen {
namespace {

// Formats printf-style messages, stamps them with the local time and passes each as one string
// through a chain of sinks to standard error. A message goes from logf to the logger, which adds
// the prefix and line feed and calls its output while holding its lock. That output may be a level
// filter, which drops lines by their first bracketed tag before they reach the standard error
// sink. Whether that last sink adds journald prefixes is settled once per process. The sinks take
// no lock themselves, so only writes through the same logger are kept apart.
std::string vformat(const char* format, va_list args) {
  char small[512];
  va_list again;
  va_copy(again, args);
  const int length = std::vsnprintf(small, sizeof small, format, args);
  if (length < 0) {
    va_end(again);
    return {};
  }
  // The length leaves out the terminating NUL: 511 characters fit in the buffer, 512 need the
  // second pass.
  if (static_cast<std::size_t>(length) < sizeof small) {
    va_end(again);
    return std::string(small, static_cast<std::size_t>(length));
  }
  std::string text(static_cast<std::size_t>(length), '\0');
  // vsnprintf writes the terminating NUL into the byte std::string keeps after its data.
  std::vsnprintf(text.data(), text.size() + 1, format, again);
  va_end(again);
  return text;
}

}  // namespace

void FdSink::write(std::string_view line) {
  while (!line.empty()) {
    const ssize_t written = ::write(fd_, line.data(), line.size());
    if (written < 0) {
      // An interrupted call wrote nothing, so the same bytes are tried again.
      if (errno == EINTR) continue;
      return;  // a log line that cannot be written is given up silently
    }
    line.remove_prefix(static_cast<std::size_t>(written));
  }
}

void JournalSink::write(std::string_view line) {
  // A message of several lines keeps the priority of its tag on every line.
  const std::string_view prefix = journalPriorityPrefix(levelTag(line));
  if (prefix.empty()) {
    output_->write(line);
    return;
  }
  std::string prefixed;
  prefixed.reserve(line.size() + prefix.size() * 2);
  std::size_t start = 0;
  while (start < line.size()) {
    std::size_t end = line.find('\n', start);
    // Stepping past the line feed keeps it in its piece: "[INFO] a\nb\n" becomes "<6>[INFO]
    // a\n<6>b\n", with no prefix after the last line feed.
    end = end == std::string_view::npos ? line.size() : end + 1;
    prefixed.append(prefix);
    prefixed.append(line.substr(start, end - start));
    start = end;
  }
  output_->write(prefixed);
}

std::string_view levelTag(std::string_view line) {
  const auto open = line.find('[');
  if (open == std::string_view::npos) return {};
  const auto close = line.find(']', open + 1);
  if (close == std::string_view::npos) return {};
  return line.substr(open + 1, close - open - 1);
}

std::string_view journalPriorityPrefix(std::string_view tag) {
  if (tag == "ERROR" || tag == "FATAL") return "<3>";
  if (tag == "WARNING") return "<4>";
  if (tag == "INFO") return "<6>";
  if (tag == "DEBUG" || tag == "TRACE") return "<7>";
  return {};
}

bool isJournalStream(int fd, const char* journalStream) {
  if (journalStream == nullptr) return false;
  unsigned long long device = 0;
  unsigned long long inode = 0;
  char end = '\0';
  // The extra %c catches trailing text: "8:123" converts two fields and passes, "8:123x" converts
  // three and is refused.
  if (std::sscanf(journalStream, "%llu:%llu%c", &device, &inode, &end) != 2) return false;
  struct stat info {};
  if (::fstat(fd, &info) != 0) return false;
  return static_cast<unsigned long long>(info.st_dev) == device &&
         static_cast<unsigned long long>(info.st_ino) == inode;
}

LogSink& stderrSink() {
  static FdSink plain(STDERR_FILENO);
  static JournalSink journal(plain);
  // systemd leaves JOURNAL_STREAM to children whose standard error may be something else
  // by now, so only a match with the open file counts.
  static LogSink& chosen = isJournalStream(STDERR_FILENO, std::getenv("JOURNAL_STREAM"))
                               ? static_cast<LogSink&>(journal)
                               : plain;
  return chosen;
}

void LogFilter::setMinLevel(std::string_view level) {
  // Starting empty lets a later call lower the minimum again. "INFO" drops TRACE and DEBUG; a name
  // outside kLevels never ends the loop early, so all five are dropped.
  dropped_.clear();
  for (std::string_view candidate : kLevels) {
    if (candidate == level) break;
    dropped_.emplace_back(candidate);
  }
}

void LogFilter::write(std::string_view line) {
  const std::string_view level = levelTag(line);
  // FATAL is not in kLevels, so it is never in this list and passes at every minimum.
  if (std::find(dropped_.begin(), dropped_.end(), level) != dropped_.end()) return;
  output_->write(line);
}

std::string_view minLevelFor(std::int64_t logLevel) {
  // Each bound belongs to the lower step: 40 gives WARNING, 41 gives INFO. Zero and negative
  // values give ERROR.
  if (logLevel <= 20) return "ERROR";
  if (logLevel <= 40) return "WARNING";
  if (logLevel <= 60) return "INFO";
  if (logLevel <= 80) return "DEBUG";
  return "TRACE";
}

std::string logPrefix(std::chrono::system_clock::time_point when) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  std::tm local{};
  localtime_r(&seconds, &local);
  char text[32];
  const std::size_t length = std::strftime(text, sizeof text, "%Y/%m/%d %H:%M:%S ", &local);
  return std::string(text, length);
}

void Logger::setOutput(LogSink& output) {
  std::lock_guard lock(mutex_);
  // Only the address is kept, so the sink must outlive its use here.
  output_ = &output;
}

void Logger::log(std::string_view message) {
  // The moment is the one of the call, not the one at which the lock is free.
  const auto now = std::chrono::system_clock::now();
  std::string line = logPrefix(now);
  line.reserve(line.size() + message.size() + 1);
  line.append(message);
  if (message.empty() || message.back() != '\n') line += '\n';
  // Taken only for the write, so formatting does not hold up other threads; lines may therefore
  // come out slightly out of time order.
  std::lock_guard lock(mutex_);
  output_->write(line);
}

Logger& logger() {
  static Logger instance(stderrSink());
  return instance;
}

LogFilter& logFilter() {
  // Creating the filter does not install it: lines pass through it only once it is given to the
  // logger with setOutput.
  static LogFilter instance(stderrSink());
  return instance;
}

std::string formatMessage(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = vformat(format, args);
  va_end(args);
  return text;
}

void logf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  const std::string message = vformat(format, args);
  va_end(args);
  logger().log(message);
}

}  // namespace rpzgen
