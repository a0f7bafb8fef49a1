// SPDX-License-Identifier: MIT
#include "window_filter.h"

#include <gtest/gtest.h>

#include <array>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace rpzgen {
namespace {

// More windows than buckets, so that buckets are shared; bytes from both halves of the table.
constexpr std::array<std::string_view, 13> kWindows = {
    "loca", "ip6-", "msft", "capt", "digi", "lenc", "s.yo", "ntp.", "ubun", "\x01\x7f\x80\xff",
    "a-b_", "9999", "zzzz",
};

// Any text that holds a window, wherever it lies and however long the text around it is
// (short texts are zero-padded in registers, long ones read in steps that may overlap at the
// end).
TEST(WindowFilter, NeverMissesAWindow) {
  const WindowFilter filter(kWindows);
  std::mt19937 random(11);
  const std::string filler = "bcefghjkmoqrtvwx.";
  for (const std::string_view window : kWindows) {
    for (std::size_t size = window.size(); size <= 70; ++size) {
      for (std::size_t at = 0; at + window.size() <= size; ++at) {
        std::string text(size, '.');
        for (char& c : text) c = filler[random() % filler.size()];
        text.replace(at, window.size(), window);
        ASSERT_TRUE(filter.mayHold(text)) << '"' << text << "\" at " << at;
      }
    }
  }
}

// A literal inside another stands for both, and of two equal literals one stays: neither may
// leave the other unlooked for.
TEST(WindowFilter, LiteralsInsideOthersAreStillFound) {
  const std::vector<std::string_view> literals = {"android.clients", "clients", "ocsp.x", "ocsp.x"};
  const WindowFilter filter(literals);
  for (const std::string_view text : {"my.clients9.example", "ocsp.x.example"}) {
    EXPECT_TRUE(filter.mayHold(text)) << text;
  }
}

// The filter is worth having only if it turns away ordinary names; false here is exact, since
// these hold no window.
TEST(WindowFilter, RulesOutTextsWithoutAWindow) {
#if defined(__x86_64__) || defined(__i386__)
  if (!__builtin_cpu_supports("avx2")) GTEST_SKIP() << "the filter needs AVX2";
#else
  GTEST_SKIP() << "the filter is x86 only";
#endif
  const WindowFilter filter(kWindows);
  const std::vector<std::string_view> texts = {
      "",
      "loc",
      "example.com",
      "ads.tracker-network.example.net",
      "www.bbc.co.uk",
      "loc.al.ip6.msf.t",
      "a.very.long.name.with.many.labels.that.passes.thirty.two.bytes.example.org",
  };
  for (const std::string_view text : texts) EXPECT_FALSE(filter.mayHold(text)) << text;
  EXPECT_TRUE(WindowFilter().mayHold("example.com"));
  EXPECT_FALSE(WindowFilter(std::span<const std::string_view>()).mayHold("example.com"));
}

}  // namespace
}  // namespace rpzgen
