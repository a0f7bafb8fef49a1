// SPDX-License-Identifier: MIT
#include "settings.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "flags.h"
#include "quote.h"
#include "serial.h"
#include "zone_settings_check.h"

namespace rpzgen {
namespace {

// One setting: its variable, its option (none for one of the environment only) and where its
// value goes. Exactly one of the two fields is set; the order of the table is the order of
// reading and of the report.
struct Setting {
  const char* variable;
  const char* option;
  const char* help;
  std::int64_t* (*intField)(Settings&);
  std::string* (*textField)(Settings&);
  std::int64_t intDefault;
  std::string textDefault;
  bool reported = true;  // whether the settings report shows it
  // For a value written into the zone: what the name server must be able to load.
  std::optional<ZoneValueKind> zoneValue = std::nullopt;
};

std::vector<Setting> settingTable(std::string serial) {
  const std::string domain = kDefaultDomain;
  return {
      {"LOG_LEVEL", "log", "(LOG_LEVEL)\nlog level", [](Settings& s) { return &s.logLevel; },
       nullptr, 50, ""},
      {"HTTP_CLIENT_REQUEST_TIMEOUT", "client-req-to",
       "(HTTP_CLIENT_REQUEST_TIMEOUT)\ntime in seconds for the internal http client to complete "
       "a request",
       [](Settings& s) { return &s.timeouts.request; }, nullptr, 60, ""},
      {"HTTP_CLIENT_CONNECT_TIMEOUT", "client-con-to",
       "(HTTP_CLIENT_CONNECT_TIMEOUT)\ntime in seconds for the internal http client connection "
       "timeout",
       [](Settings& s) { return &s.timeouts.connect; }, nullptr, 5, ""},
      {"HTTP_CLIENT_TLS_TIMEOUT", "client-tls-to",
       "(HTTP_CLIENT_TLS_TIMEOUT)\ntime in seconds for the internal http client to complete a "
       "tls handshake",
       [](Settings& s) { return &s.timeouts.tls; }, nullptr, 5, ""},
      {"HTTP_CLIENT_IDLE_TIMEOUT", "client-idle-to",
       "(HTTP_CLIENT_IDLE_TIMEOUT)\ntime in seconds that the internal http client will keep a "
       "connection open when idle",
       [](Settings& s) { return &s.timeouts.idle; }, nullptr, 5, ""},
      {"TTL", "bind-ttl", "(TTL)\nBind zone time to live", nullptr,
       [](Settings& s) { return &s.zone.TTL; }, 0, "1h", true, ZoneValueKind::kTime},
      {"DOMAIN", "bind-domain", "(DOMAIN)\nBind zone base domain", nullptr,
       [](Settings& s) { return &s.zone.Domain; }, 0, domain, true, ZoneValueKind::kBaseDomain},
      {"EMAIL", "bind-email", "(EMAIL)\nBind zone authority e-mail address", nullptr,
       [](Settings& s) { return &s.zone.Email; }, 0, "domain-admin@" + domain, true,
       ZoneValueKind::kMailbox},
      {"TIMESTAMP", "bind-timestamp", "(TIMESTAMP)\nBind zone serial number", nullptr,
       [](Settings& s) { return &s.zone.Timestamp; }, 0, std::move(serial), true,
       ZoneValueKind::kSerial},
      {"REFRESH", "bind-refresh", "(REFRESH)\nBind zone refresh time", nullptr,
       [](Settings& s) { return &s.zone.Refresh; }, 0, "1h", true, ZoneValueKind::kTime},
      {"RETRY", "bind-retry", "(RETRY)\nBind zone retry time", nullptr,
       [](Settings& s) { return &s.zone.Retry; }, 0, "30m", true, ZoneValueKind::kTime},
      {"EXPIRE", "bind-expire", "(EXPIRE)\nBind zone expire time", nullptr,
       [](Settings& s) { return &s.zone.Expire; }, 0, "1w", true, ZoneValueKind::kTime},
      {"MINIMUM", "bind-minimum", "(MINIMUM)\nBind zone minimum time", nullptr,
       [](Settings& s) { return &s.zone.Minimum; }, 0, "1h", true, ZoneValueKind::kTime},
      {"NS1", "bind-ns1", "(NS1)\nBind zone primary name-server", nullptr,
       [](Settings& s) { return &s.primaryNameServer; }, 0, "", true, ZoneValueKind::kNameServer},
      {"NS2", "bind-ns2", "(NS2)\nBind zone secondary name-server", nullptr,
       [](Settings& s) { return &s.secondaryNameServer; }, 0, "", true, ZoneValueKind::kNameServer},
      {"FILENAME", "filename", "(FILENAME)\nWrite local file to filename", nullptr,
       [](Settings& s) { return &s.outputPath; }, 0, "./response-policy.bind", false},
      {"MAX_ZONE_NAMES", nullptr, "", [](Settings& s) { return &s.maxZoneNames; }, nullptr,
       kDefaultMaxZoneNames, ""},
  };
}

// The SOA mailbox of an e-mail address: every "@" becomes ".".
std::string mailboxOf(std::string email) {
  std::replace(email.begin(), email.end(), '@', '.');
  return email;
}

// A value as the settings report shows it: as it is, unless it holds a character that would not
// show as itself (a line feed would begin a forged log line); then quoted, with escapes.
std::string shownValue(const std::string& value) {
  std::string quoted = quote(value);
  if (quoted.size() == value.size() + 2) return value;
  return quoted;
}

constexpr std::string_view kReportPrefix = "[DEBUG] configuration value set: ";

// The report line of one setting, its name padded to `width`.
std::string reportLine(std::string_view variable, std::size_t width, std::string_view value) {
  std::string line(kReportPrefix);
  line += variable;
  line.resize(kReportPrefix.size() + std::max(width, variable.size()), ' ');
  line += " = ";
  line += value;
  line += '\n';
  return line;
}

// Why `path` cannot hold the kept copies, or empty when it can.
std::string unusableDirectory(const std::string& path) {
  struct stat info;
  if (::stat(path.c_str(), &info) != 0) return std::strerror(errno);
  if (!S_ISDIR(info.st_mode)) return std::strerror(ENOTDIR);
  if (::access(path.c_str(), W_OK | X_OK) != 0) return std::strerror(errno);
  return {};
}

}  // namespace

EnvLookup processEnvironment() {
  return [](const std::string& name) -> std::optional<std::string> {
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
}

std::optional<std::int64_t> getEnvInt(const EnvLookup& env, const std::string& name,
                                      std::int64_t fallback) {
  const std::optional<std::string> value = env(name);
  if (!value || value->empty()) return fallback;
  const ParsedInt parsed = parseInt64(*value, IntSyntax::kDecimal);
  if (parsed.error != IntError::kNone) return std::nullopt;
  return parsed.value;
}

std::string getEnvString(const EnvLookup& env, const std::string& name,
                         const std::string& fallback) {
  std::optional<std::string> value = env(name);
  if (!value || value->empty()) return fallback;
  return std::move(*value);
}

InitResult initialize(const InitInput& input) {
  Logger& log = input.runLogger;
  LogFilter& filter = input.runFilter;
  LogSink& parserOutput = input.parserOutput;

  loadChicagoRules();
  const std::vector<Setting> table = settingTable(chicagoSerial(input.now));

  Settings settings;
  FlagSet flags(input.programName);
  for (const Setting& setting : table) {
    if (setting.intField != nullptr) {
      const std::optional<std::int64_t> value =
          getEnvInt(input.env, setting.variable, setting.intDefault);
      if (!value) {
        // Written before the filter is installed, so it shows at every level.
        log.log(
            formatMessage("[ERROR] Environment variable is not numeric: %s\n", setting.variable));
        return {std::nullopt, 1};
      }
      std::int64_t* field = setting.intField(settings);
      *field = *value;
      if (setting.option != nullptr) flags.addInt(setting.option, setting.help, field);
    } else {
      std::string* field = setting.textField(settings);
      *field = getEnvString(input.env, setting.variable, setting.textDefault);
      flags.addString(setting.option, setting.help, field);
    }
  }

  const FlagParseResult parsed = flags.parse(input.args);
  if (parsed.status != FlagParseStatus::kParsed) {
    parserOutput.write(parsed.output);
    return {std::nullopt, parsed.status == FlagParseStatus::kHelp ? 0 : 2};
  }

  settings.serialFromClock =
      getEnvString(input.env, "TIMESTAMP", "").empty() && !flags.wasGiven("bind-timestamp");

  filter.setMinLevel(minLevelFor(settings.logLevel));
  log.setOutput(filter);

  // Names are padded to the longest reported one, so the "=" line up.
  std::size_t nameWidth = 0;
  for (const Setting& setting : table) {
    if (setting.reported)
      nameWidth = std::max(nameWidth, std::string_view(setting.variable).size());
  }
  for (const Setting& setting : table) {
    if (!setting.reported) continue;
    log.log(reportLine(setting.variable, nameWidth,
                       setting.intField != nullptr ? std::to_string(*setting.intField(settings))
                                                   : shownValue(*setting.textField(settings))));
  }
  // systemd sets STATE_DIRECTORY to every directory of StateDirectory=, separated by colons.
  const std::string states = getEnvString(input.env, "STATE_DIRECTORY", "");
  settings.stateDirectory = states.substr(0, states.find(':'));
  settings.metricsFile = getEnvString(input.env, "METRICS_FILE", "");
  // Unset, they are not reported, so that a run without them logs what it always did.
  if (!settings.stateDirectory.empty())
    log.log(reportLine("STATE_DIRECTORY", nameWidth, shownValue(settings.stateDirectory)));
  if (!settings.metricsFile.empty())
    log.log(reportLine("METRICS_FILE", nameWidth, shownValue(settings.metricsFile)));

  if (settings.primaryNameServer.empty()) {
    log.log("[ERROR] A primary name-server must be identified.");
    parserOutput.write(flags.optionList());
    return {std::nullopt, 1};
  }
  // A zone the name server refuses would leave it serving its old policy until its next
  // restart, and none after it: such a value ends the run before anything is downloaded.
  for (const Setting& setting : table) {
    if (!setting.zoneValue) continue;
    const std::string& value = *setting.textField(settings);
    if (*setting.zoneValue == ZoneValueKind::kNameServer && value.empty()) continue;  // no NS2
    const std::string written =
        *setting.zoneValue == ZoneValueKind::kMailbox ? mailboxOf(value) : value;
    if (!zoneValueLoads(*setting.zoneValue, written)) {
      log.log(refusedZoneValueMessage(*setting.zoneValue, setting.variable, setting.option, value));
      return {std::nullopt, 1};
    }
  }

  if (settings.maxZoneNames <= 0) {
    log.log(
        formatMessage("[FATAL] MAX_ZONE_NAMES is %s; use a positive number of names such as "
                      "%lld\n",
                      quote(getEnvString(input.env, "MAX_ZONE_NAMES", "")).c_str(),
                      static_cast<long long>(kDefaultMaxZoneNames)));
    return {std::nullopt, 1};
  }

  if (!settings.stateDirectory.empty()) {
    if (const std::string why = unusableDirectory(settings.stateDirectory); !why.empty()) {
      log.log("[FATAL] STATE_DIRECTORY (" + settings.stateDirectory +
              ") is not a writable directory: " + why);
      return {std::nullopt, 1};
    }
  }

  settings.zone.NameServers.push_back(settings.primaryNameServer);
  if (!settings.secondaryNameServer.empty()) {
    settings.zone.NameServers.push_back(settings.secondaryNameServer);
  }
  settings.zone.Email = mailboxOf(settings.zone.Email);

  log.log("[DEBUG] Initialization Complete\n");
  return {std::move(settings), 0};
}

}  // namespace rpzgen
