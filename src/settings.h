#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "domain_list.h"
#include "http_client.h"

namespace rpzgen {

/// The zone settings handed to the zone writer.
struct namedConfigStruct {
  std::string TTL;
  std::string Domain;
  std::string Email;
  std::string Timestamp;
  std::string Refresh;
  std::string Retry;
  std::string Expire;
  std::string Minimum;
  std::vector<std::string> NameServers;
  NameList BadDomains;
};

/// Everything one run is configured with.
struct Settings {
  namedConfigStruct zone;
  std::string outputPath;
  ClientTimeouts timeouts;
  std::int64_t logLevel = 50;
};

/// Looks up an environment variable; nullopt when it is unset.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

/// The process's own environment.
EnvLookup processEnvironment();

/// What `initialize` is given: the environment, the arguments and the moment of the run.
struct InitInput {
  EnvLookup env;
  std::string programName;          // as invoked, for "Usage of %s:"
  std::vector<std::string> args;    // the arguments after the program name
  std::chrono::system_clock::time_point now;
};

/// Settings to run with, or the status the process must end with (its messages written).
struct InitResult {
  std::optional<Settings> settings;
  int exitStatus = 0;
};

/// Reads the sixteen settings, installs the log filter, reports the settings and checks them.
InitResult initialize(const InitInput& input);

}  // namespace rpzgen
