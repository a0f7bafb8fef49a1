// SPDX-License-Identifier: MIT
#include "support/bad_servers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace rpzgen::testing {
namespace {

sockaddr_in loopbackAddress(const std::string& address, int port) {
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, address.c_str(), &in.sin_addr) != 1)
    throw std::runtime_error("not an IPv4 address: " + address);
  return in;
}

int listenOn(const std::string& address, int port, int backlog) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in in = loopbackAddress(address, port);
  if (bind(fd, reinterpret_cast<sockaddr*>(&in), sizeof in) != 0 || listen(fd, backlog) != 0) {
    const std::string reason = std::strerror(errno);
    close(fd);
    throw std::runtime_error("cannot listen on " + address + ":" + std::to_string(port) + ": " +
                             reason);
  }
  return fd;
}

}  // namespace

StallingListener::StallingListener(const std::string& address, int port, bool acceptNothing) {
  // Connections complete in the kernel's queue and wait there unread; a backlog of 0 holds
  // one, so after two fillers later handshakes get no answer at all.
  fd_ = listenOn(address, port, acceptNothing ? 0 : 64);
  sockaddr_in in{};
  socklen_t length = sizeof in;
  // The destructor does not run for a constructor that throws.
  const auto fail = [this](const char* what) {
    const std::string reason = std::strerror(errno);
    for (int fd : fillers_) close(fd);
    close(fd_);
    throw std::runtime_error(std::string(what) + ": " + reason);
  };
  if (getsockname(fd_, reinterpret_cast<sockaddr*>(&in), &length) != 0) fail("getsockname");
  port_ = ntohs(in.sin_port);
  if (!acceptNothing) return;
  for (int i = 0; i < 2; ++i) {
    int client = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (client < 0) fail("socket");
    fillers_.push_back(client);
    // A non-blocking connect is still under way when it returns; any other failure leaves the
    // queue unfilled, and the listener would not stall.
    if (connect(client, reinterpret_cast<sockaddr*>(&in), sizeof in) != 0 && errno != EINPROGRESS)
      fail("cannot fill the listen queue");
  }
  usleep(100 * 1000);
}

StallingListener::~StallingListener() {
  for (int fd : fillers_) close(fd);
  close(fd_);
}

}  // namespace rpzgen::testing
