// SPDX-License-Identifier: MIT
#pragma once

// Servers on loopback addresses that misbehave on purpose, for the time limits and read
// errors of the HTTP client and whole runs.

#include <cstddef>
#include <string>
#include <thread>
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

/// A plain HTTP server on `address`:`port` that answers every request with a 200 declaring
/// `declaredLength` bytes, sends `prefix`, and then resets the connection (TCP RST).
class ResettingServer {
 public:
  ResettingServer(const std::string& address, int port, std::string prefix,
                  std::size_t declaredLength);
  ~ResettingServer();
  ResettingServer(const ResettingServer&) = delete;
  ResettingServer& operator=(const ResettingServer&) = delete;

 private:
  int fd_ = -1;
  std::thread thread_;
};

}  // namespace rpzgen::testing
