/*
 * Thin wrappers over C library and POSIX lookups, plus a bounded path join.
 */
#include "zavu/os/utils.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

char* os_utils_getenv(const char* variable) { return std::getenv(variable); }

// Asks the user database, not HOME; the string is the C library's, must not be freed, and a later
// getpwuid may overwrite it.
char* os_utils_get_homedir() {
  const passwd* entry = getpwuid(getuid());
  return entry != nullptr ? entry->pw_dir : nullptr;
}

// Inserts no separator: "/a" and "b" give "/ab", which needs max_len of at least 4 with the
// terminator.
int os_utils_filepath_join(const char* root, const char* extension, char* results,
                           unsigned long max_len) {
  const std::size_t root_len = std::strlen(root);
  const std::size_t extension_len = std::strlen(extension);
  // root_len + extension_len + 1 > max_len, without a sum that could wrap.
  if (max_len == 0 || root_len > max_len - 1 || extension_len > max_len - 1 - root_len) return 0;
  std::memcpy(results, root, root_len);
  std::memcpy(results + root_len, extension, extension_len + 1);
  return 1;
}

int os_utils_file_exists(const char* file_name) { return access(file_name, F_OK) == 0 ? 1 : 0; }

// Tests the real user ID, and a writable regular file passes too.
int os_utils_directory_writeable(const char* path) { return access(path, W_OK) == 0 ? 1 : 0; }
