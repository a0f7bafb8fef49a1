// SPDX-License-Identifier: MIT
#include "allow_list.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

namespace rpzgen {
namespace {

// Checks the allow list against hand-picked names, against a list of domains and against its own
// patterns run as regular expressions, and checks HostSet against isHostOrBelow. For the regular
// expressions, allowListProbes turns kAllowedHostPatterns into literal texts and joins them into
// 20000 names, and matches() must agree with std::regex_search on each one. The patterns are thus
// the reference: a matcher that departs from them fails even where the written-out tables still
// pass.
TEST(AllowList, MatchesWhatItsPatternsFind) {
  struct Case {
    std::string name;
    // The expected result of matches(); a name that matches is taken off the block list.
    bool removed;
  };
  // Some patterns are anchored on the left only: "debian.organic.com" matches, while
  // "mydebian.org" does not because neither the start nor a dot precedes "debian". The text
  // "local" matches anywhere, but only in lower case.
  const std::vector<Case> cases = {
      {"localhost", true},
      {"localfoo.example.com", true},
      {"mylocalnews.com", true},
      {"LOCAL.example.com", false},
      {"Localhost.com", false},
      {"broadcasthost", true},
      {"ip6-allrouters.example", true},
      {"ip6-allnode.example", false},
      {"debian.org", true},
      {"www.debian.org", true},
      {"debian.org.example.com", true},
      {"debian.organic.com", true},
      {"mydebian.org", false},
      {"mydebian.org.debian.org", true},
      {"debianXorg", false},
      {"s.youtube.com", true},
      {"ads.youtube.com", false},
      {"clients1.google.com", true},
      {"x.clients9.google.com", true},
      {"clients-.google.com", true},
      {"clients.google.com", false},
      {"clients12.google.com", false},
      {"aclients1.google.com", false},
      {"clients\xC3\xA9.google.com", true},          // one two-byte character
      {"clients\xC3.google.com", true},              // one invalid byte
      {"clients\xE2\x80.google.com", false},         // two invalid bytes: two characters
      {"clients\xF0\x9F\x98\x80.google.com", true},  // one four-byte character
      {"clients\n.google.com", false},
      {"android.clients.google.com", true},
      {"ocsp.pki.goog", true},
      {"ocsp.pki.google", true},
      {"ocspXpki.goog", false},
      {"example.com", false},
  };
  for (const Case& c : cases) {
    // PrintToString escapes the newline and the invalid bytes, which would garble the failure
    // message if written raw.
    EXPECT_EQ(allowedHosts().matches(c.name), c.removed) << ::testing::PrintToString(c.name);
  }
}

// The domains whose breakage hurts most (connectivity checks, certificate revocation, updates,
// time), written out once more so that a slip in the table cannot pass unseen.
TEST(HostSet, TakesTheHostsAndNamesBelowThemInEitherCase) {
  const struct {
    std::string_view name;
    bool below;
  } cases[] = {
      {"adaway.org", true},     {"ADAway.Org", true},   {"adaway.org.", false},
      {"a.b.adaway.org", true}, {"xadaway.org", false}, {"adaway.org.example", false},
      {"adaway.org..", false},  {"daway.org", false},   {"", false},
      {"adaway.orgx", false},
  };
  const std::vector<std::string> hosts = {"a.io", "adaway.org"};  // one host under 8 bytes
  const HostSet set(hosts);
  // No name in the table touches "a.io", so the set and the single-host function must give the
  // same answers.
  for (const auto& c : cases) {
    EXPECT_EQ(isHostOrBelow(c.name, "adaway.org"), c.below) << c.name;
    EXPECT_EQ(set.covers(c.name), c.below) << c.name;
  }
  // The short host gets its own checks: a name below it in upper case, and one that ends in its
  // text without a dot in between.
  EXPECT_TRUE(set.covers("X.A.IO"));
  EXPECT_FALSE(set.covers("xa.io"));
}

TEST(AllowList, MatchesTheDomainsThatBlocklistsBreak) {
  const std::vector<std::string> domains = {"msftncsi.com",        "msftconnecttest.com",
                                            "captive.apple.com",   "connectivitycheck.gstatic.com",
                                            "digicert.com",        "lencr.org",
                                            "letsencrypt.org",     "ocsp.apple.com",
                                            "ocsp.pki.goog",       "windowsupdate.com",
                                            "clients4.google.com", "android.clients.google.com",
                                            "time.windows.com",    "debian.org",
                                            "mzstatic.com",        "icloud.com",
                                            "s.youtube.com",       "ntp.org",
                                            "ubuntu.com"};
  for (const std::string& domain : domains) {
    EXPECT_TRUE(allowedHosts().matches(domain)) << domain;
    EXPECT_TRUE(allowedHosts().matches("host." + domain)) << domain;
    // "xntp.org" must stay blocked although "host.ntp.org" is allowed. A domain matched by an
    // unanchored pattern would fail here, so it does not belong in this list.
    EXPECT_FALSE(allowedHosts().matches("x" + domain)) << domain;
  }
}

// Names built from the patterns' own texts, cut, joined and varied, so that near misses abound.
std::vector<std::string> allowListProbes() {
  // The empty piece lets a probe come out shorter, and pieces ending in a dot put a pattern's text
  // at the start of a label.
  std::vector<std::string> pieces = {"",    ".",  "x",        "x.",      "-", "1",
                                     "ab.", "s.", "clients1", "clients", "X"};
  for (const std::string_view pattern : kAllowedHostPatterns) {
    std::string literal;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
      if (pattern.substr(i).starts_with(R"((^|\.))")) {
        // The group is six characters long: five are skipped here and the sixth by the loop's own
        // step.
        i += 5;
      } else if (pattern[i] == '\\') {
        // An escaped character stands for itself, so "\." adds a plain dot. No pattern may end in
        // a lone backslash.
        literal += pattern[++i];
      } else {
        literal += pattern[i];
      }
    }
    pieces.push_back(literal);
    // Cutting one byte off either end gives near misses. Each pattern must leave at least one byte
    // of text, since substr(1) throws on an empty string.
    pieces.push_back(literal.substr(1));
    pieces.push_back(literal.substr(0, literal.size() - 1));
  }
  // The seed is fixed and the standard defines this generator's output, so every run sees the same
  // probes and a failure can be repeated.
  std::mt19937 random(7);
  std::vector<std::string> probes;
  for (int i = 0; i < 20000; ++i) {
    std::string probe;
    const int parts = 1 + static_cast<int>(random() % 3);
    for (int p = 0; p < parts; ++p) probe += pieces[random() % pieces.size()];
    // Flipping this bit changes the case of an ASCII letter ('a' 0x61 becomes 'A' 0x41) and turns
    // a dot into a control character. The test for an empty probe comes first because the index is
    // taken modulo its size.
    if (!probe.empty() && random() % 4 == 0) probe[random() % probe.size()] ^= 0x20;
    probes.push_back(probe);
  }
  return probes;
}

TEST(AllowList, AgreesWithTheRegularExpressions) {
  std::vector<std::regex> expressions;
  for (const std::string_view pattern : kAllowedHostPatterns) {
    // std::regex has no constructor for a string_view, so the pattern is passed as a pair of
    // iterators.
    expressions.emplace_back(pattern.begin(), pattern.end());
  }
  int removed = 0;
  for (const std::string& probe : allowListProbes()) {
    const bool expected =
        std::any_of(expressions.begin(), expressions.end(),
                    [&](const std::regex& e) { return std::regex_search(probe, e); });
    ASSERT_EQ(allowedHosts().matches(probe), expected) << '"' << probe << '"';
    removed += expected ? 1 : 0;
  }
  // Between 5% and 95% of the 20000 probes must match; if nearly all went one way, agreement would
  // prove little.
  EXPECT_GT(removed, 1000);
  EXPECT_LT(removed, 19000);
}

}  // namespace
}  // namespace rpzgen
