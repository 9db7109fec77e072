/*
 * Counts calls to both forms of operator new[] in one global, before malloc runs, so failed
 * attempts count too.
 */
#include "array_new_counter.h"

#include <cstdlib>
#include <new>

namespace {

std::size_t g_arrays = 0;

void* allocate_array(std::size_t n) {
  ++g_arrays;
  // malloc(0) may return null, which the throwing form would report as bad_alloc.
  return std::malloc(n > 0 ? n : 1);
}

}  // namespace

std::size_t array_new_count() { return g_arrays; }

void* operator new[](std::size_t n) {
  void* p = allocate_array(n);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return allocate_array(n); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
