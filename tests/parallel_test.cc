// SPDX-License-Identifier: MIT
#include "parallel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <thread>
#include <vector>

namespace rpzgen {
namespace {

TEST(ParallelFor, RunsEveryTaskOnceAndReturnsAfterTheLast) {
  for (const std::size_t count : {0, 1, 2, 7, 1000, 100000}) {
    std::vector<std::atomic<int>> runs(count);
    parallelFor(count, [&](std::size_t i) { runs[i].fetch_add(1); });
    for (std::size_t i = 0; i < count; ++i) ASSERT_EQ(runs[i].load(), 1) << i << " of " << count;
  }
}

TEST(ParallelFor, CallsAtOnceAndWithinEachOtherShareTheHelpers) {
  // The two workers parse at the same time, and a task may itself spread its work: neither may
  // wait for helpers that are busy elsewhere.
  constexpr std::size_t kOuter = 64;
  constexpr std::size_t kInner = 500;
  std::atomic<std::size_t> total{0};
  const auto nested = [&] {
    parallelFor(kOuter, [&](std::size_t) {
      parallelFor(kInner, [&](std::size_t j) { total.fetch_add(j + 1); });
    });
  };
  std::vector<std::thread> callers;
  for (int i = 0; i < 4; ++i) callers.emplace_back(nested);
  for (std::thread& caller : callers) caller.join();
  EXPECT_EQ(total.load(), 4 * kOuter * (kInner * (kInner + 1) / 2));
}

}  // namespace
}  // namespace rpzgen
