#pragma once

// Pack files: blocks of kPackMin bytes or more are written once, appended
// to a file under packs/ of the datastore, instead of going through
// LevelDB's log and then again into a table. The index names each such
// block by (pack, offset, size). Private to the library.
//
// A pack is "<16 hex digits>.pack": the 8-byte magic kPackMagic, then
// records of a 4-byte big-endian block size, a 2-byte big-endian multihash
// length, the multihash, the CRC-32C of the block's bytes (4 bytes, big
// endian) and the bytes. The records make a pack readable without its index
// (blockstore_repair names its blocks again); the checksum lets every read
// that copies the bytes refuse a damaged block, as LevelDB's table
// checksums do for data/.
//
// Durability: a commit syncs every pack written since the last sync (and
// packs/ when a pack is new) before it writes the index, so that an index
// entry never names bytes that were not synced. The state record keeps the
// highest pack named and the end of its last committed record; the
// writable open cuts that pack back to it (a torn tail) and removes packs
// after it, which nothing committed names.
//
// Removed blocks: gc removes their index entries; a pack whose last block
// went is deleted (the pack being written too, when nothing uncommitted is
// in it: the next put starts another), and at the end of a gc (blockstore_compact) a pack
// (other than the one being written) left with less than half its bytes
// live has its live blocks copied to the pack being written and is deleted. So after a gc the dead
// bytes are at most the live ones, plus the pack being written and what interrupted puts left.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "repo/blockstore/coding.h"
#include "zavu/os/error.h"
#include "zavu/repo/blockstore/blockstore.h"

struct BlockStore;

namespace blockstore_impl {

// Blocks of this size or more go to packs; smaller ones stay in data/,
// where LevelDB keeps many in one table block (bench/blockstore_bench).
inline constexpr std::size_t kPackMin = BLOCKSTORE_PACK_MIN;

// A pack takes no new record once it holds this many bytes.
inline constexpr std::uint64_t kPackMax = 256u << 20;

// pack_append starts the write-back of a pack's bytes each time this many
// were appended since it last did.
inline constexpr std::uint64_t kPackWriteBehind = 8u << 20;

inline constexpr char kPackDir[] = "packs";
inline constexpr char kPackMagic[8] = {'z', 'v', 'p', 'a', 'c', 'k', '\0', '\1'};
inline constexpr std::size_t kPackRecordHead = 6;  // size and multihash length
inline constexpr std::size_t kPackChecksum = 4;    // between the multihash and the bytes

// An open pack. The descriptor is closed when the last holder lets go, so
// that a reader keeps reading a pack that a gc deleted meanwhile.
struct PackFile {
  std::uint64_t number = 0;
  int fd = -1;
  PackFile() = default;
  PackFile(const PackFile&) = delete;
  PackFile& operator=(const PackFile&) = delete;
  ~PackFile();
};

// The path of pack `number` in the datastore at `path`, and the number of
// a pack's file name (0 for a name that is not a pack's).
std::string pack_path(const std::string& path, std::uint64_t number);
std::uint64_t pack_number_of(const std::string& name);

// pack_numbers lists the numbers of the packs in packs/ of the datastore at
// `path` into *numbers, in the directory's order. Returns 0; or the errno
// of opening the directory (ENOENT when there is none), *numbers empty.
int pack_numbers(const std::string& path, std::vector<std::uint64_t>* numbers);

// pack_any tells whether packs/ of the datastore at `path` holds a pack.
bool pack_any(const std::string& path);

// pack_append appends the block (its multihash and data_sz bytes) to the
// pack being written, starting a new one when it is full, and fills *entry
// with where the bytes are. Not synced: pack_sync does it. Numbers of the
// packs written go to *opt_written unless there already, and are then held
// in the same step (until pack_release), so that no pack_trim cuts the
// bytes before the caller holds them. A write that fails
// is cut off again, so that the store goes on (a full disk: ENOSPC); when
// even that fails the store's next write reopens it first (resume_writes).
// Returns true.
bool pack_append(BlockStore* store, const unsigned char* multihash, std::size_t multihash_sz,
                 const unsigned char* data, std::size_t data_sz, Entry* entry,
                 std::vector<std::uint64_t>* opt_written, OsError* opt_error);

// pack_sync syncs every pack written since the last sync, and packs/ when
// a pack was made: after it returns true, every byte appended before the
// call is durable. A failed sync makes the store take no more writes.
bool pack_sync(BlockStore* store, OsError* opt_error);

// pack_checksum is the CRC-32C of the bytes (the checksum of iSCSI, with the
// CPU's instruction where it has one).
std::uint32_t pack_checksum(const unsigned char* data, std::size_t data_sz);

// pack_read reads the entry's bytes into out[entry.size] and checks them
// against their record's checksum: 1; 0 when they are not there (the pack
// is gone or shorter: EIO "the block's bytes are missing from the store");
// -1 on a failed read, or EUCLEAN ("...: the store is damaged: ...") when
// the checksum fails.
int pack_read(BlockStore* store, const Entry& entry, unsigned char* out, OsError* opt_error);

// pack_open_file gives the open pack `number` for reading (shared with the
// store's cache of open packs): 1; 0 when it does not exist; -1 on failure.
int pack_open_file(BlockStore* store, std::uint64_t number, std::shared_ptr<PackFile>* file,
                   OsError* opt_error);

// Marks the packs `numbers`, held by pack_append, as no longer holding
// bytes of a batch not yet committed (a held pack is never deleted).
void pack_release(BlockStore* store, const std::vector<std::uint64_t>& numbers);

// pack_trim, once a batch let go of its packs without a commit: when no
// batch holds uncommitted bytes and no write failed, cuts the last
// committed pack back to its committed end and deletes the packs after it,
// as the next writable open would (the bytes are no one's), so that an add
// that failed on a full disk gives the space back at once. Best effort;
// a failed cut makes the next write reopen the store.
void pack_trim(BlockStore* store);

// pack_load_live reads the packs' live records into store->pack_live.
bool pack_load_live(BlockStore* store, OsError* opt_error);

// pack_recover, at a writable open: cuts the last committed pack back to
// its committed end, deletes packs after it and packs no entry names.
bool pack_recover(BlockStore* store, OsError* opt_error);

// pack_collect, under the store's mutex: deletes the packs no entry names
// any more and, with `rewrite`, rewrites those less than half live (see
// above). Best effort for deletions; false when a rewrite failed (the packs
// not yet rewritten stay as they were).
bool pack_collect(BlockStore* store, bool rewrite, OsError* opt_error);

// A visitor of pack_scan: each whole record of a pack whose bytes match
// its checksum, the bytes valid during the call. Returns 1 to go on, 0 to
// stop.
typedef int (*PackScanVisit)(void* context, std::uint64_t offset, const unsigned char* multihash,
                             std::size_t multihash_sz, const unsigned char* data,
                             std::size_t data_sz);

// pack_scan reads the pack at `file` record by record, from the first to
// the last whole one, into `visit`, and sets *end to the end of that last
// record and *damaged to the number of records that failed their checksum.
// Returns 1; 0 when the file cannot be read, or is no pack (EINVAL).
int pack_scan(const std::string& file, PackScanVisit visit, void* context, std::uint64_t* end,
              std::uint64_t* damaged, OsError* opt_error);

}  // namespace blockstore_impl
