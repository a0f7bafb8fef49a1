#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

namespace rpzgen {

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

/// Splits [0, size) into about `pieces` consecutive ranges and returns their `pieces + 1`
/// boundaries (first 0, last `size`).
inline std::vector<std::size_t> evenSplit(std::size_t size, std::size_t pieces) {
  std::vector<std::size_t> bounds(pieces + 1);
  for (std::size_t i = 0; i <= pieces; ++i)
    bounds[i] = size / pieces * i + size % pieces * i / pieces;
  return bounds;
}

/// An allocator that maps fresh pages for each block and unmaps them when it is freed, for large
/// scratch arrays whose memory must go back to the system at once rather than stay with the heap.
template <typename T>
struct MappedAllocator {
  using value_type = T;

  MappedAllocator() = default;
  template <typename U>
  MappedAllocator(const MappedAllocator<U>&) {}  // NOLINT: converting, as allocators are

  /// Room for `n` values, mapped but not touched.
  T* allocate(std::size_t n) {
    void* block =
        ::mmap(nullptr, n * sizeof(T), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (block == MAP_FAILED) throw std::bad_alloc();
    return static_cast<T*>(block);
  }
  /// Gives the pages of a block from allocate(n) back to the system.
  void deallocate(T* block, std::size_t n) { ::munmap(block, n * sizeof(T)); }

  friend bool operator==(const MappedAllocator&, const MappedAllocator&) { return true; }
};

/// Hands the whole pages of a vector's or string's storage beyond its size back to the system,
/// keeping the capacity: what grew by doubling or shrank in place then holds only the memory
/// its values need. (Pages handed back read as zeros, so a string's terminator stays.)
template <typename Container>
void releaseSpareCapacity(Container& values) {
  static const std::uintptr_t page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto used = reinterpret_cast<std::uintptr_t>(values.data() + values.size());
  const auto end = reinterpret_cast<std::uintptr_t>(values.data() + values.capacity());
  const std::uintptr_t first = (used + page - 1) / page * page;
  const std::uintptr_t last = end / page * page;
  // Only the heap's large blocks are whole mappings of their own; below that, leave it be.
  if (last > first && last - first >= (std::uintptr_t{1} << 20)) {
    ::madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
  }
}

}  // namespace rpzgen
