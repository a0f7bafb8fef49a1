// SPDX-License-Identifier: MIT
#include "clean.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <regex>
#include <string>
#include <unordered_set>
#include <vector>

#include "allow_list.h"
#include "support/log_capture.h"

namespace rpzgen {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::EndsWith;
using Names = std::vector<std::string>;

NameList views(const Names& names) { return NameList(names.begin(), names.end()); }
Names strings(const NameList& names) { return Names(names.begin(), names.end()); }

Names clean(const Names& input, CleanCounts& counts) {
  return strings(cleanBadDomains(views(input), counts));
}

TEST(Clean, LogsTheFourCountsInStageOrder) {
  testing::LogCapture log;
  const Names input = {"b.com",       "a.com",        "b.com", std::string(201, 'x'),
                       "local.b.com", "x.debian.org", "a.com"};
  const Names kept = strings(cleanBadDomains(views(input)));
  EXPECT_THAT(kept, ElementsAre("a.com", "b.com"));
  EXPECT_THAT(log.messages(),
              ElementsAre(EndsWith("[INFO] Duplicate items removed: 2\n"),
                          EndsWith("[INFO] Hosts with too many characters removed: 1\n"),
                          EndsWith("[INFO] Allowed hosts removed: 2\n"),
                          EndsWith("[INFO] Total domains in list at end: 2.\n")));
}

TEST(Clean, EmptyInputGivesNothing) {
  CleanCounts counts{9, 9, 9, 9};
  EXPECT_TRUE(clean({}, counts).empty());
  EXPECT_EQ(counts.duplicates + counts.tooLong + counts.allowed + counts.remaining, 0u);
}

TEST(Clean, KeepsEachNameOnceComparingBytesExactly) {
  CleanCounts counts;
  EXPECT_THAT(clean({"b.com", "a.com", "b.com", "B.com", "b.com.", "a.com", "b.com"}, counts),
              ElementsAre("B.com", "a.com", "b.com", "b.com."));
  EXPECT_EQ(counts.duplicates, 3u);
  EXPECT_EQ(counts.remaining, 4u);
}

TEST(Clean, DropsNamesOfMoreThan200Characters) {
  const std::string e = "\xC3\xA9";  // one character in two bytes
  std::string e200;
  for (int i = 0; i < 200; ++i) e200 += e;
  struct Case {
    std::string name;
    bool kept;
  };
  const std::vector<Case> cases = {
      {std::string(200, 'a'), true},
      {std::string(201, 'a'), false},
      {e200, true},
      {e200 + e, false},
      {std::string(200, '\xFF'), true},  // each invalid byte is one character
      {std::string(201, '\xFF'), false},
      {e200.substr(0, 399), true},  // 199 characters and a lone lead byte
      {e200 + "\xA9", false},       // 200 characters and a stray continuation byte
  };
  for (const Case& c : cases) {
    CleanCounts counts;
    const Names kept = clean({c.name}, counts);
    EXPECT_EQ(kept.size(), c.kept ? 1u : 0u) << c.name.size() << " bytes";
    EXPECT_EQ(counts.tooLong, c.kept ? 0u : 1u) << c.name.size() << " bytes";
  }
  // A long name that repeats counts once as a repeat and once as too long.
  CleanCounts counts;
  EXPECT_TRUE(clean({std::string(256, 'a'), std::string(256, 'a')}, counts).empty());
  EXPECT_EQ(counts.duplicates, 1u);
  EXPECT_EQ(counts.tooLong, 1u);
}

TEST(Clean, AllowListRemovesWhatItsPatternsFind) {
  struct Case {
    std::string name;
    bool removed;
  };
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
    EXPECT_EQ(allowedHosts().matches(c.name), c.removed) << ::testing::PrintToString(c.name);
  }
  CleanCounts counts;
  EXPECT_THAT(clean({"b.com", "mylocal.com", "x.icloud.com", "a.com"}, counts),
              ElementsAre("a.com", "b.com"));
  EXPECT_EQ(counts.allowed, 2u);
}

// The domains whose breakage hurts most (connectivity checks, certificate revocation, updates,
// time), written out once more so that a slip in the table cannot pass unseen.
TEST(Clean, AllowListKeepsTheDomainsThatBlocklistsBreak) {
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
    EXPECT_FALSE(allowedHosts().matches("x" + domain)) << domain;
  }
}

// Names built from the patterns' own texts, cut, joined and varied, so that near misses abound.
std::vector<std::string> allowListProbes() {
  std::vector<std::string> pieces = {"",    ".",  "x",        "x.",      "-", "1",
                                     "ab.", "s.", "clients1", "clients", "X"};
  for (const std::string_view pattern : kAllowedHostPatterns) {
    std::string literal;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
      if (pattern.substr(i).starts_with(R"((^|\.))")) {
        i += 5;
      } else if (pattern[i] == '\\') {
        literal += pattern[++i];
      } else {
        literal += pattern[i];
      }
    }
    pieces.push_back(literal);
    pieces.push_back(literal.substr(1));
    pieces.push_back(literal.substr(0, literal.size() - 1));
  }
  std::mt19937 random(7);
  std::vector<std::string> probes;
  for (int i = 0; i < 20000; ++i) {
    std::string probe;
    const int parts = 1 + static_cast<int>(random() % 3);
    for (int p = 0; p < parts; ++p) probe += pieces[random() % pieces.size()];
    if (!probe.empty() && random() % 4 == 0) probe[random() % probe.size()] ^= 0x20;
    probes.push_back(probe);
  }
  return probes;
}

TEST(Clean, AllowListAgreesWithTheRegularExpressions) {
  std::vector<std::regex> expressions;
  for (const std::string_view pattern : kAllowedHostPatterns) {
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
  EXPECT_GT(removed, 1000);
  EXPECT_LT(removed, 19000);
}

TEST(Clean, AllowListKeepsTheOrderOfLongListsSplitOverThreads) {
  Names input;
  for (int i = 0; i < 100000; ++i) {
    input.push_back((i % 7 == 0 ? "ntp.org.n" : "n") + std::to_string(i) + ".example");
  }
  Names expected;
  for (const std::string& name : input) {
    if (!allowedHosts().matches(name)) expected.push_back(name);
  }
  NameList names = views(input);
  EXPECT_EQ(dropAllowedHosts(names), input.size() - expected.size());
  EXPECT_EQ(strings(names), expected);
}

TEST(Clean, SortsInUnsignedByteOrder) {
  CleanCounts counts;
  EXPECT_THAT(clean({"aab", "a_b", "aAb", "a0b", "a.b", "a-b", "a\xC3\xA9", "a", "ab"}, counts),
              ElementsAre("a", "a-b", "a.b", "a0b", "aAb", "a_b", "aab", "ab", "a\xC3\xA9"));
}

TEST(Clean, SortAndRepeatsMatchAPlainReferenceOnManyNames) {
  // Long shared prefixes, embedded NUL bytes and lengths around the eight-byte steps.
  std::mt19937 random(11);
  const std::vector<std::string> prefixes = {
      "", "www.", "0.0.0.0.", "aaaaaaaaaaaaaaaaa", "metrics.example.", std::string("a\0b", 3)};
  Names input;
  for (int i = 0; i < 60000; ++i) {
    std::string name = prefixes[random() % prefixes.size()];
    const std::size_t length = random() % 20;
    for (std::size_t k = 0; k < length; ++k) name += "ab.\0\xFF"[random() % 5];
    input.push_back(name);
  }
  std::unordered_set<std::string> seen;
  Names expected;
  for (const std::string& name : input) {
    if (seen.insert(name).second) expected.push_back(name);
  }
  std::sort(expected.begin(), expected.end());  // std::string compares bytes as unsigned
  NameList names = views(input);
  const std::size_t removed = sortAndDropDuplicates(names);
  EXPECT_EQ(removed, input.size() - expected.size());
  EXPECT_THAT(strings(names), ElementsAreArray(expected));
}

}  // namespace
}  // namespace rpzgen
