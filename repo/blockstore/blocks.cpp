#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "kestro/crypto/hashing/hashing.h"
#include "repo/blockstore/store.h"

using namespace blockstore_impl;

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
                       int version, std::uint64_t codec, int hash_code, CidBinary* cid,
                       OsError* opt_error) {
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

int blockstore_get(BlockStore* store, const unsigned char* multihash, std::size_t multihash_sz,
                   unsigned char** data, std::size_t* data_sz, OsError* opt_error) {
  if (!valid_multihash(multihash, multihash_sz, opt_error)) return 0;
  std::uint64_t seq = 0;
  std::uint64_t size = 0;
  if (!lookup_stored(store, block_key(multihash, multihash_sz), &seq, &size, opt_error)) return 0;
  std::string bytes;
  const leveldb::Status status = store->data->Get(read_options(false), seq_key(seq), &bytes);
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

namespace {

// Removes the blocks of `keys` (index keys) that are stored, under the
// store's mutex, with one synced write of the index: the entries go first,
// with trash entries that let the next open finish the removal if the bytes
// are not deleted before a crash. Counts what it removed into *removed and
// *bytes.
bool remove_keys(BlockStore* store, const std::vector<std::string>& keys, std::uint64_t* removed,
                 std::uint64_t* bytes, OsError* opt_error) {
  if (!store->read_only && store->removal_room.exchange(1) == 0) {
    release_reserve_for_removal(store->path);
  }
  State next = store->state;
  leveldb::WriteBatch index;
  std::vector<std::uint64_t> seqs;
  for (const std::string& key : keys) {
    std::uint64_t seq = 0;
    std::uint64_t size = 0;
    const int found = lookup(store, key, &seq, &size, opt_error);
    if (found < 0) return false;
    if (found == 0) continue;
    next.count -= 1;
    next.bytes -= size;
    index.Delete(key);
    index.Put(trash_key(seq), "");
    seqs.push_back(seq);
    *bytes += size;
  }
  if (seqs.empty()) return true;
  index.Put(kStateKey, state_value(next));
  if (!store_write(store, true, write_options(store), &index, "removing the block", opt_error)) {
    return false;
  }
  store->state = next;
  *removed += seqs.size();
  return drop_trashed(store, seqs, opt_error);
}

}  // namespace

int blockstore_delete(BlockStore* store, const unsigned char* multihash, std::size_t multihash_sz,
                      OsError* opt_error) {
  if (!valid_multihash(multihash, multihash_sz, opt_error)) return 0;
  const std::string key = block_key(multihash, multihash_sz);
  std::lock_guard<std::mutex> hold(store->mutex);
  std::uint64_t seq = 0;
  std::uint64_t size = 0;
  if (!lookup_stored(store, key, &seq, &size, opt_error)) return 0;
  std::uint64_t removed = 0;
  std::uint64_t bytes = 0;
  return remove_keys(store, {key}, &removed, &bytes, opt_error) ? 1 : 0;
}

int blockstore_delete_many(BlockStore* store, const unsigned char* const* multihashes,
                           const std::size_t* multihash_sizes, std::size_t count,
                           std::uint64_t* removed, std::uint64_t* removed_bytes,
                           OsError* opt_error) {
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

int blockstore_iterate(BlockStore* store, BlockStoreVisit visit, void* context,
                       OsError* opt_error) {
  std::unique_ptr<leveldb::Iterator> it(store->index->NewIterator(read_options(false)));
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
