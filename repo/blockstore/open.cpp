#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "repo/blockstore/read_env.h"
#include "repo/blockstore/store.h"

using namespace blockstore_impl;

namespace {

// LevelDB tuning, measured with bench/blockstore_bench.cpp.
//
// data/ holds the block bytes under increasing keys:
// - no compression: blocks are mostly compressed already (media, archives)
//   or hashed formats, and the store's size counts their real bytes;
// - a 16 MiB write buffer: each memtable flush makes one table that
//   LevelDB places below level 0 at once (its keys follow all others), and
//   a flush overlaps the filling of the next buffer; with 8 MiB the writer
//   waited for flushes (batched synced puts 155 MB/s against 191 MB/s, in
//   noisy runs); more buys little and costs memory: two buffers may be live,
//   and an importer must stay within a few tens of MiB;
// - 64 MiB tables: a 1 TB store in 16,000 files instead of 500,000 at the
//   2 MiB default;
// - the default 4 KiB table block, so that a 1 KiB block is read with a
//   small read; a 256 KiB block is one table block of its own anyway;
// - tables read with pread (read_env.h), not mapped: mapped pages stay in
//   the process's resident set, so a 4 GiB `zavu cat` would grow to 4 GiB;
// - block reads skip the block cache: the kernel's page cache already holds
//   the bytes, and copying every 256 KiB block into an 8 MiB LRU cache would
//   only churn it; the cache serves LevelDB's own index blocks;
// - at most 256 open tables per database (each holds a descriptor now; two
//   databases stay well inside the usual limit of 1024), 16 GiB of data
//   tables, beyond which a table is reopened when read;
// - no filter: every lookup is of a sequence the index gave.
//
// index/ holds small random keys:
// - a Bloom filter of 10 bits per key: a lookup of a block that is not
//   there (the common question of an import) reads no table block;
// - a 4 MiB write buffer and the 2 MiB default tables: entries are about
//   50 bytes, a million blocks' index is 50 MB;
// - no compression: hashes and varints do not compress.
constexpr std::size_t kDataWriteBuffer = 16u << 20;
constexpr std::size_t kDataTableSize = 64u << 20;
constexpr std::size_t kDataCache = 8u << 20;
constexpr std::size_t kIndexWriteBuffer = 4u << 20;
constexpr std::size_t kIndexCache = 8u << 20;
constexpr int kIndexBloomBits = 10;
constexpr int kMaxOpenTables = 256;

// Makes a directory with mode 0700 unless it exists.
bool make_private_dir(const std::string& path, OsError* opt_error) {
  if (mkdir(path.c_str(), 0700) == 0) return true;
  const int saved = errno;
  struct stat st {};
  if (saved == EEXIST && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return true;
  os_error_set_errno(opt_error, saved, "cannot create %s", path.c_str());
  return false;
}

// Whether another process holds LevelDB's lock on the database at `dir`.
bool locked_by_other_process(const std::string& dir) {
  const int fd = open((dir + "/LOCK").c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  const bool held = fcntl(fd, F_GETLK, &lock) == 0 && lock.l_type != F_UNLCK;
  close(fd);
  return held;
}

bool open_db(const leveldb::Options& options, const std::string& dir,
             std::unique_ptr<leveldb::DB>* db, OsError* opt_error) {
  leveldb::DB* opened = nullptr;
  const leveldb::Status status = leveldb::DB::Open(options, dir, &opened);
  if (!status.ok()) {
    if (locked_by_other_process(dir)) {
      os_error_set(opt_error, EAGAIN, "the repository is in use by another zavu process");
    } else {
      leveldb_error(opt_error, ("opening " + dir).c_str(), status);
    }
    return false;
  }
  db->reset(opened);
  return true;
}

}  // namespace

int blockstore_settings_from_datastore(const Datastore* datastore, BlockStoreSettings* settings,
                                       OsError* opt_error) {
  if (datastore->type == nullptr || std::strcmp(datastore->type, "leveldb") != 0) {
    os_error_set(opt_error, EINVAL, "Datastore.Type \"%s\" is not supported: only \"leveldb\"",
                 datastore->type == nullptr ? "" : datastore->type);
    return 0;
  }
  if (datastore->path == nullptr || datastore->path[0] == '\0') {
    os_error_set(opt_error, EINVAL, "Datastore.Path is empty");
    return 0;
  }
  std::uint64_t storage_max = 0;
  if (!repo_config_datastore_storage_max(datastore->storage_max, &storage_max, opt_error)) return 0;
  settings->path = datastore->path;
  settings->no_sync = datastore->no_sync != 0;
  settings->hash_on_read = datastore->hash_on_read != 0;
  settings->storage_max = storage_max;
  return 1;
}

int blockstore_open(const BlockStoreSettings* settings, BlockStore** store, OsError* opt_error) {
  auto opened = std::unique_ptr<BlockStore>(new (std::nothrow) BlockStore);
  if (!opened) {
    os_error_set(opt_error, ENOMEM, "no memory for the block store");
    return 0;
  }
  opened->path = settings->path;
  opened->no_sync = settings->no_sync != 0;
  opened->hash_on_read = settings->hash_on_read != 0;
  opened->storage_max = settings->storage_max;
  const std::string index_dir = opened->path + "/index";
  const std::string data_dir = opened->path + "/data";
  // LevelDB would make its directories 0755; the block store is private.
  if (!make_private_dir(opened->path, opt_error) || !make_private_dir(index_dir, opt_error) ||
      !make_private_dir(data_dir, opt_error)) {
    return 0;
  }

  opened->index_cache.reset(leveldb::NewLRUCache(kIndexCache));
  opened->data_cache.reset(leveldb::NewLRUCache(kDataCache));
  opened->filter.reset(leveldb::NewBloomFilterPolicy(kIndexBloomBits));

  leveldb::Options index_options;
  index_options.create_if_missing = true;
  index_options.compression = leveldb::kNoCompression;
  index_options.write_buffer_size = kIndexWriteBuffer;
  index_options.block_cache = opened->index_cache.get();
  index_options.filter_policy = opened->filter.get();
  index_options.env = blockstore_read_env();
  index_options.max_open_files = kMaxOpenTables;

  leveldb::Options data_options;
  data_options.create_if_missing = true;
  data_options.compression = leveldb::kNoCompression;
  data_options.write_buffer_size = kDataWriteBuffer;
  data_options.max_file_size = kDataTableSize;
  data_options.block_cache = opened->data_cache.get();
  data_options.env = blockstore_read_env();
  data_options.max_open_files = kMaxOpenTables;

  if (!open_db(index_options, index_dir, &opened->index, opt_error) ||
      !open_db(data_options, data_dir, &opened->data, opt_error) ||
      !recover(opened.get(), opt_error)) {
    return 0;
  }
  *store = opened.release();
  return 1;
}

void blockstore_close(BlockStore* store) {
  if (store == nullptr) return;
  // The databases go before the caches and the filter they use.
  store->data.reset();
  store->index.reset();
  delete store;
}
