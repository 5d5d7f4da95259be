// Backing a large buffer with memory before it is filled.
#pragma once

#include <cstddef>

namespace base {

// Buffers smaller than this are left to fault page by page: the call would
// cost more than it saves.
inline constexpr size_t kPrefaultMinBytes = 1 << 20;

// Asks the kernel to back the whole pages of [p, p + n) with memory now, in
// one call, when a buffer of at least kPrefaultMinBytes is about to be
// written whole: a fault for each page costs far more (several microseconds
// a page in a virtual machine, where a large configuration's reading paid
// tens of milliseconds). Best effort: a kernel without MADV_POPULATE_WRITE
// (before Linux 5.14) leaves the faults to the writes, and nothing changes
// but the cost.
void PrefaultForWrite(void* p, size_t n);

}  // namespace base
