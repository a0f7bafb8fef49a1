#include "log.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>

namespace rpzgen {

void FdSink::write(std::string_view line) {
  ssize_t written = ::write(fd_, line.data(), line.size());
  (void)written;
}

LogSink& stderrSink() {
  static FdSink sink(2);
  return sink;
}

void LogFilter::setMinLevel(std::string_view) {}
void LogFilter::write(std::string_view line) { output_->write(line); }

std::string_view minLevelFor(std::int64_t) { return "INFO"; }

void Logger::setOutput(LogSink& output) {
  std::lock_guard lock(mutex_);
  output_ = &output;
}

void Logger::log(std::string_view message) {
  std::string line(message);
  if (line.empty() || line.back() != '\n') line += '\n';
  std::lock_guard lock(mutex_);
  output_->write(line);
}

Logger& logger() {
  static Logger instance(stderrSink());
  return instance;
}

LogFilter& logFilter() {
  static LogFilter instance(stderrSink());
  return instance;
}

void logf(const char* format, ...) {
  char buffer[4096];
  va_list args;
  va_start(args, format);
  std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  logger().log(buffer);
}

}  // namespace rpzgen
