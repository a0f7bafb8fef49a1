#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "log.h"
#include "settings.h"

namespace rpzgen::testing {

/// 14:05 on 3 March 2024 in Chicago (UTC-6), the moment every settings test runs at.
inline const auto kInitNow = std::chrono::sys_days(std::chrono::year(2024) / 3 / 3) +
                             std::chrono::hours(20) + std::chrono::minutes(5) +
                             std::chrono::seconds(30);

/// Keeps everything written to it, in order, as one text.
class CaptureSink : public LogSink {
 public:
  void write(std::string_view line) override { text.append(line); }
  std::string text;
};

struct InitRun {
  InitResult result;
  std::string err;     // what standard error would show, with the log prefixes removed
  std::string logged;  // what a line logged after initialize would show, prefix removed
};

/// Runs initialize with exactly `env` and `args`, all of its output captured.
inline InitRun runInit(const std::map<std::string, std::string>& env,
                       const std::vector<std::string>& args = {}) {
  CaptureSink sink;
  Logger log(sink);
  LogFilter filter(sink);
  InitInput input;
  input.env = [&env](const std::string& name) -> std::optional<std::string> {
    const auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  input.programName = "prog";
  input.args = args;
  input.now = kInitNow;
  input.parserOutput = &sink;
  input.runLogger = &log;
  input.runFilter = &filter;
  InitRun run;
  run.result = initialize(input);
  const std::regex prefix(R"((^|\n)\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )");
  run.err = std::regex_replace(sink.text, prefix, "$1");
  sink.text.clear();
  log.log("[INFO] probe");
  log.log("[DEBUG] probe");
  run.logged = std::regex_replace(sink.text, prefix, "$1");
  return run;
}

}  // namespace rpzgen::testing
