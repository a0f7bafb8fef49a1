// SPDX-License-Identifier: MIT
#include "support/rpzgen_run.h"

#include <sys/resource.h>

#include "support/paths.h"

namespace rpzgen::testing {

// Runs the built program through runProcess and pairs its result with the peak memory of reaped
// children; runRpzgen adds no variables of its own, so a caller appends sanitizerSettings to `env`
// itself.
std::vector<std::string> sanitizerSettings() {
  std::vector<std::string> settings;
  for (const std::string& entry : currentEnvironment()) {
    for (const char* sanitizer :
         {"ASAN_OPTIONS=", "UBSAN_OPTIONS=", "TSAN_OPTIONS=", "LSAN_OPTIONS="})
      if (entry.rfind(sanitizer, 0) == 0) settings.push_back(entry);
  }
  return settings;
}

MeasuredRun runRpzgen(const std::vector<std::string>& env, const std::vector<std::string>& wrapper,
                      std::chrono::milliseconds limit) {
  // Wrapper words come first, and the first of them must be a full path: the child is started with
  // execve, which searches no PATH.
  std::vector<std::string> argv = wrapper;
  argv.push_back(rpzgenBinary());
  MeasuredRun run;
  run.result = runProcess(argv, env, limit);
  rusage usage{};
  getrusage(RUSAGE_CHILDREN, &usage);
  run.maxRssKiB = usage.ru_maxrss;
  return run;
}

}  // namespace rpzgen::testing
