#pragma once

// The file graph over the node's own block store (zavu/repo/blockstore):
// the FilegraphStore that imports and reads through it, pins, and garbage
// collection.
//
// Pins are records under "/pins/" in the block store's database, keyed by
// the pinned CID's binary form, valued "recursive" or "direct". A recursive
// pin keeps its block and every block its links reach; a direct pin only its
// block. Links are read from protobuf nodes (any protobuf node, not only file
// graph nodes); a raw block has none, and a block of another codec can only
// be pinned directly.
//
// Results: 1 on success, 0 on failure with *opt_error filled. Records here
// belong to the caller; filegraph_local_free releases what _init made.

#include <cstdint>

#include "zavu/cid/cid_binary.h"
#include "zavu/filegraph/store.h"
#include "zavu/os/error.h"

struct BlockStore;
struct BlockStoreBatch;

// FILEGRAPH_PIN_PREFIX is the record prefix of pins in the block store.
inline constexpr char FILEGRAPH_PIN_PREFIX[] = "/pins/";

// The FilegraphStore over a BlockStore: put and opt_put_hashed go into a
// batch that commit writes with one sync; get and has read the store.
struct FilegraphLocal {
  BlockStore* blocks;      // borrowed
  BlockStoreBatch* batch;  // made by _init
  FilegraphStore store;    // hand &store to the importer and the reader
};

// filegraph_local_init fills *local over `blocks`, which must outlive it.
// Returns 1; 0 (ENOMEM) with nothing to free.
[[nodiscard]] int filegraph_local_init(FilegraphLocal* local, BlockStore* blocks,
                                       OsError* opt_error);

// filegraph_local_free drops what was put and not committed, and releases
// the batch. Safe on a zeroed or already freed record.
void filegraph_local_free(FilegraphLocal* local);

enum FilegraphPinKind {
  FILEGRAPH_PIN_DIRECT = 1,
  FILEGRAPH_PIN_RECURSIVE = 2,
};

// filegraph_pin_add pins *cid. A recursive pin first checks that every block
// the CID reaches is in the store (ENOENT naming the first missing one;
// EBADMSG for a block whose links cannot be read), so that a pin never
// promises what the store does not hold. A recursive pin replaces a direct
// one; a direct pin of a CID pinned recursively leaves it recursive. Returns 1.
[[nodiscard]] int filegraph_pin_add(BlockStore* blocks, const CidBinary* cid, int kind,
                                    OsError* opt_error);

// filegraph_pin_add_imported pins *cid recursively, as filegraph_pin_add
// does, for a graph an import has just stored whole into `blocks`: the walk
// that checks every block below is left out, as the import put each of them
// (or found it held). Returns 1; 0 on a store failure or a damaged pin record.
[[nodiscard]] int filegraph_pin_add_imported(BlockStore* blocks, const CidBinary* cid,
                                             OsError* opt_error);

// filegraph_pin_rm removes the pin of *cid. Returns 1; 0 with ENOENT
// ("<cid> is not pinned").
[[nodiscard]] int filegraph_pin_rm(BlockStore* blocks, const CidBinary* cid, OsError* opt_error);

// filegraph_pin_get sets *kind to the pin of *cid, 0 when it is not pinned.
// Returns 1; 0 on a store failure, or EBADMSG naming the CID when its record
// holds neither "recursive" nor "direct" (*kind untouched).
[[nodiscard]] int filegraph_pin_get(BlockStore* blocks, const CidBinary* cid, int* kind,
                                    OsError* opt_error);

// A visitor of pins: each pinned CID with its kind. Returns 1 to go on, 0 to stop.
typedef int (*FilegraphPinVisit)(void* ctx, const CidBinary* cid, int kind);

// filegraph_pin_list visits every pin in the order of the CIDs' bytes.
// Returns 1 (also when the visitor stopped); 0 on a store failure or a pin
// record that is not one of ours (EBADMSG).
[[nodiscard]] int filegraph_pin_list(BlockStore* blocks, FilegraphPinVisit visit, void* ctx,
                                     OsError* opt_error);

// A block asked about, and the pin found to keep it.
struct FilegraphKeeper {
  const unsigned char* multihash;  // in: the block's multihash (borrowed)
  std::size_t multihash_sz;
  CidBinary pin;  // out: the pin that keeps the block, when kind is not 0
  int kind;       // out: that pin's kind; 0 when no pin keeps the block
};

// filegraph_pins_keeping finds, for each of the asked_cnt blocks at `asked`,
// a pin that keeps it: a pin of that block (direct or recursive, under any
// CID of the multihash), else the first recursive pin, in pin order, whose
// graph reaches it. Each recursive pin's graph is walked once at most.
// Returns 1; 0 on a store failure, a damaged pin record, or a recursive
// pin's graph that cannot be walked (ENOENT, EBADMSG, naming the pin: then
// whether the blocks are kept is unknown).
[[nodiscard]] int filegraph_pins_keeping(BlockStore* blocks, FilegraphKeeper* asked,
                                         std::size_t asked_cnt, OsError* opt_error);

// A visitor of removed blocks: each block's name and size, the name valid
// during the call. A block is named by the CID a link below a direct pin
// named it under; otherwise by what its bytes are: a protobuf node (version
// 0 for a SHA2-256 multihash, as imports print them) or a raw block (the
// store keeps blocks by multihash, not by CID). Returns 1 to go on, 0 to
// stop the collection there.
typedef int (*FilegraphRemovedVisit)(void* ctx, const CidBinary* name, std::uint64_t size);

// What a collection removed.
struct FilegraphGcCounts {
  std::uint64_t removed_cnt;
  std::uint64_t removed_bytes;
  // Of the removed blocks, those the links below a directly pinned root
  // reach: a direct pin keeps its own block only.
  std::uint64_t below_direct_cnt;
};

// filegraph_gc removes every block of the store that no pin keeps and tells
// `opt_removed` (may be null; naming a block reads it) of each. A recursive
// pin keeps every block its links reach, whatever codec a link names it
// under; a direct pin keeps its own block. The pinned graphs are walked
// first; a block a recursive pin reaches that is missing or whose links
// cannot be read stops the collection before anything is removed (ENOENT,
// EBADMSG: removing blocks below it could remove pinned content).
// *opt_counts (may be null) receives what was removed. Returns 1; 0 on
// failure: untouched *opt_counts when the walk failed, else the blocks
// removed before the failure counted.
[[nodiscard]] int filegraph_gc(BlockStore* blocks, FilegraphRemovedVisit opt_removed, void* ctx,
                               FilegraphGcCounts* opt_counts, OsError* opt_error);
