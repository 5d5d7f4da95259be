#include "internal/worker/memory.h"

#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

extern char** environ;

namespace worker {
namespace {

std::atomic<bool> managed{false};

bool EnvironmentTunesAllocator() {
  for (char** e = environ; e != nullptr && *e != nullptr; e++) {
    if (std::strncmp(*e, "MALLOC_", 7) == 0 || std::strncmp(*e, "GLIBC_TUNABLES=", 15) == 0) {
      const char* eq = std::strchr(*e, '=');
      if (eq != nullptr && eq[1] != '\0') return true;
    }
  }
  return false;
}

}  // namespace

bool ApplySoftHeapLimit() {
  if (EnvironmentTunesAllocator()) return false;
  // Each thread would otherwise get an arena of its own that keeps its
  // high-water mark; the worker's threads mostly sleep.
  (void)::mallopt(M_ARENA_MAX, 2);
  managed = true;
  return true;
}

void ReturnFreedMemory() {
  if (managed) (void)::malloc_trim(0);
}

}  // namespace worker
