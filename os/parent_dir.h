#pragma once

// A private helper of the node library: the directory that holds a path.

#include <cstring>

#include "os/copy_text.h"

// os_parent_dir returns the directory holding `name` ("." for a bare name,
// "/" for one under the root) in a malloc'd block, or null when it cannot
// be allocated. The caller releases it with free.
inline char* os_parent_dir(const char* name) {
  const char* slash = std::strrchr(name, '/');
  if (slash == nullptr) return os_copy_text(".");
  const std::size_t length = slash == name ? 1 : static_cast<std::size_t>(slash - name);
  char* parent = static_cast<char*>(std::malloc(length + 1));
  if (parent == nullptr) return nullptr;
  std::memcpy(parent, name, length);
  parent[length] = '\0';
  return parent;
}
