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
  const std::size_t removed = sortUniqueNames(names);
  EXPECT_EQ(removed, input.size() - expected.size());
  EXPECT_THAT(strings(names), ElementsAreArray(expected));
}

}  // namespace
}  // namespace rpzgen
