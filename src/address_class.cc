// SPDX-License-Identifier: MIT
#include "address_class.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>
#include <cstring>

namespace rpzgen {
namespace {

// Whether the top `bits` bits of `address` are those of `prefix`.
constexpr bool inPrefix(std::uint32_t address, std::uint32_t prefix, int bits) {
  // A shift by 32 is undefined for a 32-bit value, so zero bits gets its own empty mask; 12 bits
  // gives 0xfff00000.
  const std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
  // Only `address` is masked, so `prefix` must have its low bits clear or nothing can match.
  return (address & mask) == prefix;
}

// `address` in host byte order.
AddressClass classifyIPv4(std::uint32_t address) {
  if (inPrefix(address, 0x7f000000, 8)) return AddressClass::kLoopback;
  // Linux connects to 0.0.0.0 as to the host itself.
  if (inPrefix(address, 0x00000000, 8)) return AddressClass::kUnspecified;
  if (inPrefix(address, 0xa9fe0000, 16)) return AddressClass::kLinkLocal;
  if (inPrefix(address, 0xe0000000, 4)) return AddressClass::kMulticast;
  if (inPrefix(address, 0x0a000000, 8) || inPrefix(address, 0xac100000, 12) ||
      inPrefix(address, 0xc0a80000, 16))
    return AddressClass::kPrivate;
  if (inPrefix(address, 0x64400000, 10)) return AddressClass::kShared;
  return AddressClass::kPublic;
}

AddressClass classifyIPv6(const in6_addr& address) {
  const unsigned char* b = address.s6_addr;
  if (IN6_IS_ADDR_V4MAPPED(&address)) {
    return classifyIPv4(std::uint32_t{b[12]} << 24 | std::uint32_t{b[13]} << 16 |
                        std::uint32_t{b[14]} << 8 | b[15]);
  }
  if (IN6_IS_ADDR_LOOPBACK(&address)) return AddressClass::kLoopback;
  if (IN6_IS_ADDR_UNSPECIFIED(&address)) return AddressClass::kUnspecified;
  // Ten bits are the first byte and the top two of the second, so fe80 to febf match and fec0 does
  // not.
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return AddressClass::kLinkLocal;
  if (b[0] == 0xff) return AddressClass::kMulticast;
  if ((b[0] & 0xfe) == 0xfc) return AddressClass::kPrivate;
  return AddressClass::kPublic;
}

}  // namespace

std::optional<AddressClass> classifyAddress(const sockaddr* address, socklen_t length) {
  if (address == nullptr) return std::nullopt;
  // The length check comes before the copy, which reads a whole sockaddr_in; a longer buffer is
  // accepted.
  if (address->sa_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    sockaddr_in in;
    std::memcpy(&in, address, sizeof in);
    // The prefixes are compared in host byte order, but the socket address holds network order.
    return classifyIPv4(ntohl(in.sin_addr.s_addr));
  }
  if (address->sa_family == AF_INET6 && length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    sockaddr_in6 in6;
    std::memcpy(&in6, address, sizeof in6);
    return classifyIPv6(in6.sin6_addr);
  }
  return std::nullopt;
}

std::string_view addressClassName(AddressClass kind) {
  switch (kind) {
    case AddressClass::kPublic:
      return "public";
    case AddressClass::kLoopback:
      return "loopback";
    case AddressClass::kUnspecified:
      return "unspecified";
    case AddressClass::kLinkLocal:
      return "link-local";
    case AddressClass::kMulticast:
      return "multicast";
    case AddressClass::kPrivate:
      return "private";
    case AddressClass::kShared:
      return "shared";
  }
  // Reached only by a value that is none of the enumerators.
  return "unknown";
}

bool connectionAllowed(AddressClass first, AddressClass next) {
  return first != AddressClass::kPublic || next == AddressClass::kPublic;
}

std::string addressText(const sockaddr* address, socklen_t length) {
  char text[INET6_ADDRSTRLEN] = {};
  if (address == nullptr) return {};
  if (address->sa_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    sockaddr_in in;
    std::memcpy(&in, address, sizeof in);
    // inet_ntop takes network byte order, so unlike in classifyAddress nothing is swapped; if it
    // fails, the result is the empty string below.
    if (inet_ntop(AF_INET, &in.sin_addr, text, sizeof text) != nullptr) return text;
  } else if (address->sa_family == AF_INET6 &&
             length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    sockaddr_in6 in6;
    std::memcpy(&in6, address, sizeof in6);
    if (inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof text) != nullptr) return text;
  }
  return {};
}

}  // namespace rpzgen
