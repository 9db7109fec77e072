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
