// SPDX-License-Identifier: MIT
#pragma once

#include <algorithm>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "log.h"

namespace rpzgen::testing {

/// Keeps every line it is handed, one entry per write, for a test's own Logger or parser
/// output. Not for writes from several threads at once.
class CaptureSink : public LogSink {
 public:
  void write(std::string_view line) override { lines.emplace_back(line); }
  /// Every line so far, joined.
  std::string text() const {
    std::string joined;
    for (const std::string& line : lines) joined += line;
    return joined;
  }
  std::vector<std::string> lines;
};

/// Makes itself the logger's output for its lifetime and keeps each line's message, the line
/// without its date-and-time prefix; standard error is the output again afterwards.
class LogCapture : public LogSink {
 public:
  /// `onMessage`, when given, sees every message as it is logged, on the logging thread.
  explicit LogCapture(std::function<void(std::string_view)> onMessage = {})
      : onMessage_(std::move(onMessage)) {
    logger().setOutput(*this);
  }
  ~LogCapture() override { logger().setOutput(stderrSink()); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  void write(std::string_view line) override {
    // Every message starts with its bracketed level tag; the prefix holds no bracket.
    std::string_view message = line.substr(std::min(line.find('['), line.size()));
    {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
      messages_.emplace_back(message);
    }
    if (onMessage_) onMessage_(message);
  }

  /// The messages logged so far, in order, each with its final line feed.
  std::vector<std::string> messages() const {
    std::lock_guard lock(mutex_);
    return messages_;
  }
  /// The whole lines logged so far, date-and-time prefix included.
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  std::function<void(std::string_view)> onMessage_;
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
  std::vector<std::string> messages_;
};

}  // namespace rpzgen::testing
