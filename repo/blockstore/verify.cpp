#include <string_view>

#include "kestro/crypto/hashing/hashing.h"
#include "repo/blockstore/store.h"

using namespace blockstore_impl;

namespace {

// A block listed by verify whose bytes its snapshot of the data lacks may
// have been put or removed between the snapshot and the listing. Looked up
// again under the store's mutex, where no put or removal is half done:
// 1 with its bytes in *bytes, 0 when the index no longer names it, -1 when
// its bytes are truly missing, -3 when they cannot be read for damage, -2
// on a failure (*opt_error).
int recheck_missing(BlockStore* store, const unsigned char* key, std::size_t key_sz,
                    std::string* bytes, OsError* opt_error) {
  std::lock_guard<std::mutex> hold(store->mutex);
  std::uint64_t seq = 0;
  std::uint64_t size = 0;
  const int found = lookup(store, block_key(key, key_sz), &seq, &size, opt_error);
  if (found <= 0) return found < 0 ? -2 : 0;
  const leveldb::Status status = store->data->Get(read_options(false), seq_key(seq), bytes);
  if (status.IsNotFound()) return -1;
  if (status.IsCorruption()) return -3;
  if (!status.ok()) {
    leveldb_error(opt_error, "reading a block", status);
    return -2;
  }
  return 1;
}

}  // namespace

int blockstore_verify(BlockStore* store, BlockStoreVerifyVisit bad, void* context,
                      std::uint64_t* checked, std::uint64_t* bad_count, OsError* opt_error) {
  const leveldb::ReadOptions options = read_options(false);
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
        if (again == -3) result = BLOCKSTORE_VERIFY_DAMAGED;
      } else if (status.IsCorruption()) {
        result = BLOCKSTORE_VERIFY_DAMAGED;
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
