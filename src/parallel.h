// SPDX-License-Identifier: MIT
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <system_error>
#include <thread>
#include <vector>

namespace rpzgen {

/// Below this many names a processing stage does all its work on one thread.
inline constexpr std::size_t kParallelMinimumNames = std::size_t{1} << 15;

/// The number of threads a processing stage spreads its work over (the caller included).
inline unsigned processingThreads() {
  // The stages are bound by memory bandwidth well before they run out of cores.
  static const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
  return threads;
}

/// Runs `task(i)` for every i in [0, count), spread over up to processingThreads() threads of
/// which the caller is one, and returns when all have run. Tasks are handed out in index order.
template <typename Task>
void parallelFor(std::size_t count, const Task& task) {
  std::atomic<std::size_t> next{0};
  const auto work = [&] {
    for (std::size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < count;) task(i);
  };
  const std::size_t helpers = std::min<std::size_t>(processingThreads(), count) - (count > 0);
  std::vector<std::thread> threads;
  threads.reserve(helpers);
  for (std::size_t t = 0; t < helpers; ++t) {
    try {
      threads.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // the threads that did start, and this one, do the rest
    }
  }
  work();
  for (std::thread& thread : threads) thread.join();
}

/// Runs `task` on a thread of its own and returns that thread, or runs it right here and
/// returns an empty thread when no thread can be started.
template <typename Task>
std::thread startOrRun(const Task& task) {
  try {
    return std::thread(task);
  } catch (const std::system_error&) {
    task();
    return {};
  }
}

/// Splits [0, size) into about `pieces` consecutive ranges and returns their `pieces + 1`
/// boundaries (first 0, last `size`).
inline std::vector<std::size_t> evenSplit(std::size_t size, std::size_t pieces) {
  std::vector<std::size_t> bounds(pieces + 1);
  for (std::size_t i = 0; i <= pieces; ++i)
    bounds[i] = size / pieces * i + size % pieces * i / pieces;
  return bounds;
}

}  // namespace rpzgen
