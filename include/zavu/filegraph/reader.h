#pragma once

// The reader: a file graph out of a block store (store.h). It loads and
// checks single blocks, resolves a path through directories, and walks a
// file's leaves in order, yielding their bytes one leaf at a time, so memory
// stays bounded (one block per level of the file's tree) whatever the size.
//
// Every block is checked as it is fetched (block.h), and so is what its
// parent claimed about it: a file's child must be part of a file, hold the
// bytes the parent's blocksizes entry gives, and add up to its link's Tsize.
// A refusal fails with EBADMSG and the message "block <cid> is malformed:
// <reason>"; a block of a kind the reader does not read (metadata, a sharded
// directory) with ENOTSUP and "block <cid> cannot be read: <reason>"; a
// missing block with the store's "block <cid> is not in the local store".
//
// Results: 1 on success, 0 on failure with *opt_error filled. The records
// below belong to the caller; their _free functions release what the reader
// allocated and are safe on zeroed, half-built and freed records.

#include <cstddef>
#include <cstdint>

#include "zavu/cid/cid_binary.h"
#include "zavu/filegraph/block.h"
#include "zavu/filegraph/store.h"
#include "zavu/os/error.h"

// One block, fetched and decoded. block's pointers point into buf.
struct FilegraphLoaded {
  CidBinary cid;
  FilegraphBuffer buf;
  FilegraphBlock block;
};

// filegraph_load fetches the block named *cid from *store and decodes it
// into *out (which may hold an earlier block: its buffer is reused). Returns
// 1; 0 for a missing block, a store failure, or a malformed block (then
// out->block is zeroed).
[[nodiscard]] int filegraph_load(const FilegraphStore* store, const CidBinary* cid,
                                 FilegraphLoaded* out, OsError* opt_error);

// filegraph_loaded_free releases out->buf and out->block and zeroes *out.
void filegraph_loaded_free(FilegraphLoaded* loaded);

// What filegraph_walk and filegraph_step end with.
enum FilegraphWalkResult {
  FILEGRAPH_WALK_OK = 1,
  FILEGRAPH_WALK_NO_ENTRY = -1,       // a name is not an entry of its directory (ENOENT)
  FILEGRAPH_WALK_NOT_DIRECTORY = -2,  // a name follows what is not a directory (ENOTDIR)
  FILEGRAPH_WALK_BAD_NAME = -3,       // "." or ".." (EINVAL)
  FILEGRAPH_WALK_TOO_DEEP = -4,       // deeper than FILEGRAPH_PATH_DEPTH_MAX (ELOOP)
  FILEGRAPH_WALK_BLOCK = -5,  // a block missing (ENOENT) or malformed, as filegraph_load says
};

// filegraph_walk is the one path resolver: it loads *root into *out
// (zeroed or loaded before), then follows the path_len bytes of `path`
// ('/'-separated names; empty components are skipped), leaving in *out the
// block the path reaches, loaded, so that its reader need not fetch it
// again. Returns FILEGRAPH_WALK_OK, or another FilegraphWalkResult with the
// reason naming the path walked ("no entry 'a/b'", "'a' is not a
// directory"). Free *out with filegraph_loaded_free in every case.
[[nodiscard]] int filegraph_walk(const FilegraphStore* store, const CidBinary* root,
                                 const char* path, std::size_t path_len, FilegraphLoaded* out,
                                 OsError* opt_error);

// filegraph_step is one step of the walk: it loads the entry of the name_sz
// bytes at `name` of the directory *dir (filled by filegraph_load) into *out
// (zeroed or loaded before; may be dir itself, which it then replaces), so
// that an entry of a directory already at hand costs no second fetch of it.
// Returns FILEGRAPH_WALK_OK, FILEGRAPH_WALK_NOT_DIRECTORY,
// FILEGRAPH_WALK_NO_ENTRY (the reason names the name and the directory's
// CID) or FILEGRAPH_WALK_BLOCK.
[[nodiscard]] int filegraph_step(const FilegraphStore* store, const FilegraphLoaded* dir,
                                 const char* name, std::size_t name_sz, FilegraphLoaded* out,
                                 OsError* opt_error);

// filegraph_resolve is filegraph_walk giving the CID the path reaches: *out
// is set to it (*root itself for an empty path, which loads nothing).
// Returns 1; 0 on each failure of filegraph_walk, *out untouched.
[[nodiscard]] int filegraph_resolve(const FilegraphStore* store, const CidBinary* root,
                                    const char* path, std::size_t path_len, CidBinary* out,
                                    OsError* opt_error);

// The state of a walk through one file's leaves.
struct FilegraphFileReader {
  const FilegraphStore* store;
  std::uint64_t filesize;    // the file's size, from its root
  std::uint64_t remaining;   // bytes not yet yielded
  int depth;                 // index of the deepest level in use; -1 when done
  int content_given;         // 1 when the deepest level's own bytes were yielded
  std::size_t content_skip;  // bytes of them a seek passed over
  struct Level {
    FilegraphLoaded loaded;
    std::size_t next_link;  // the next child to visit
  } levels[FILEGRAPH_FILE_DEPTH_MAX + 1];
};

// filegraph_file_open starts a walk over the file named *cid (a raw block or
// a file node). *reader must be zeroed or freed. Returns 1; 0 when the block
// is missing or malformed, or is a directory (EISDIR) or a symbolic link
// (EINVAL). Free the reader in every case.
[[nodiscard]] int filegraph_file_open(FilegraphFileReader* reader, const FilegraphStore* store,
                                      const CidBinary* cid, OsError* opt_error);

// filegraph_file_open_loaded is filegraph_file_open over a root block the
// caller already has: *root, filled by a successful filegraph_load from
// *store, becomes the reader's (it is zeroed in every case), so the root is
// not fetched again. *reader must be zeroed or freed; free it in every case. Returns and refuses as
// filegraph_file_open does.
[[nodiscard]] int filegraph_file_open_loaded(FilegraphFileReader* reader,
                                             const FilegraphStore* store, FilegraphLoaded* root,
                                             OsError* opt_error);

// filegraph_file_next yields the next piece of the file: on 1, *data points
// at *data_sz bytes (valid until the next call or _free); *data_sz is 0 once
// the whole file was yielded. Returns 0 when a block is missing or malformed
// (the bytes yielded so far were right; the rest cannot be had).
[[nodiscard]] int filegraph_file_next(FilegraphFileReader* reader, const unsigned char** data,
                                      std::size_t* data_sz, OsError* opt_error);

// filegraph_file_next_leaf is filegraph_file_next, except that a next piece
// that is a whole raw leaf is not fetched when the store can size and send
// blocks (opt_size, opt_send): its size is checked against what its parent
// claims, *raw receives its CID, *data is null and *data_sz its size, and
// the caller sends it with the store's opt_send. Otherwise *raw is zeroed
// (raw->sz 0) and the piece is yielded as filegraph_file_next yields it.
[[nodiscard]] int filegraph_file_next_leaf(FilegraphFileReader* reader, const unsigned char** data,
                                           std::size_t* data_sz, CidBinary* raw,
                                           OsError* opt_error);

// filegraph_file_seek makes the walk go on from byte `offset` of the file
// (0 to the file's size; the size itself leaves nothing to yield), fetching
// only the nodes on the way to that byte, checked as filegraph_file_next
// checks them: the next piece begins at `offset`. Works at any time after a
// successful filegraph_file_open, backwards too. Returns 1; 0 with EINVAL
// for an offset past the end or a reader without an open file, or when a
// block on the way is missing or malformed (the walk is then over).
[[nodiscard]] int filegraph_file_seek(FilegraphFileReader* reader, std::uint64_t offset,
                                      OsError* opt_error);

// filegraph_file_free releases every block the reader holds.
void filegraph_file_free(FilegraphFileReader* reader);
