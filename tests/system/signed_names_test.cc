// SPDX-License-Identifier: MIT
// A listed name in a DNSSEC-signed zone, asked by a validating client (the DO bit): each
// resolver rewrites it with the shipped snippet, and BIND without break-dnssec does not.

#include <gtest/gtest.h>

#include <string>

#include "support/policy_world.h"

namespace rpzgen::e2e {
namespace {

class SignedNames : public PolicyWorld, public ::testing::WithParamInterface<Resolver> {};

TEST_P(SignedNames, AreRewrittenForClientsAskingWithDnssec) {
  REQUIRE_PRIVATE_NETWORK();
  ASSERT_NO_FATAL_FAILURE(start(GetParam()));
  const int port = portOf(GetParam());
  // The resolver validates the zone: an unlisted name comes back with the AD flag.
  EXPECT_TRUE(validated(port, "unlisted.example.net")) << readFile(logPath_);
  EXPECT_TRUE(isRewrite(digDnssec(port, kSignedListed))) << digDnssec(port, kSignedListed);
}

INSTANTIATE_TEST_SUITE_P(EachResolver, SignedNames,
                         ::testing::Values(Resolver::kBind, Resolver::kUnbound,
                                           Resolver::kRecursor),
                         [](const ::testing::TestParamInfo<Resolver>& tested) {
                           std::string name = nameOf(tested.param);
                           return name.substr(0, name.find(' '));
                         });

// BIND's default gives validating clients the real, signed answer.
TEST_F(PolicyWorld, BindWithoutBreakDnssecAnswersSignedNamesAsTheyStand) {
  REQUIRE_PRIVATE_NETWORK();
  ASSERT_NO_FATAL_FAILURE(start(Resolver::kBind, [](const std::string& snippet) {
    EXPECT_NE(snippet.find("\tbreak-dnssec yes\n"), std::string::npos) << snippet;
    return replaced(snippet, "\tbreak-dnssec yes\n", "");
  }));
  const std::string answer = digDnssec(kBindPort, kSignedListed);
  EXPECT_EQ(answer.substr(0, answer.find('\n') + 1), kSignedListedAddress) << answer;
  EXPECT_NE(answer.find("A 13 3 "), std::string::npos) << answer;  // its RRSIG
  // Without the DO bit the name is rewritten all the same.
  EXPECT_EQ(dig("127.0.0.1", kBindPort, kSignedListed), kBlockedAnswer);
}

}  // namespace
}  // namespace rpzgen::e2e
