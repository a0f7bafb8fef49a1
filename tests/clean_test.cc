// SPDX-License-Identifier: MIT
#include "clean.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "allow_list.h"
#include "sources.h"
#include "support/log_capture.h"
#include "support/name_lists.h"

namespace rpzgen {
namespace {

using ::testing::ElementsAre;
using ::testing::EndsWith;
using testing::Names;
using testing::strings;
using testing::views;

// Runs lists of names through cleanBadDomains and splitOffDropped and compares what is kept, what
// is dropped and how much of each is counted. This helper converts the input to the list type the
// cleaning takes and the result back to strings, so the tests can compare plain texts. Cleaning
// returns the names in byte order, while splitting keeps the order of its input, so the expected
// lists are sorted for the one and not for the other.
Names clean(const Names& input, CleanCounts& counts) {
  return strings(cleanBadDomains(views(input), counts));
}

TEST(Clean, LogsTheFourCountsInStageOrder) {
  testing::LogCapture log;
  // Of seven names, two are repeats, one is too long, two are allowed ("local" and debian.org) and
  // two remain, so the four logged counts add up to the input.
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
  // The counts start at nine, so the zero sum shows that the call sets them afresh instead of
  // adding to them or leaving them alone.
  CleanCounts counts{9, 9, 9, 9};
  EXPECT_TRUE(clean({}, counts).empty());
  EXPECT_EQ(counts.duplicates + counts.tooLong + counts.allowed + counts.remaining, 0u);
}

TEST(Clean, KeepsEachNameOnceComparingBytesExactly) {
  CleanCounts counts;
  // Neither case nor a final dot is normalised, so all four spellings stay. Upper case sorts
  // before lower case, and "b.com" before the longer "b.com.".
  EXPECT_THAT(clean({"b.com", "a.com", "b.com", "B.com", "b.com.", "a.com", "b.com"}, counts),
              ElementsAre("B.com", "a.com", "b.com", "b.com."));
  EXPECT_EQ(counts.duplicates, 3u);
  EXPECT_EQ(counts.remaining, 4u);
}

TEST(Clean, DropsNamesOfMoreThan200Characters) {
  const std::string e = "\xC3\xA9";  // one character in two bytes
  // 200 characters in 400 bytes: a limit counted in bytes would wrongly drop it.
  std::string e200;
  for (int i = 0; i < 200; ++i) e200 += e;
  struct Case {
    std::string name;
    bool kept;
  };
  // The limit is 200 characters, counted as UTF-8. The cut of 399 bytes holds 199 pairs and one
  // lone byte, which counts as a character too: exactly 200, so it is kept.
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

TEST(Clean, DropsAllowListedNamesAndCountsThem) {
  CleanCounts counts;
  EXPECT_THAT(clean({"b.com", "mylocal.com", "x.icloud.com", "a.com"}, counts),
              ElementsAre("a.com", "b.com"));
  EXPECT_EQ(counts.allowed, 2u);
}

TEST(Clean, DropsEverySourceHostAndTheNamesBelowItAndCountsThemAsAllowed) {
  Names input;
  Names lookalikes;
  for (const std::string& host : sourceHosts()) {
    std::string upper = host;
    // Changes ASCII letters only and so does not depend on the locale, as std::toupper would.
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; });
    // Three forms that must go: the host itself, a name below it and the host in upper case.
    for (const std::string& name : {host, "cdn." + host, upper}) input.push_back(name);
    // These contain the host's text but are neither the host nor below it, so they must survive. A
    // new source host whose lookalikes match the allow list would break this expectation.
    for (const std::string& name : {"x" + host, host + ".example", host + "x"}) {
      input.push_back(name);
      lookalikes.push_back(name);
    }
  }
  std::sort(lookalikes.begin(), lookalikes.end());
  CleanCounts counts;
  EXPECT_EQ(clean(input, counts), lookalikes);
  // Pins the number of hosts, so a change to the sources has to be reflected here. With seven
  // hosts, 21 names count as allowed.
  EXPECT_EQ(sourceHosts().size(), 7u);
  EXPECT_EQ(counts.allowed, 3 * sourceHosts().size());
}

TEST(Clean, SplittingKeepsTheOrderOfLongListsSplitOverThreads) {
  // The names before `from` are another list's, left as they are.
  const std::size_t from = 3;
  // The last two would be dropped if they were looked at, so their survival shows that the split
  // starts at `from`.
  Names input = {"kept.example", "ntp.org", std::string(201, 'x')};
  for (int i = 0; i < 100000; ++i) {
    // Every seventh name starts with "ntp.org." and is allowed, because that pattern leaves the
    // end of the name open.
    input.push_back((i % 7 == 0 ? "ntp.org.n" : "n") + std::to_string(i) + ".example");
    // Adds 100 names of 201 to 203 bytes, spread over the whole list. The differing lengths help
    // to show a change of order.
    if (i % 1000 == 0) input.push_back(std::string(201 + i % 3, 'y'));
  }
  Names kept(input.begin(), input.begin() + from);
  Names tooLong;
  Names allowed;
  // Builds the expected lists one name at a time in input order. Length is tested before the allow
  // list, and bytes can stand for characters because these names are all ASCII.
  for (std::size_t i = from; i < input.size(); ++i) {
    const std::string& name = input[i];
    (name.size() > 200 ? tooLong : allowedHosts().matches(name) ? allowed : kept).push_back(name);
  }
  NameList names = views(input);
  // The output list is not empty at the start, so the test also shows that dropped names are
  // appended to it.
  const Names before = {"already there"};
  NameList longOnes = views(before);
  NameList allowedOnes;
  splitOffDropped(names, from, longOnes, allowedOnes);
  EXPECT_EQ(strings(names), kept);
  tooLong.insert(tooLong.begin(), "already there");
  EXPECT_EQ(strings(longOnes), tooLong);
  EXPECT_EQ(strings(allowedOnes), allowed);
}

}  // namespace
}  // namespace rpzgen
