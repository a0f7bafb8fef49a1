// SPDX-License-Identifier: MIT
#pragma once

// What a run tells a monitoring system: one file in the Prometheus text exposition format, for
// node_exporter's textfile collector.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace rpzgen {

/// How one list fared in a run.
struct SourceReport {
  std::string url;
  bool up = false;          // its host answered with the list or said it had not changed
  bool copyUsed = false;    // its kept copy stood in
  std::uint64_t names = 0;  // names its text gave, before de-duplication
  std::uint64_t bytes = 0;  // decoded bytes of its text
  // With copies kept: when its host last gave or confirmed it (seconds since the epoch).
  std::optional<std::int64_t> lastSuccess;
};

/// How a run fared, and the zone it left on disk.
struct RunReport {
  bool success = false;   // this run wrote the zone
  double finishedAt = 0;  // seconds since the epoch
  double durationSeconds = 0;
  std::optional<double> lastSuccess;  // the end of the last run that wrote the zone
  std::optional<std::uint64_t> zoneNames;
  std::optional<std::uint32_t> zoneSerial;
  bool withCopies = false;  // STATE_DIRECTORY is set: the per-list last success is known
  std::vector<SourceReport> sources;
};

/// The report as exposition text: HELP and TYPE lines and one sample per series.
std::string renderMetrics(const RunReport& report);

/// Replaces the file at `path` with `text` at once (a new file beside it, renamed over it);
/// returns why it could not be, or nullopt.
std::optional<std::string> writeMetricsFile(const std::string& path, const std::string& text);

}  // namespace rpzgen
