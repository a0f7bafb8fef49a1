// SPDX-License-Identifier: MIT
#include "name_sort.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

#include "support/name_lists.h"

namespace rpzgen {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testing::Names;
using testing::strings;
using testing::views;

TEST(NameSort, SortsInUnsignedByteOrder) {
  const Names input = {"aab", "a_b", "aAb", "a0b", "a.b", "a-b", "a\xC3\xA9", "a", "ab"};
  NameList names = views(input);
  EXPECT_EQ(sortUniqueNames(names), 0u);
  EXPECT_THAT(strings(names),
              ElementsAre("a", "a-b", "a.b", "a0b", "aAb", "a_b", "aab", "ab", "a\xC3\xA9"));
}

TEST(NameSort, SortAndRepeatsMatchAPlainReferenceOnManyNames) {
  // Long shared prefixes, embedded NUL bytes and lengths around the eight-byte steps; pairs,
  // triples and longer runs of names that agree for many bytes, repeated or not. On one thread
  // and on several.
  for (const int count : {20000, 60000}) {
    std::mt19937 random(11);
    const std::vector<std::string> prefixes = {
        "", "www.", "0.0.0.0.", "aaaaaaaaaaaaaaaaa", "metrics.example.", std::string("a\0b", 3)};
    Names input;
    for (int i = 0; i < count; ++i) {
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
    const std::size_t removed = sortUniqueNames(names);
    EXPECT_EQ(removed, input.size() - expected.size()) << count;
    EXPECT_THAT(strings(names), ElementsAreArray(expected)) << count;
  }
}

TEST(NameSort, NamesLongerThanAnyListHoldsStillSortAndDropRepeats) {
  // Lines of tens of kilobytes end up among the names set aside as too long; the sort must give
  // them the same order and count as any other name, on one thread and on several.
  const std::string huge(70000, 'x');
  for (const std::size_t count : {std::size_t{10}, std::size_t{50000}}) {
    Names input;
    for (std::size_t i = 0; i < count; ++i) input.push_back(std::to_string(count - i) + ".example");
    input.push_back(huge + "b");
    input.push_back(huge + "a");
    input.push_back(huge + "b");
    Names expected = input;
    std::sort(expected.begin(), expected.end());
    expected.erase(std::unique(expected.begin(), expected.end()), expected.end());
    NameList names = views(input);
    EXPECT_EQ(sortUniqueNames(names), 1u) << count;
    EXPECT_THAT(strings(names), ElementsAreArray(expected)) << count;
  }
}

}  // namespace
}  // namespace rpzgen
