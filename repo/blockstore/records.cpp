/*
 * Keeps key-value records in the store's LevelDB index, each under a caller-chosen prefix followed
 * by the key bytes. Each public function first takes a StoreUse, for writing or for reading, then
 * checks the prefix, and reaches the index only when both succeed. Changes go through store_write
 * as a batch of one operation; lookups share read_record, and listing walks an iterator. Failures
 * return 0.
 */
#include <cerrno>
#include <memory>
#include <string>
#include <string_view>

#include "repo/blockstore/store.h"

using namespace blockstore_impl;

namespace {

// Null is treated as the empty string, which fails the length test. Three bytes is the least that
// leaves something between the slashes: "/a/" passes, "//" does not. The store's own prefixes are
// refused so that a record call cannot name their keys exactly.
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

// Reads the record under the key `full` (of `prefix`) into *bytes: false
// with ENOENT when there is none, or with LevelDB's failure while `what`.
bool read_record(BlockStore* store, const char* prefix, const std::string& full, std::string* bytes,
                 const char* what, OsError* opt_error) {
  const leveldb::Status status = store->index->Get(read_options(true), full, bytes);
  // Tested before ok(), because a missing key is also a status that is not ok and would otherwise
  // be reported as a LevelDB failure.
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

}  // namespace

// Replaces a record already under the key without reading it. An empty value is stored as a
// record, distinct from none.
int blockstore_record_put(BlockStore* store, const char* prefix, const unsigned char* key,
                          std::size_t key_sz, const unsigned char* value, std::size_t value_sz,
                          OsError* opt_error) {
  const StoreUse use(store, true, opt_error);
  if (!use.ok) return 0;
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
  const StoreUse use(store, false, opt_error);
  if (!use.ok) return 0;
  if (!valid_record_prefix(prefix, opt_error)) return 0;
  std::string bytes;
  // A failed lookup returns before copy_out, leaving *value and *value_sz as the caller set them.
  if (!read_record(store, prefix, record_key(prefix, key, key_sz), &bytes, "reading a record",
                   opt_error)) {
    return 0;
  }
  return copy_out(bytes, value, value_sz, opt_error) ? 1 : 0;
}

int blockstore_record_delete(BlockStore* store, const char* prefix, const unsigned char* key,
                             std::size_t key_sz, OsError* opt_error) {
  const StoreUse use(store, true, opt_error);
  if (!use.ok) return 0;
  if (!valid_record_prefix(prefix, opt_error)) return 0;
  const std::string full = record_key(prefix, key, key_sz);
  std::string bytes;
  // LevelDB's Delete succeeds on an absent key, so this read is what yields ENOENT; the bytes are
  // discarded.
  if (!read_record(store, prefix, full, &bytes, "removing a record", opt_error)) return 0;
  leveldb::WriteBatch removal;
  removal.Delete(full);
  return store_write(store, true, write_options(store), &removal, "removing a record", opt_error)
             ? 1
             : 0;
}

int blockstore_record_iterate(BlockStore* store, const char* prefix, BlockStoreRecordVisit visit,
                              void* context, OsError* opt_error) {
  const StoreUse use(store, false, opt_error);
  if (!use.ok) return 0;
  if (!valid_record_prefix(prefix, opt_error)) return 0;
  std::unique_ptr<leveldb::Iterator> it(store->index->NewIterator(read_options(true)));
  const std::string_view p(prefix);
  // Keys are sorted, so the prefix's records are contiguous and the first key without it ends the
  // walk.
  for (it->Seek(prefix); it->Valid() && it->key().starts_with(prefix); it->Next()) {
    const auto* key = reinterpret_cast<const unsigned char*>(it->key().data()) + p.size();
    // The visitor gets the key without its prefix ("/a/k1" under "/a/" gives "k1"). The pointers
    // last only until Next, and stopping early still returns 1.
    if (!visit(context, key, it->key().size() - p.size(),
               reinterpret_cast<const unsigned char*>(it->value().data()), it->value().size())) {
      break;
    }
  }
  // Valid() also turns false on a read error; without this check a partial listing would pass as
  // complete.
  if (!it->status().ok()) {
    leveldb_error(opt_error, "reading records", it->status());
    return 0;
  }
  return 1;
}
