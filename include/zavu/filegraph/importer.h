#pragma once

// The importer: file bytes in, file graph blocks out. A file is cut into
// fixed chunks; each chunk becomes a leaf (a protobuf node whose file record
// is Type 2 holding the chunk, or with raw leaves the chunk itself as a raw
// block); leaves are gathered into the balanced layout of at most
// FILEGRAPH_LINKS_MAX links per node. A directory is a node of Type 1 whose
// links are its entries sorted by name; a symbolic link is a node of Type 4
// holding its target, never followed.
//
// The importer streams: it holds one chunk (with a store that takes blocks
// hashed, opt_put_hashed, and chunks of 16 KiB or more: two per CPU, at most
// 17, hashed on a pool of one thread per CPU while it reads ahead, stored in
// file order; the pool's threads read a file named by its path themselves,
// at offsets) and, per level of the tree, the links of the node being
// filled, whatever the size of the file. Blocks go to
// a FilegraphStore (store.h) as they are made; the store's batch is committed
// once per 64 MiB or FILEGRAPH_GROUP_COMMIT_BLOCKS blocks, whichever comes
// first, also within a file, and once at the end, so that what the store
// holds until a commit is bounded too. An entry is reported (opt_added)
// only after the commit that made it and every block below it durable.
//
// Results: 1 on success, 0 on failure with *opt_error filled (the failed
// call's errno and a message naming the path). Nothing is printed; the
// hooks report progress and every entry made.

#include <cstddef>
#include <cstdint>

#include "zavu/cid/cid_binary.h"
#include "zavu/filegraph/store.h"
#include "zavu/os/error.h"

// FILEGRAPH_LINKS_MAX is the most links a node of a file's tree gets.
inline constexpr std::size_t FILEGRAPH_LINKS_MAX = 174;

// FILEGRAPH_GROUP_COMMIT_BLOCKS is the most blocks the importer puts
// between two commits.
inline constexpr std::size_t FILEGRAPH_GROUP_COMMIT_BLOCKS = 16384;

// FILEGRAPH_CHUNK_DEFAULT is the default chunk size, 256 KiB.
inline constexpr std::size_t FILEGRAPH_CHUNK_DEFAULT = 262144;

// FILEGRAPH_CHUNK_MAX is the largest chunk size: a leaf holding it, with the
// at most 10 bytes a protobuf leaf adds, stays within the 1 MiB block limit.
inline constexpr std::size_t FILEGRAPH_CHUNK_MAX = 1048576 - 16;

struct FilegraphImportOptions {
  int cid_version;         // 0 or 1: the version of every protobuf node's CID
  int raw_leaves;          // 1: leaves are raw blocks (always with version 1 CIDs)
  std::size_t chunk_size;  // 1 to FILEGRAPH_CHUNK_MAX bytes
  int recursive;           // 1: directories may be imported
};

// What an import made: the root of a file, directory or symbolic link.
struct FilegraphImported {
  CidBinary cid;
  std::uint64_t tsize;     // bytes of the root block and every block below
  std::uint64_t filesize;  // file bytes (0 for a directory or symbolic link)
};

struct FilegraphImportHooks {
  void* ctx;
  // opt_progress, when set, is told the file bytes read so far, after every chunk.
  void (*opt_progress)(void* ctx, std::uint64_t bytes_done);
  // opt_added, when set, is told every file, directory and symbolic link
  // made, children before their directory, with its shown path (the
  // argument's last component, then the names below it, '/'-separated).
  // Returning 0 stops the import, which then fails with *opt_error as the
  // hook left it.
  int (*opt_added)(void* ctx, const FilegraphImported* entry, const char* path, OsError* opt_error);
};

// filegraph_import_options_default sets *options to the defaults: version 0
// CIDs, protobuf leaves, 256 KiB chunks, not recursive.
void filegraph_import_options_default(FilegraphImportOptions* options);

// filegraph_import_fd imports everything readable from `fd` (a file, a pipe,
// standard input) as one file into *store and fills *out with its root. The
// hooks may be null; `shown` is the path given to opt_added. Returns 1; 0
// with *opt_error for a read error, a failing store (its reason after the
// path: "<shown>: <reason>"), bad options (EINVAL),
// or a failing hook. After a failure the store may hold some of the file's
// blocks, uncommitted.
[[nodiscard]] int filegraph_import_fd(const FilegraphImportOptions* options,
                                      const FilegraphStore* store, int fd, const char* shown,
                                      const FilegraphImportHooks* opt_hooks, FilegraphImported* out,
                                      OsError* opt_error);

// A reader of a file's bytes for filegraph_import_reader: fills up to `size`
// bytes of `buffer` and returns the count, 0 only at the end of the input,
// or -1 with errno set when the input failed (a file cut short must fail,
// not end: what was read would be taken as the whole file).
using FilegraphReadFn = long (*)(void* cls, unsigned char* buffer, std::size_t size);

// filegraph_import_reader is filegraph_import_fd over a reader function: the
// importer for input that is not a descriptor (a request body streamed in).
[[nodiscard]] int filegraph_import_reader(const FilegraphImportOptions* options,
                                          const FilegraphStore* store, FilegraphReadFn read,
                                          void* read_cls, const char* shown,
                                          const FilegraphImportHooks* opt_hooks,
                                          FilegraphImported* out, OsError* opt_error);

// filegraph_import_path imports the file, directory or symbolic link at
// `path` (never following a symbolic link, the last component included) and
// fills *out with its root. A directory needs options->recursive; its
// entries are read in name order, at most FILEGRAPH_PATH_DEPTH_MAX levels
// deep, and one that is neither a regular file, a directory nor a symbolic
// link (a fifo, a socket, a device) is refused with its path. Returns 1, or 0
// with *opt_error as filegraph_import_fd, plus a directory without
// `recursive` (EISDIR), a directory too large for one block (EFBIG, found
// from its names before any of its entries is stored), and a file replaced
// while it was opened, or whose size or modification time changed while it
// was read (EAGAIN, before it is reported or committed). A name swapped for
// a fifo between the look and the open is refused, never waited on.
[[nodiscard]] int filegraph_import_path(const FilegraphImportOptions* options,
                                        const FilegraphStore* store, const char* path,
                                        const FilegraphImportHooks* opt_hooks,
                                        FilegraphImported* out, OsError* opt_error);

// filegraph_import_survey walks what filegraph_import_path would import at
// `path` (directories only with options->recursive, no link followed) before
// anything is stored: it sets *bytes to the bytes of its regular files and
// refuses, as the import would only later, a directory too large for one
// block (EFBIG, naming it). Returns 1; 0 with *opt_error for such a
// directory. What cannot be read is left for the import to report.
[[nodiscard]] int filegraph_import_survey(const FilegraphImportOptions* options, const char* path,
                                          std::uint64_t* bytes, OsError* opt_error);
