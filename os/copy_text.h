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
