#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <new>
#include <string>
#include <unordered_set>
#include <vector>

#include "kestro/crypto/hashing/hashing.h"
#include "mh/hashes.h"
#include "repo/blockstore/store.h"

using namespace blockstore_impl;

struct BlockStoreBatch {
  struct Block {
    std::string key;  // its index key
    Entry entry;      // a sequence it took in data/, or where a pack holds it
  };
  BlockStore* store = nullptr;
  leveldb::WriteBatch data;    // bytes gathered and not yet written
  std::size_t data_bytes = 0;  // their size
  std::vector<Block> blocks;   // every block of the batch, each under a sequence it took
  std::unordered_set<std::string> multihashes;
  std::uint64_t bytes = 0;           // block bytes of the batch
  int written_ahead = 0;             // bytes were written before the commit
  std::size_t unwritten_from = 0;    // blocks[unwritten_from..] have their bytes in `data`
  std::vector<std::uint64_t> packs;  // the packs holding bytes of the batch (held, pack.h)
  std::uint64_t generation = 0;      // the store's reopens when the batch last was empty
  int lost = 0;                      // blocks were dropped by a reopen: the commit fails
};

namespace {

// Empties the batch; with `release`, lets go of the packs it held.
void batch_clear(BlockStoreBatch* batch, bool release) {
  batch->data.Clear();
  batch->data_bytes = 0;
  batch->blocks.clear();
  batch->multihashes.clear();
  batch->bytes = 0;
  batch->written_ahead = 0;
  batch->unwritten_from = 0;
  if (release) pack_release(batch->store, batch->packs);
  batch->packs.clear();
}

void batch_reset(BlockStoreBatch* batch) { batch_clear(batch, true); }

// Drops from the batch the blocks whose bytes are still in memory, as if
// they had never been put: after their write failed, a later put of one of
// them must not be taken for a block already held. With `lost`, when a put
// failed, the puts acknowledged before it dropped with it: the batch is
// lost (batch_current), so that its commit says so.
void batch_forget_unwritten(BlockStoreBatch* batch, bool lost) {
  if (lost && batch->unwritten_from < batch->blocks.size()) batch->lost = 1;
  for (std::size_t i = batch->unwritten_from; i < batch->blocks.size(); ++i) {
    batch->multihashes.erase(batch->blocks[i].key);
    batch->bytes -= batch->blocks[i].entry.size;
  }
  batch->blocks.resize(batch->unwritten_from);
  batch->data.Clear();
  batch->data_bytes = 0;
}

}  // namespace

int blockstore_batch_new(BlockStore* store, BlockStoreBatch** batch, OsError* opt_error) {
  auto* made = new (std::nothrow) BlockStoreBatch;
  if (made == nullptr) {
    os_error_set(opt_error, ENOMEM, "no memory for a batch");
    return 0;
  }
  made->store = store;
  made->generation = store->generation.load();
  *batch = made;
  return 1;
}

namespace {

// A batch that held blocks when the store reopened its databases after a
// failed write (resume_writes) lost them: the reopen removed their bytes as
// named by nothing, and the sequences and pack space they took may be
// another batch's now. So they are dropped without deleting or releasing
// anything. A lost batch (this, or a failed write ahead that dropped
// blocks put before it) refuses puts and its commit until that commit has
// said so, so that no caller takes what it put before for stored. Under
// the store's use. Returns false with EIO while the batch is lost.
bool batch_current(BlockStoreBatch* batch, bool committing, OsError* opt_error) {
  const std::uint64_t now = batch->store->generation.load();
  if (batch->generation != now) {
    batch->generation = now;
    if (!batch->blocks.empty() || !batch->packs.empty()) batch->lost = 1;
    batch_clear(batch, false);
  }
  if (batch->lost == 0) return true;
  if (committing) batch->lost = 0;
  os_error_set(opt_error, EIO,
               "the batch's blocks were dropped after a failed write of the block store; put "
               "them again");
  return false;
}

}  // namespace

namespace {

// A SHA2-256 multihash: its code, its digest's length, the 32-byte digest.
constexpr std::size_t kSha256MultihashSize = 34;

// Adds the block whose multihash is known to the batch: both puts end here.
int batch_add(BlockStoreBatch* batch, const unsigned char* data, std::size_t data_sz,
              const unsigned char* multihash, std::size_t multihash_sz, OsError* opt_error) {
  BlockStore* store = batch->store;
  const std::string key = block_key(multihash, multihash_sz);
  const bool packed = data_sz >= store->pack_min;
  Entry entry;
  bool add = false;
  {
    std::lock_guard<std::mutex> hold(store->mutex);
    if (batch->multihashes.count(key) == 0) {
      const int found = lookup(store, key, &entry, opt_error);
      if (found < 0) return 0;
      if (found == 0) {
        if (!check_storage(store, batch->bytes, data_sz, opt_error) ||
            refuse_writes(store, opt_error)) {
          return 0;
        }
        if (!packed) entry = Entry{store->next_seq++, data_sz, 0, 0};
        add = true;
      }
    }
  }
  if (!add) return 1;  // stored already, or in the batch
  if (packed) {
    // Written to its pack at once, which the batch then holds; the commit
    // syncs it.
    if (!pack_append(store, multihash, multihash_sz, data, data_sz, &entry, &batch->packs,
                     opt_error)) {
      return 0;
    }
    batch->multihashes.insert(key);
    batch->blocks.push_back({key, entry});
    batch->bytes += data_sz;
    return 1;
  }
  batch->multihashes.insert(key);
  batch->blocks.push_back({key, entry});
  batch->data.Put(seq_key(entry.seq), leveldb::Slice(reinterpret_cast<const char*>(data), data_sz));
  batch->data_bytes += data_sz;
  batch->bytes += data_sz;
  if (batch->data_bytes >= BLOCKSTORE_BATCH_FLUSH_BYTES) {
    // Written ahead without a sync; made durable by the commit.
    if (!store_write(store, false, leveldb::WriteOptions(), &batch->data, "writing the batch",
                     opt_error)) {
      batch_forget_unwritten(batch, true);
      return 0;
    }
    batch->data.Clear();
    batch->data_bytes = 0;
    batch->written_ahead = 1;
    batch->unwritten_from = batch->blocks.size();
  }
  return 1;
}

}  // namespace

int blockstore_batch_put(BlockStoreBatch* batch, const unsigned char* data, std::size_t data_sz,
                         int hash_code, unsigned char* multihash, std::size_t* multihash_sz,
                         OsError* opt_error) {
  const StoreUse use(batch->store, true, opt_error);
  if (!use.ok || !batch_current(batch, false, opt_error)) return 0;
  unsigned char computed[KESTRO_HASHING_MULTIHASH_MAX];
  std::size_t computed_sz = 0;
  if (!hash_block(data, data_sz, hash_code, *multihash_sz, computed, &computed_sz, opt_error) ||
      !batch_add(batch, data, data_sz, computed, computed_sz, opt_error)) {
    return 0;
  }
  std::memcpy(multihash, computed, computed_sz);
  *multihash_sz = computed_sz;
  return 1;
}

int blockstore_batch_put_hashed(BlockStoreBatch* batch, const unsigned char* data,
                                std::size_t data_sz, const unsigned char* multihash,
                                std::size_t multihash_sz, OsError* opt_error) {
  const StoreUse use(batch->store, true, opt_error);
  if (!use.ok || !batch_current(batch, false, opt_error)) return 0;
  // The digest is the caller's; only its form is checked here.
  if (multihash_sz != kSha256MultihashSize || multihash[0] != MH_H_SHA2_256 ||
      multihash[1] != kSha256MultihashSize - 2) {
    os_error_set(opt_error, EINVAL, "a hashed put takes a SHA2-256 multihash of %zu bytes",
                 kSha256MultihashSize);
    return 0;
  }
  if (!block_size_allowed(data_sz, opt_error)) return 0;
  return batch_add(batch, data, data_sz, multihash, multihash_sz, opt_error);
}

int blockstore_batch_commit(BlockStoreBatch* batch, OsError* opt_error) {
  BlockStore* store = batch->store;
  const StoreUse use(store, true, opt_error);
  if (!use.ok || !batch_current(batch, true, opt_error) || refuse_writes(store, opt_error)) {
    return 0;
  }
  if (batch->blocks.empty()) {
    batch_reset(batch);
    return 1;
  }
  const leveldb::WriteOptions options = write_options(store);
  // A batch of packed blocks alone writes nothing to data/.
  const bool data_written = batch->written_ahead ||
                            batch->data.ApproximateSize() > leveldb::WriteBatch().ApproximateSize();
  if (data_written &&
      !store_write(store, false, options, &batch->data, "writing the batch", opt_error)) {
    batch_forget_unwritten(batch, false);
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
  // Every pack byte of the batch is durable before an entry names it.
  if (!batch->packs.empty() && !pack_sync(store, opt_error)) return 0;
  std::lock_guard<std::mutex> hold(store->mutex);
  // Another writer may have stored one of these blocks since it was put
  // here: its entry stays, and the batch's copy goes to the trash (a copy in
  // a pack stays there, dead, for gc to collect with its pack).
  State next = store->state;
  leveldb::WriteBatch index;
  std::vector<std::uint64_t> copies;
  std::map<std::uint64_t, PackLive> packs;
  for (const BlockStoreBatch::Block& block : batch->blocks) {
    const Entry& entry = block.entry;
    Entry stored;
    const int found = lookup(store, block.key, &stored, opt_error);
    if (found < 0) return 0;
    if (found == 1) {
      if (entry.seq != 0) {
        copies.push_back(entry.seq);
        index.Put(trash_key(entry.seq), "");
      }
    } else {
      index.Put(block.key, entry_value(entry));
      next.count += 1;
      next.bytes += entry.size;
      if (entry.seq == 0) {
        if (packs.count(entry.pack) == 0) packs[entry.pack] = store->pack_live[entry.pack];
        packs[entry.pack].count += 1;
        packs[entry.pack].bytes += entry.size;
        note_pack_end(&next, entry);
      }
    }
    if (entry.seq > next.committed_seq) next.committed_seq = entry.seq;
  }
  for (const auto& [number, live] : packs) put_pack_live(&index, number, live);
  index.Put(kStateKey, state_value(next));
  // Even a failed write may have put the entries in LevelDB's log (a failed
  // sync), to be found when it reopens: the bytes stay for that case, and
  // the next open removes them if nothing names them.
  batch->written_ahead = 0;
  if (!store_write(store, true, options, &index, "writing the batch's index", opt_error)) {
    return 0;
  }
  store->state = next;
  for (const auto& [number, live] : packs) store->pack_live[number] = live;
  batch_reset(batch);
  if (!copies.empty()) {
    // The batch is committed; bytes left by a failure here go at the next open.
    (void)drop_trashed(store, copies, nullptr);
  }
  return 1;
}

void blockstore_batch_free(BlockStoreBatch* batch) {
  if (batch == nullptr) return;
  const StoreUse use(batch->store, false, nullptr);
  if (!use.ok || batch->generation != batch->store->generation.load()) {
    // What it held went with a reopen (batch_current).
    delete batch;
    return;
  }
  if (batch->written_ahead) {
    // Bytes written ahead for a batch never committed: nothing names them.
    // Deleting them is safe even after a failed write, and a deletion lost
    // with the log is redone by the next open for sequences above the
    // committed ones.
    leveldb::WriteBatch drop;
    for (const BlockStoreBatch::Block& block : batch->blocks) {
      if (block.entry.seq != 0) drop.Delete(seq_key(block.entry.seq));
    }
    std::lock_guard<std::mutex> hold(batch->store->data_writes);
    (void)batch->store->data->Write(leveldb::WriteOptions(), &drop);
  }
  // Pack bytes of a batch never committed are cut off the pack's tail once
  // no other batch holds any (else the next open cuts them, or a gc
  // collects their pack).
  pack_release(batch->store, batch->packs);
  if (!batch->packs.empty()) pack_trim(batch->store);
  delete batch;
}
