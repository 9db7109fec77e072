#pragma once

// One block of a file graph, decoded and checked on its own: a raw block
// (codec 0x55, file bytes and nothing else) or a protobuf node (codec 0x70,
// node.h) whose Data is a file record (record.h), with the rules that tie the
// two together:
//   - a file (Type 2, or Type 0 "raw"): filesize present, one blocksizes
//     entry per link, none of them 0, and Data + blocksizes adding up to
//     filesize; a file without links has Data of filesize bytes;
//   - a directory (Type 1): nothing but Type in the record; entries named,
//     sorted by name bytewise, no name twice;
//   - a symbolic link (Type 4): the target as Data, no links, no sizes;
//   - metadata (Type 3) and sharded directories (Type 5) are not read here;
//   - every link names a protobuf node or a raw block; sizes add up in 63 bits.
// What a block says about its children (their sizes and kinds) is checked by
// the reader when it fetches them (reader.h).
//
// Results are FilegraphReason codes (reason.h). A decoded block owns the
// node's and record's arrays (malloc); filegraph_block_free releases them.
// Pointers in it point into the caller's block bytes.

#include <cstddef>
#include <cstdint>

#include "zavu/filegraph/node.h"
#include "zavu/filegraph/record.h"

// FILEGRAPH_BLOCK_MAX is the largest block the file graph writes or reads:
// 1 MiB, the most peers exchange.
inline constexpr std::size_t FILEGRAPH_BLOCK_MAX = 1048576;

// FILEGRAPH_FILE_DEPTH_MAX is how many levels of nodes a file may have below
// its root. The balanced layout of 174 links needs 9 levels for 2^63 bytes in
// 1-byte chunks; 32 leaves room for other layouts while bounding the reader's
// memory (one block per level).
inline constexpr int FILEGRAPH_FILE_DEPTH_MAX = 32;

// FILEGRAPH_PATH_DEPTH_MAX is how many directories deep a path or a tree
// written out by `get` may go.
inline constexpr int FILEGRAPH_PATH_DEPTH_MAX = 128;

// What a block is.
enum FilegraphKind {
  FILEGRAPH_KIND_FILE = 1,  // a raw block, or a record of Type 2 or 0
  FILEGRAPH_KIND_DIRECTORY,
  FILEGRAPH_KIND_SYMLINK,
};

struct FilegraphBlock {
  int kind;                      // FilegraphKind
  FilegraphNode node;            // zeroed for a raw block
  FilegraphRecord record;        // zeroed for a raw block
  const unsigned char* content;  // file bytes held in this block itself; symlink target
  std::size_t content_sz;
  std::uint64_t filesize;  // files: bytes of the whole file below; else 0
  std::uint64_t tsize;     // bytes of this block plus every link's Tsize
};

// filegraph_block_decode decodes and checks the block_sz bytes at `block`
// stored under a CID of codec `codec`. Returns FILEGRAPH_OK;
// FILEGRAPH_E_RAW_CODEC for a codec other than protobuf node or raw;
// FILEGRAPH_E_TOO_LARGE above FILEGRAPH_BLOCK_MAX; the refusals of
// filegraph_node_decode and filegraph_record_decode; FILEGRAPH_E_UNSUPPORTED;
// FILEGRAPH_E_LINK_CID; FILEGRAPH_E_FIELDS_FOR_TYPE; FILEGRAPH_E_BLOCKSIZES;
// FILEGRAPH_E_ZERO_BLOCKSIZE; FILEGRAPH_E_DUPLICATE_NAME;
// FILEGRAPH_E_NAME_ORDER; FILEGRAPH_E_SIZE_OVERFLOW; FILEGRAPH_E_MEMORY. On
// failure *out is zeroed and nothing is allocated.
[[nodiscard]] int filegraph_block_decode(std::uint64_t codec, const unsigned char* block,
                                         std::size_t block_sz, FilegraphBlock* out);

// filegraph_block_free releases what filegraph_block_decode allocated and
// zeroes the record; safe on a zeroed or already freed record.
void filegraph_block_free(FilegraphBlock* block);

// filegraph_directory_find returns the entry of the directory *dir (a
// decoded block of kind FILEGRAPH_KIND_DIRECTORY) named by the name_sz bytes
// at `name`, or null when it has none. The entries are sorted (the decoder
// checked), so it searches by halves.
[[nodiscard]] const FilegraphLink* filegraph_directory_find(const FilegraphBlock* dir,
                                                            const char* name, std::size_t name_sz);

// filegraph_name_is_safe tells whether the name_sz bytes at `name` may become
// a file name on this system: not empty, not "." or "..", no '/' and no NUL.
// Returns 1 or 0.
[[nodiscard]] int filegraph_name_is_safe(const unsigned char* name, std::size_t name_sz);
