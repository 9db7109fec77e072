#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>
#include <new>
#include <set>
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

// What the repair finds of the packs: the records entries name, what each
// pack holds live, and the last committed pack and its end.
struct PackTally {
  std::set<std::pair<std::uint64_t, std::uint64_t>> named;  // (pack, offset)
  std::map<std::uint64_t, PackLive> live;
  State ends;  // pack and pack_end only
};

void tally_pack_entry(PackTally* packs, const Entry& entry) {
  packs->named.insert({entry.pack, entry.offset});
  packs->live[entry.pack].count += 1;
  packs->live[entry.pack].bytes += entry.size;
  note_pack_end(&packs->ends, entry);
}

// Checks every index entry against the data: an entry whose bytes cannot be
// read goes (the block is lost, and `opt_lost` hears of it). Gathers the
// sequences that stay named into *named, the pack records into *packs.
bool check_index(BlockStore* store, BlockStoreRepair* report, BlockStoreVisit opt_lost,
                 void* context, std::unordered_set<std::uint64_t>* named, PackTally* packs,
                 OsError* opt_error) {
  const leveldb::ReadOptions read = read_options(false);
  leveldb::WriteBatch removals;
  std::size_t pending = 0;
  std::unique_ptr<leveldb::Iterator> it(store->index->NewIterator(read));
  const std::string_view prefix(BLOCKSTORE_PREFIX_BLOCKS);
  std::string bytes;
  for (it->Seek(BLOCKSTORE_PREFIX_BLOCKS); it->Valid() && it->key().starts_with(prefix.data());
       it->Next()) {
    Entry entry;
    bool kept = read_entry(it->value().ToString(), &entry) &&
                (entry.seq != 0 ? named->count(entry.seq) == 0
                                : packs->named.count({entry.pack, entry.offset}) == 0) &&
                read_block(store, read, entry, &bytes, nullptr) == 1;
    if (kept) {
      const auto* key = reinterpret_cast<const unsigned char*>(it->key().data()) + prefix.size();
      kept = kestro_crypto_hashing_verify(reinterpret_cast<const unsigned char*>(bytes.data()),
                                          bytes.size(), key,
                                          it->key().size() - prefix.size()) == KESTRO_HASHING_OK;
    }
    if (kept) {
      if (entry.seq != 0) {
        named->insert(entry.seq);
      } else {
        tally_pack_entry(packs, entry);
      }
      report->blocks += 1;
      report->bytes += bytes.size();
      if (bytes.size() != entry.size) {
        removals.Put(it->key(), index_value(entry.seq, bytes.size()));
        ++pending;
      }
    } else {
      report->lost_blocks += 1;
      if (opt_lost != nullptr) {
        const auto* key = reinterpret_cast<const unsigned char*>(it->key().data()) + prefix.size();
        (void)opt_lost(context, key, it->key().size() - prefix.size(), entry.size);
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
      Entry other;
      const int found = lookup(store, key, &other, opt_error);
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

// What the scan of one pack works with.
struct PackScan {
  BlockStore* store;
  BlockStoreRepair* report;
  PackTally* packs;
  std::uint64_t number;
  OsError* opt_error;
  bool failed;
};

// A record of a pack: named again when no entry names it and its bytes
// match its multihash, unless that block is stored already.
int index_pack_record(void* context, std::uint64_t offset, const unsigned char* multihash,
                      std::size_t multihash_sz, const unsigned char* data, std::size_t data_sz) {
  auto* scan = static_cast<PackScan*>(context);
  if (scan->packs->named.count({scan->number, offset}) != 0) return 1;
  bool keep =
      valid_multihash(multihash, multihash_sz, nullptr) &&
      kestro_crypto_hashing_verify(data, data_sz, multihash, multihash_sz) == KESTRO_HASHING_OK;
  const std::string key = block_key(multihash, multihash_sz);
  if (keep) {
    Entry other;
    const int found = lookup(scan->store, key, &other, scan->opt_error);
    if (found < 0) {
      scan->failed = true;
      return 0;
    }
    keep = found == 0;
  }
  if (!keep) {
    scan->report->dropped_copies += 1;
    return 1;
  }
  const Entry entry{0, data_sz, scan->number, offset};
  leveldb::WriteBatch put;
  put.Put(key, entry_value(entry));
  std::size_t one = 1;
  // Written at once: a later copy of the same block must find it.
  if (!flush(scan->store, true, &put, &one, scan->opt_error)) {
    scan->failed = true;
    return 0;
  }
  tally_pack_entry(scan->packs, entry);
  scan->report->blocks += 1;
  scan->report->bytes += data_sz;
  scan->report->reindexed_blocks += 1;
  return 1;
}

// Names again the blocks of the packs that no entry names, pack by pack in
// number order, and writes every pack's live record anew.
bool index_packs(BlockStore* store, BlockStoreRepair* report, PackTally* packs,
                 OsError* opt_error) {
  std::vector<std::uint64_t> numbers;
  (void)pack_numbers(store->path, &numbers);  // no packs/: nothing to index
  std::sort(numbers.begin(), numbers.end());
  for (const std::uint64_t number : numbers) {
    PackScan scan{store, report, packs, number, opt_error, false};
    std::uint64_t end = 0;
    // A file that is no pack is left for the next open to remove: no entry names it.
    OsError unreadable{};
    if (!pack_scan(pack_path(store->path, number), index_pack_record, &scan, &end,
                   &report->dropped_copies, &unreadable) &&
        unreadable.errno_value != EINVAL) {
      if (opt_error != nullptr) *opt_error = unreadable;
      return false;
    }
    if (scan.failed) return false;
  }
  leveldb::WriteBatch records;
  std::unique_ptr<leveldb::Iterator> it(store->index->NewIterator(read_options(false)));
  for (it->Seek(kPackLivePrefix); it->Valid() && it->key().starts_with(kPackLivePrefix);
       it->Next()) {
    records.Delete(it->key());
  }
  if (!it->status().ok()) {
    leveldb_error(opt_error, "reading the block index", it->status());
    return false;
  }
  it.reset();
  for (const auto& [number, live] : packs->live) put_pack_live(&records, number, live);
  std::size_t count = 1;
  return flush(store, true, &records, &count, opt_error);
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
      other.empty() && !pack_any(store->path)) {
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
  PackTally packs;
  if (!check_index(store.get(), &done, opt_lost, context, &named, &packs, opt_error) ||
      !read_trash(store.get(), &trashed, &trash_done, opt_error) ||
      !index_unnamed(store.get(), &done, named,
                     std::unordered_set<std::uint64_t>(trashed.begin(), trashed.end()), &highest,
                     opt_error) ||
      !index_packs(store.get(), &done, &packs, opt_error) ||
      !count_records(store.get(), &done.records, opt_error)) {
    return 0;
  }
  // The next open cuts the last pack named back to its last named record.
  trash_done.Put(kStateKey, state_value(State{done.blocks, done.bytes, highest, packs.ends.pack,
                                              packs.ends.pack_end}));
  if ((!store->no_sync && (!sync_logs(store->path + "/data", opt_error) ||
                           !sync_logs(store->path + "/index", opt_error))) ||
      !store_write(store.get(), true, write_options(store.get()), &trash_done,
                   "writing the store's state", opt_error)) {
    return 0;
  }
  *report = done;
  return 1;
}
