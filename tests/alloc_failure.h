#pragma once

// Allocation failure injection and accounting for tests of failure paths.
//
// Works on the code linked statically into a test executable whose target
// calls zavu_wrap_allocations() in tests/CMakeLists.txt: that links with
// --wrap=malloc,--wrap=calloc,--wrap=free, so the project's libraries call
// the wrappers here, while shared libraries (the C++ runtime, GoogleTest's
// own allocations through operator new) keep the real functions.

#include <cstddef>

// AllocationWatch counts the malloc and calloc calls made while it lives,
// tracks which of the blocks they returned are still unreleased, and, when
// given fail_at > 0, makes the fail_at-th call (1-based) return null.
// One watch at a time.
class AllocationWatch {
 public:
  explicit AllocationWatch(int fail_at = 0);
  ~AllocationWatch();
  AllocationWatch(const AllocationWatch&) = delete;
  AllocationWatch& operator=(const AllocationWatch&) = delete;

  int calls() const;                   // allocation calls seen, the failed one included
  int live() const;                    // blocks allocated under the watch and not yet freed
  bool owns(const void* block) const;  // block was allocated under the watch and is live
  // Blocks allocated under the watch that were freed holding a non-zero byte.
  int freed_unwiped() const;
};
