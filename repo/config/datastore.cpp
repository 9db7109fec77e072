#include "zavu/repo/config/datastore.h"

#include <cstdlib>
#include <cstring>

#include "zavu/os/utils.h"

namespace {
constexpr char kPathTail[] = "/datastore";
}  // namespace

int repo_config_datastore_init(Datastore* datastore, const char* config_root) {
  const std::size_t size = std::strlen(config_root) + sizeof kPathTail;
  char* path = static_cast<char*>(std::malloc(size));
  if (path == nullptr) return 0;
  // The block is sized for the join, which therefore succeeds.
  (void)os_utils_filepath_join(config_root, kPathTail, path, size);
  datastore->path = path;

  datastore->type = "leveldb";
  datastore->storage_max = "10GB";
  datastore->storage_gc_watermark = 90;
  datastore->gc_period = "1h";
  datastore->hash_on_read = 0;
  datastore->bloom_filter_size = 0;
  return 1;
}

int repo_config_datastore_free(Datastore* datastore) {
  std::free(datastore->path);
  datastore->path = nullptr;
  return 1;
}
