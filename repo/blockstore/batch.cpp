#include <cerrno>
#include <cstring>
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

}  // namespace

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

namespace {

// A SHA2-256 multihash: its code, its digest's length, the 32-byte digest.
constexpr std::size_t kSha256MultihashSize = 34;

// Adds the block whose multihash is known to the batch: both puts end here.
int batch_add(BlockStoreBatch* batch, const unsigned char* data, std::size_t data_sz,
              const unsigned char* multihash, std::size_t multihash_sz, OsError* opt_error) {
  BlockStore* store = batch->store;
  const std::string key = block_key(multihash, multihash_sz);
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
  return 1;
}

}  // namespace

int blockstore_batch_put(BlockStoreBatch* batch, const unsigned char* data, std::size_t data_sz,
                         int hash_code, unsigned char* multihash, std::size_t* multihash_sz,
                         OsError* opt_error) {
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
