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
  int freed_unwiped = 0;
  std::array<void*, 256> blocks{};
  std::array<std::size_t, 256> sizes{};  // the size asked for each block
};
WatchState state;

// Counts the call and says whether it is the one to fail.
bool next_call_fails() {
  if (!state.active) return false;
  ++state.calls;
  return state.calls == state.fail_at;
}

void remember(void* block, std::size_t size) {
  if (!state.active || block == nullptr) return;
  for (std::size_t i = 0; i < state.blocks.size(); ++i) {
    if (state.blocks[i] == nullptr) {
      state.blocks[i] = block;
      state.sizes[i] = size;
      return;
    }
  }
  std::abort();  // more live blocks than a test of this kind should ever make
}

// Forgets a block about to be freed, counting it when it still holds a
// non-zero byte.
void forget(void* block) {
  if (!state.active || block == nullptr) return;
  for (std::size_t i = 0; i < state.blocks.size(); ++i) {
    if (state.blocks[i] != block) continue;
    const auto* bytes = static_cast<const unsigned char*>(block);
    for (std::size_t b = 0; b < state.sizes[i]; ++b) {
      if (bytes[b] != 0) {
        ++state.freed_unwiped;
        break;
      }
    }
    state.blocks[i] = nullptr;
  }
}

}  // namespace

void* __wrap_malloc(std::size_t size) {
  if (next_call_fails()) return nullptr;
  void* block = __real_malloc(size);
  remember(block, size);
  return block;
}

void* __wrap_calloc(std::size_t count, std::size_t size) {
  if (next_call_fails()) return nullptr;
  void* block = __real_calloc(count, size);
  remember(block, count * size);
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

int AllocationWatch::freed_unwiped() const { return state.freed_unwiped; }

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
