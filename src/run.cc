// SPDX-License-Identifier: MIT
#include "run.h"

#include <malloc.h>
#include <signal.h>
#include <sys/stat.h>

#include <charconv>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "clean.h"
#include "file_replace.h"
#include "http_client.h"
#include "list_copies.h"
#include "log.h"
#include "metrics.h"
#include "previous_serial.h"
#include "retrieval.h"
#include "settings.h"
#include "spare_pages.h"
#include "zone.h"

namespace rpzgen {
namespace {

// A run stopped by the operator or the scheduler must not leave a half-written temporary
// zone file beside the real one; the previous zone is never touched before the rename.
extern "C" void onTerminationSignal(int signal) {
  removePendingTemporaryFile();
  ::signal(signal, SIG_DFL);
  ::raise(signal);
}

// A run's big buffers (bodies growing as they arrive, name lists, sort records, the zone text)
// are made and dropped once each. By default the allocator raises its threshold for giving
// blocks their own mapping after each such block is freed, and then keeps later ones in its
// heaps, where their pages stay resident after they are freed: a fixed threshold gives every
// large block back at once, which keeps the run's peak within the texts, names and zone.
void returnLargeBlocksAtOnce() { mallopt(M_MMAP_THRESHOLD, static_cast<int>(kOwnMappingBytes)); }

void installTerminationHandlers() {
  struct sigaction action {};
  action.sa_handler = onTerminationSignal;
  sigemptyset(&action.sa_mask);
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) sigaction(signal, &action, nullptr);
}

double secondsSinceEpoch(std::chrono::system_clock::time_point when) {
  return std::chrono::duration<double>(when.time_since_epoch()).count();
}

// Writes the run's metrics when METRICS_FILE asks for them: `written` says whether this run
// wrote the zone, whose names and serial it then gives; otherwise they come from the file.
void reportRun(const Settings& settings, std::chrono::system_clock::time_point started,
               std::vector<SourceReport> sources, std::optional<std::uint64_t> writtenNames) {
  if (settings.metricsFile.empty()) return;
  const auto finished = std::chrono::system_clock::now();
  RunReport report;
  report.success = writtenNames.has_value();
  report.finishedAt = secondsSinceEpoch(finished);
  report.durationSeconds = std::chrono::duration<double>(finished - started).count();
  report.withCopies = !settings.stateDirectory.empty();
  report.sources = std::move(sources);
  if (report.success) {
    report.lastSuccess = report.finishedAt;
    report.zoneNames = writtenNames;
    const std::string& serial = settings.zone.Timestamp;
    std::uint32_t value = 0;
    if (std::from_chars(serial.data(), serial.data() + serial.size(), value).ec == std::errc{})
      report.zoneSerial = value;
  } else {
    // Only a regular file is read: a FIFO there would never end the read.
    struct stat info;
    if (::stat(settings.outputPath.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
      report.lastSuccess = static_cast<double>(info.st_mtim.tv_sec) +
                           static_cast<double>(info.st_mtim.tv_nsec) / 1e9;
      report.zoneNames = countZoneFileNames(settings.outputPath);
      if (auto serial = readZoneSerial(settings.outputPath)) report.zoneSerial = *serial;
    }
  }
  if (auto failure = writeMetricsFile(settings.metricsFile, renderMetrics(report)))
    logger().log("[WARNING] Unable to write the metrics file (" + settings.metricsFile +
                 "): " + *failure);
}

}  // namespace

int run(int argc, char** argv) {
  initHttpLibrary();
  installTerminationHandlers();
  returnLargeBlocksAtOnce();

  InitInput input;
  input.env = processEnvironment();
  input.programName = argc > 0 ? argv[0] : "rpzgen";
  for (int i = 1; i < argc; ++i) input.args.emplace_back(argv[i]);
  input.now = std::chrono::system_clock::now();

  InitResult init = initialize(input);
  if (!init.settings) return init.exitStatus;
  Settings& settings = *init.settings;

  std::optional<ListCopyStore> copies;
  if (!settings.stateDirectory.empty()) copies.emplace(settings.stateDirectory);
  RetrievalResult retrieved = getListData(settings.timeouts, copies ? &*copies : nullptr);
  if (!retrieved.anySourceFetched) {
    // An outage must not switch blocking off by overwriting the zone with an empty one.
    logf("[FATAL] No blocklist could be downloaded; leaving %s unchanged\n",
         settings.outputPath.c_str());
    reportRun(settings, input.now, std::move(retrieved.sources), std::nullopt);
    return 1;
  }

  CleanCounts counts;
  settings.zone.BadDomains = cleanSplitNames(
      {std::move(retrieved.list.names), std::move(retrieved.tooLong), std::move(retrieved.allowed)},
      counts, true);
  // One list host's answer must not hand the name server a zone too big for its memory.
  const std::size_t names = settings.zone.BadDomains.size();
  if (names > static_cast<std::uint64_t>(settings.maxZoneNames)) {
    logf(
        "[FATAL] The zone would hold %zu names, more than MAX_ZONE_NAMES (%lld); leaving %s "
        "unchanged\n",
        names, static_cast<long long>(settings.maxZoneNames), settings.outputPath.c_str());
    reportRun(settings, input.now, std::move(retrieved.sources), std::nullopt);
    return 1;
  }

  // Secondaries ignore a zone whose serial is not newer than theirs, so a rerun in the same
  // minute, or in the hour that repeats when daylight time ends, must not reuse the clock's.
  if (settings.serialFromClock) {
    settings.zone.Timestamp = serialForZoneFile(settings.zone.Timestamp, settings.outputPath);
  }

  // Once the zone text is rendered the list texts are done with. Freed while the file is
  // written and flushed, they no longer wait for the end of the process to be taken back.
  std::vector<std::unique_ptr<std::string>> texts = std::move(retrieved.list.texts);
  const auto releaseTexts = [&texts] { texts.clear(); };
  if (auto error = buildBindResponsePolicyFile(settings.zone, settings.outputPath, releaseTexts)) {
    logger().log("[FATAL] " + *error);
    reportRun(settings, input.now, std::move(retrieved.sources), std::nullopt);
    return 1;
  }
  reportRun(settings, input.now, std::move(retrieved.sources), names);
  return 0;
}

}  // namespace rpzgen
