#pragma once

// The block store: blocks of content kept by their multihash, in LevelDB at
// the datastore path of a repository, with the config's durability and
// limits. Version 0 and version 1 CIDs of the same bytes name one multihash,
// so they share one stored block. Beside the blocks, the store keeps small
// records under a caller-named key prefix (pins live under "/pins/").
//
// On disk, under the datastore path (created 0700):
//   index/  LevelDB: "/blocks/" + multihash -> varint(sequence) varint(size)
//           for a block in data/, or varint(0) varint(size) varint(pack)
//           varint(offset) for one in a pack; "/meta/state" -> varint(block
//           count) varint(bytes stored) varint(highest committed sequence)
//           [varint(highest pack named) varint(end of its last committed
//           record)]; "/meta/pack/" + 8-byte pack number -> varint(blocks)
//           varint(bytes) its entries name; "/trash/" + 8-byte sequence for
//           a removal in progress; callers' records under their prefixes.
//   data/   LevelDB: 8-byte big-endian sequence -> the bytes of a block of
//           less than BLOCKSTORE_PACK_MIN bytes.
//   packs/  "<16 hex digits>.pack": the bytes of larger blocks, each written
//           once, appended: the magic "zvpack\0\1", then records of
//           4-byte big-endian size, 2-byte big-endian multihash length, the
//           multihash, the CRC-32C of the bytes (4 bytes big endian), the
//           bytes. A pack takes no more records past 256 MiB.
//   reserve 32 MiB of space kept for a full disk (see blockstore_open).
// Small bytes are kept under an increasing sequence number rather than
// under the multihash, so that new data always sorts after old data and
// LevelDB moves its tables down the levels without rewriting them: with the
// bytes under random keys every compaction rewrites old blocks, and batched
// puts run at half the speed. The index maps each multihash to its sequence.
// Larger blocks skip LevelDB altogether (its log and then a table would
// write them twice). A store written before packs existed (every block in
// data/, a state record of three fields) is read as it is: its blocks stay
// where they are, new large blocks go to packs.
//
// Removed blocks: gc removes their index entries; a pack whose last block
// went is deleted (the pack being written too, when nothing uncommitted is
// in it: the next put starts another), and at the end of a gc (blockstore_compact) a pack (other
// than the one being written) left with less than half of its bytes named
// has its blocks copied to the pack being written and is deleted. After a gc the dead bytes in
// packs are thus at most the live ones, plus the pack being written and what interrupted puts left.
//
// Durability: unless the store was opened with no_sync, an operation that
// returns 1 is on disk (LevelDB synchronous writes, the packs written synced
// before the index names their bytes; a batch syncs once per database and
// pack). After a crash at any moment the store opens with every
// acknowledged block present and whole; a put that was under way leaves at
// most unreferenced bytes, which the next open removes (all of them when one
// thread was writing; a batch interrupted while another thread's puts
// completed can leave some behind): a pack is cut back to the end of its
// last committed record, and packs begun after it are deleted.
//
// One process at a time: LevelDB locks both databases; a second process is
// refused with "the repository is in use by another zavu process".
//
// Results: 1 on success, 0 on failure with *opt_error (may be null) holding
// the errno of a failed system call or one of these, and a one-line message:
//   ENOENT  the block or record is not in the store;
//   EFBIG   a block over BLOCKSTORE_BLOCK_MAX bytes;
//   ENOSPC  a put that would take the store past its storage_max (both
//           figures in the message);
//   EBADMSG a block whose bytes no longer match its multihash (hash_on_read);
//   EAGAIN  the store is in use by another process;
//   EUCLEAN the datastore is damaged: a database or packs/ is missing, or
//           LevelDB reports a damaged file (every read verifies the
//           checksums of the table blocks it reads: "...: the store is
//           damaged: Corruption: block checksum mismatch: <file>"), or a
//           block read from a pack fails its record's checksum ("...: the
//           store is damaged: checksum mismatch at <offset> in <pack>");
//   EROFS   a write to a store opened for reading;
//   EINVAL  a bad argument (unreadable StorageMax, unknown hash function,
//           malformed multihash, reserved record prefix);
//   EIO     any other LevelDB failure, its status text in the message.
// Outputs are untouched on failure unless a comment says otherwise. Nothing
// is printed.
//
// After a failed write (or sync) of either database or of a pack (a full
// disk), the store's next write reopens it in place before it goes on, so
// that a daemon goes on once space is freed: with every other call kept out
// for the moment, both databases are closed and opened as blockstore_open
// opens them (LevelDB would lose the records written after a failed append
// to a log when it next reads it; reopened, it writes what the log holds
// into a table and starts a new one), and what the failed write left is
// removed as an open removes it (a pack's torn tail, bytes that no entry
// names). A batch that held blocks at that moment loses them: its next put
// and its commit fail with EIO ("... dropped ..."), after which it takes
// blocks again. On a disk still too full the store is opened for reading as
// blockstore_open does, writes fail with ENOSPC, and the next write tries
// again. Reads go on throughout, held up for at most a second by a reopen
// that waits for calls under way to end; a call that holds the store longer
// (a verify, a walk whose visitor waits) makes the write that would reopen
// it fail with EIO instead, and a later write tries again. A write made by
// a visitor of blockstore_iterate or blockstore_record_iterate cannot
// reopen the store its caller walks: it fails with EIO, and
// blockstore_iterate reopens a failed store before its walk.
//
// Ownership: blockstore_open allocates the store and blockstore_close
// releases it; the block and record bytes returned by the getters come from
// malloc and the caller frees them. A store may be used from several threads
// at once; a batch by one thread at a time.

#include <cstddef>
#include <cstdint>

#include "zavu/cid/cid_binary.h"
#include "zavu/os/error.h"
#include "zavu/repo/config/datastore.h"

// BLOCKSTORE_BLOCK_MAX is the largest block stored, in bytes (1 MiB): peers
// do not exchange larger blocks.
inline constexpr std::size_t BLOCKSTORE_BLOCK_MAX = 1048576;

// BLOCKSTORE_PACK_MIN: blocks of this many bytes or more are kept in pack
// files (below); smaller ones in the data database.
inline constexpr std::size_t BLOCKSTORE_PACK_MIN = 16384;

// BLOCKSTORE_MULTIHASH_MAX is the longest multihash accepted as a block key.
inline constexpr std::size_t BLOCKSTORE_MULTIHASH_MAX = 256;

// The key prefixes the store keeps for itself; blockstore_record_* refuse them.
inline constexpr char BLOCKSTORE_PREFIX_BLOCKS[] = "/blocks/";
inline constexpr char BLOCKSTORE_PREFIX_META[] = "/meta/";
inline constexpr char BLOCKSTORE_PREFIX_TRASH[] = "/trash/";

struct BlockStore;       // opaque
struct BlockStoreBatch;  // opaque

// How to open a store. `path` is only read during blockstore_open.
struct BlockStoreSettings {
  const char* path;           // the datastore directory
  int no_sync;                // flag: do not wait for the disk (a power cut may lose puts)
  int hash_on_read;           // flag: re-hash every block read and refuse a changed one
  std::uint64_t storage_max;  // most bytes of blocks stored; 0 for no limit
};

// What blockstore_stat reports.
struct BlockStoreStat {
  std::uint64_t block_count;  // blocks stored
  std::uint64_t bytes;        // their total size (block bytes only)
  std::uint64_t storage_max;  // the limit, 0 for none
};

// blockstore_settings_from_datastore fills *settings from the config's
// Datastore record: Type must be "leveldb", Path is used as it is (not
// copied: it must outlive the settings), NoSync, HashOnRead and StorageMax
// (through repo_config_datastore_storage_max). Returns 1; 0 (EINVAL) naming the
// config key that cannot be used.
[[nodiscard]] int blockstore_settings_from_datastore(const Datastore* datastore,
                                                     BlockStoreSettings* settings,
                                                     OsError* opt_error);

// blockstore_open opens the store at settings->path into *store. A new
// store (directories 0700) is made only where nothing of one is: a missing
// directory, an empty one, or one whose index/ and data/ hold no database
// file yet (a first open that was interrupted). A datastore whose databases
// are missing or inconsistent is refused and left as it is, never emptied:
// blockstore_repair is the way back. It finishes what a crash interrupted:
// removes the bytes of puts whose index was never written and completes
// removals.
//
// Opening writes nothing when nothing is to be recovered: a clean close
// leaves the logs empty. A writable open on a disk with less than 32 MiB
// free first frees the space the store keeps in reserve (the file
// "reserve" beside the databases, made again by a close once the disk has
// room), so that an open that must replay a log, and a gc, can run on a
// full disk; when even that room does not suffice, the store is opened for
// reading as blockstore_open_for_reading does, and its writes fail with
// ENOSPC ("the disk is full: ..."). Returns 1; 0 with *store untouched: EAGAIN when another process
// holds the store, EUCLEAN when the datastore is damaged (the message says
// how: "data/ is missing", "index/ holds tables and logs but its CURRENT
// file is missing", or LevelDB's report of a damaged file), EEXIST when the
// path is a directory that holds other things and no datastore, ENOTDIR
// when it is not a directory, the errno of a failed mkdir, EIO with
// LevelDB's status text.
[[nodiscard]] int blockstore_open(const BlockStoreSettings* settings, BlockStore** store,
                                  OsError* opt_error);

// blockstore_open_for_reading is blockstore_open for a store that is only
// read: it writes nothing at all, also on a full disk (a new store aside,
// which it makes as blockstore_open does). What a crash left in the last
// log is read into memory and left for the next writable open to finish;
// only what a crash in the middle of LevelDB's own work left (an older log
// beside the last, a manifest cut in the middle of an edit) is finished
// with writes, as a writable open would (appending an edit to a torn
// manifest would make the database unreadable). Every put, removal, batch
// commit and record change fails with EROFS. Returns as blockstore_open
// does.
[[nodiscard]] int blockstore_open_for_reading(const BlockStoreSettings* settings,
                                              BlockStore** store, OsError* opt_error);

// blockstore_close closes the store and releases it, first writing what
// its logs hold into tables (unless opened for reading), so that the next
// open has nothing to replay. Null is allowed.
void blockstore_close(BlockStore* store);

// blockstore_put stores the data_sz bytes at `data` (null allowed when 0) as
// one block named by their multihash under hash function `hash_code`
// (MH_H_SHA2_256, MH_H_SHA2_512, MH_H_IDENTITY), writing the multihash into
// multihash[*multihash_sz] (KESTRO_HASHING_MULTIHASH_MAX bytes suffice) and
// its length to *multihash_sz. A block already stored costs one index lookup
// and succeeds. Returns 1; 0 with EFBIG, ENOSPC, EINVAL (unknown function,
// or the multihash does not fit), EIO.
[[nodiscard]] int blockstore_put(BlockStore* store, const unsigned char* data, std::size_t data_sz,
                                 int hash_code, unsigned char* multihash, std::size_t* multihash_sz,
                                 OsError* opt_error);

// blockstore_put_cid is blockstore_put returning the block's CID in `cid`
// (the binary form, zavu/cid/cid_binary.h): `version` 0 needs codec
// CID_PROTOBUF and MH_H_SHA2_256, version 1 takes any codec. The CID is
// checked before anything is stored (EINVAL with the CID library's reason).
[[nodiscard]] int blockstore_put_cid(BlockStore* store, const unsigned char* data,
                                     std::size_t data_sz, int version, std::uint64_t codec,
                                     int hash_code, CidBinary* cid, OsError* opt_error);

// blockstore_get reads the block named by the multihash_sz bytes at
// `multihash` into a new malloc'd buffer: *data (null for an empty block)
// and *data_sz. With hash_on_read the bytes are hashed again first, and a
// block that no longer matches is refused (EBADMSG), never returned; bytes
// in a damaged table, or that fail their pack record's checksum, are
// refused (EUCLEAN) whatever hash_on_read says.
// Returns 1; 0 with ENOENT, EBADMSG, EUCLEAN, EINVAL (malformed multihash),
// ENOMEM, EIO.
[[nodiscard]] int blockstore_get(BlockStore* store, const unsigned char* multihash,
                                 std::size_t multihash_sz, unsigned char** data,
                                 std::size_t* data_sz, OsError* opt_error);

// blockstore_send writes the whole block named by the multihash to the
// descriptor `fd` (a file, a pipe or a socket; written from its offset on,
// which moves). Nothing of a block leaves before it was checked: a block in
// a pack against its record's checksum (then to a pipe or a socket its
// bytes go from the pack with sendfile, to a file from the buffer that was
// checked), a block in data/ as blockstore_get checks it, and with
// hash_on_read every block against its multihash. *opt_sent (may be null)
// receives the bytes written, also after a failure. Returns 1; 0 with the
// refusals of blockstore_get (EUCLEAN "...: the store is damaged: ..." with
// nothing written), or the errno of the failed write (EPIPE, ENOSPC, ...:
// then the bytes before it were written).
[[nodiscard]] int blockstore_send(BlockStore* store, const unsigned char* multihash,
                                  std::size_t multihash_sz, int fd, std::uint64_t* opt_sent,
                                  OsError* opt_error);

// blockstore_has sets *found to 1 when the block is stored, else 0.
// Returns 1; 0 with EINVAL or EIO (then *found is untouched).
[[nodiscard]] int blockstore_has(BlockStore* store, const unsigned char* multihash,
                                 std::size_t multihash_sz, int* found, OsError* opt_error);

// blockstore_size sets *size to the block's size in bytes. Returns 1; 0
// with ENOENT, EINVAL, EIO.
[[nodiscard]] int blockstore_size(BlockStore* store, const unsigned char* multihash,
                                  std::size_t multihash_sz, std::uint64_t* size,
                                  OsError* opt_error);

// blockstore_delete removes the block. Returns 1; 0 with ENOENT (nothing
// was there), EINVAL, EIO.
[[nodiscard]] int blockstore_delete(BlockStore* store, const unsigned char* multihash,
                                    std::size_t multihash_sz, OsError* opt_error);

// blockstore_delete_many removes the `count` blocks named by multihashes[i]
// (multihash_sizes[i] bytes each) with one synced write, where a loop of
// blockstore_delete syncs once per block: a gc of many blocks. A block that
// is not stored is skipped. *removed and *removed_bytes (either may be null)
// receive how many blocks were removed and their bytes. Returns 1; 0 with
// EINVAL (a malformed multihash: nothing is removed) or EIO.
[[nodiscard]] int blockstore_delete_many(BlockStore* store, const unsigned char* const* multihashes,
                                         const std::size_t* multihash_sizes, std::size_t count,
                                         std::uint64_t* removed, std::uint64_t* removed_bytes,
                                         OsError* opt_error);

// blockstore_compact collects the space of removed blocks in packs: a pack
// (other than the one being written) whose named bytes are less than half
// of it has its blocks copied to the pack being written, synced and named
// there, and is deleted. Removals delete the packs they empty; a gc ends
// with this call, so that a pack is rewritten once, after all its removals.
// Returns 1; 0 with EROFS, or the errno of a failed write or sync (ENOSPC:
// then the packs not rewritten yet stay as they are; nothing is lost).
[[nodiscard]] int blockstore_compact(BlockStore* store, OsError* opt_error);

// A visitor of blockstore_iterate and blockstore_record_iterate: receives
// each key (a multihash, or a record key without its prefix) with the
// block's size or the record's value, valid only during the call. Returns 1
// to go on, 0 to stop.
typedef int (*BlockStoreVisit)(void* context, const unsigned char* key, std::size_t key_sz,
                               std::uint64_t size);
typedef int (*BlockStoreRecordVisit)(void* context, const unsigned char* key, std::size_t key_sz,
                                     const unsigned char* value, std::size_t value_sz);

// blockstore_iterate calls `visit` for every stored block, in multihash
// byte order, over a snapshot taken at the call: blocks put or removed
// meanwhile (by the visitor too) do not change what is visited. A store
// stopped by a failed write is reopened first, so that a visitor's removals
// (a gc) can go on. Returns 1 (also when the visitor stopped); 0 with EIO.
[[nodiscard]] int blockstore_iterate(BlockStore* store, BlockStoreVisit visit, void* context,
                                     OsError* opt_error);

// blockstore_stat fills *stat. Returns 1.
int blockstore_stat(BlockStore* store, BlockStoreStat* stat);

// A visitor of blockstore_verify: a block that failed, with the result of
// kestro_crypto_hashing_verify (0 mismatch, negative for a function that
// cannot be checked), BLOCKSTORE_VERIFY_MISSING when its bytes are gone or
// BLOCKSTORE_VERIFY_DAMAGED when they cannot be read because the table
// holding them fails its checksum. Returns 1 to go on, 0 to stop.
inline constexpr int BLOCKSTORE_VERIFY_MISSING = -100;
inline constexpr int BLOCKSTORE_VERIFY_DAMAGED = -101;
typedef int (*BlockStoreVerifyVisit)(void* context, const unsigned char* multihash,
                                     std::size_t multihash_sz, int result);

// blockstore_verify re-hashes every stored block, whatever hash_on_read
// says, and calls `bad` (may be null) for each that does not match its
// multihash. A block put or removed while the walk goes on is never
// reported missing: one whose bytes are not found is looked up again under
// the store's lock, checked if it is there, skipped if it is gone. *checked and *bad_count (either
// may be null) receive the counts. Returns 1 when the walk finished (bad blocks included); 0 with
// EIO.
[[nodiscard]] int blockstore_verify(BlockStore* store, BlockStoreVerifyVisit bad, void* context,
                                    std::uint64_t* checked, std::uint64_t* bad_count,
                                    OsError* opt_error);

// What blockstore_repair kept and lost.
struct BlockStoreRepair {
  std::uint64_t blocks;            // blocks stored after the repair
  std::uint64_t bytes;             // their bytes
  std::uint64_t records;           // callers' records kept (pins among them)
  std::uint64_t lost_blocks;       // blocks the index named whose bytes were gone or damaged
  std::uint64_t reindexed_blocks;  // blocks kept whose index entry was gone, named again
  std::uint64_t dropped_copies;    // second copies of a block, and bytes no entry can name
  std::uint64_t set_aside_files;   // old or unusable files moved to index/lost, data/lost
  int index_made;                  // flag: index/ held no database, a new one was made
  int data_made;                   // flag: data/ held no database, a new one was made
};

// blockstore_repair mends the datastore at settings->path, which
// blockstore_open refused as damaged (or any datastore: a sound one keeps
// everything), without the store open. LevelDB's repair rebuilds each
// database from the tables and logs it can read, and moves the files it
// cannot use into index/lost/ or data/lost/; a database with no file left
// is made anew. Then every index entry is checked against its bytes: one
// whose bytes are missing, unreadable or no longer match its multihash is
// removed, and `opt_lost` (may be null; its return value is ignored) is
// called with the block's multihash and recorded size. Stored bytes that
// no entry names (their index entries were lost) are named again: those
// of data/ by their SHA2-256 multihash, the hash of every block an import
// makes, those of packs by the multihash their record holds when the bytes
// match it; a second copy of a block, and the bytes of a removal under
// way, are removed (in a pack they stay, dead, for a gc to collect). The
// store's counts and the packs' records are recomputed. Records (pins) are kept as LevelDB
// recovered them: after the index was lost, they are lost. Fills *report.
// Returns 1; 0 with ENOENT (no datastore at the path), EAGAIN (the store
// is open in another process), EIO, or the errno of a failed mkdir or
// fsync; a repair that failed can be run again.
[[nodiscard]] int blockstore_repair(const BlockStoreSettings* settings, BlockStoreRepair* report,
                                    BlockStoreVisit opt_lost, void* context, OsError* opt_error);

// ---- Batches ----
//
// A batch gathers blocks and commits them together: a file's blocks in one
// write and one sync per database and pack. A block kept in a pack is
// appended to it as it is put, and the pack's bytes start going to the disk
// every 8 MiB, so that the commit's sync waits for little; smaller ones are
// gathered in memory, which stays bounded: past BLOCKSTORE_BATCH_FLUSH_BYTES
// the gathered bytes are written ahead without waiting for the disk. The commit makes everything
// durable. A batch's blocks are readable only after the commit; one freed
// without a commit leaves nothing that an entry names (bytes appended to a
// pack stay until the next open cuts them off the pack's tail or a gc
// collects the pack).

// BLOCKSTORE_BATCH_FLUSH_BYTES: the bytes a batch holds in memory at most.
inline constexpr std::size_t BLOCKSTORE_BATCH_FLUSH_BYTES = 4 * 1024 * 1024;

// blockstore_batch_new makes an empty batch on `store` into *batch.
// Returns 1; 0 with ENOMEM.
[[nodiscard]] int blockstore_batch_new(BlockStore* store, BlockStoreBatch** batch,
                                       OsError* opt_error);

// blockstore_batch_put adds a block, as blockstore_put does (the multihash
// is written at once; a block already stored or already in the batch is
// skipped), counting it against storage_max with the rest of the batch.
// Returns 1; 0 with the refusals of blockstore_put: after a refusal the
// batch keeps what it held before and may still be committed; after a
// failed write ahead (EIO) the blocks whose bytes it held in memory are
// dropped from the batch, as if never put, and its commit fails (see
// "After a failed write" above).
[[nodiscard]] int blockstore_batch_put(BlockStoreBatch* batch, const unsigned char* data,
                                       std::size_t data_sz, int hash_code, unsigned char* multihash,
                                       std::size_t* multihash_sz, OsError* opt_error);

// blockstore_batch_put_hashed is blockstore_batch_put for a block whose
// SHA2-256 multihash (multihash_sz bytes at `multihash`: 0x12, 0x20 and the
// 32-byte digest) the caller computed over exactly these bytes: the block is
// kept under it and not hashed again, so that callers can hash on several
// threads, or store a block they already checked against its CID. The store
// trusts its caller for the digest, as an internal path must never be fed
// outside input unchecked; hash_on_read and blockstore_verify still compare
// the bytes with it. Returns 1; 0 with EINVAL for a multihash of another
// form, else as blockstore_batch_put.
[[nodiscard]] int blockstore_batch_put_hashed(BlockStoreBatch* batch, const unsigned char* data,
                                              std::size_t data_sz, const unsigned char* multihash,
                                              std::size_t multihash_sz, OsError* opt_error);

// blockstore_batch_commit makes every block of the batch stored and durable
// (unless no_sync). A block that another writer stored since it was put in
// the batch stays as that writer stored it, counted once. The batch is then
// empty and can gather more. Returns 1;
// 0 with EIO, or the errno of a failed fsync, and then none of the batch's
// blocks is stored, except after a failed sync of the index: LevelDB may
// find the batch's entries in its log when the store next opens, and then
// those blocks are there, whole. After any failure but a refusal, the
// store's next write reopens it (above).
[[nodiscard]] int blockstore_batch_commit(BlockStoreBatch* batch, OsError* opt_error);

// blockstore_batch_free drops what was not committed and releases the batch.
// Null is allowed.
void blockstore_batch_free(BlockStoreBatch* batch);

// ---- Records ----
//
// Small key-value records beside the blocks, under a prefix the caller
// names: at least 3 characters, beginning and ending with "/", and none of
// the store's own prefixes (EINVAL). Written with the store's durability.

[[nodiscard]] int blockstore_record_put(BlockStore* store, const char* prefix,
                                        const unsigned char* key, std::size_t key_sz,
                                        const unsigned char* value, std::size_t value_sz,
                                        OsError* opt_error);

// blockstore_record_get reads a record's value into a new malloc'd buffer
// (*value, null when empty, and *value_sz). 0 with ENOENT when absent.
[[nodiscard]] int blockstore_record_get(BlockStore* store, const char* prefix,
                                        const unsigned char* key, std::size_t key_sz,
                                        unsigned char** value, std::size_t* value_sz,
                                        OsError* opt_error);

// blockstore_record_delete removes a record; 0 with ENOENT when absent.
[[nodiscard]] int blockstore_record_delete(BlockStore* store, const char* prefix,
                                           const unsigned char* key, std::size_t key_sz,
                                           OsError* opt_error);

// blockstore_record_iterate visits every record under `prefix` in key order,
// over a snapshot, as blockstore_iterate does.
[[nodiscard]] int blockstore_record_iterate(BlockStore* store, const char* prefix,
                                            BlockStoreRecordVisit visit, void* context,
                                            OsError* opt_error);
