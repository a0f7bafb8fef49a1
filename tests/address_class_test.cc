// SPDX-License-Identifier: MIT
#include "address_class.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/un.h>

#include <string>
#include <vector>

namespace rpzgen {
namespace {

// `text` as a socket address of the family its form says.
sockaddr_storage socketAddress(const std::string& text, socklen_t& length) {
  sockaddr_storage storage{};
  if (text.find(':') == std::string::npos) {
    auto* in = reinterpret_cast<sockaddr_in*>(&storage);
    in->sin_family = AF_INET;
    // inet_pton returns 1 only for text it could parse. A fatal ASSERT cannot be used here because
    // it needs a function returning void, so a bad text is reported and the address stays zero.
    EXPECT_EQ(inet_pton(AF_INET, text.c_str(), &in->sin_addr), 1) << text;
    length = sizeof(sockaddr_in);
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
    in6->sin6_family = AF_INET6;
    EXPECT_EQ(inet_pton(AF_INET6, text.c_str(), &in6->sin6_addr), 1) << text;
    // The length is that of the family's own structure, not of the larger storage, because the
    // length is part of what the tests exercise.
    length = sizeof(sockaddr_in6);
  }
  return storage;
}

// Goes through socketAddress, so the length always fits the family; nullopt means that the address
// has no class.
std::optional<AddressClass> classOf(const std::string& text) {
  socklen_t length = 0;
  sockaddr_storage storage = socketAddress(text, length);
  return classifyAddress(reinterpret_cast<const sockaddr*>(&storage), length);
}

TEST(AddressClass, EachRangeAndItsEdges) {
  using enum AddressClass;
  const std::vector<std::pair<std::string, AddressClass>> cases = {
      {"8.8.8.8", kPublic},
      {"198.18.0.1", kPublic},  // benchmarking, not internal: the tests' "Internet" hop
      {"0.0.0.0", kUnspecified},
      {"0.1.2.3", kUnspecified},
      {"1.0.0.0", kPublic},
      {"126.255.255.255", kPublic},
      {"127.0.0.1", kLoopback},
      {"127.255.255.255", kLoopback},
      {"128.0.0.0", kPublic},
      {"9.255.255.255", kPublic},
      {"10.0.0.0", kPrivate},
      {"10.255.255.255", kPrivate},
      {"11.0.0.0", kPublic},
      {"172.15.255.255", kPublic},
      {"172.16.0.0", kPrivate},
      {"172.31.255.255", kPrivate},
      {"172.32.0.0", kPublic},
      {"192.167.255.255", kPublic},
      {"192.168.0.0", kPrivate},
      {"192.168.255.255", kPrivate},
      {"192.169.0.0", kPublic},
      {"100.63.255.255", kPublic},
      {"100.64.0.0", kShared},
      {"100.127.255.255", kShared},
      {"100.128.0.0", kPublic},
      {"169.253.255.255", kPublic},
      {"169.254.0.0", kLinkLocal},
      {"169.254.169.254", kLinkLocal},
      {"169.255.0.0", kPublic},
      {"223.255.255.255", kPublic},
      {"224.0.0.1", kMulticast},
      {"239.255.255.255", kMulticast},
      {"240.0.0.0", kPublic},
      {"2001:db8::1", kPublic},
      {"::", kUnspecified},
      {"::1", kLoopback},
      {"::2", kPublic},
      {"fe80::1", kLinkLocal},
      {"febf:ffff::1", kLinkLocal},
      {"fec0::1", kPublic},
      {"fbff::1", kPublic},
      {"fc00::1", kPrivate},
      {"fdff:ffff::1", kPrivate},
      {"fe00::1", kPublic},
      {"ff02::1", kMulticast},
      {"ffff::1", kMulticast},
      // An IPv4-mapped IPv6 address reaches the IPv4 address it holds.
      {"::ffff:127.0.0.1", kLoopback},
      {"::ffff:0.0.0.0", kUnspecified},
      {"::ffff:10.1.2.3", kPrivate},
      {"::ffff:100.64.0.1", kShared},
      {"::ffff:169.254.169.254", kLinkLocal},
      {"::ffff:224.0.0.1", kMulticast},
      {"::ffff:8.8.8.8", kPublic},
  };
  for (const auto& [text, expected] : cases) {
    std::optional<AddressClass> got = classOf(text);
    // Fatal, because the next line dereferences the optional.
    ASSERT_TRUE(got) << text;
    // Comparing the names makes a failure show words; a scoped enumeration has no readable printed
    // form of its own.
    EXPECT_EQ(addressClassName(*got), addressClassName(expected)) << text;
  }
}

TEST(AddressClass, OtherFamiliesAndShortAddressesHaveNoClass) {
  sockaddr_un local{};
  local.sun_family = AF_UNIX;
  // The length covers the whole structure, so it is the family alone that leaves this address
  // without a class.
  EXPECT_EQ(classifyAddress(reinterpret_cast<const sockaddr*>(&local), sizeof local), std::nullopt);
  socklen_t length = 0;
  sockaddr_storage v6 = socketAddress("::1", length);
  // The family says IPv6 but the length is only that of the smaller IPv4 structure, which ends
  // before the last bytes of the IPv6 address.
  EXPECT_EQ(classifyAddress(reinterpret_cast<const sockaddr*>(&v6), sizeof(sockaddr_in)),
            std::nullopt);
  EXPECT_EQ(addressText(reinterpret_cast<const sockaddr*>(&local), sizeof local), "");
}

TEST(AddressClass, TextIsTheNumericForm) {
  for (const std::string text : {"127.0.0.1", "::1", "::ffff:10.0.0.1", "fe80::1"}) {
    socklen_t length = 0;
    sockaddr_storage storage = socketAddress(text, length);
    // The texts are already in the shortest form, so parsing and printing must give back the same
    // characters. A mapped address keeps its "::ffff:" prefix here, although its class is that of
    // the IPv4 address inside.
    EXPECT_EQ(addressText(reinterpret_cast<const sockaddr*>(&storage), length), text);
  }
}

// Only a download that began on a public address is kept there; one that began inside (the
// test worlds, a mirror on the LAN) may go anywhere.
TEST(AddressClass, InternalAddressesAreRefusedOnlyAfterAPublicFirstConnection) {
  using enum AddressClass;
  // The six classes other than kPublic that the range table uses. A new internal class has to be
  // added here too, or its pairs go untested.
  const AddressClass internal[] = {kLoopback,  kUnspecified, kLinkLocal,
                                   kMulticast, kPrivate,     kShared};
  EXPECT_TRUE(connectionAllowed(kPublic, kPublic));
  // Six classes give six refusals after a public start, and 36 internal pairs that must all be
  // allowed.
  for (AddressClass next : internal) {
    EXPECT_FALSE(connectionAllowed(kPublic, next)) << addressClassName(next);
    for (AddressClass first : internal) {
      EXPECT_TRUE(connectionAllowed(first, next)) << addressClassName(first);
      EXPECT_TRUE(connectionAllowed(first, kPublic)) << addressClassName(first);
    }
  }
}

}  // namespace
}  // namespace rpzgen
