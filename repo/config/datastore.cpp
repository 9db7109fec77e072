/*
 * Keeps the datastore section of a node's configuration: it fills in defaults, releases them,
 * makes a relative path absolute and turns a size text into bytes. The record owns its four texts
 * as separate heap blocks, so a path is replaced by freeing the old block and storing the new one.
 * A result of 1 means success and 0 failure; resolving the path and reading the size also leave a
 * reason in the error record.
 */
#include "zavu/repo/config/datastore.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string_view>

#include "os/copy_text.h"
#include "zavu/os/utils.h"

namespace {
constexpr char kPathTail[] = "/datastore";
}  // namespace

int repo_config_datastore_init(Datastore* datastore, const char* config_root) {
  // sizeof counts the terminating NUL, so "/data" gives 5 + 11 = 16 bytes, enough for
  // "/data/datastore" and its end.
  const std::size_t size = std::strlen(config_root) + sizeof kPathTail;
  char* path = static_cast<char*>(std::malloc(size));
  if (path == nullptr) return 0;
  // The block is sized for the join, which therefore succeeds.
  (void)os_utils_filepath_join(config_root, kPathTail, path, size);
  datastore->path = path;

  datastore->type = os_copy_text("leveldb");
  datastore->storage_max = os_copy_text("10GB");
  datastore->storage_gc_watermark = 90;
  datastore->gc_period = os_copy_text("1h");
  datastore->hash_on_read = 0;
  datastore->bloom_filter_size = 0;
  // On 0 the texts that were allocated stay in the record, for repo_config_datastore_free to
  // release.
  return datastore->type != nullptr && datastore->storage_max != nullptr &&
                 datastore->gc_period != nullptr
             ? 1
             : 0;
}

int repo_config_datastore_free(Datastore* datastore) {
  for (char** text :
       {&datastore->type, &datastore->path, &datastore->storage_max, &datastore->gc_period}) {
    // free accepts null and the pointer is cleared after it, so a half-filled or already released
    // record can be passed.
    std::free(*text);
    *text = nullptr;
  }
  return 1;
}

int repo_config_datastore_resolve_path(Datastore* datastore, const char* root, OsError* opt_error) {
  // A null, absolute or empty path is left as it is and counts as success.
  if (datastore->path == nullptr || datastore->path[0] == '/' || datastore->path[0] == '\0') {
    return 1;
  }
  const std::size_t root_sz = std::strlen(root);
  const std::size_t path_sz = std::strlen(datastore->path);
  char* joined = static_cast<char*>(std::malloc(root_sz + 1 + path_sz + 1));
  if (joined == nullptr) {
    os_error_set(opt_error, ENOMEM, "no memory for the datastore path");
    return 0;
  }
  std::memcpy(joined, root, root_sz);
  joined[root_sz] = '/';
  std::memcpy(joined + root_sz + 1, datastore->path, path_sz + 1);
  // The old path goes after its bytes are copied; when malloc fails the record still holds it.
  std::free(datastore->path);
  datastore->path = joined;
  return 1;
}

int repo_config_datastore_storage_max(const char* text, std::uint64_t* bytes, OsError* opt_error) {
  const std::string_view t(text == nullptr ? "" : text);
  std::size_t digits = 0;
  std::uint64_t value = 0;
  bool overflow = false;
  while (digits < t.size() && t[digits] >= '0' && t[digits] <= '9') {
    const auto d = static_cast<std::uint64_t>(t[digits] - '0');
    // Tests before multiplying whether value * 10 + d would pass UINT64_MAX. The loop still runs
    // on, to find where the unit starts.
    if (value > (UINT64_MAX - d) / 10) overflow = true;
    value = value * 10 + d;
    ++digits;
  }
  const std::string_view unit = t.substr(digits);
  std::uint64_t scale = 0;
  if (unit.empty() || unit == "B") {
    scale = 1;
  } else if (unit == "kB" || unit == "KB") {
    scale = 1000;
  } else if (unit == "MB") {
    scale = 1000000;
  } else if (unit == "GB") {
    scale = 1000000000;
  } else if (unit == "TB") {
    scale = 1000000000000;
  } else if (unit == "PB") {
    scale = 1000000000000000;
  }
  // A scale of 0 marks an unknown unit and is tested before the division. Dividing avoids an
  // overflowing product: with PB the largest value is 18446.
  if (digits == 0 || scale == 0 || overflow || value > UINT64_MAX / scale) {
    os_error_set(opt_error, EINVAL,
                 "Datastore.StorageMax \"%s\" is not a size: digits and a unit "
                 "(B, kB, MB, GB, TB, PB), as \"10GB\"",
                 text == nullptr ? "" : text);
    return 0;
  }
  *bytes = value * scale;
  return 1;
}
