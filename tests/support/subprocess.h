// SPDX-License-Identifier: MIT
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace rpzgen::testing {

/// The search path every child of the tests gets, and nothing of the caller's.
inline const std::string kPath = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";

/// Runs a command that gets SIGKILL when the test process ends (setpriv --pdeathsig).
inline const std::string kDieWithTest = "/usr/bin/setpriv";

/// How a finished child ended and what it wrote.
struct ProcessResult {
  int exitStatus = -1;    // the exit status, or -1 when a signal ended it
  int signal = 0;         // the ending signal, or 0
  bool timedOut = false;  // killed because it ran past its time limit
  std::string out;
  std::string err;
};

/// Runs `argv` with exactly `env` (NAME=value entries) as its environment and /dev/null as
/// standard input, and collects standard output and standard error. A child still running
/// after `limit` is killed.
ProcessResult runProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                         std::chrono::milliseconds limit = std::chrono::seconds(60));

/// The current process's environment as NAME=value entries.
std::vector<std::string> currentEnvironment();

/// A child started in the background; it is killed and reaped when the object goes.
class BackgroundProcess {
 public:
  /// Starts `argv` with `env`; its standard output and error go to `logPath` (or /dev/null).
  BackgroundProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                    const std::string& logPath = "/dev/null");
  ~BackgroundProcess();
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;

  pid_t pid() const { return pid_; }
  /// True once the child has ended (it is then reaped).
  bool hasEnded();
  /// Sends `signal` and waits for the child; returns its wait status.
  int stop(int signal = 15);

 private:
  pid_t pid_ = -1;
};

}  // namespace rpzgen::testing
