// SPDX-License-Identifier: MIT
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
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

/// The processing stages' helper threads, started once and shared by every parallelFor: a run
/// has hundreds of them, and a thread started and ended for each would cost its creation, and a
/// flush of every core's address translations when its stack is handed back.
class WorkerPool {
 public:
  /// One parallelFor's work, which helpers may join.
  struct Job {
    explicit Job(const std::function<void()>& task) : work(task) {}
    const std::function<void()>& work;
    std::size_t running = 0;  // helpers inside `work`, under the pool's lock
    std::condition_variable finished;
  };

  /// The pool of processingThreads() - 1 helpers (fewer when no more can be started).
  static WorkerPool& shared();

  /// Lets up to `helpers` idle helpers run `job.work`, each once.
  void offer(Job& job, std::size_t helpers);
  /// Takes back the offers that no helper has taken, and waits for the helpers in `job.work`.
  void withdraw(Job& job);

  explicit WorkerPool(unsigned helpers);
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  ~WorkerPool();

 private:
  void serve();

  std::mutex mutex_;
  std::condition_variable offered_;
  std::deque<Job*> offers_;
  bool stopping_ = false;
  std::vector<std::thread> helpers_;
};

/// Runs `task(i)` for every i in [0, count), spread over up to processingThreads() threads of
/// which the caller is one, and returns when all have run. Tasks are handed out in index order.
template <typename Task>
void parallelFor(std::size_t count, const Task& task) {
  const std::size_t helpers = std::min<std::size_t>(processingThreads(), count) - (count > 0);
  if (helpers == 0) {
    for (std::size_t i = 0; i < count; ++i) task(i);
    return;
  }
  std::atomic<std::size_t> next{0};
  const std::function<void()> work = [&] {
    for (std::size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < count;) task(i);
  };
  // Busy helpers leave the work to the others and to this thread, which takes what is left.
  WorkerPool& pool = WorkerPool::shared();
  WorkerPool::Job job(work);
  pool.offer(job, helpers);
  work();
  pool.withdraw(job);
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
