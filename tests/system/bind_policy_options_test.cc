// SPDX-License-Identifier: MIT
// The options every shipped BIND snippet sets around the policy: each snippet loads, and
// with named.conf.rpz a listed name is rewritten without a query to its servers and
// without a log line per rewrite, while the operator's override rules stay logged.

#include <gtest/gtest.h>

#include <string>

#include "support/policy_world.h"

namespace rpzgen::e2e {
namespace {

TEST(ShippedBindSnippets, PassNamedCheckconf) {
  for (const char* name :
       {"named.conf.rpz", "named.conf.rpz-primary", "named.conf.rpz-secondary"}) {
    const fs::path snippet = fs::path(testing::sourceDir()) / "packaging" / name;
    testing::ProcessResult checked =
        testing::runProcess({"/usr/bin/named-checkconf", snippet.string()}, {kPath});
    EXPECT_EQ(checked.exitStatus, 0) << name << "\n" << checked.out << checked.err;
  }
}

class BindListedName : public PolicyWorld, public ::testing::WithParamInterface<bool> {};

// With the snippet as shipped (false) and with BIND's default qname-wait-recurse yes (true),
// which makes named resolve the listed name before rewriting it.
TEST_P(BindListedName, ReachesItsServersOnlyWithoutQnameWaitRecurseNo) {
  REQUIRE_PRIVATE_NETWORK();
  const bool waitForRecursion = GetParam();
  ASSERT_NO_FATAL_FAILURE(start(Resolver::kBind, [&](const std::string& snippet) {
    EXPECT_NE(snippet.find("\tqname-wait-recurse no;\n"), std::string::npos) << snippet;
    return waitForRecursion ? replaced(snippet, "qname-wait-recurse no;", "qname-wait-recurse yes;")
                            : snippet;
  }));
  EXPECT_EQ(dig("127.0.0.1", kBindPort, kSignedListed), kBlockedAnswer);
  const std::string query = "query: " + kSignedListed + " IN A";
  if (waitForRecursion) {
    EXPECT_TRUE(
        waitUntil([&] { return fileHolds(authorityLog(), query); }, std::chrono::seconds(2)))
        << readFile(authorityLog());
  } else {
    // named answered without it; had it asked, the query would be logged by now.
    EXPECT_FALSE(fileHolds(authorityLog(), query)) << readFile(authorityLog());
  }
  // rpzgen's zone logs no rewrite.
  EXPECT_FALSE(fileHolds(logPath_, "rpz QNAME")) << readFile(logPath_);
}

INSTANTIATE_TEST_SUITE_P(AsShippedAndWithout, BindListedName, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& tested) {
                           return tested.param ? "WithQnameWaitRecurseYes" : "AsShipped";
                         });

}  // namespace
}  // namespace rpzgen::e2e
