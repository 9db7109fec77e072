#pragma once

// The content a gateway serves, seen through five operations: resolve a CID
// and a path of names to a file or a directory, read a file's bytes from an
// offset, list a directory's entries, release what resolve made, and look up
// one entry of a directory already resolved. The daemon
// fills a GatewayContent with the file graph's reader over the block store;
// the gateway's tests fill one with content held in memory. The gateway
// itself never sees the store.
//
// Result convention: every operation but `release` returns
// GATEWAY_CONTENT_OK (1) on success or one of the negative
// GATEWAY_CONTENT_ codes below, and on failure fills *opt_error (may be null)
// with a one-line reason naming the CID or name at fault; the gateway puts
// that reason into the error response's text, with control characters and
// bytes outside ASCII shown as \xNN.
//
// Ownership: a GatewayNode is the caller's record (the gateway's, on its
// stack or in its request state); `resolve` fills it and may attach state of
// its own in `state`, and `release` frees exactly that. Entries
// handed to a visitor are borrowed for the length of the call.
//
// Threads: the gateway calls these operations from several threads at once,
// each time with a different node; a source must allow that. One node is
// used by one thread at a time.

#include <cstddef>
#include <cstdint>

#include "zavu/cid/cid_binary.h"
#include "zavu/os/error.h"

// Results of the content operations.
inline constexpr int GATEWAY_CONTENT_OK = 1;
// A name on the path is not an entry of its directory (404).
inline constexpr int GATEWAY_CONTENT_NO_SUCH_NAME = -1;
// A block on the way is not in the local store (404, "not in the local store").
inline constexpr int GATEWAY_CONTENT_NOT_LOCAL = -2;
// A name follows something that is not a directory (404).
inline constexpr int GATEWAY_CONTENT_NOT_DIRECTORY = -3;
// A block does not decode as the file graph requires (502: the content, not
// the request, is at fault).
inline constexpr int GATEWAY_CONTENT_MALFORMED = -4;
// The path names something the gateway cannot serve, such as a symbolic link
// or a sharded directory (501).
inline constexpr int GATEWAY_CONTENT_UNSUPPORTED = -5;
// The store failed, or memory ran out (500).
inline constexpr int GATEWAY_CONTENT_FAILED = -6;
// A block the node asked its peers for did not come in time.
inline constexpr int GATEWAY_CONTENT_TIMEOUT = -7;

enum GatewayNodeKind {
  GATEWAY_NODE_FILE = 1,
  GATEWAY_NODE_DIRECTORY = 2,
};

// What a CID and path name.
struct GatewayNode {
  GatewayNodeKind kind;
  CidBinary cid;       // the CID of this node
  std::uint64_t size;  // a file's length in bytes; for a directory, the size the source reports
  void* state;         // the source's own, for `read` and `list`; freed by `release`
};

// One entry of a directory, borrowed for the visitor's call.
struct GatewayEntry {
  const unsigned char* name;  // name_sz bytes, not terminated; any bytes the directory holds
  std::size_t name_sz;
  const CidBinary* cid;  // the entry's CID
  // A file's bytes; for anything else, or an entry whose block is not in the
  // store, the size the directory records (the bytes of all its blocks).
  std::uint64_t size;
  int kind;  // GATEWAY_NODE_FILE or GATEWAY_NODE_DIRECTORY; 0: another kind, or not known
};

// A visitor of directory entries: returns 1 to go on, 0 to stop the listing
// (the list operation then returns GATEWAY_CONTENT_FAILED).
using GatewayEntryVisitor = int (*)(void* arg, const GatewayEntry* entry);

struct GatewayContent {
  void* source;  // handed to every operation

  // resolve finds what `root` and the name_cnt names at `names` (each
  // NUL-terminated, none empty, none holding '/') lead to: the root itself
  // when name_cnt is 0, else each name looked up in the directory the
  // previous step reached. Fills *node on success; after a failure *node
  // holds nothing to release.
  int (*resolve)(void* source, const CidBinary* root, const char* const* names,
                 std::size_t name_cnt, GatewayNode* node, OsError* opt_error);

  // read writes exactly min(buf_sz, node->size - offset) bytes of the file
  // `node`, starting at byte `offset`, to `buf` and that count to *read_sz
  // (0 when offset >= size). After a failure the buffer's content and
  // *read_sz are unspecified.
  int (*read)(void* source, GatewayNode* node, std::uint64_t offset, unsigned char* buf,
              std::size_t buf_sz, std::size_t* read_sz, OsError* opt_error);

  // list calls `visit` with `arg` once per entry of the directory `node`, in
  // the directory's order.
  int (*list)(void* source, GatewayNode* node, GatewayEntryVisitor visit, void* arg,
              OsError* opt_error);

  // release frees what resolve attached to *node; safe on a zeroed node.
  void (*release)(void* source, GatewayNode* node);
  // lookup finds the entry `name` (NUL-terminated, not empty, without '/')
  // of the directory `dir` that resolve filled, as resolve with one more
  // name would, without fetching the directory again. Fills *node on
  // success; after a failure *node holds nothing to release.
  int (*lookup)(void* source, const GatewayNode* dir, const char* name, GatewayNode* node,
                OsError* opt_error);

  // trim, which may be null, frees what the file `node` holds for its next
  // read that the read can fetch again (the blocks of its walk): the gateway
  // calls it for a response whose client has stopped reading for a while,
  // so that an idle client costs little. The next read works as before.
  void (*trim)(void* source, GatewayNode* node);

  // held, which may be null (nothing is ever held), returns the bytes that
  // the file `node` holds for its next read: what trim would free.
  std::size_t (*held)(void* source, const GatewayNode* node);

  // plan, which may be null, tells the source that the response about to be
  // sent from the file `node` reads its bytes [first, first + length) (and
  // perhaps the first bytes, to tell their type): a source that fetches
  // blocks may ask for those ahead, and for no others. Called once, after
  // resolve or lookup and before the first read.
  void (*plan)(void* source, GatewayNode* node, std::uint64_t first, std::uint64_t length);
};
