#pragma once

// The only view the file graph has of a block store: put a block into the
// current batch (the store names it: it hashes the bytes), commit the batch,
// get a block, ask whether one is there.
// A FilegraphStore is a table of the store's functions and its context; the
// block store (or a test, or the store that keeps nothing for
// `add --only-hash`) fills one in. The file graph never sees more.
//
// Every function returns 1 on success and 0 on failure with *opt_error
// filled (opt_error may be null), except `has` (below). Buffers handed out
// come from malloc: filegraph_buffer_free releases them.

#include <cstddef>
#include <cstdint>

#include "zavu/cid/cid_binary.h"
#include "zavu/os/error.h"

// A growable byte buffer that `get` fills; reused from one block to the next.
struct FilegraphBuffer {
  unsigned char* bytes;  // malloc'd, `cap` bytes; null in a zeroed record
  std::size_t sz;        // bytes of the last block got
  std::size_t cap;
};

struct FilegraphStore {
  void* ctx;  // handed to every function

  // put adds the block_sz bytes at `block` to the current batch and sets
  // *cid to their CID of `version` and `codec` over their SHA2-256
  // multihash, as filegraph_cid_of_block computes it. The block is hashed
  // once, by the store, which keys it by that multihash. The store may write
  // it at once or keep it until commit; a block already stored is not an
  // error.
  int (*put)(void* ctx, const unsigned char* block, std::size_t block_sz, int version,
             std::uint64_t codec, CidBinary* cid, OsError* opt_error);

  // commit makes every block put since the last commit durable, with one
  // sync where the store syncs. The importer commits once per file and once
  // per directory.
  int (*commit)(void* ctx, OsError* opt_error);

  // get fills *buf with the block named *cid (growing buf->bytes with
  // realloc as needed; on failure *buf is still a valid buffer). A block the
  // store does not hold fails with ENOENT and the message of
  // filegraph_store_missing.
  int (*get)(void* ctx, const CidBinary* cid, FilegraphBuffer* buf, OsError* opt_error);

  // has returns 1 when the store holds the block named *cid, 0 when it does
  // not, and -1 when it cannot tell (with *opt_error filled).
  int (*has)(void* ctx, const CidBinary* cid, OsError* opt_error);

  // opt_put_hashed, when set, is put for a block whose SHA2-256 multihash
  // (multihash_sz bytes at `multihash`) the caller computed over exactly
  // these bytes: the store keys the block by it and does not hash it again,
  // so that the importer can hash on several threads. Null: the importer
  // calls put, on one thread.
  int (*opt_put_hashed)(void* ctx, const unsigned char* block, std::size_t block_sz,
                        const unsigned char* multihash, std::size_t multihash_sz, int version,
                        std::uint64_t codec, CidBinary* cid, OsError* opt_error);

  // opt_size and opt_send, when both are set, let a reader pass a raw leaf
  // (a block that is the file's bytes as they are) on without fetching it:
  // opt_size sets *size to the block's size; opt_send writes the whole
  // block to the descriptor `fd` (a file, a pipe or a socket), without a
  // copy through this process where the store can. A missing block fails
  // as `get` does.
  int (*opt_size)(void* ctx, const CidBinary* cid, std::uint64_t* size, OsError* opt_error);
  int (*opt_send)(void* ctx, const CidBinary* cid, int fd, OsError* opt_error);
};

// filegraph_store_null gives a store that keeps nothing: put names the block
// and forgets it, commit succeeds, get reports every block missing, has
// answers 0. `add --only-hash` imports into it. The record is a constant of
// the library.
[[nodiscard]] const FilegraphStore* filegraph_store_null(void);

// filegraph_cid_of_block sets *cid to the CID of `version` and `codec` of
// the SHA2-256 multihash of the block_sz bytes at `block`: what every store's
// put reports. Returns 1; 0 with *opt_error filled (EINVAL for a version 0
// CID of another codec than the protobuf node's) and *cid untouched.
[[nodiscard]] int filegraph_cid_of_block(const unsigned char* block, std::size_t block_sz,
                                         int version, std::uint64_t codec, CidBinary* cid,
                                         OsError* opt_error);

// filegraph_cid_of_multihash is the second half of filegraph_cid_of_block,
// for a store that hashed the block itself: it sets *cid to the CID of
// `version` and `codec` of the multihash_sz bytes at `multihash`. Returns 1;
// 0 with *opt_error filled (EINVAL, as above) and *cid untouched.
[[nodiscard]] int filegraph_cid_of_multihash(const unsigned char* multihash,
                                             std::size_t multihash_sz, int version,
                                             std::uint64_t codec, CidBinary* cid,
                                             OsError* opt_error);

// filegraph_store_missing fills *opt_error with ENOENT and
// "block <cid> is not in the local store", the one message for a missing
// block, for stores to use.
void filegraph_store_missing(const CidBinary* cid, OsError* opt_error);

// filegraph_buffer_reserve makes buf->cap at least `cap`, keeping the first
// buf->sz bytes. Returns 1, or 0 with *buf unchanged when memory runs out.
[[nodiscard]] int filegraph_buffer_reserve(FilegraphBuffer* buf, std::size_t cap);

// filegraph_buffer_free releases buf->bytes and zeroes the record; safe on a
// zeroed or already freed record.
void filegraph_buffer_free(FilegraphBuffer* buf);
