#pragma once

// The gateway's content from a file graph: the operations of a
// GatewayContent (zavu/gateway/content.h) over the file graph's reader
// (zavu/filegraph/reader.h) on a FilegraphStore, the one view of the block
// store the gateway gets. Names are looked up directory by directory; a
// file's bytes stream leaf by leaf, one block per level of its tree held per
// response; a read anywhere but at the next bytes seeks, fetching only the
// nodes on the way.
//
// Failures map to the content results: a block the store lacks (ENOENT) to
// GATEWAY_CONTENT_NOT_LOCAL, a block the file graph refuses (EBADMSG) to
// GATEWAY_CONTENT_MALFORMED, a symbolic link, a kind of node the reader does
// not read (ENOTSUP) or a codec other than protobuf node and raw to
// GATEWAY_CONTENT_UNSUPPORTED, a block no peer sent in time (ETIMEDOUT) to
// GATEWAY_CONTENT_TIMEOUT, anything else the store
// reports to GATEWAY_CONTENT_FAILED; the message is the reader's or the
// store's.
//
// The store is borrowed and must outlive every server using the content; it
// is called from the gateway's threads at once (its `get` and nothing
// else), so it must allow concurrent gets.

#include "zavu/filegraph/store.h"
#include "zavu/gateway/content.h"

// gateway_filegraph_content fills *content with the operations over *store.
void gateway_filegraph_content(const FilegraphStore* store, GatewayContent* content);

// The fetches of a gateway whose store asks peers for what it lacks: each
// node that resolve or lookup fills reads through a store of its own, made
// by `open` and ended by `close` when the node is released (its response
// sent, cut, or left by its client), so that what a response asked for and
// no longer needs stops being fetched.
struct GatewayFilegraphFetch {
  void* ctx;  // handed to every function
  // open returns the store for one node's reads and sets *handle for the
  // other calls. The store fetches the blocks read and those asked ahead
  // (a range, a walk), until read_ahead. Returns null with *opt_error filled.
  const FilegraphStore* (*open)(void* ctx, void** handle, OsError* opt_error);
  // read_ahead makes the store fetch ahead the blocks under each protobuf
  // node it fetches from now on (a whole file is read).
  void (*read_ahead)(void* ctx, void* handle);
  // ahead asks for the cnt blocks at `cids` before the reads that need them.
  void (*ahead)(void* ctx, void* handle, const CidBinary* cids, std::size_t cnt);
  // close ends what open made: the blocks still to come are not wanted.
  void (*close)(void* ctx, void* handle);
};

// gateway_filegraph_content_fetching fills *content with the operations
// over the stores *fetch opens (`plan` among them: a whole file's response
// reads ahead, a range's asks for the blocks of its range alone). *fetch
// is borrowed, called from the gateway's threads at once, and must outlive
// every server using the content.
void gateway_filegraph_content_fetching(const GatewayFilegraphFetch* fetch,
                                        GatewayContent* content);
