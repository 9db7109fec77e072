/*
 * Holds what the store's operations share: the hold on an open store, index lookups, block reads,
 * checked writes and error reporting. A call first takes a StoreUse, then turns a block key into
 * an Entry with lookup, and read_block follows that entry to the data database or a pack. Writes
 * that go through store_write raise write_failed when they fail, and later ones are refused until
 * a StoreUse for writing, begun outside any other use, has the store resumed.
 */
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "kestro/crypto/hashing/hashing.h"
#include "mh/multihash.h"
#include "repo/blockstore/store.h"

namespace blockstore_impl {

namespace {

// The stores this thread uses now (StoreUse): a visitor's calls into the
// store it walks, and a call that reads through another (send through get),
// take no second hold.
thread_local std::vector<const BlockStore*> t_in_use;

}  // namespace

// With glibc's default kind, a steady flow of readers can keep a writer waiting for ever. The kind
// chosen here would deadlock a thread that takes the read lock again while a writer waits, so the
// lock should be taken through StoreUse.
UseLock::UseLock() {
  pthread_rwlockattr_t attr;
  pthread_rwlockattr_init(&attr);
  // No thread takes it twice (StoreUse), so writers may go first.
  pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
  pthread_rwlock_init(&lock, &attr);
  pthread_rwlockattr_destroy(&attr);
}

UseLock::~UseLock() { pthread_rwlock_destroy(&lock); }

// A nested use on the same thread returns at once with `held` unset, so its destructor leaves the
// outer use's lock alone.
StoreUse::StoreUse(BlockStore* used, bool write, OsError* opt_error) : store(used) {
  if (std::find(t_in_use.begin(), t_in_use.end(), store) != t_in_use.end()) return;
  // Nested uses never get here, so a failed store is not resumed in the middle of a walk;
  // refuse_writes turns such a write down instead.
  if (write && (store->write_failed.load() != 0 || store->disk_full.load() != 0)) {
    resume_writes(store);
  }
  pthread_rwlock_rdlock(&store->use.lock);
  t_in_use.push_back(store);
  held = true;
  // The lock stays held even when `ok` turns false, and the destructor still releases it. Callers
  // must test `ok` before they touch either database.
  if (!store->index || !store->data) {
    os_error_set(opt_error, EIO,
                 "the block store could not reopen its databases after a failed write: %s",
                 store->reopen_failure.c_str());
    ok = false;
  }
}

StoreUse::~StoreUse() {
  if (!held) return;
  t_in_use.erase(std::find(t_in_use.begin(), t_in_use.end(), store));
  pthread_rwlock_unlock(&store->use.lock);
}

// Corruption gets an errno of its own, EUCLEAN, so that callers can tell a damaged store from a
// failed read or write.
void leveldb_error(OsError* opt_error, const char* what, const leveldb::Status& status) {
  if (status.IsCorruption()) {
    os_error_set(opt_error, EUCLEAN, "%s: the store is damaged: %s", what,
                 status.ToString().c_str());
    return;
  }
  os_error_set(opt_error, EIO, "%s: %s", what, status.ToString().c_str());
}

// Checksums are verified on every read made with these options. Whole scans pass false, so that
// they do not push the blocks that lookups use out of LevelDB's cache.
leveldb::ReadOptions read_options(bool fill_cache) {
  leveldb::ReadOptions options;
  options.verify_checksums = true;
  options.fill_cache = fill_cache;
  return options;
}

// True means refused, with the reason set. The caller should hold the write mutex of its database,
// as store_write does, or a write may fail between this check and its own.
bool refuse_writes(const BlockStore* store, OsError* opt_error) {
  if (store->read_only) {
    os_error_set(opt_error, store->disk_full ? ENOSPC : EROFS,
                 store->disk_full ? "the disk is full: the block store was opened for reading "
                                    "only; free space on it first"
                                  : "the block store was opened for reading only");
    return true;
  }
  if (store->write_failed.load() == 0) return false;
  // Inside a walk of the store (a visitor's write), or a write that failed
  // during this call: the next write of another call reopens the store.
  os_error_set(opt_error, EIO,
               "the block store takes no more writes after a failed write until its next write "
               "outside this call reopens it");
  return true;
}

bool store_write(BlockStore* store, bool to_index, const leveldb::WriteOptions& options,
                 leveldb::WriteBatch* batch, const char* what, OsError* opt_error) {
  // Held over both the check and the write, so a writer that waited here sees the failure of the
  // one before it. Each database has its own mutex, but write_failed is shared: a failure in one
  // stops writes to both.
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

// Returns 1 when found, 0 when no entry has the key, and -1 on a read failure or a damaged entry.
// A 0 sets no error, since for some callers, such as the repair, absence is a normal answer;
// lookup_stored makes it ENOENT.
int lookup(BlockStore* store, const std::string& key, Entry* entry, OsError* opt_error) {
  std::string value;
  const leveldb::Status status = store->index->Get(read_options(true), key, &value);
  if (status.IsNotFound()) return 0;
  if (!status.ok()) {
    leveldb_error(opt_error, "reading the block index", status);
    return -1;
  }
  if (!read_entry(value, entry)) {
    os_error_set(opt_error, EIO, "reading the block index: a damaged entry");
    return -1;
  }
  return 1;
}

bool lookup_stored(BlockStore* store, const std::string& key, Entry* entry, OsError* opt_error) {
  const int found = lookup(store, key, entry, opt_error);
  if (found == 0) os_error_set(opt_error, ENOENT, "the block is not in the local store");
  return found == 1;
}

// Sequence 0 marks a packed block, found by pack and offset; another sequence is the block's key
// in the data database. Returns 1, 0 when the bytes are missing, or -1 on a failed read. The
// length read from the data database is not compared with entry.size here; the repair's
// check_index does that.
int read_block(BlockStore* store, const leveldb::ReadOptions& read, const Entry& entry,
               std::string* bytes, OsError* opt_error) {
  if (entry.seq == 0) {
    bytes->resize(entry.size);
    return pack_read(store, entry, reinterpret_cast<unsigned char*>(bytes->data()), opt_error);
  }
  const leveldb::Status status = store->data->Get(read, seq_key(entry.seq), bytes);
  if (status.IsNotFound()) {
    os_error_set(opt_error, EIO, "the block's bytes are missing from the store");
    return 0;
  }
  if (!status.ok()) {
    leveldb_error(opt_error, "reading the block", status);
    return -1;
  }
  return 1;
}

// Only adds to the batch, which the caller writes. A pack with nothing live has no record, rather
// than one with a count of 0.
void put_pack_live(leveldb::WriteBatch* index, std::uint64_t number, const PackLive& live) {
  if (live.count == 0) {
    index->Delete(pack_live_key(number));
  } else {
    index->Put(pack_live_key(number), pack_live_value(live));
  }
}

// Moves the end forward only, comparing the pack first. From pack 3 with end 500, an entry in pack
// 3 at 400 of 50 bytes changes nothing, while one in pack 4 at 64 of 36 bytes gives pack 4, end
// 100.
void note_pack_end(State* state, const Entry& entry) {
  const std::uint64_t end = entry.offset + entry.size;
  if (entry.pack > state->pack || (entry.pack == state->pack && end > state->pack_end)) {
    state->pack = entry.pack;
    state->pack_end = end;
  }
}

bool check_storage(const BlockStore* store, std::uint64_t pending, std::uint64_t data_sz,
                   OsError* opt_error) {
  if (store->storage_max == 0) return true;
  const std::uint64_t used = store->state.bytes + pending;
  // The first test keeps the subtraction from wrapping when more is stored than allowed. With a
  // limit of 100, 60 bytes stored and 30 pending, 10 more bytes pass and 11 are refused.
  if (used > store->storage_max || data_sz > store->storage_max - used) {
    os_error_set(opt_error, ENOSPC,
                 "storing %" PRIu64 " more bytes would exceed StorageMax: %" PRIu64
                 " bytes stored of %" PRIu64 " allowed",
                 data_sz, used, store->storage_max);
    return false;
  }
  return true;
}

bool block_size_allowed(std::size_t data_sz, OsError* opt_error) {
  if (data_sz <= BLOCKSTORE_BLOCK_MAX) return true;
  os_error_set(opt_error, EFBIG, "a block of %zu bytes is over the limit of %zu bytes (1 MiB)",
               data_sz, BLOCKSTORE_BLOCK_MAX);
  return false;
}

bool hash_block(const unsigned char* data, std::size_t data_sz, int hash_code, std::size_t room,
                unsigned char* multihash, std::size_t* multihash_sz, OsError* opt_error) {
  if (!block_size_allowed(data_sz, opt_error)) return false;
  *multihash_sz = KESTRO_HASHING_MULTIHASH_MAX;
  const int result =
      kestro_crypto_hashing_multihash(hash_code, data, data_sz, multihash, multihash_sz);
  if (result != KESTRO_HASHING_OK) {
    os_error_set(opt_error, EINVAL, "hashing the block: %s",
                 kestro_crypto_hashing_result_text(result));
    return false;
  }
  // The length is known only after hashing, so `multihash` must hold KESTRO_HASHING_MULTIHASH_MAX
  // bytes even when `room` is smaller.
  if (*multihash_sz > room) {
    os_error_set(opt_error, EINVAL, "no room for a multihash of %zu bytes", *multihash_sz);
    return false;
  }
  return true;
}

// Makes earlier unsynced LevelDB writes durable by syncing the log files, then the directory for
// their names. After a file fails, the others are still synced, but the directory is not and the
// result is false.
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

// The copy comes from malloc, so the caller releases it with free. Empty input succeeds with a
// null pointer and size 0.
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

bool drop_trashed(BlockStore* store, const std::vector<std::uint64_t>& seqs, OsError* opt_error) {
  leveldb::WriteBatch bytes;
  leveldb::WriteBatch trash;
  for (const std::uint64_t seq : seqs) {
    bytes.Delete(seq_key(seq));
    trash.Delete(trash_key(seq));
  }
  // The trash keys go only after the bytes' delete succeeded. If that write fails they stay, and
  // recover finishes the removal at the next writable open.
  return store_write(store, false, leveldb::WriteOptions(), &bytes, "removing the block's bytes",
                     opt_error) &&
         store_write(store, true, leveldb::WriteOptions(), &trash, "removing the block's bytes",
                     opt_error);
}

}  // namespace blockstore_impl
