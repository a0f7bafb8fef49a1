// SPDX-License-Identifier: MIT
#include "parallel.h"

namespace rpzgen {

WorkerPool& WorkerPool::shared() {
  static WorkerPool pool(processingThreads() - 1);
  return pool;
}

WorkerPool::WorkerPool(unsigned helpers) {
  for (unsigned i = 0; i < helpers; ++i) {
    try {
      helpers_.emplace_back([this] { serve(); });
    } catch (const std::system_error&) {
      break;  // the helpers that did start, and the callers, do the work
    }
  }
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  offered_.notify_all();
  for (std::thread& helper : helpers_) helper.join();
}

void WorkerPool::offer(Job& job, std::size_t helpers) {
  {
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < helpers; ++i) offers_.push_back(&job);
  }
  if (helpers == 1) {
    offered_.notify_one();
  } else {
    offered_.notify_all();
  }
}

void WorkerPool::withdraw(Job& job) {
  std::unique_lock lock(mutex_);
  std::erase(offers_, &job);
  // Unlocking after a helper's last task is the hand-over point: its writes are visible here.
  job.finished.wait(lock, [&job] { return job.running == 0; });
}

void WorkerPool::serve() {
  std::unique_lock lock(mutex_);
  for (;;) {
    offered_.wait(lock, [this] { return stopping_ || !offers_.empty(); });
    if (stopping_) return;
    Job* job = offers_.front();
    offers_.pop_front();
    ++job->running;
    lock.unlock();
    job->work();
    lock.lock();
    if (--job->running == 0) job->finished.notify_all();
  }
}

}  // namespace rpzgen
