/*
 * Puts, reads, removes and lists blocks, which are found by their multihash through an index
 * database. An index entry with a nonzero seq has its bytes in data/ under that sequence; seq 0
 * means that they lie in a pack. Writers hold the store's mutex from lookup to the last update: a
 * put writes bytes before the entry that names them, and a removal drops the entry before the
 * bytes, so a crash leaves surplus bytes and not an entry without them. The totals in memory
 * change only after the index write that records them has succeeded.
 */
#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "kestro/crypto/hashing/hashing.h"
#include "repo/blockstore/store.h"

using namespace blockstore_impl;

namespace {

// Stores one block whose multihash is known, under the store's mutex: a
// block of kPackMin bytes or more in the pack being written, synced before
// its index entry is written; a smaller one in data/.
int put_hashed(BlockStore* store, const unsigned char* data, std::size_t data_sz,
               const unsigned char* multihash, std::size_t multihash_sz, OsError* opt_error) {
  const std::string key = block_key(multihash, multihash_sz);
  // Held from the lookup to the end, so that two puts of the same block cannot both find it absent
  // and count it twice.
  std::lock_guard<std::mutex> hold(store->mutex);
  Entry entry;
  const int found = lookup(store, key, &entry, opt_error);
  if (found < 0) return 0;
  if (found == 1) return 1;
  // Tested after the lookup, so putting a block that is already stored succeeds even when the
  // store is full or takes no more writes.
  if (!check_storage(store, 0, data_sz, opt_error) || refuse_writes(store, opt_error)) return 0;

  const leveldb::WriteOptions options = write_options(store);
  // The new totals are built in a copy. If a write below fails, store->state still matches the
  // last index write that succeeded.
  State next = store->state;
  next.count += 1;
  next.bytes += data_sz;
  leveldb::WriteBatch index;
  // The bound is inclusive: a block of exactly pack_min bytes goes to the pack.
  if (data_sz >= store->pack_min) {
    if (!pack_append(store, multihash, multihash_sz, data, data_sz, &entry, nullptr, opt_error) ||
        !pack_sync(store, opt_error)) {
      return 0;  // unnamed bytes in the pack, cut off at the next open
    }
    // Must come before state_value(next) below, so that what it records in next is written
    // together with the entry.
    note_pack_end(&next, entry);
    // A copy again: pack_live itself is updated at the end, once the index holds the same numbers.
    PackLive live = store->pack_live[entry.pack];
    live.count += 1;
    live.bytes += data_sz;
    put_pack_live(&index, entry.pack, live);
  } else {
    // The sequence is used up even if the write below fails. Being nonzero, it marks the entry as
    // one in data/, and the two pack fields stay 0.
    entry = Entry{store->next_seq++, data_sz, 0, 0};
    leveldb::WriteBatch bytes;
    bytes.Put(seq_key(entry.seq), leveldb::Slice(reinterpret_cast<const char*>(data), data_sz));
    if (!store_write(store, false, options, &bytes, "writing the block", opt_error)) return 0;
    // The next open deletes the keys in data/ above committed_seq, so it must reach this sequence
    // in the same index write that names it. With committed_seq at 7 and this block at 9, it
    // becomes 9.
    if (entry.seq > next.committed_seq) next.committed_seq = entry.seq;
  }
  // The entry, the totals and the pack's live record share one batch, which LevelDB applies as a
  // whole: the counts cannot disagree with the entries after a crash.
  index.Put(key, entry_value(entry));
  index.Put(kStateKey, state_value(next));
  if (!store_write(store, true, options, &index, "writing the block index", opt_error)) {
    // The bytes are unreferenced, above every sequence (and past the pack
    // end) the index names: the store takes no more writes until its next
    // write reopens it, which removes them.
    return 0;
  }
  store->state = next;
  if (entry.seq == 0) {
    store->pack_live[entry.pack].count += 1;
    store->pack_live[entry.pack].bytes += data_sz;
  }
  return 1;
}

}  // namespace

int blockstore_put(BlockStore* store, const unsigned char* data, std::size_t data_sz, int hash_code,
                   unsigned char* multihash, std::size_t* multihash_sz, OsError* opt_error) {
  const StoreUse use(store, true, opt_error);
  if (!use.ok) return 0;
  unsigned char computed[KESTRO_HASHING_MULTIHASH_MAX];
  std::size_t computed_sz = 0;
  // On entry *multihash_sz is the caller's capacity, on success the length written. A sha2-256
  // multihash takes 34 bytes, so a capacity of 20 is refused here, before anything is stored.
  if (!hash_block(data, data_sz, hash_code, *multihash_sz, computed, &computed_sz, opt_error)) {
    return 0;
  }
  if (!put_hashed(store, data, data_sz, computed, computed_sz, opt_error)) return 0;
  std::memcpy(multihash, computed, computed_sz);
  *multihash_sz = computed_sz;
  return 1;
}

// Hashes the block, makes its CID and only then stores it, so a version or codec that the CID
// library refuses leaves nothing in the store. *cid is written only on success.
int blockstore_put_cid(BlockStore* store, const unsigned char* data, std::size_t data_sz,
                       int version, std::uint64_t codec, int hash_code, CidBinary* cid,
                       OsError* opt_error) {
  const StoreUse use(store, true, opt_error);
  if (!use.ok) return 0;
  unsigned char multihash[KESTRO_HASHING_MULTIHASH_MAX];
  std::size_t multihash_sz = 0;
  if (!hash_block(data, data_sz, hash_code, sizeof multihash, multihash, &multihash_sz,
                  opt_error)) {
    return 0;
  }
  // The CID library's record checks the parts and says why it refuses them.
  Cid record{};
  CidError cid_error{};
  if (!cid_make(version, codec, multihash, multihash_sz, &record, &cid_error)) {
    char reason[128];
    os_error_set(opt_error, EINVAL, "no CID for the block: %s",
                 cid_error_message(&cid_error, reason, sizeof reason));
    return 0;
  }
  CidBinary made{};
  const int held = cid_binary_from_record(&record, &made);
  // Freed before the result is tested, so that both outcomes release the record.
  cid_free(&record);
  if (!held) {
    os_error_set(opt_error, EINVAL, "no CID for the block: its digest is over %zu bytes",
                 CID_BINARY_DIGEST_MAX);
    return 0;
  }
  if (!put_hashed(store, data, data_sz, multihash, multihash_sz, opt_error)) return 0;
  *cid = made;
  return 1;
}

namespace {

// Reads a packed block straight into a new malloc'd buffer: 1, 0 when its
// bytes are missing, -1 on a failure.
int read_packed(BlockStore* store, const Entry& entry, unsigned char** data, OsError* opt_error) {
  // malloc(0) may return null, which would look like a lack of memory, so an empty block asks for
  // one byte.
  auto* bytes = static_cast<unsigned char*>(std::malloc(entry.size == 0 ? 1 : entry.size));
  if (bytes == nullptr) {
    os_error_set(opt_error, ENOMEM, "no memory for %" PRIu64 " bytes", entry.size);
    return -1;
  }
  const int got = pack_read(store, entry, bytes, opt_error);
  if (got != 1) {
    std::free(bytes);
    return got;
  }
  *data = bytes;
  return 1;
}

}  // namespace

// Finds the entry, reads the bytes from data/ or the pack and hands the caller a malloc'd buffer.
// The mutex is not taken here, so the block can move or vanish between lookup and read; *data and
// *data_sz are set only on success.
int blockstore_get(BlockStore* store, const unsigned char* multihash, std::size_t multihash_sz,
                   unsigned char** data, std::size_t* data_sz, OsError* opt_error) {
  const StoreUse use(store, false, opt_error);
  if (!use.ok) return 0;
  if (!valid_multihash(multihash, multihash_sz, opt_error)) return 0;
  const std::string key = block_key(multihash, multihash_sz);
  Entry entry;
  if (!lookup_stored(store, key, &entry, opt_error)) return 0;
  std::string bytes;
  unsigned char* packed = nullptr;
  // Captures entry by reference, so that the second call below follows the entry as looked up
  // again, even if that now points elsewhere.
  const auto read = [&] {
    return entry.seq == 0 ? read_packed(store, entry, &packed, opt_error)
                          : read_block(store, read_options(false), entry, &bytes, opt_error);
  };
  int got = read();
  // Only missing bytes of a packed block are worth a second try, and only one; a read failure (-1)
  // is final. If the block was deleted meanwhile, the new lookup reports ENOENT.
  if (got == 0 && entry.seq == 0) {
    // A gc may have moved the block out of its pack since the lookup.
    if (!lookup_stored(store, key, &entry, opt_error)) return 0;
    got = read();
  }
  if (got != 1) return 0;
  // Just one of the two holds the block: packed is non-null after a pack read, even for an empty
  // block, and null after a read from data/.
  const unsigned char* held =
      packed != nullptr ? packed : reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t held_sz = packed != nullptr ? entry.size : bytes.size();
  if (store->hash_on_read) {
    const int result = kestro_crypto_hashing_verify(held, held_sz, multihash, multihash_sz);
    if (result != KESTRO_HASHING_OK) {
      // For a block from data/ this is free(nullptr), which does nothing; the string releases its
      // own bytes.
      std::free(packed);
      os_error_set(opt_error, EBADMSG, "the stored block does not match its hash: %s",
                   kestro_crypto_hashing_result_text(result));
      return 0;
    }
  }
  if (packed != nullptr) {
    // An empty block is returned as null, as from data/.
    if (held_sz == 0) {
      std::free(packed);
      packed = nullptr;
    }
    *data = packed;
    *data_sz = held_sz;
    return 1;
  }
  return copy_out(bytes, data, data_sz, opt_error) ? 1 : 0;
}

// An absent block is an answer and not an error: the call returns 1 with *found 0. It returns 0
// only for an invalid multihash or a failure.
int blockstore_has(BlockStore* store, const unsigned char* multihash, std::size_t multihash_sz,
                   int* found, OsError* opt_error) {
  const StoreUse use(store, false, opt_error);
  if (!use.ok) return 0;
  if (!valid_multihash(multihash, multihash_sz, opt_error)) return 0;
  Entry entry;
  const int result = lookup(store, block_key(multihash, multihash_sz), &entry, opt_error);
  if (result < 0) return 0;
  *found = result;
  return 1;
}

// Answers from the index entry alone, without reading the block's bytes. Unlike blockstore_has, it
// fails with ENOENT when the block is absent.
int blockstore_size(BlockStore* store, const unsigned char* multihash, std::size_t multihash_sz,
                    std::uint64_t* size, OsError* opt_error) {
  const StoreUse use(store, false, opt_error);
  if (!use.ok) return 0;
  if (!valid_multihash(multihash, multihash_sz, opt_error)) return 0;
  Entry entry;
  if (!lookup_stored(store, block_key(multihash, multihash_sz), &entry, opt_error)) return 0;
  *size = entry.size;
  return 1;
}

namespace {

// Removes the blocks of `keys` (index keys) that are stored, under the
// store's mutex, with one synced write of the index: the entries go first,
// with trash entries that let the next open finish the removal if the bytes
// in data/ are not deleted before a crash, and the live records of the
// packs that held some. Packs then left empty are deleted.
// Counts what it removed into *removed and *bytes.
bool remove_keys(BlockStore* store, const std::vector<std::string>& keys, std::uint64_t* removed,
                 std::uint64_t* bytes, OsError* opt_error) {
  // exchange returns the old value, so the release is skipped while the flag stays set. It comes
  // first because a removal also has to write to the index, which takes disk space.
  if (!store->read_only && store->removal_room.exchange(1) == 0) {
    release_reserve_for_removal(store->path);
  }
  State next = store->state;
  leveldb::WriteBatch index;
  std::vector<std::uint64_t> seqs;
  std::map<std::uint64_t, PackLive> packs;
  std::uint64_t count = 0;
  for (const std::string& key : keys) {
    Entry entry;
    const int found = lookup(store, key, &entry, opt_error);
    if (found < 0) return false;
    // A block that is not stored is skipped and not counted, so a list may name absent blocks.
    if (found == 0) continue;
    next.count -= 1;
    next.bytes -= entry.size;
    index.Delete(key);
    if (entry.seq != 0) {
      index.Put(trash_key(entry.seq), "");
      seqs.push_back(entry.seq);
    } else {
      // The first block met in a pack copies its live record, and later ones subtract from that
      // copy. From a pack with 3 blocks and 900 bytes, removing blocks of 200 and 300 bytes leaves
      // 1 block and 400 bytes, written once below.
      if (packs.count(entry.pack) == 0) packs[entry.pack] = store->pack_live[entry.pack];
      packs[entry.pack].count -= 1;
      packs[entry.pack].bytes -= entry.size;
    }
    *bytes += entry.size;
    // *bytes has grown already, while *removed waits for the index write; the callers use both
    // only after success.
    ++count;
  }
  if (count == 0) return true;
  for (const auto& [number, live] : packs) put_pack_live(&index, number, live);
  index.Put(kStateKey, state_value(next));
  if (!store_write(store, true, write_options(store), &index, "removing the block", opt_error)) {
    return false;
  }
  store->state = next;
  for (const auto& [number, live] : packs) store->pack_live[number] = live;
  *removed += count;
  if (!packs.empty()) {
    // The removal is done; what a failed collection leaves waits for the next.
    (void)pack_collect(store, false, nullptr);
  }
  // A failure here returns false although the index no longer names the blocks and the totals are
  // reduced. The trash entries remain for the next open to finish.
  return seqs.empty() || drop_trashed(store, seqs, opt_error);
}

}  // namespace

int blockstore_delete(BlockStore* store, const unsigned char* multihash, std::size_t multihash_sz,
                      OsError* opt_error) {
  const StoreUse use(store, true, opt_error);
  if (!use.ok) return 0;
  if (!valid_multihash(multihash, multihash_sz, opt_error)) return 0;
  const std::string key = block_key(multihash, multihash_sz);
  std::lock_guard<std::mutex> hold(store->mutex);
  Entry entry;
  // Checked here because remove_keys passes over absent blocks in silence, while a single delete
  // must report ENOENT. Both run under one hold of the mutex, so no other writer gets between
  // them.
  if (!lookup_stored(store, key, &entry, opt_error)) return 0;
  std::uint64_t removed = 0;
  std::uint64_t bytes = 0;
  return remove_keys(store, {key}, &removed, &bytes, opt_error) ? 1 : 0;
}

// Checks the whole list before taking the mutex, so one invalid multihash refuses the call with
// nothing removed. Absent blocks are passed over, and either count may be null.
int blockstore_delete_many(BlockStore* store, const unsigned char* const* multihashes,
                           const std::size_t* multihash_sizes, std::size_t count,
                           std::uint64_t* removed, std::uint64_t* removed_bytes,
                           OsError* opt_error) {
  const StoreUse use(store, true, opt_error);
  if (!use.ok) return 0;
  std::vector<std::string> keys;
  keys.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    if (!valid_multihash(multihashes[i], multihash_sizes[i], opt_error)) return 0;
    keys.push_back(block_key(multihashes[i], multihash_sizes[i]));
  }
  std::uint64_t done = 0;
  std::uint64_t bytes = 0;
  std::lock_guard<std::mutex> hold(store->mutex);
  if (!remove_keys(store, keys, &done, &bytes, opt_error)) return 0;
  if (removed != nullptr) *removed = done;
  if (removed_bytes != nullptr) *removed_bytes = bytes;
  return 1;
}

int blockstore_compact(BlockStore* store, OsError* opt_error) {
  const StoreUse use(store, true, opt_error);
  if (!use.ok) return 0;
  std::lock_guard<std::mutex> hold(store->mutex);
  if (refuse_writes(store, opt_error)) return 0;
  return pack_collect(store, true, opt_error) ? 1 : 0;
}

// Visits the blocks in the byte order of their keys, without the mutex. A LevelDB iterator shows
// the index as it was when created, so later puts and removals do not appear. A visitor that
// returns 0 ends the walk, and the call still succeeds.
int blockstore_iterate(BlockStore* store, BlockStoreVisit visit, void* context,
                       OsError* opt_error) {
  const StoreUse use(store, true, opt_error);
  if (!use.ok) return 0;
  std::unique_ptr<leveldb::Iterator> it(store->index->NewIterator(read_options(false)));
  const std::string_view prefix(BLOCKSTORE_PREFIX_BLOCKS);
  // Seek lands on the first key at or after the prefix, and keys are sorted, so the first key
  // without it ends the blocks.
  for (it->Seek(BLOCKSTORE_PREFIX_BLOCKS); it->Valid() && it->key().starts_with(prefix.data());
       it->Next()) {
    Entry entry;
    if (!read_entry(it->value().ToString(), &entry)) {
      os_error_set(opt_error, EIO, "reading the block index: a damaged entry");
      return 0;
    }
    // The visitor gets the multihash without the prefix. It points into the iterator's own key,
    // which Next replaces, so a visitor must copy what it keeps.
    const auto* key = reinterpret_cast<const unsigned char*>(it->key().data()) + prefix.size();
    if (!visit(context, key, it->key().size() - prefix.size(), entry.size)) break;
  }
  // Valid() also turns false on a read error; without this test a walk cut short would pass for a
  // complete one.
  if (!it->status().ok()) {
    leveldb_error(opt_error, "reading the block index", it->status());
    return 0;
  }
  return 1;
}

int blockstore_stat(BlockStore* store, BlockStoreStat* stat) {
  const StoreUse use(store, false, nullptr);
  // Taken so that the count and the bytes come from the same moment, not from either side of a
  // put.
  std::lock_guard<std::mutex> hold(store->mutex);
  stat->block_count = store->state.count;
  stat->bytes = store->state.bytes;
  stat->storage_max = store->storage_max;
  return 1;
}
