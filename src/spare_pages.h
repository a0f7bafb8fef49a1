// SPDX-License-Identifier: MIT
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

namespace rpzgen {

/// Heap blocks from this size on get a mapping of their own: the run sets the allocator's
/// threshold here, so that each such block goes back to the system when it is freed, and
/// releaseSpareCapacity hands back pages only of blocks this large.
inline constexpr std::size_t kOwnMappingBytes = std::size_t{1} << 20;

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
  if (last > first && last - first >= kOwnMappingBytes) {
    ::madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
  }
}

/// Asks for huge pages over the whole 2 MiB spans of [data, data + bytes): a big buffer about to
/// be filled then costs one page fault per span instead of one per page.
inline void adviseHugePages(const void* data, std::size_t bytes) {
  constexpr std::uintptr_t kSpan = std::uintptr_t{1} << 21;
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t first = (begin + kSpan - 1) / kSpan * kSpan;
  const std::uintptr_t last = (begin + bytes) / kSpan * kSpan;
  if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

}  // namespace rpzgen
