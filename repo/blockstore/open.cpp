#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <string>
#include <string_view>

#include "repo/blockstore/pack.h"
#include "repo/blockstore/read_env.h"
#include "repo/blockstore/store.h"
#include "zavu/os/dir.h"

using namespace blockstore_impl;

namespace {

// LevelDB tuning, measured with bench/blockstore_bench.cpp.
//
// data/ holds the block bytes under increasing keys:
// - no compression: blocks are mostly compressed already (media, archives)
//   or hashed formats, and the store's size counts their real bytes;
// - an 8 MiB write buffer: each memtable flush makes one table that
//   LevelDB places below level 0 at once (its keys follow all others), and
//   a flush overlaps the filling of the next buffer. Two buffers may be
//   live, and an import must stay within a few tens of MiB: with 16 MiB,
//   `add --chunker size-1024` of 10^6 leaves peaked at 81 MiB (54 MiB now,
//   with the 2 MiB index cache and a 4 MiB batch), while `add` of 1 GiB and
//   `add -r` of 100,000 small files took the same time with either (medians
//   of 5 and 4 runs); only puts committed every 8 MiB wait for flushes at
//   8 MiB (bench/blockstore_bench: 279 MB/s against 434 MB/s, noisy), and an
//   import commits every 64 MiB;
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
//   databases stay well inside the usual limit of 1024): 2 GiB of data
//   tables, as each flush makes a table of the write buffer's size, beyond
//   which a table is reopened when read;
// - no filter: every lookup is of a sequence the index gave.
//
// index/ holds small random keys:
// - a Bloom filter of 10 bits per key: a lookup of a block that is not
//   there (the common question of an import) reads no table block;
// - a 4 MiB write buffer and the 2 MiB default tables: entries are about
//   50 bytes, a million blocks' index is 50 MB;
// - a 2 MiB block cache: the filter answers an import's lookups of new
//   blocks, so the cache holds what a false positive or a read needs; 8 MiB
//   filled up during an import of 10^6 blocks and bought it no time;
// - no compression: hashes and varints do not compress.
constexpr std::size_t kDataWriteBuffer = 8u << 20;
constexpr std::size_t kDataTableSize = 64u << 20;
constexpr std::size_t kDataCache = 8u << 20;
constexpr std::size_t kIndexWriteBuffer = 4u << 20;
constexpr std::size_t kIndexCache = 2u << 20;
constexpr int kIndexBloomBits = 10;
constexpr int kMaxOpenTables = 256;

// A store opened for reading replays its logs into memory without writing
// a table, whatever their size: this is the most it buffers before LevelDB
// would flush (a log holds at most a write buffer and a batch).
constexpr std::size_t kReadOnlyWriteBuffer = 256u << 20;

// A key after every key of both databases (sequences are 8 bytes, index
// keys begin with '/'): the range of a compaction that only flushes the
// memory table.
constexpr char kAfterAllKeys[] = "\xff\xff\xff\xff\xff\xff\xff\xff\xff";

// Makes a directory with mode 0700 unless it exists, its name synced into
// its parent: a database in a directory whose name is not on disk is lost
// with it, whatever LevelDB syncs inside.
bool make_private_dir(const std::string& path, OsError* opt_error) {
  return os_dir_make(path.c_str(), 0700, nullptr, opt_error) == 1;
}

// Whether the database at `dir` has logs and every one is empty: nothing to
// replay, so that LevelDB may go on appending to its last log instead of
// writing a table, a new log and a new manifest. A log with records may end
// in one cut short by a crash, and records appended after it would be lost.
// Without a log LevelDB would make one whose name only a manifest write
// syncs into the directory, and that write is skipped when logs are reused.
bool logs_empty(const std::string& dir) {
  DIR* listing = opendir(dir.c_str());
  if (listing == nullptr) return false;
  bool logs = false;
  bool empty = true;
  while (const dirent* entry = readdir(listing)) {
    const std::string_view name(entry->d_name);
    if (!name.ends_with(".log")) continue;
    logs = true;
    struct stat st {};
    const std::string file = dir + "/" + std::string(name);
    if (stat(file.c_str(), &st) != 0 || st.st_size > 0) empty = false;
  }
  closedir(listing);
  return logs && empty;
}

// Whether the file at `path`, in LevelDB's log format (its logs and its
// manifest: blocks of 32 KiB holding records of a 7-byte header, the masked
// CRC-32C of the type and payload, the payload's length and the type, and
// zeros where a block has no room for a header), ends with a whole record.
// A crash can leave a record cut short at the end; LevelDB reads past it,
// but when it reuses the file it appends after it, and the next open reads
// the cut header over the new records and refuses the whole database.
bool log_ends_whole(const std::string& path) {
  constexpr std::size_t kBlock = 32768;
  constexpr std::size_t kHeader = 7;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT;
  // Only the last two blocks are read: the last record is in the last one,
  // or, when that holds only a trailer, in the one before.
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    close(fd);
    return false;
  }
  const std::size_t file_size = static_cast<std::size_t>(st.st_size);
  const std::size_t last = file_size == 0 ? 0 : (file_size - 1) / kBlock;
  const std::size_t start = (last > 0 ? last - 1 : 0) * kBlock;
  std::string bytes(file_size - start, '\0');
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n =
        pread(fd, bytes.data() + got, bytes.size() - got, static_cast<off_t>(start + got));
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  close(fd);
  if (got != bytes.size()) return false;
  const auto* at = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t size = bytes.size();
  std::size_t pos = 0;
  bool in_record = false;  // after a first or middle fragment
  while (pos < size) {
    const std::size_t room = kBlock - pos % kBlock;
    if (room < kHeader) {  // the block's trailer: zeros
      for (std::size_t i = pos; i < size && i < pos + room; ++i) {
        if (at[i] != 0) return false;
      }
      pos += room;
      continue;
    }
    if (size - pos < kHeader) return false;
    const std::uint32_t masked = static_cast<std::uint32_t>(at[pos]) |
                                 static_cast<std::uint32_t>(at[pos + 1]) << 8 |
                                 static_cast<std::uint32_t>(at[pos + 2]) << 16 |
                                 static_cast<std::uint32_t>(at[pos + 3]) << 24;
    const std::size_t length = at[pos + 4] | static_cast<std::size_t>(at[pos + 5]) << 8;
    const unsigned type = at[pos + 6];
    if (type < 1 || type > 4 || kHeader + length > room || pos + kHeader + length > size) {
      return false;
    }
    const std::uint32_t crc = pack_checksum(at + pos + 6, 1 + length);
    if (((crc >> 15 | crc << 17) + 0xa282ead8u) != masked) return false;
    in_record = type == 2 || type == 3;  // first, middle; 1 full, 4 last
    pos += kHeader + length;
  }
  return !in_record;
}

// Whether the manifest that the CURRENT file of the database at `dir` names
// ends with a whole record, so that LevelDB may append to it.
bool manifest_ends_whole(const std::string& dir) {
  std::string current;
  const int fd = open((dir + "/CURRENT").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    char name[256];
    const ssize_t n = read(fd, name, sizeof name);
    close(fd);
    if (n > 0) current.assign(name, static_cast<std::size_t>(n));
  }
  while (!current.empty() && current.back() == '\n') current.pop_back();
  return current.empty() || current.find('/') != std::string::npos ||
         log_ends_whole(dir + "/" + current);
}

// Whether every log of the database at `dir` ends with a whole record.
bool logs_end_whole(const std::string& dir) {
  DIR* listing = opendir(dir.c_str());
  if (listing == nullptr) return true;
  bool whole = true;
  while (const dirent* entry = readdir(listing)) {
    const std::string_view name(entry->d_name);
    if (name.ends_with(".log") && !log_ends_whole(dir + "/" + std::string(name))) whole = false;
  }
  closedir(listing);
  return whole;
}

// Whether `status` is LevelDB's report of a full disk.
bool disk_full(const leveldb::Status& status) {
  return status.ToString().find(kNoSpace) != std::string::npos;
}

// Writes what the memory table of `db` holds into a table, so that the log
// is empty and the next open replays nothing.
void flush_memory(leveldb::DB* db) {
  const leveldb::Slice key(kAfterAllKeys, sizeof kAfterAllKeys - 1);
  db->CompactRange(&key, &key);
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

// The refusal of a damaged datastore: EUCLEAN, what is wrong, and that
// nothing was changed.
void damaged(OsError* opt_error, const std::string& path, const std::string& why) {
  os_error_set(opt_error, EUCLEAN, "the datastore at %s is damaged: %s; nothing was changed",
               path.c_str(), why.c_str());
}

bool open_db(const leveldb::Options& options, const std::string& path, const char* name,
             std::unique_ptr<leveldb::DB>* db, OsError* opt_error) {
  const std::string dir = path + "/" + name;
  leveldb::DB* opened = nullptr;
  leveldb::Options chosen = options;
  // A log or manifest cut short by a crash is not appended to: LevelDB then
  // writes what its logs hold into a table and starts a new manifest.
  chosen.reuse_logs =
      (options.reuse_logs ? logs_end_whole(dir) : logs_empty(dir)) && manifest_ends_whole(dir);
  leveldb::Status status = leveldb::DB::Open(chosen, dir, &opened);
  if (disk_full(status) && drop_reserve(path)) {
    status = leveldb::DB::Open(chosen, dir, &opened);  // with the reserve's room
  }
  if (!status.ok()) {
    if (locked_by_other_process(dir)) {
      os_error_set(opt_error, EAGAIN, "the repository is in use by another zavu process");
    } else if (status.IsCorruption() || status.IsInvalidArgument()) {
      // InvalidArgument: its CURRENT file went between the check and the open.
      damaged(opt_error, path, std::string(name) + "/: " + status.ToString());
    } else {
      leveldb_error(opt_error, ("opening " + dir).c_str(), status);
    }
    return false;
  }
  db->reset(opened);
  return true;
}

}  // namespace

namespace blockstore_impl {

int scan_database(const std::string& dir, DatabaseState* state, OsError* opt_error) {
  DIR* listing = opendir(dir.c_str());
  if (listing == nullptr) {
    if (errno == ENOENT) {
      *state = DatabaseState::kMissing;
      return 1;
    }
    os_error_set_errno(opt_error, errno, "cannot read %s", dir.c_str());
    return 0;
  }
  bool current = false;
  bool files = false;    // tables or logs
  bool content = false;  // tables, or logs with records
  while (const dirent* entry = readdir(listing)) {
    const std::string_view name(entry->d_name);
    if (name == "CURRENT") current = true;
    const bool log = name.ends_with(".log");
    if (log || name.ends_with(".ldb") || name.ends_with(".sst")) {
      files = true;
      struct stat st {};
      const std::string file = dir + "/" + std::string(name);
      if (!log || stat(file.c_str(), &st) != 0 || st.st_size > 0) content = true;
    }
  }
  closedir(listing);
  *state = current && content ? DatabaseState::kDatabase
           : current          ? DatabaseState::kEmptyDatabase
           : files            ? DatabaseState::kNoCurrent
                              : DatabaseState::kEmpty;
  return 1;
}

int scan_datastore(const std::string& path, DatabaseState* index, DatabaseState* data,
                   std::string* other, OsError* opt_error) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) {
      os_error_set_errno(opt_error, errno, "cannot use %s", path.c_str());
      return 0;
    }
    *index = DatabaseState::kMissing;
    *data = DatabaseState::kMissing;
    return 1;
  }
  if (!S_ISDIR(st.st_mode)) {
    os_error_set(opt_error, ENOTDIR, "the datastore at %s is not a directory", path.c_str());
    return 0;
  }
  DIR* listing = opendir(path.c_str());
  if (listing == nullptr) {
    os_error_set_errno(opt_error, errno, "cannot read %s", path.c_str());
    return 0;
  }
  other->clear();
  while (const dirent* entry = readdir(listing)) {
    const std::string_view name(entry->d_name);
    if (name == "." || name == ".." || name == "index" || name == "data" || name == kReserveName ||
        name == kPackDir) {
      continue;
    }
    if (other->empty()) *other = name;
  }
  closedir(listing);
  return scan_database(path + "/index", index, opt_error) &&
         scan_database(path + "/data", data, opt_error);
}

std::string database_state_text(const char* name, DatabaseState state) {
  const std::string dir = std::string(name) + "/";
  switch (state) {
    case DatabaseState::kMissing:
      return dir + " is missing";
    case DatabaseState::kEmpty:
      return dir + " holds no database";
    case DatabaseState::kNoCurrent:
      return dir + " holds tables and logs but its CURRENT file is missing";
    case DatabaseState::kEmptyDatabase:
    case DatabaseState::kDatabase:
      break;
  }
  return dir + " is a database";
}

void options_for(BlockStore* store, leveldb::Options* index, leveldb::Options* data) {
  store->index_cache.reset(leveldb::NewLRUCache(kIndexCache));
  store->data_cache.reset(leveldb::NewLRUCache(kDataCache));
  store->filter.reset(leveldb::NewBloomFilterPolicy(kIndexBloomBits));

  // Paranoid: a damaged table or log is refused, not read past.
  index->paranoid_checks = true;
  data->paranoid_checks = true;
  // LevelDB's own log of its work would be rewritten at every open.
  index->info_log = blockstore_quiet_logger();
  data->info_log = blockstore_quiet_logger();
  index->compression = leveldb::kNoCompression;
  index->write_buffer_size = kIndexWriteBuffer;
  index->block_cache = store->index_cache.get();
  index->filter_policy = store->filter.get();
  index->env = blockstore_read_env();
  index->max_open_files = kMaxOpenTables;

  data->compression = leveldb::kNoCompression;
  data->write_buffer_size = kDataWriteBuffer;
  data->max_file_size = kDataTableSize;
  data->block_cache = store->data_cache.get();
  data->env = blockstore_read_env();
  data->max_open_files = kMaxOpenTables;
}

int open_databases(BlockStore* store, int create_index, int create_data, OsError* opt_error) {
  leveldb::Options index_options;
  leveldb::Options data_options;
  options_for(store, &index_options, &data_options);
  index_options.create_if_missing = create_index != 0;
  data_options.create_if_missing = create_data != 0;
  if (store->read_only) {
    // Nothing is appended, so that a log may be replayed into memory and
    // left as it is (one a crash cut short is written into a table anyway:
    // LevelDB would append its manifest's edit after a cut record).
    index_options.reuse_logs = true;
    data_options.reuse_logs = true;
    index_options.write_buffer_size = kReadOnlyWriteBuffer;
    data_options.write_buffer_size = kReadOnlyWriteBuffer;
  }
  return open_db(index_options, store->path, "index", &store->index, opt_error) &&
         open_db(data_options, store->path, "data", &store->data, opt_error);
}

}  // namespace blockstore_impl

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

namespace {

// Opens both databases of `store` (as open_databases) and finishes what a
// crash or a failed write left (recover). A disk too full even for the
// reserve's room: the store is opened for reading, which needs no space, and
// writes are refused with the reason (disk_full). Returns 1; 0 with the
// databases closed.
int open_and_recover(BlockStore* store, int create_index, int create_data, OsError* opt_error) {
  if (open_databases(store, create_index, create_data, opt_error) && recover(store, opt_error)) {
    return 1;
  }
  store->data.reset();
  store->index.reset();
  if (store->read_only || opt_error == nullptr ||
      std::strstr(opt_error->message, kNoSpace) == nullptr) {
    return 0;
  }
  store->read_only = 1;
  store->disk_full.store(1);
  if (open_databases(store, 0, 0, opt_error) && recover(store, opt_error)) return 1;
  store->data.reset();
  store->index.reset();
  return 0;
}

int open_store(const BlockStoreSettings* settings, int read_only, BlockStore** store,
               OsError* opt_error) {
  auto opened = std::unique_ptr<BlockStore>(new (std::nothrow) BlockStore);
  if (!opened) {
    os_error_set(opt_error, ENOMEM, "no memory for the block store");
    return 0;
  }
  opened->path = settings->path;
  opened->no_sync = settings->no_sync != 0;
  opened->hash_on_read = settings->hash_on_read != 0;
  opened->storage_max = settings->storage_max;
  opened->read_only = read_only;
  const std::string& path = opened->path;

  // Only a datastore that holds nothing yet gets new databases: LevelDB
  // would make an empty one beside the tables of a database whose CURRENT
  // file was lost and then delete those tables as obsolete.
  DatabaseState index_state = DatabaseState::kMissing;
  DatabaseState data_state = DatabaseState::kMissing;
  std::string other;
  if (!scan_datastore(path, &index_state, &data_state, &other, opt_error)) return 0;
  const auto none = [](DatabaseState state) {
    return state == DatabaseState::kMissing || state == DatabaseState::kEmpty;
  };
  const auto database = [](DatabaseState state) {
    return state == DatabaseState::kDatabase || state == DatabaseState::kEmptyDatabase;
  };
  // Packs without databases are a store that lost its index, not a new one:
  // a new store would delete every pack as written after its last commit.
  const bool fresh = none(index_state) && none(data_state) && !pack_any(path);
  if (fresh && !other.empty()) {
    os_error_set(opt_error, EEXIST,
                 "%s is not a datastore: it holds \"%s\"; a new store is made only in a missing "
                 "or empty directory",
                 path.c_str(), other.c_str());
    return 0;
  }
  // The index is made before the data database: an index that never held
  // anything, alone, is a first open that was interrupted.
  const bool make_data =
      fresh || (index_state == DatabaseState::kEmptyDatabase && none(data_state));
  if (!fresh && !database(index_state)) {
    damaged(opt_error, path, database_state_text("index", index_state));
    return 0;
  }
  if (!make_data && !database(data_state)) {
    damaged(opt_error, path, database_state_text("data", data_state));
    return 0;
  }
  // LevelDB would make its directories 0755; the block store is private.
  if (fresh && !make_private_dir(path, opt_error)) return 0;
  if ((fresh && !make_private_dir(path + "/index", opt_error)) ||
      (make_data && !make_private_dir(path + "/data", opt_error))) {
    return 0;
  }
  if (!open_and_recover(opened.get(), fresh, make_data, opt_error)) return 0;
  *store = opened.release();
  return 1;
}

}  // namespace

namespace blockstore_impl {

namespace {

// How long a reopen waits for the calls under way to end.
constexpr int kReopenWaitSeconds = 1;

}  // namespace

void resume_writes(BlockStore* store) {
  // Calls that come after a waiting reopen wait behind it, so that a long
  // call (a verify, a walk whose visitor waits) holds them up only so long:
  // then this write goes without the reopen and is refused, and the next
  // write tries again.
  timespec until{};
  clock_gettime(CLOCK_REALTIME, &until);
  until.tv_sec += kReopenWaitSeconds;
  if (pthread_rwlock_timedwrlock(&store->use.lock, &until) != 0) return;
  if (store->write_failed.load() != 0 || store->disk_full.load() != 0) {
    // What the store held for writes goes with the databases: a batch that
    // still holds blocks finds the generation changed and drops them.
    store->generation.fetch_add(1);
    store->data.reset();
    store->index.reset();
    store->state = State{};
    store->next_seq = 1;
    store->pack_live.clear();
    {
      std::lock_guard<std::mutex> hold(store->pack_mutex);
      store->pack_writer.reset();
      store->pack_writer_end = 0;
      store->pack_writer_flushed = 0;
      store->pack_next = 1;
      store->pack_unsynced.clear();
      store->pack_dir_unsynced = false;
      store->pack_readers.clear();
      store->pack_in_flight.clear();
    }
    store->removal_room.store(0);
    store->read_only = 0;
    store->disk_full.store(0);
    store->write_failed.store(0);
    OsError error{};
    if (open_and_recover(store, 0, 0, &error)) {
      store->reopen_failure.clear();
      if (!store->read_only) restore_reserve(store->path);
    } else {
      // No databases: every call says why, and the next write tries again.
      store->reopen_failure = error.message;
      store->write_failed.store(1);
    }
  }
  pthread_rwlock_unlock(&store->use.lock);
}

}  // namespace blockstore_impl

int blockstore_open(const BlockStoreSettings* settings, BlockStore** store, OsError* opt_error) {
  return open_store(settings, 0, store, opt_error);
}

int blockstore_open_for_reading(const BlockStoreSettings* settings, BlockStore** store,
                                OsError* opt_error) {
  return open_store(settings, 1, store, opt_error);
}

void blockstore_close(BlockStore* store) {
  if (store == nullptr) return;
  // A clean close leaves empty logs, so that the next open writes nothing.
  // Best effort: what a failed flush leaves in a log the next open replays.
  if (!store->read_only) {
    if (store->index && !logs_empty(store->path + "/index")) flush_memory(store->index.get());
    if (store->data && !logs_empty(store->path + "/data")) flush_memory(store->data.get());
  }
  // The databases go before the caches and the filter they use.
  store->data.reset();
  store->index.reset();
  if (!store->read_only) restore_reserve(store->path);
  delete store;
}
