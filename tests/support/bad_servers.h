// SPDX-License-Identifier: MIT
#pragma once

// Listeners on loopback addresses that misbehave on purpose, for the time limits of the HTTP
// client and whole runs.

#include <string>
#include <vector>

namespace rpzgen::testing {

/// A listening socket on `address`:`port` (0: a free port) that stalls every client. With
/// `acceptNothing` its accept queue is full, so the TCP handshake of a new connection never
/// completes; otherwise connections are accepted by the kernel and then neither read nor
/// written. Throws when it cannot listen.
class StallingListener {
 public:
  StallingListener(const std::string& address, int port, bool acceptNothing);
  ~StallingListener();
  StallingListener(const StallingListener&) = delete;
  StallingListener& operator=(const StallingListener&) = delete;

  /// The port it listens on.
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::vector<int> fillers_;
};

}  // namespace rpzgen::testing
