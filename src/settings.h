// SPDX-License-Identifier: MIT
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "http_client.h"
#include "log.h"
#include "zone.h"

namespace rpzgen {

/// The most names a zone may hold when MAX_ZONE_NAMES is not set.
inline constexpr std::int64_t kDefaultMaxZoneNames = 4'000'000;

/// Everything one run is configured with.
struct Settings {
  namedConfigStruct zone;
  std::string outputPath;
  ClientTimeouts timeouts;
  std::int64_t logLevel = 50;
  std::int64_t maxZoneNames = kDefaultMaxZoneNames;  // a bigger zone is not written
  std::string primaryNameServer;                     // NS1, the first of zone.NameServers
  std::string secondaryNameServer;  // NS2, the second of zone.NameServers when not empty
  // True when zone.Timestamp is the clock's serial: TIMESTAMP was neither set in the
  // environment nor given as an option.
  bool serialFromClock = false;
  // Environment only. Where the last good copy of each list is kept (the first path of
  // STATE_DIRECTORY), or empty: no copies.
  std::string stateDirectory;
  // Where the run's metrics go (METRICS_FILE), or empty: nowhere.
  std::string metricsFile;
};

/// Looks up an environment variable; nullopt when it is unset.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

/// The process's own environment.
EnvLookup processEnvironment();

/// The base domain used when DOMAIN is not set.
inline constexpr const char* kDefaultDomain = "example.com";

/// The integer in variable `name`; `fallback` when it is unset or empty; nullopt when it is
/// anything but an optional sign and decimal digits within the signed 64-bit range.
std::optional<std::int64_t> getEnvInt(const EnvLookup& env, const std::string& name,
                                      std::int64_t fallback);

/// The text of variable `name`, or `fallback` when it is unset or empty.
std::string getEnvString(const EnvLookup& env, const std::string& name,
                         const std::string& fallback);

/// What `initialize` is given: the environment, the arguments and the moment of the run.
struct InitInput {
  EnvLookup env;
  std::string programName;        // as invoked, for "Usage of %s:"
  std::vector<std::string> args;  // the arguments after the program name
  std::chrono::system_clock::time_point now;
  // Where the option parser's messages and option list go.
  std::reference_wrapper<LogSink> parserOutput = stderrSink();
  // The logger and level filter to configure and log through.
  std::reference_wrapper<Logger> runLogger = logger();
  std::reference_wrapper<LogFilter> runFilter = logFilter();
};

/// Settings to run with, or the status the process must end with (its messages written).
struct InitResult {
  std::optional<Settings> settings;
  int exitStatus = 0;
};

/// Reads the settings, installs the log filter, reports the settings and checks them.
InitResult initialize(const InitInput& input);

}  // namespace rpzgen
