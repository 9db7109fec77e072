#pragma once

// A private helper of the node library: copies of texts in malloc'd blocks.

#include <cstdlib>
#include <cstring>

// os_copy_text returns a malloc'd copy of `source` with its NUL, or null when
// the block cannot be allocated. The caller releases it with free.
inline char* os_copy_text(const char* source) {
  const std::size_t size = std::strlen(source) + 1;
  char* copy = static_cast<char*>(std::malloc(size));
  if (copy != nullptr) std::memcpy(copy, source, size);
  return copy;
}

// os_free_texts releases the first `count` texts of `texts` and the array;
// safe with a null array.
inline void os_free_texts(char** texts, int count) {
  if (texts != nullptr) {
    for (int i = 0; i < count; ++i) std::free(texts[i]);
  }
  std::free(texts);
}

// os_copy_texts returns a malloc'd array of malloc'd copies of the `count`
// texts at `texts` (at least one slot, so that null means only "out of
// memory"), or null with nothing kept when a block cannot be allocated or
// count is negative. The caller releases it with os_free_texts.
inline char** os_copy_texts(const char* const* texts, int count) {
  if (count < 0) return nullptr;
  const auto n = static_cast<std::size_t>(count);
  char** copies = static_cast<char**>(std::malloc((n > 0 ? n : 1) * sizeof(char*)));
  if (copies == nullptr) return nullptr;
  for (int i = 0; i < count; ++i) {
    copies[i] = os_copy_text(texts[i]);
    if (copies[i] == nullptr) {
      os_free_texts(copies, i);
      return nullptr;
    }
  }
  return copies;
}
