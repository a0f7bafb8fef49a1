// SPDX-License-Identifier: MIT
#pragma once

// Whole rpzgen runs, for every test world: the built program with exactly the environment a
// test gives it, which carries the sanitizers' settings when the suite runs under them.

#include <chrono>
#include <string>
#include <vector>

#include "support/subprocess.h"

namespace rpzgen::testing {

/// This process's sanitizer settings (ASAN_OPTIONS and the like) as NAME=value entries, for
/// the environment of a run.
std::vector<std::string> sanitizerSettings();

/// A finished run and the peak resident memory of the largest child reaped so far, in KiB.
struct MeasuredRun {
  ProcessResult result;
  long maxRssKiB = 0;
};

/// Runs build/rpzgen with exactly `env`, behind the command words of
/// `wrapper` (such as setpriv), and measures it (getrusage of the reaped children).
MeasuredRun runRpzgen(const std::vector<std::string>& env,
                      const std::vector<std::string>& wrapper = {},
                      std::chrono::milliseconds limit = std::chrono::seconds(60));

}  // namespace rpzgen::testing
