// SPDX-License-Identifier: MIT
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "log.h"
#include "settings.h"

namespace rpzgen::testing {

/// The moment of every harness run: 14:05:30 on 3 March 2024 in Chicago (UTC-6), so the
/// default serial is 2403031405.
inline const std::chrono::system_clock::time_point kInitNow =
    std::chrono::sys_days(std::chrono::year(2024) / 3 / 3) + std::chrono::hours(20) +
    std::chrono::minutes(5) + std::chrono::seconds(30);

/// `line` without the logger's "YYYY/MM/DD hh:mm:ss " prefix, when it has one.
inline std::string_view withoutLogPrefix(std::string_view line) {
  const bool prefixed = line.size() >= 20 && line[4] == '/' && line[7] == '/' && line[10] == ' ' &&
                        line[13] == ':' && line[16] == ':' && line[19] == ' ';
  return prefixed ? line.substr(20) : line;
}

/// One run of initialize with exactly the environment `env` (nothing of the process's), the
/// arguments `args` and the clock at kInitNow. The option parser's output and the log go to
/// the harness instead of standard error, and the logger and level filter that initialize
/// configures are the harness's own, so later lines can be logged through them.
class InitHarness {
 public:
  explicit InitHarness(const std::map<std::string, std::string>& env,
                       const std::vector<std::string>& args = {},
                       const std::string& programName = "prog") {
    InitInput input;
    input.env = [&env](const std::string& name) -> std::optional<std::string> {
      const auto it = env.find(name);
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    input.programName = programName;
    input.args = args;
    input.now = kInitNow;
    input.parserOutput = parserSink_;
    input.runLogger = log_;
    input.runFilter = filter_;
    result = initialize(input);
  }
  InitHarness(const InitHarness&) = delete;
  InitHarness& operator=(const InitHarness&) = delete;

  InitResult result;

  /// What standard error would have shown, in order, with the log lines' prefixes removed.
  std::string err() const {
    std::string text;
    for (const Piece& piece : pieces_) text += piece.text;
    return text;
  }
  /// What the option parser wrote, joined.
  std::string parserOutput() const {
    std::string text;
    for (const Piece& piece : pieces_) {
      if (piece.fromParser) text += piece.text;
    }
    return text;
  }
  /// The lines logged, each without its prefix.
  std::vector<std::string> logLines() const {
    std::vector<std::string> lines;
    for (const Piece& piece : pieces_) {
      if (!piece.fromParser) lines.push_back(piece.text);
    }
    return lines;
  }
  /// Forgets what was written so far.
  void clear() { pieces_.clear(); }
  /// The logger that initialize configured, its output the level filter.
  Logger& logger() { return log_; }

 private:
  struct Piece {
    bool fromParser;
    std::string text;
  };
  class Sink : public LogSink {
   public:
    Sink(std::vector<Piece>& pieces, bool fromParser) : pieces_(pieces), fromParser_(fromParser) {}
    void write(std::string_view text) override {
      pieces_.push_back({fromParser_, std::string(fromParser_ ? text : withoutLogPrefix(text))});
    }

   private:
    std::vector<Piece>& pieces_;
    bool fromParser_;
  };

  std::vector<Piece> pieces_;
  Sink parserSink_{pieces_, true};
  Sink logSink_{pieces_, false};
  Logger log_{logSink_};
  LogFilter filter_{logSink_};
};

/// What one initialize run showed, for the settings tests.
struct InitRun {
  InitResult result;
  std::string err;     // what standard error would show, with the log prefixes removed
  std::string logged;  // what a line logged after initialize would show, prefix removed
};

/// Runs initialize with exactly `env` and `args`, all of its output captured, then logs an INFO
/// and a DEBUG probe to see the level filter it installed.
inline InitRun runInit(const std::map<std::string, std::string>& env,
                       const std::vector<std::string>& args = {}) {
  InitHarness init(env, args);
  InitRun run{std::move(init.result), init.err(), {}};
  init.clear();
  init.logger().log("[INFO] probe");
  init.logger().log("[DEBUG] probe");
  run.logged = init.err();
  return run;
}

}  // namespace rpzgen::testing
