// SPDX-License-Identifier: MIT
#pragma once

// Which part of the address space a peer lies in, so that a download that began on the
// Internet cannot be steered into the host itself or the networks beside it.

#include <sys/socket.h>

#include <optional>
#include <string>
#include <string_view>

namespace rpzgen {

/// The kinds of address a download is told apart by; every kind but kPublic is internal.
enum class AddressClass {
  kPublic,
  kLoopback,     // 127.0.0.0/8, ::1
  kUnspecified,  // 0.0.0.0/8, ::
  kLinkLocal,    // 169.254.0.0/16, fe80::/10
  kMulticast,    // 224.0.0.0/4, ff00::/8
  kPrivate,      // 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16, fc00::/7
  kShared,       // 100.64.0.0/10, carrier-grade NAT
};

/// The class of an IPv4 or IPv6 socket address, an IPv4-mapped IPv6 address classed as the
/// IPv4 address it holds; nullopt for any other family or a short `length`.
std::optional<AddressClass> classifyAddress(const sockaddr* address, socklen_t length);

/// The class as an error text names it: "public", "loopback", "link-local" and so on.
std::string_view addressClassName(AddressClass kind);

/// Whether a connection to an address of class `next` may follow the first connection of the
/// same download, to class `first`: always, unless the first was public and `next` is not.
bool connectionAllowed(AddressClass first, AddressClass next);

/// The numeric text of an IPv4 or IPv6 socket address ("127.0.0.1", "::ffff:10.0.0.1"), or
/// empty for any other family.
std::string addressText(const sockaddr* address, socklen_t length);

}  // namespace rpzgen
