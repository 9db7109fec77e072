#pragma once

// The open store's state, shared by the files of the library, and the
// helpers they share: guarded writes, index lookups, the checks every put
// makes, and the recovery run at open. Private to the library.

#include <leveldb/cache.h>
#include <leveldb/db.h>
#include <leveldb/filter_policy.h>
#include <leveldb/write_batch.h>
#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "repo/blockstore/coding.h"
#include "repo/blockstore/pack.h"
#include "zavu/os/error.h"
#include "zavu/repo/blockstore/blockstore.h"

namespace blockstore_impl {

// A lock that calls take shared and a reopen takes alone; a reopen that
// waits goes before calls that come after it, so that readers that never
// pause cannot keep it out.
struct UseLock {
  pthread_rwlock_t lock;
  UseLock();
  ~UseLock();
  UseLock(const UseLock&) = delete;
  UseLock& operator=(const UseLock&) = delete;
};

}  // namespace blockstore_impl

struct BlockStore {
  std::string path;
  int no_sync = 0;
  int hash_on_read = 0;
  int read_only = 0;              // opened for reading: nothing is ever written
  std::atomic<int> disk_full{0};  // read_only because a writable open found no space
  std::uint64_t storage_max = 0;
  std::unique_ptr<leveldb::Cache> index_cache;
  std::unique_ptr<leveldb::Cache> data_cache;
  std::unique_ptr<const leveldb::FilterPolicy> filter;
  std::unique_ptr<leveldb::DB> index;
  std::unique_ptr<leveldb::DB> data;
  std::mutex mutex;  // guards state, next_seq and the index writes that change them
  blockstore_impl::State state;
  std::uint64_t next_seq = 1;
  // Each held across a write to its database and the write_failed check and
  // update around it; taken after `mutex`, never the other way.
  std::mutex index_writes;
  std::mutex data_writes;
  std::atomic<int> write_failed{0};  // a write failed: the next write reopens the databases
  // Held shared by every call that uses the databases (StoreUse), alone
  // while resume_writes reopens them; `generation` counts those reopens,
  // and `reopen_failure` says why the last one left no databases.
  blockstore_impl::UseLock use;
  std::atomic<std::uint64_t> generation{0};
  std::string reopen_failure;
  std::atomic<int> removal_room{0};  // the first removal made room (the reserve) on a full disk
  // Pack files (pack.h). pack_live is guarded by `mutex`; the rest by
  // pack_mutex, taken after `mutex` and after pack_syncs, which is held
  // across a sync of the packs.
  std::map<std::uint64_t, blockstore_impl::PackLive> pack_live;
  std::mutex pack_syncs;
  std::mutex pack_mutex;
  std::shared_ptr<blockstore_impl::PackFile> pack_writer;  // null until the first append
  std::uint64_t pack_writer_end = 0;
  std::uint64_t pack_writer_flushed = 0;  // write-back started up to here (pack_append)
  std::uint64_t pack_next = 1;            // the number of the next pack made
  std::uint64_t pack_max = blockstore_impl::kPackMax;  // tests make it smaller
  std::size_t pack_min = blockstore_impl::kPackMin;    // the benchmark varies it
  std::vector<std::shared_ptr<blockstore_impl::PackFile>> pack_unsynced;
  bool pack_dir_unsynced = false;  // a pack was made since packs/ was last synced
  std::map<std::uint64_t, std::shared_ptr<blockstore_impl::PackFile>> pack_readers;
  std::map<std::uint64_t, int> pack_in_flight;  // packs holding uncommitted batch bytes
};

namespace blockstore_impl {

// A call's use of the store's databases, from its start to its end: the
// store's `use` lock, shared. A thread takes it once per store, so that
// the calls a visitor makes run under the use of the call that visits.
// With `write` set, a store that a failed write stopped (or that a
// writable open found the disk full for) first reopens its databases
// (resume_writes), unless this thread already uses the store. `ok` is
// false, with the reason in *opt_error (EIO), when a reopen failed and left
// the store without databases.
struct StoreUse {
  StoreUse(BlockStore* store, bool write, OsError* opt_error);
  ~StoreUse();
  StoreUse(const StoreUse&) = delete;
  StoreUse& operator=(const StoreUse&) = delete;
  BlockStore* store;
  bool held = false;
  bool ok = true;
};

// resume_writes makes a store stopped by a failed write take writes again,
// without the caller closing it: with every call kept out, it closes both
// databases and opens them as blockstore_open does (LevelDB writes what its
// logs hold into tables and starts new ones, leaving a log that a failed
// append cut short; a pack is cut back to its committed end; bytes that no
// entry names are removed), forgets what it held in memory for writes
// (batches from before the reopen lose their blocks: see batch.cpp), and
// makes the reserve again when the disk has room. On a disk still too full
// the store is opened for reading, as blockstore_open does, and writes are
// refused with ENOSPC until a later write finds room. When the calls under
// way do not end within a second, it returns without reopening: the write
// is refused (EIO), and a later one tries again. Never called while this
// thread uses the store.
void resume_writes(BlockStore* store);

// Sets *opt_error to `what` and LevelDB's status text: EUCLEAN for damaged
// data ("...: the store is damaged: Corruption: block checksum mismatch"),
// else EIO.
void leveldb_error(OsError* opt_error, const char* what, const leveldb::Status& status);

// The options of every read: checksums verified, so that flipped bytes in a
// table are a reported corruption, not wrong bytes or a missing block; the
// block cache filled only when `fill_cache` (index lookups, not block bytes).
leveldb::ReadOptions read_options(bool fill_cache);

// After one failed write the store takes no more until it is reopened. A
// failed append leaves a record cut short in the database's log, and LevelDB
// then loses the records written after it when it reads the log at the next
// open: writes acknowledged after the failure would vanish. A failed sync
// leaves it unknown whether the entries reach the disk. Refusing further
// writes also keeps the highest committed sequence below the bytes that a
// failed put or batch left behind, so that the next open removes them.
// Reads go on.
bool refuse_writes(const BlockStore* store, OsError* opt_error);

// Writes `batch` to the index or the data database unless an earlier write
// failed, and marks the store failed when this one does. `what` names the
// write in the message.
bool store_write(BlockStore* store, bool to_index, const leveldb::WriteOptions& options,
                 leveldb::WriteBatch* batch, const char* what, OsError* opt_error);

// Checks a multihash given as a block key: false with EINVAL.
bool valid_multihash(const unsigned char* multihash, std::size_t multihash_sz, OsError* opt_error);

// The write options of the store's durability.
leveldb::WriteOptions write_options(const BlockStore* store);

// Looks up the index entry of a block: 1 found, 0 absent, -1 failure.
int lookup(BlockStore* store, const std::string& key, Entry* entry, OsError* opt_error);

// lookup of a block that must be there: true when found, false with ENOENT
// when it is not stored, or on a failure.
bool lookup_stored(BlockStore* store, const std::string& key, Entry* entry, OsError* opt_error);

// Reads the bytes of the block at `entry` (in data/ or a pack) into *bytes:
// 1; 0 when they are missing (EIO "the block's bytes are missing from the
// store"); -1 on a failure (EUCLEAN for a damaged table). `read` gives the
// options of a read of data/.
int read_block(BlockStore* store, const leveldb::ReadOptions& read, const Entry& entry,
               std::string* bytes, OsError* opt_error);

// Adds to `index` the live record of pack `number` (a deletion when it
// names nothing).
void put_pack_live(leveldb::WriteBatch* index, std::uint64_t number, const PackLive& live);

// Raises *state's committed pack end to the end of `entry`, a pack entry.
void note_pack_end(State* state, const Entry& entry);

// Refuses (ENOSPC) data_sz more bytes, with `pending` ones not yet counted,
// past the store's storage_max.
bool check_storage(const BlockStore* store, std::uint64_t pending, std::uint64_t data_sz,
                   OsError* opt_error);

// Refuses (EFBIG) a block over BLOCKSTORE_BLOCK_MAX bytes.
bool block_size_allowed(std::size_t data_sz, OsError* opt_error);

// What every put does first: checks the block's size and writes its
// multihash under hash_code into multihash[KESTRO_HASHING_MULTIHASH_MAX] and
// *multihash_sz, refusing one longer than `room`, the caller's capacity.
bool hash_block(const unsigned char* data, std::size_t data_sz, int hash_code, std::size_t room,
                unsigned char* multihash, std::size_t* multihash_sz, OsError* opt_error);

// fsyncs every log file of the database at `dir` and the directory: a sync
// write makes LevelDB fsync only its current log, and bytes written ahead
// may sit in a log it has since closed.
bool sync_logs(const std::string& dir, OsError* opt_error);

// Copies `bytes` into a new malloc'd buffer; null for none.
bool copy_out(const std::string& bytes, unsigned char** out, std::size_t* out_sz,
              OsError* opt_error);

// Deletes the bytes under `seqs`, which the index no longer names and holds
// trash entries for, then those entries. Both writes are redone by the next
// open if a crash or a failure loses them: no sync needed.
bool drop_trashed(BlockStore* store, const std::vector<std::uint64_t>& seqs, OsError* opt_error);

// What a database directory of the datastore holds.
enum class DatabaseState {
  kMissing,        // no directory
  kEmpty,          // no file of a database: never opened, nothing to lose
  kNoCurrent,      // tables or logs without the CURRENT file that names them
  kEmptyDatabase,  // a database that never held anything: no table, empty logs
  kDatabase,       // a database (its CURRENT file is there)
};

// scan_database finds what `dir` holds; scan_datastore does it for both
// databases of the datastore at `path` (both kMissing when `path` is) and
// puts into *other the name of one entry of `path` that is neither, empty
// when there is none. Return 1; 0 when a directory cannot be read, or
// (ENOTDIR) `path` is not a directory.
int scan_database(const std::string& dir, DatabaseState* state, OsError* opt_error);
int scan_datastore(const std::string& path, DatabaseState* index, DatabaseState* data,
                   std::string* other, OsError* opt_error);

// What is wrong with a database `name` ("index", "data") in `state`, for a
// message: "data/ is missing".
std::string database_state_text(const char* name, DatabaseState state);

// options_for makes the store's caches and filter and fills the options of
// its two databases with them and the store's tuning (creating nothing).
void options_for(BlockStore* store, leveldb::Options* index, leveldb::Options* data);

// open_databases opens both databases of `store` (its path set), making
// either when its create flag is set. Returns 1; 0 with EAGAIN (another
// process has it), EUCLEAN (LevelDB finds it damaged), EIO.
int open_databases(BlockStore* store, int create_index, int create_data, OsError* opt_error);

// read_trash appends the sequences of the removals under way (trash
// entries) to *seqs and their deletions to *done. false on a failed read.
bool read_trash(BlockStore* store, std::vector<std::uint64_t>* seqs, leveldb::WriteBatch* done,
                OsError* opt_error);

// Space kept in reserve for a disk that fills up, in the file kReserveName
// of the datastore: an open that must replay a log into a table needs about
// a log's size (a write buffer and a batch: 12 MiB), and removals must be
// able to run on a full disk so that `repo gc` can free space. Puts never
// use it: an add on a full disk must not take the room the next open needs.
inline constexpr std::uint64_t kReserveBytes = 32u << 20;
inline constexpr char kReserveName[] = "reserve";

// What LevelDB's reports of a full disk say (its text of ENOSPC).
inline constexpr char kNoSpace[] = "No space left on device";

// drop_reserve deletes the reserve of the datastore at `path`: true when
// there was one. release_reserve_for_removal drops it when the disk has
// less room than it, before a removal. restore_reserve makes it again when
// it is missing and the disk has room for it twice over (best effort: the
// store works without it).
bool drop_reserve(const std::string& path);
void release_reserve_for_removal(const std::string& path);
void restore_reserve(const std::string& path);

// Removes what a crash left half done: bytes stored under sequences no index
// entry names yet (a put interrupted before its index write), and removals
// whose bytes were not yet deleted.
bool recover(BlockStore* store, OsError* opt_error);

}  // namespace blockstore_impl
