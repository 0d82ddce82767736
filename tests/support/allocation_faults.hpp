// Allocation failures on demand, for tests that run in-process with the fault
// injector (tests/faults/inject.cpp) preloaded.
#pragma once

#include <cstdint>

namespace allocation_faults {

enum Kind : unsigned {
  Malloc = 1,   // malloc, calloc, realloc
  Aligned = 2,  // aligned_alloc, posix_memalign, memalign
  New = 4,      // operator new in every form
  Mapped = 8,   // anonymous mappings and their growth (mmap, mremap): request bodies
  All = Malloc | Aligned | New | Mapped,
};

/// Whether the injector is preloaded.
bool available();
/// From now on, every allocation of `kinds` fails on every thread that was
/// not exempted; 0 ends that.
void failOnOtherThreads(unsigned kinds);
/// Keeps the calling thread's allocations from failing on demand.
void exemptThisThread();
/// Allocations failed so far, on demand or not.
std::uint64_t failures();

/// Exempts the calling thread and makes `kinds` fail elsewhere while it lives.
class FailingElsewhere {
 public:
  explicit FailingElsewhere(unsigned kinds) {
    exemptThisThread();
    failOnOtherThreads(kinds);
  }
  ~FailingElsewhere() { failOnOtherThreads(0); }
  FailingElsewhere(const FailingElsewhere&) = delete;
  FailingElsewhere& operator=(const FailingElsewhere&) = delete;
};

}  // namespace allocation_faults
