/*
 * Brings a store to its last committed state as it is opened. recover loads the state record,
 * derives the next sequence from it and loads the packs' live records; a read-only store stops
 * there. A writable one goes on to delete data past the committed sequence and the bytes that
 * trash keys still name, which read_trash collects.
 */
#include <sys/stat.h>

#include <cerrno>
#include <string_view>

#include "repo/blockstore/store.h"

namespace blockstore_impl {

// Writes nothing itself: `done` only gathers the deletes of the trash keys, so that the caller can
// apply them once the bytes are gone.
bool read_trash(BlockStore* store, std::vector<std::uint64_t>* seqs, leveldb::WriteBatch* done,
                OsError* opt_error) {
  std::unique_ptr<leveldb::Iterator> it(store->index->NewIterator(read_options(false)));
  const std::string_view prefix(BLOCKSTORE_PREFIX_TRASH);
  for (it->Seek(BLOCKSTORE_PREFIX_TRASH); it->Valid() && it->key().starts_with(prefix.data());
       it->Next()) {
    leveldb::Slice seq = it->key();
    seq.remove_prefix(prefix.size());
    seqs->push_back(seq_of_key(seq));
    done->Delete(it->key());
  }
  if (!it->status().ok()) {
    leveldb_error(opt_error, "reading the block index", it->status());
    return false;
  }
  return true;
}

bool recover(BlockStore* store, OsError* opt_error) {
  std::string value;
  leveldb::Status status = store->index->Get(read_options(true), kStateKey, &value);
  if (status.ok()) {
    if (!read_state(value, &store->state)) {
      os_error_set(opt_error, EIO, "opening %s: the store's state record is damaged",
                   store->path.c_str());
      return false;
    }
  } else if (!status.IsNotFound()) {
    leveldb_error(opt_error, "reading the store's state", status);
    return false;
  }
  store->next_seq = store->state.committed_seq + 1;
  struct stat st {};
  // Pack 0 stands for no committed pack, so a store without packs may lack the directory.
  if (store->state.pack != 0 && stat((store->path + "/" + kPackDir).c_str(), &st) != 0) {
    os_error_set(opt_error, EUCLEAN,
                 "the datastore at %s is damaged: %s/ is missing; nothing was changed",
                 store->path.c_str(), kPackDir);
    return false;
  }
  if (!pack_load_live(store, opt_error)) return false;
  // Read-only: what a crash left is unreferenced and never read; the next
  // writable open removes it.
  if (store->read_only) return true;
  if (!pack_recover(store, opt_error)) return false;

  leveldb::WriteBatch orphans;
  {
    std::unique_ptr<leveldb::Iterator> it(store->data->NewIterator(read_options(false)));
    // Relies on seq_key sorting in number order: with committed_seq 7, the walk from 8 to the end
    // meets just the uncommitted blocks.
    for (it->Seek(seq_key(store->state.committed_seq + 1)); it->Valid(); it->Next()) {
      orphans.Delete(it->key());
    }
    if (!it->status().ok()) {
      leveldb_error(opt_error, "reading the block data", it->status());
      return false;
    }
  }
  leveldb::WriteBatch trash_done;
  std::vector<std::uint64_t> trashed;
  if (!read_trash(store, &trashed, &trash_done, opt_error)) return false;
  for (const std::uint64_t seq : trashed) orphans.Delete(seq_key(seq));
  // Even an empty batch has a header, so its size is compared with that of a fresh batch, not with
  // 0.
  if (orphans.ApproximateSize() > leveldb::WriteBatch().ApproximateSize()) {
    leveldb::WriteOptions sync;
    sync.sync = true;
    // The bytes go before the trash keys, both synced. A crash in between leaves the keys, and the
    // next writable open repeats the deletes without harm; the other order could leave bytes that
    // nothing names.
    status = store->data->Write(sync, &orphans);
    if (status.ok()) status = store->index->Write(sync, &trash_done);
    if (!status.ok()) {
      leveldb_error(opt_error, "finishing interrupted writes", status);
      return false;
    }
  }
  return true;
}

}  // namespace blockstore_impl
