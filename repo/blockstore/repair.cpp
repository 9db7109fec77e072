#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <unordered_set>

#include "kestro/crypto/hashing/hashing.h"
#include "mh/hashes.h"
#include "repo/blockstore/read_env.h"
#include "repo/blockstore/store.h"
#include "zavu/os/dir.h"

using namespace blockstore_impl;

namespace {

// Entries written per LevelDB batch while the index is rebuilt.
constexpr std::size_t kRepairBatchEntries = 4096;

// The number of entries in `dir` (0 when it is missing).
std::uint64_t entries_in(const std::string& dir) {
  DIR* listing = opendir(dir.c_str());
  if (listing == nullptr) return 0;
  std::uint64_t count = 0;
  while (const dirent* entry = readdir(listing)) {
    const std::string_view name(entry->d_name);
    if (name != "." && name != "..") ++count;
  }
  closedir(listing);
  return count;
}

// Makes the directory `dir` with mode 0700 unless it exists, its name
// synced into the datastore directory before a database is made in it.
bool make_dir(const std::string& dir, OsError* opt_error) {
  return os_dir_make(dir.c_str(), 0700, nullptr, opt_error) == 1;
}

// Runs LevelDB's repair on the database at path/name under its lock, or
// marks it to be made when it holds no database file at all. LevelDB keeps
// every entry it can read and moves what it cannot use into name/lost/.
bool repair_database(const std::string& path, const char* name, DatabaseState state, int* make,
                     std::uint64_t* set_aside, OsError* opt_error) {
  const std::string dir = path + "/" + name;
  if (state == DatabaseState::kMissing || state == DatabaseState::kEmpty) {
    *make = 1;
    return make_dir(dir, opt_error);
  }
  leveldb::Env* env = blockstore_read_env();
  leveldb::FileLock* lock = nullptr;
  if (!env->LockFile(dir + "/LOCK", &lock).ok()) {
    os_error_set(opt_error, EAGAIN, "the repository is in use by another zavu process");
    return false;
  }
  const std::uint64_t before = entries_in(dir + "/lost");
  leveldb::Options options;
  options.env = env;
  options.paranoid_checks = true;
  const leveldb::Status status = leveldb::RepairDB(dir, options);
  (void)env->UnlockFile(lock);
  if (!status.ok()) {
    leveldb_error(opt_error, ("repairing " + dir).c_str(), status);
    return false;
  }
  *set_aside += entries_in(dir + "/lost") - before;
  return true;
}

// Writes `batch` to the index or data database, and clears it. Not synced:
// the repair syncs every log before it writes the store's state.
bool flush(BlockStore* store, bool to_index, leveldb::WriteBatch* batch, std::size_t* entries,
           OsError* opt_error) {
  if (*entries == 0) return true;
  if (!store_write(store, to_index, leveldb::WriteOptions(), batch, "repairing the store",
                   opt_error)) {
    return false;
  }
  batch->Clear();
  *entries = 0;
  return true;
}

// Checks every index entry against the data: an entry whose bytes cannot be
// read goes (the block is lost, and `opt_lost` hears of it). Gathers the
// sequences that stay named into *named.
bool check_index(BlockStore* store, BlockStoreRepair* report, BlockStoreVisit opt_lost,
                 void* context, std::unordered_set<std::uint64_t>* named, OsError* opt_error) {
  const leveldb::ReadOptions read = read_options(false);
  leveldb::WriteBatch removals;
  std::size_t pending = 0;
  std::unique_ptr<leveldb::Iterator> it(store->index->NewIterator(read));
  const std::string_view prefix(BLOCKSTORE_PREFIX_BLOCKS);
  std::string bytes;
  for (it->Seek(BLOCKSTORE_PREFIX_BLOCKS); it->Valid() && it->key().starts_with(prefix.data());
       it->Next()) {
    std::uint64_t fields[2] = {0, 0};
    bool kept = read_varints(it->value().ToString(), fields, 2) && named->count(fields[0]) == 0 &&
                store->data->Get(read, seq_key(fields[0]), &bytes).ok();
    if (kept) {
      const auto* key = reinterpret_cast<const unsigned char*>(it->key().data()) + prefix.size();
      kept = kestro_crypto_hashing_verify(reinterpret_cast<const unsigned char*>(bytes.data()),
                                          bytes.size(), key,
                                          it->key().size() - prefix.size()) == KESTRO_HASHING_OK;
    }
    if (kept) {
      named->insert(fields[0]);
      report->blocks += 1;
      report->bytes += bytes.size();
      if (bytes.size() != fields[1]) {
        removals.Put(it->key(), index_value(fields[0], bytes.size()));
        ++pending;
      }
    } else {
      report->lost_blocks += 1;
      if (opt_lost != nullptr) {
        const auto* key = reinterpret_cast<const unsigned char*>(it->key().data()) + prefix.size();
        (void)opt_lost(context, key, it->key().size() - prefix.size(), fields[1]);
      }
      removals.Delete(it->key());
      ++pending;
    }
    if (pending >= kRepairBatchEntries && !flush(store, true, &removals, &pending, opt_error)) {
      return false;
    }
  }
  if (!it->status().ok()) {
    leveldb_error(opt_error, "reading the block index", it->status());
    return false;
  }
  return flush(store, true, &removals, &pending, opt_error);
}

// Gives every stored block that no index entry names an entry again, under
// its SHA2-256 multihash (the hash of every block an import makes), unless
// that block is stored already: then the copy goes, as do the bytes of
// removals under way (`trash`). *highest receives the highest sequence kept.
bool index_unnamed(BlockStore* store, BlockStoreRepair* report,
                   const std::unordered_set<std::uint64_t>& named,
                   const std::unordered_set<std::uint64_t>& trash, std::uint64_t* highest,
                   OsError* opt_error) {
  const leveldb::ReadOptions read = read_options(false);
  leveldb::WriteBatch entries;
  leveldb::WriteBatch drops;
  std::size_t entry_count = 0;
  std::size_t drop_count = 0;
  std::unique_ptr<leveldb::Iterator> it(store->data->NewIterator(read));
  for (it->SeekToFirst(); it->Valid(); it->Next()) {
    const std::uint64_t seq = seq_of_key(it->key());
    if (named.count(seq) != 0) {
      if (seq > *highest) *highest = seq;
      continue;
    }
    unsigned char multihash[KESTRO_HASHING_MULTIHASH_MAX];
    std::size_t multihash_sz = sizeof multihash;
    const auto* bytes = reinterpret_cast<const unsigned char*>(it->value().data());
    bool keep = trash.count(seq) == 0 && it->key().size() == 8 &&
                it->value().size() <= BLOCKSTORE_BLOCK_MAX &&
                kestro_crypto_hashing_multihash(MH_H_SHA2_256, bytes, it->value().size(), multihash,
                                                &multihash_sz) == KESTRO_HASHING_OK;
    std::string key;
    if (keep) {
      key = block_key(multihash, multihash_sz);
      std::uint64_t other_seq = 0;
      std::uint64_t other_size = 0;
      const int found = lookup(store, key, &other_seq, &other_size, opt_error);
      if (found < 0) return false;
      keep = found == 0;
    }
    if (keep) {
      entries.Put(key, index_value(seq, it->value().size()));
      ++entry_count;
      report->blocks += 1;
      report->bytes += it->value().size();
      report->reindexed_blocks += 1;
      if (seq > *highest) *highest = seq;
      // Flushed at once: a later copy of the same block must find it.
      if (!flush(store, true, &entries, &entry_count, opt_error)) return false;
    } else {
      drops.Delete(it->key());
      ++drop_count;
      report->dropped_copies += trash.count(seq) == 0 ? 1 : 0;
    }
    if (drop_count >= kRepairBatchEntries && !flush(store, false, &drops, &drop_count, opt_error)) {
      return false;
    }
  }
  if (!it->status().ok()) {
    leveldb_error(opt_error, "reading the block data", it->status());
    return false;
  }
  return flush(store, false, &drops, &drop_count, opt_error);
}

// Counts the callers' records: every index key outside the store's prefixes.
bool count_records(BlockStore* store, std::uint64_t* records, OsError* opt_error) {
  std::unique_ptr<leveldb::Iterator> it(store->index->NewIterator(read_options(false)));
  for (it->SeekToFirst(); it->Valid(); it->Next()) {
    const leveldb::Slice key = it->key();
    if (!key.starts_with(BLOCKSTORE_PREFIX_BLOCKS) && !key.starts_with(BLOCKSTORE_PREFIX_META) &&
        !key.starts_with(BLOCKSTORE_PREFIX_TRASH)) {
      *records += 1;
    }
  }
  if (!it->status().ok()) {
    leveldb_error(opt_error, "reading the block index", it->status());
    return false;
  }
  return true;
}

}  // namespace

int blockstore_repair(const BlockStoreSettings* settings, BlockStoreRepair* report,
                      BlockStoreVisit opt_lost, void* context, OsError* opt_error) {
  auto store = std::unique_ptr<BlockStore, void (*)(BlockStore*)>(new (std::nothrow) BlockStore,
                                                                  blockstore_close);
  if (!store) {
    os_error_set(opt_error, ENOMEM, "no memory for the block store");
    return 0;
  }
  store->path = settings->path;
  store->no_sync = settings->no_sync != 0;
  BlockStoreRepair done{};
  DatabaseState index_state = DatabaseState::kMissing;
  DatabaseState data_state = DatabaseState::kMissing;
  std::string other;
  if (!scan_datastore(store->path, &index_state, &data_state, &other, opt_error)) return 0;
  if (index_state == DatabaseState::kMissing && data_state == DatabaseState::kMissing &&
      other.empty()) {
    os_error_set(opt_error, ENOENT, "there is no datastore at %s to repair", store->path.c_str());
    return 0;
  }
  if (!repair_database(store->path, "index", index_state, &done.index_made, &done.set_aside_files,
                       opt_error) ||
      !repair_database(store->path, "data", data_state, &done.data_made, &done.set_aside_files,
                       opt_error) ||
      !open_databases(store.get(), done.index_made, done.data_made, opt_error)) {
    return 0;
  }

  std::unordered_set<std::uint64_t> named;
  std::vector<std::uint64_t> trashed;
  leveldb::WriteBatch trash_done;
  std::uint64_t highest = 0;
  if (!check_index(store.get(), &done, opt_lost, context, &named, opt_error) ||
      !read_trash(store.get(), &trashed, &trash_done, opt_error) ||
      !index_unnamed(store.get(), &done, named,
                     std::unordered_set<std::uint64_t>(trashed.begin(), trashed.end()), &highest,
                     opt_error) ||
      !count_records(store.get(), &done.records, opt_error)) {
    return 0;
  }
  trash_done.Put(kStateKey, state_value(State{done.blocks, done.bytes, highest}));
  if ((!store->no_sync && (!sync_logs(store->path + "/data", opt_error) ||
                           !sync_logs(store->path + "/index", opt_error))) ||
      !store_write(store.get(), true, write_options(store.get()), &trash_done,
                   "writing the store's state", opt_error)) {
    return 0;
  }
  *report = done;
  return 1;
}
