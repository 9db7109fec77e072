#include "zavu/repo/config/datastore.h"

#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "os/copy_text.h"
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

  datastore->type = os_copy_text("leveldb");
  datastore->storage_max = os_copy_text("10GB");
  datastore->storage_gc_watermark = 90;
  datastore->gc_period = os_copy_text("1h");
  datastore->hash_on_read = 0;
  datastore->bloom_filter_size = 0;
  return datastore->type != nullptr && datastore->storage_max != nullptr &&
                 datastore->gc_period != nullptr
             ? 1
             : 0;
}

int repo_config_datastore_free(Datastore* datastore) {
  for (char** text :
       {&datastore->type, &datastore->path, &datastore->storage_max, &datastore->gc_period}) {
    std::free(*text);
    *text = nullptr;
  }
  return 1;
}
