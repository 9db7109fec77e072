#include "alloc_failure.h"

#include <array>
#include <cstdlib>

extern "C" {
void* __real_malloc(std::size_t size);
void* __real_calloc(std::size_t count, std::size_t size);
void __real_free(void* block);
void* __wrap_malloc(std::size_t size);
void* __wrap_calloc(std::size_t count, std::size_t size);
void __wrap_free(void* block);
}

namespace {

// State of the one active watch. A fixed table, so the wrappers never
// allocate themselves.
struct WatchState {
  bool active = false;
  int fail_at = 0;
  int calls = 0;
  std::array<void*, 256> blocks{};
};
WatchState state;

// Counts the call and says whether it is the one to fail.
bool next_call_fails() {
  if (!state.active) return false;
  ++state.calls;
  return state.calls == state.fail_at;
}

void remember(void* block) {
  if (!state.active || block == nullptr) return;
  for (void*& slot : state.blocks) {
    if (slot == nullptr) {
      slot = block;
      return;
    }
  }
  std::abort();  // more live blocks than a test of this kind should ever make
}

void forget(void* block) {
  if (!state.active || block == nullptr) return;
  for (void*& slot : state.blocks) {
    if (slot == block) slot = nullptr;
  }
}

}  // namespace

void* __wrap_malloc(std::size_t size) {
  if (next_call_fails()) return nullptr;
  void* block = __real_malloc(size);
  remember(block);
  return block;
}

void* __wrap_calloc(std::size_t count, std::size_t size) {
  if (next_call_fails()) return nullptr;
  void* block = __real_calloc(count, size);
  remember(block);
  return block;
}

void __wrap_free(void* block) {
  forget(block);
  __real_free(block);
}

AllocationWatch::AllocationWatch(int fail_at) {
  state = WatchState{};
  state.active = true;
  state.fail_at = fail_at;
}

AllocationWatch::~AllocationWatch() { state.active = false; }

int AllocationWatch::calls() const { return state.calls; }

int AllocationWatch::live() const {
  int count = 0;
  for (const void* slot : state.blocks) count += slot != nullptr ? 1 : 0;
  return count;
}

bool AllocationWatch::owns(const void* block) const {
  if (block == nullptr) return false;
  for (const void* slot : state.blocks) {
    if (slot == block) return true;
  }
  return false;
}
