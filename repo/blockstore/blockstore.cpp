#include "zavu/repo/blockstore/blockstore.h"

#include <dirent.h>
#include <fcntl.h>
#include <leveldb/cache.h>
#include <leveldb/db.h>
#include <leveldb/filter_policy.h>
#include <leveldb/write_batch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "kestro/crypto/hashing/hashing.h"
#include "mh/multihash.h"
#include "repo/blockstore/read_env.h"

namespace {

constexpr char kStateKey[] = "/meta/state";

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

struct State {
  std::uint64_t count = 0;
  std::uint64_t bytes = 0;
  std::uint64_t committed_seq = 0;  // highest sequence an index entry names
};

}  // namespace

struct BlockStore {
  std::string path;
  int no_sync = 0;
  int hash_on_read = 0;
  std::uint64_t storage_max = 0;
  std::unique_ptr<leveldb::Cache> index_cache;
  std::unique_ptr<leveldb::Cache> data_cache;
  std::unique_ptr<const leveldb::FilterPolicy> filter;
  std::unique_ptr<leveldb::DB> index;
  std::unique_ptr<leveldb::DB> data;
  std::mutex mutex;  // guards state, next_seq and the index writes that change them
  State state;
  std::uint64_t next_seq = 1;
  // Each held across a write to its database and the write_failed check and
  // update around it; taken after `mutex`, never the other way.
  std::mutex index_writes;
  std::mutex data_writes;
  std::atomic<int> write_failed{0};  // a write failed: no more until reopened
};

struct BlockStoreBatch {
  struct Block {
    std::string key;  // its index key
    std::uint64_t seq;
    std::uint64_t size;
  };
  BlockStore* store = nullptr;
  leveldb::WriteBatch data;    // bytes gathered and not yet written
  std::size_t data_bytes = 0;  // their size
  std::vector<Block> blocks;   // every block of the batch, each under a sequence it took
  std::unordered_set<std::string> multihashes;
  std::uint64_t bytes = 0;         // block bytes of the batch
  int written_ahead = 0;           // bytes were written before the commit
  std::size_t unwritten_from = 0;  // blocks[unwritten_from..] have their bytes in `data`
};

namespace {

// Drops from the batch the blocks whose bytes are still in memory, as if
// they had never been put: after their write failed, a later put of one of
// them must not be taken for a block already held.
void batch_forget_unwritten(BlockStoreBatch* batch) {
  for (std::size_t i = batch->unwritten_from; i < batch->blocks.size(); ++i) {
    batch->multihashes.erase(batch->blocks[i].key);
    batch->bytes -= batch->blocks[i].size;
  }
  batch->blocks.resize(batch->unwritten_from);
  batch->data.Clear();
  batch->data_bytes = 0;
}

std::string seq_key(std::uint64_t seq) {
  std::string key(8, '\0');
  for (int i = 7; i >= 0; --i) {
    key[static_cast<std::size_t>(i)] = static_cast<char>(seq & 0xff);
    seq >>= 8;
  }
  return key;
}

std::uint64_t seq_of_key(const leveldb::Slice& key) {
  std::uint64_t seq = 0;
  for (std::size_t i = 0; i < 8 && i < key.size(); ++i) {
    seq = (seq << 8) | static_cast<unsigned char>(key[i]);
  }
  return seq;
}

std::string block_key(const unsigned char* multihash, std::size_t multihash_sz) {
  std::string key(BLOCKSTORE_PREFIX_BLOCKS);
  key.append(reinterpret_cast<const char*>(multihash), multihash_sz);
  return key;
}

void append_varint(std::string* out, std::uint64_t value) {
  unsigned char buffer[MH_VARINT_MAX_SIZE];
  const int n = mh_varint_encode(value, buffer, sizeof buffer);
  if (n > 0) out->append(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(n));
}

// Reads `count` varints from `value`; false when it does not hold them.
bool read_varints(const std::string& value, std::uint64_t* out, std::size_t count) {
  std::size_t at = 0;
  const auto* bytes = reinterpret_cast<const unsigned char*>(value.data());
  for (std::size_t i = 0; i < count; ++i) {
    const int n = mh_varint_decode(bytes + at, value.size() - at, &out[i]);
    if (n <= 0) return false;
    at += static_cast<std::size_t>(n);
  }
  return at == value.size();
}

std::string state_value(const State& state) {
  std::string value;
  append_varint(&value, state.count);
  append_varint(&value, state.bytes);
  append_varint(&value, state.committed_seq);
  return value;
}

std::string trash_key(std::uint64_t seq) {
  std::string key(BLOCKSTORE_PREFIX_TRASH);
  key += seq_key(seq);
  return key;
}

std::string index_value(std::uint64_t seq, std::uint64_t size) {
  std::string value;
  append_varint(&value, seq);
  append_varint(&value, size);
  return value;
}

void leveldb_error(OsError* opt_error, const char* what, const leveldb::Status& status) {
  os_error_set(opt_error, EIO, "%s: %s", what, status.ToString().c_str());
}

// After one failed write the store takes no more until it is reopened. A
// failed append leaves a record cut short in the database's log, and LevelDB
// then loses the records written after it when it reads the log at the next
// open: writes acknowledged after the failure would vanish. A failed sync
// leaves it unknown whether the entries reach the disk. Refusing further
// writes also keeps the highest committed sequence below the bytes that a
// failed put or batch left behind, so that the next open removes them.
// Reads go on.
bool refuse_writes(const BlockStore* store, OsError* opt_error) {
  if (store->write_failed.load() == 0) return false;
  os_error_set(opt_error, EIO,
               "the block store takes no more writes after a failed write: reopen it");
  return true;
}

// Writes `batch` to the index or the data database unless an earlier write
// failed, and marks the store failed when this one does. `what` names the
// write in the message.
bool store_write(BlockStore* store, bool to_index, const leveldb::WriteOptions& options,
                 leveldb::WriteBatch* batch, const char* what, OsError* opt_error) {
  std::lock_guard<std::mutex> hold(to_index ? store->index_writes : store->data_writes);
  if (refuse_writes(store, opt_error)) return false;
  const leveldb::Status status = (to_index ? store->index : store->data)->Write(options, batch);
  if (!status.ok()) {
    store->write_failed.store(1);
    leveldb_error(opt_error, what, status);
    return false;
  }
  return true;
}

bool valid_multihash(const unsigned char* multihash, std::size_t multihash_sz, OsError* opt_error) {
  Multihash parsed{};
  const int result = multihash_sz > BLOCKSTORE_MULTIHASH_MAX
                         ? MH_E_TRAILING_BYTES
                         : mh_decode(multihash, multihash_sz, &parsed, nullptr);
  if (result != MH_E_NO_ERROR) {
    os_error_set(opt_error, EINVAL, "not a block key: %s", mh_error_text(result));
    return false;
  }
  return true;
}

leveldb::WriteOptions write_options(const BlockStore* store) {
  leveldb::WriteOptions options;
  options.sync = store->no_sync == 0;
  return options;
}

// Looks up the index entry of a block: 1 found, 0 absent, -1 failure.
int lookup(BlockStore* store, const std::string& key, std::uint64_t* seq, std::uint64_t* size,
           OsError* opt_error) {
  std::string value;
  const leveldb::Status status = store->index->Get(leveldb::ReadOptions(), key, &value);
  if (status.IsNotFound()) return 0;
  if (!status.ok()) {
    leveldb_error(opt_error, "reading the block index", status);
    return -1;
  }
  std::uint64_t fields[2];
  if (!read_varints(value, fields, 2)) {
    os_error_set(opt_error, EIO, "reading the block index: a damaged entry");
    return -1;
  }
  *seq = fields[0];
  *size = fields[1];
  return 1;
}

// lookup of a block that must be there: true when found, false with ENOENT
// when it is not stored, or on a failure.
bool lookup_stored(BlockStore* store, const std::string& key, std::uint64_t* seq,
                   std::uint64_t* size, OsError* opt_error) {
  const int found = lookup(store, key, seq, size, opt_error);
  if (found == 0) os_error_set(opt_error, ENOENT, "the block is not in the local store");
  return found == 1;
}

bool check_storage(const BlockStore* store, std::uint64_t pending, std::uint64_t data_sz,
                   OsError* opt_error) {
  if (store->storage_max == 0) return true;
  const std::uint64_t used = store->state.bytes + pending;
  if (used > store->storage_max || data_sz > store->storage_max - used) {
    os_error_set(opt_error, ENOSPC,
                 "storing %" PRIu64 " more bytes would exceed StorageMax: %" PRIu64
                 " bytes stored of %" PRIu64 " allowed",
                 data_sz, used, store->storage_max);
    return false;
  }
  return true;
}

// What every put does first: checks the block's size and writes its
// multihash under hash_code into multihash[KESTRO_HASHING_MULTIHASH_MAX] and
// *multihash_sz, refusing one longer than `room`, the caller's capacity.
bool hash_block(const unsigned char* data, std::size_t data_sz, int hash_code, std::size_t room,
                unsigned char* multihash, std::size_t* multihash_sz, OsError* opt_error) {
  if (data_sz > BLOCKSTORE_BLOCK_MAX) {
    os_error_set(opt_error, EFBIG, "a block of %zu bytes is over the limit of %zu bytes (1 MiB)",
                 data_sz, BLOCKSTORE_BLOCK_MAX);
    return false;
  }
  *multihash_sz = KESTRO_HASHING_MULTIHASH_MAX;
  const int result =
      kestro_crypto_hashing_multihash(hash_code, data, data_sz, multihash, multihash_sz);
  if (result != KESTRO_HASHING_OK) {
    os_error_set(opt_error, EINVAL, "hashing the block: %s",
                 kestro_crypto_hashing_result_text(result));
    return false;
  }
  if (*multihash_sz > room) {
    os_error_set(opt_error, EINVAL, "no room for a multihash of %zu bytes", *multihash_sz);
    return false;
  }
  return true;
}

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

// Removes what a crash left half done: bytes stored under sequences no index
// entry names yet (a put interrupted before its index write), and removals
// whose bytes were not yet deleted.
bool recover(BlockStore* store, OsError* opt_error) {
  std::string value;
  leveldb::Status status = store->index->Get(leveldb::ReadOptions(), kStateKey, &value);
  if (status.ok()) {
    std::uint64_t fields[3];
    if (!read_varints(value, fields, 3)) {
      os_error_set(opt_error, EIO, "opening %s: the store's state record is damaged",
                   store->path.c_str());
      return false;
    }
    store->state = State{fields[0], fields[1], fields[2]};
  } else if (!status.IsNotFound()) {
    leveldb_error(opt_error, "reading the store's state", status);
    return false;
  }

  leveldb::WriteBatch orphans;
  leveldb::ReadOptions scan;
  scan.fill_cache = false;
  {
    std::unique_ptr<leveldb::Iterator> it(store->data->NewIterator(scan));
    for (it->Seek(seq_key(store->state.committed_seq + 1)); it->Valid(); it->Next()) {
      orphans.Delete(it->key());
    }
    if (!it->status().ok()) {
      leveldb_error(opt_error, "reading the block data", it->status());
      return false;
    }
  }
  leveldb::WriteBatch trash_done;
  {
    std::unique_ptr<leveldb::Iterator> it(store->index->NewIterator(scan));
    const std::string_view prefix(BLOCKSTORE_PREFIX_TRASH);
    for (it->Seek(BLOCKSTORE_PREFIX_TRASH); it->Valid() && it->key().starts_with(prefix.data());
         it->Next()) {
      leveldb::Slice seq = it->key();
      seq.remove_prefix(prefix.size());
      orphans.Delete(seq_key(seq_of_key(seq)));
      trash_done.Delete(it->key());
    }
    if (!it->status().ok()) {
      leveldb_error(opt_error, "reading the block index", it->status());
      return false;
    }
  }
  if (orphans.ApproximateSize() > leveldb::WriteBatch().ApproximateSize()) {
    leveldb::WriteOptions sync;
    sync.sync = true;
    status = store->data->Write(sync, &orphans);
    if (status.ok()) status = store->index->Write(sync, &trash_done);
    if (!status.ok()) {
      leveldb_error(opt_error, "finishing interrupted writes", status);
      return false;
    }
  }
  store->next_seq = store->state.committed_seq + 1;
  return true;
}

// fsyncs every log file of the database at `dir` and the directory: a sync
// write makes LevelDB fsync only its current log, and bytes written ahead
// may sit in a log it has since closed.
bool sync_logs(const std::string& dir, OsError* opt_error) {
  DIR* listing = opendir(dir.c_str());
  if (listing == nullptr) {
    os_error_set_errno(opt_error, errno, "cannot read %s", dir.c_str());
    return false;
  }
  bool ok = true;
  while (const dirent* entry = readdir(listing)) {
    const std::string_view name(entry->d_name);
    if (name.size() < 5 || name.substr(name.size() - 4) != ".log") continue;
    const std::string file = dir + "/" + std::string(name);
    const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;  // gone: its bytes are in a synced table
    if (fsync(fd) != 0) {
      os_error_set_errno(opt_error, errno, "cannot sync %s", file.c_str());
      ok = false;
    }
    close(fd);
  }
  closedir(listing);
  const int dir_fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (ok && dir_fd >= 0 && fsync(dir_fd) != 0) {
    os_error_set_errno(opt_error, errno, "cannot sync %s", dir.c_str());
    ok = false;
  }
  if (dir_fd >= 0) close(dir_fd);
  return ok;
}

bool valid_record_prefix(const char* prefix, OsError* opt_error) {
  const std::string_view p(prefix == nullptr ? "" : prefix);
  if (p.size() < 3 || p.front() != '/' || p.back() != '/' || p == BLOCKSTORE_PREFIX_BLOCKS ||
      p == BLOCKSTORE_PREFIX_META || p == BLOCKSTORE_PREFIX_TRASH) {
    os_error_set(opt_error, EINVAL, "\"%s\" is not a record prefix of the store",
                 prefix == nullptr ? "" : prefix);
    return false;
  }
  return true;
}

std::string record_key(const char* prefix, const unsigned char* key, std::size_t key_sz) {
  std::string full(prefix);
  full.append(reinterpret_cast<const char*>(key), key_sz);
  return full;
}

// Reads the record under the key `full` (of `prefix`) into *bytes: false
// with ENOENT when there is none, or with LevelDB's failure while `what`.
bool read_record(BlockStore* store, const char* prefix, const std::string& full, std::string* bytes,
                 const char* what, OsError* opt_error) {
  const leveldb::Status status = store->index->Get(leveldb::ReadOptions(), full, bytes);
  if (status.IsNotFound()) {
    os_error_set(opt_error, ENOENT, "no such record under %s", prefix);
    return false;
  }
  if (!status.ok()) {
    leveldb_error(opt_error, what, status);
    return false;
  }
  return true;
}

// Copies `bytes` into a new malloc'd buffer; null for none.
bool copy_out(const std::string& bytes, unsigned char** out, std::size_t* out_sz,
              OsError* opt_error) {
  unsigned char* copy = nullptr;
  if (!bytes.empty()) {
    copy = static_cast<unsigned char*>(std::malloc(bytes.size()));
    if (copy == nullptr) {
      os_error_set(opt_error, ENOMEM, "no memory for %zu bytes", bytes.size());
      return false;
    }
    std::memcpy(copy, bytes.data(), bytes.size());
  }
  *out = copy;
  *out_sz = bytes.size();
  return true;
}

// Deletes the bytes under `seqs`, which the index no longer names and holds
// trash entries for, then those entries. Both writes are redone by the next
// open if a crash or a failure loses them: no sync needed.
bool drop_trashed(BlockStore* store, const std::vector<std::uint64_t>& seqs, OsError* opt_error) {
  leveldb::WriteBatch bytes;
  leveldb::WriteBatch trash;
  for (const std::uint64_t seq : seqs) {
    bytes.Delete(seq_key(seq));
    trash.Delete(trash_key(seq));
  }
  return store_write(store, false, leveldb::WriteOptions(), &bytes, "removing the block's bytes",
                     opt_error) &&
         store_write(store, true, leveldb::WriteOptions(), &trash, "removing the block's bytes",
                     opt_error);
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

namespace {

// Stores one block whose multihash is known, under the store's mutex.
int put_hashed(BlockStore* store, const unsigned char* data, std::size_t data_sz,
               const unsigned char* multihash, std::size_t multihash_sz, OsError* opt_error) {
  const std::string key = block_key(multihash, multihash_sz);
  std::lock_guard<std::mutex> hold(store->mutex);
  std::uint64_t seq = 0;
  std::uint64_t size = 0;
  const int found = lookup(store, key, &seq, &size, opt_error);
  if (found < 0) return 0;
  if (found == 1) return 1;
  if (!check_storage(store, 0, data_sz, opt_error) || refuse_writes(store, opt_error)) return 0;

  seq = store->next_seq++;
  const leveldb::WriteOptions options = write_options(store);
  leveldb::WriteBatch bytes;
  bytes.Put(seq_key(seq), leveldb::Slice(reinterpret_cast<const char*>(data), data_sz));
  if (!store_write(store, false, options, &bytes, "writing the block", opt_error)) return 0;
  State next = store->state;
  next.count += 1;
  next.bytes += data_sz;
  if (seq > next.committed_seq) next.committed_seq = seq;
  leveldb::WriteBatch index;
  index.Put(key, index_value(seq, data_sz));
  index.Put(kStateKey, state_value(next));
  if (!store_write(store, true, options, &index, "writing the block index", opt_error)) {
    // The bytes are unreferenced, above every sequence the index names: the
    // store takes no more writes, so the next open removes them.
    return 0;
  }
  store->state = next;
  return 1;
}

}  // namespace

int blockstore_put(BlockStore* store, const unsigned char* data, std::size_t data_sz, int hash_code,
                   unsigned char* multihash, std::size_t* multihash_sz, OsError* opt_error) {
  unsigned char computed[KESTRO_HASHING_MULTIHASH_MAX];
  std::size_t computed_sz = 0;
  if (!hash_block(data, data_sz, hash_code, *multihash_sz, computed, &computed_sz, opt_error)) {
    return 0;
  }
  if (!put_hashed(store, data, data_sz, computed, computed_sz, opt_error)) return 0;
  std::memcpy(multihash, computed, computed_sz);
  *multihash_sz = computed_sz;
  return 1;
}

int blockstore_put_cid(BlockStore* store, const unsigned char* data, std::size_t data_sz,
                       int version, std::uint64_t codec, int hash_code, Cid* cid,
                       OsError* opt_error) {
  unsigned char multihash[KESTRO_HASHING_MULTIHASH_MAX];
  std::size_t multihash_sz = 0;
  if (!hash_block(data, data_sz, hash_code, sizeof multihash, multihash, &multihash_sz,
                  opt_error)) {
    return 0;
  }
  Cid made{};
  CidError cid_error{};
  if (!cid_make(version, codec, multihash, multihash_sz, &made, &cid_error)) {
    char reason[128];
    os_error_set(opt_error, EINVAL, "no CID for the block: %s",
                 cid_error_message(&cid_error, reason, sizeof reason));
    return 0;
  }
  if (!put_hashed(store, data, data_sz, multihash, multihash_sz, opt_error)) {
    cid_free(&made);
    return 0;
  }
  *cid = made;
  return 1;
}

int blockstore_get(BlockStore* store, const unsigned char* multihash, std::size_t multihash_sz,
                   unsigned char** data, std::size_t* data_sz, OsError* opt_error) {
  if (!valid_multihash(multihash, multihash_sz, opt_error)) return 0;
  std::uint64_t seq = 0;
  std::uint64_t size = 0;
  if (!lookup_stored(store, block_key(multihash, multihash_sz), &seq, &size, opt_error)) return 0;
  std::string bytes;
  leveldb::ReadOptions read;
  read.fill_cache = false;
  const leveldb::Status status = store->data->Get(read, seq_key(seq), &bytes);
  if (status.IsNotFound()) {
    os_error_set(opt_error, EIO, "the block's bytes are missing from the store");
    return 0;
  }
  if (!status.ok()) {
    leveldb_error(opt_error, "reading the block", status);
    return 0;
  }
  if (store->hash_on_read) {
    const int result =
        kestro_crypto_hashing_verify(reinterpret_cast<const unsigned char*>(bytes.data()),
                                     bytes.size(), multihash, multihash_sz);
    if (result != KESTRO_HASHING_OK) {
      os_error_set(opt_error, EBADMSG, "the stored block does not match its hash: %s",
                   kestro_crypto_hashing_result_text(result));
      return 0;
    }
  }
  return copy_out(bytes, data, data_sz, opt_error) ? 1 : 0;
}

int blockstore_has(BlockStore* store, const unsigned char* multihash, std::size_t multihash_sz,
                   int* found, OsError* opt_error) {
  if (!valid_multihash(multihash, multihash_sz, opt_error)) return 0;
  std::uint64_t seq = 0;
  std::uint64_t size = 0;
  const int result = lookup(store, block_key(multihash, multihash_sz), &seq, &size, opt_error);
  if (result < 0) return 0;
  *found = result;
  return 1;
}

int blockstore_size(BlockStore* store, const unsigned char* multihash, std::size_t multihash_sz,
                    std::uint64_t* size, OsError* opt_error) {
  if (!valid_multihash(multihash, multihash_sz, opt_error)) return 0;
  std::uint64_t seq = 0;
  std::uint64_t found_size = 0;
  if (!lookup_stored(store, block_key(multihash, multihash_sz), &seq, &found_size, opt_error)) {
    return 0;
  }
  *size = found_size;
  return 1;
}

int blockstore_delete(BlockStore* store, const unsigned char* multihash, std::size_t multihash_sz,
                      OsError* opt_error) {
  if (!valid_multihash(multihash, multihash_sz, opt_error)) return 0;
  const std::string key = block_key(multihash, multihash_sz);
  std::lock_guard<std::mutex> hold(store->mutex);
  std::uint64_t seq = 0;
  std::uint64_t size = 0;
  if (!lookup_stored(store, key, &seq, &size, opt_error)) return 0;
  // The index entry goes first, with a trash entry that lets the next open
  // finish the removal if the bytes are not deleted before a crash.
  State next = store->state;
  next.count -= 1;
  next.bytes -= size;
  leveldb::WriteBatch index;
  index.Delete(key);
  index.Put(trash_key(seq), "");
  index.Put(kStateKey, state_value(next));
  if (!store_write(store, true, write_options(store), &index, "removing the block", opt_error)) {
    return 0;
  }
  store->state = next;
  return drop_trashed(store, {seq}, opt_error) ? 1 : 0;
}

int blockstore_iterate(BlockStore* store, BlockStoreVisit visit, void* context,
                       OsError* opt_error) {
  leveldb::ReadOptions options;
  options.fill_cache = false;
  std::unique_ptr<leveldb::Iterator> it(store->index->NewIterator(options));
  const std::string_view prefix(BLOCKSTORE_PREFIX_BLOCKS);
  for (it->Seek(BLOCKSTORE_PREFIX_BLOCKS); it->Valid() && it->key().starts_with(prefix.data());
       it->Next()) {
    std::uint64_t fields[2];
    if (!read_varints(it->value().ToString(), fields, 2)) {
      os_error_set(opt_error, EIO, "reading the block index: a damaged entry");
      return 0;
    }
    const auto* key = reinterpret_cast<const unsigned char*>(it->key().data()) + prefix.size();
    if (!visit(context, key, it->key().size() - prefix.size(), fields[1])) break;
  }
  if (!it->status().ok()) {
    leveldb_error(opt_error, "reading the block index", it->status());
    return 0;
  }
  return 1;
}

int blockstore_stat(BlockStore* store, BlockStoreStat* stat) {
  std::lock_guard<std::mutex> hold(store->mutex);
  stat->block_count = store->state.count;
  stat->bytes = store->state.bytes;
  stat->storage_max = store->storage_max;
  return 1;
}

namespace {

// A block listed by verify whose bytes its snapshot of the data lacks may
// have been put or removed between the snapshot and the listing. Looked up
// again under the store's mutex, where no put or removal is half done:
// 1 with its bytes in *bytes, 0 when the index no longer names it, -1 when
// its bytes are truly missing, -2 on a failure (*opt_error).
int recheck_missing(BlockStore* store, const unsigned char* key, std::size_t key_sz,
                    std::string* bytes, OsError* opt_error) {
  std::lock_guard<std::mutex> hold(store->mutex);
  std::uint64_t seq = 0;
  std::uint64_t size = 0;
  const int found = lookup(store, block_key(key, key_sz), &seq, &size, opt_error);
  if (found <= 0) return found < 0 ? -2 : 0;
  leveldb::ReadOptions read;
  read.fill_cache = false;
  const leveldb::Status status = store->data->Get(read, seq_key(seq), bytes);
  if (status.IsNotFound()) return -1;
  if (!status.ok()) {
    leveldb_error(opt_error, "reading a block", status);
    return -2;
  }
  return 1;
}

}  // namespace

int blockstore_verify(BlockStore* store, BlockStoreVerifyVisit bad, void* context,
                      std::uint64_t* checked, std::uint64_t* bad_count, OsError* opt_error) {
  leveldb::ReadOptions options;
  options.fill_cache = false;
  const leveldb::Snapshot* snapshot = store->data->GetSnapshot();
  leveldb::ReadOptions data_options = options;
  data_options.snapshot = snapshot;
  std::unique_ptr<leveldb::Iterator> it(store->index->NewIterator(options));
  const std::string_view prefix(BLOCKSTORE_PREFIX_BLOCKS);
  std::uint64_t seen = 0;
  std::uint64_t failed = 0;
  int ok = 1;
  std::string bytes;
  for (it->Seek(BLOCKSTORE_PREFIX_BLOCKS); it->Valid() && it->key().starts_with(prefix.data());
       it->Next()) {
    std::uint64_t fields[2];
    const auto* key = reinterpret_cast<const unsigned char*>(it->key().data()) + prefix.size();
    const std::size_t key_sz = it->key().size() - prefix.size();
    int result = BLOCKSTORE_VERIFY_MISSING;
    if (read_varints(it->value().ToString(), fields, 2)) {
      leveldb::Status status = store->data->Get(data_options, seq_key(fields[0]), &bytes);
      if (status.IsNotFound()) {
        const int again = recheck_missing(store, key, key_sz, &bytes, opt_error);
        if (again == -2) {
          ok = 0;
          break;
        }
        if (again == 0) continue;  // removed meanwhile: no longer a block of the store
        if (again == 1) status = leveldb::Status::OK();
      } else if (!status.ok()) {
        leveldb_error(opt_error, "reading a block", status);
        ok = 0;
        break;
      }
      if (status.ok()) {
        result = kestro_crypto_hashing_verify(reinterpret_cast<const unsigned char*>(bytes.data()),
                                              bytes.size(), key, key_sz);
      }
    }
    ++seen;
    if (result != KESTRO_HASHING_OK) {
      ++failed;
      if (bad != nullptr && !bad(context, key, key_sz, result)) break;
    }
  }
  if (ok && !it->status().ok()) {
    leveldb_error(opt_error, "reading the block index", it->status());
    ok = 0;
  }
  it.reset();
  store->data->ReleaseSnapshot(snapshot);
  if (checked != nullptr) *checked = seen;
  if (bad_count != nullptr) *bad_count = failed;
  return ok;
}

int blockstore_batch_new(BlockStore* store, BlockStoreBatch** batch, OsError* opt_error) {
  auto* made = new (std::nothrow) BlockStoreBatch;
  if (made == nullptr) {
    os_error_set(opt_error, ENOMEM, "no memory for a batch");
    return 0;
  }
  made->store = store;
  *batch = made;
  return 1;
}

int blockstore_batch_put(BlockStoreBatch* batch, const unsigned char* data, std::size_t data_sz,
                         int hash_code, unsigned char* multihash, std::size_t* multihash_sz,
                         OsError* opt_error) {
  BlockStore* store = batch->store;
  unsigned char computed[KESTRO_HASHING_MULTIHASH_MAX];
  std::size_t computed_sz = 0;
  if (!hash_block(data, data_sz, hash_code, *multihash_sz, computed, &computed_sz, opt_error)) {
    return 0;
  }
  const std::string key = block_key(computed, computed_sz);
  std::uint64_t seq = 0;
  {
    std::lock_guard<std::mutex> hold(store->mutex);
    if (batch->multihashes.count(key) == 0) {
      std::uint64_t size = 0;
      const int found = lookup(store, key, &seq, &size, opt_error);
      if (found < 0) return 0;
      if (found == 0) {
        if (!check_storage(store, batch->bytes, data_sz, opt_error) ||
            refuse_writes(store, opt_error)) {
          return 0;
        }
        seq = store->next_seq++;
      } else {
        seq = 0;  // stored already
      }
    }
  }
  if (seq != 0) {
    batch->multihashes.insert(key);
    batch->blocks.push_back({key, seq, data_sz});
    batch->data.Put(seq_key(seq), leveldb::Slice(reinterpret_cast<const char*>(data), data_sz));
    batch->data_bytes += data_sz;
    batch->bytes += data_sz;
    if (batch->data_bytes >= BLOCKSTORE_BATCH_FLUSH_BYTES) {
      // Written ahead without a sync; made durable by the commit.
      if (!store_write(store, false, leveldb::WriteOptions(), &batch->data, "writing the batch",
                       opt_error)) {
        batch_forget_unwritten(batch);
        return 0;
      }
      batch->data.Clear();
      batch->data_bytes = 0;
      batch->written_ahead = 1;
      batch->unwritten_from = batch->blocks.size();
    }
  }
  std::memcpy(multihash, computed, computed_sz);
  *multihash_sz = computed_sz;
  return 1;
}

namespace {

void batch_reset(BlockStoreBatch* batch) {
  batch->data.Clear();
  batch->data_bytes = 0;
  batch->blocks.clear();
  batch->multihashes.clear();
  batch->bytes = 0;
  batch->written_ahead = 0;
  batch->unwritten_from = 0;
}

}  // namespace

int blockstore_batch_commit(BlockStoreBatch* batch, OsError* opt_error) {
  BlockStore* store = batch->store;
  if (refuse_writes(store, opt_error)) return 0;
  if (batch->blocks.empty()) {
    batch_reset(batch);
    return 1;
  }
  const leveldb::WriteOptions options = write_options(store);
  if (!store_write(store, false, options, &batch->data, "writing the batch", opt_error)) {
    batch_forget_unwritten(batch);
    return 0;
  }
  batch->data.Clear();
  batch->data_bytes = 0;
  batch->unwritten_from = batch->blocks.size();
  const int earlier_parts = batch->written_ahead;
  batch->written_ahead = 1;  // a failure from here on leaves bytes for _free to drop
  if (earlier_parts && !store->no_sync && !sync_logs(store->path + "/data", opt_error)) {
    // A sync that failed once may not fail again for the same lost pages.
    store->write_failed.store(1);
    return 0;
  }
  std::lock_guard<std::mutex> hold(store->mutex);
  // Another writer may have stored one of these blocks since it was put
  // here: its entry stays, and the batch's copy goes to the trash.
  State next = store->state;
  leveldb::WriteBatch index;
  std::vector<std::uint64_t> copies;
  for (const BlockStoreBatch::Block& block : batch->blocks) {
    std::uint64_t seq = 0;
    std::uint64_t size = 0;
    const int found = lookup(store, block.key, &seq, &size, opt_error);
    if (found < 0) return 0;
    if (found == 1) {
      copies.push_back(block.seq);
      index.Put(trash_key(block.seq), "");
    } else {
      index.Put(block.key, index_value(block.seq, block.size));
      next.count += 1;
      next.bytes += block.size;
    }
    if (block.seq > next.committed_seq) next.committed_seq = block.seq;
  }
  index.Put(kStateKey, state_value(next));
  // Even a failed write may have put the entries in LevelDB's log (a failed
  // sync), to be found when it reopens: the bytes stay for that case, and
  // the next open removes them if nothing names them.
  batch->written_ahead = 0;
  if (!store_write(store, true, options, &index, "writing the batch's index", opt_error)) {
    return 0;
  }
  store->state = next;
  batch_reset(batch);
  if (!copies.empty()) {
    // The batch is committed; bytes left by a failure here go at the next open.
    (void)drop_trashed(store, copies, nullptr);
  }
  return 1;
}

void blockstore_batch_free(BlockStoreBatch* batch) {
  if (batch == nullptr) return;
  if (batch->written_ahead) {
    // Bytes written ahead for a batch never committed: nothing names them.
    // Deleting them is safe even after a failed write, and a deletion lost
    // with the log is redone by the next open for sequences above the
    // committed ones.
    leveldb::WriteBatch drop;
    for (const BlockStoreBatch::Block& block : batch->blocks) drop.Delete(seq_key(block.seq));
    std::lock_guard<std::mutex> hold(batch->store->data_writes);
    (void)batch->store->data->Write(leveldb::WriteOptions(), &drop);
  }
  delete batch;
}

int blockstore_record_put(BlockStore* store, const char* prefix, const unsigned char* key,
                          std::size_t key_sz, const unsigned char* value, std::size_t value_sz,
                          OsError* opt_error) {
  if (!valid_record_prefix(prefix, opt_error)) return 0;
  leveldb::WriteBatch record;
  record.Put(record_key(prefix, key, key_sz),
             leveldb::Slice(reinterpret_cast<const char*>(value), value_sz));
  return store_write(store, true, write_options(store), &record, "writing a record", opt_error) ? 1
                                                                                                : 0;
}

int blockstore_record_get(BlockStore* store, const char* prefix, const unsigned char* key,
                          std::size_t key_sz, unsigned char** value, std::size_t* value_sz,
                          OsError* opt_error) {
  if (!valid_record_prefix(prefix, opt_error)) return 0;
  std::string bytes;
  if (!read_record(store, prefix, record_key(prefix, key, key_sz), &bytes, "reading a record",
                   opt_error)) {
    return 0;
  }
  return copy_out(bytes, value, value_sz, opt_error) ? 1 : 0;
}

int blockstore_record_delete(BlockStore* store, const char* prefix, const unsigned char* key,
                             std::size_t key_sz, OsError* opt_error) {
  if (!valid_record_prefix(prefix, opt_error)) return 0;
  const std::string full = record_key(prefix, key, key_sz);
  std::string bytes;
  if (!read_record(store, prefix, full, &bytes, "removing a record", opt_error)) return 0;
  leveldb::WriteBatch removal;
  removal.Delete(full);
  return store_write(store, true, write_options(store), &removal, "removing a record", opt_error)
             ? 1
             : 0;
}

int blockstore_record_iterate(BlockStore* store, const char* prefix, BlockStoreRecordVisit visit,
                              void* context, OsError* opt_error) {
  if (!valid_record_prefix(prefix, opt_error)) return 0;
  std::unique_ptr<leveldb::Iterator> it(store->index->NewIterator(leveldb::ReadOptions()));
  const std::string_view p(prefix);
  for (it->Seek(prefix); it->Valid() && it->key().starts_with(prefix); it->Next()) {
    const auto* key = reinterpret_cast<const unsigned char*>(it->key().data()) + p.size();
    if (!visit(context, key, it->key().size() - p.size(),
               reinterpret_cast<const unsigned char*>(it->value().data()), it->value().size())) {
      break;
    }
  }
  if (!it->status().ok()) {
    leveldb_error(opt_error, "reading records", it->status());
    return 0;
  }
  return 1;
}
