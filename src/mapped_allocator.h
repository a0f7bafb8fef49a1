// SPDX-License-Identifier: MIT
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <new>

namespace rpzgen {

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

}  // namespace rpzgen
