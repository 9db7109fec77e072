#pragma once

// What the file graph's commands (add, cat, get, ls, pin, repo gc) share:
// opening the node's block store from the repository's config, reading a
// CID (with a path after it) from the command line.
//
// Operations return 1 on success and 0 on failure, the reason in
// request->opt_error.

#include <string>

#include "cmd/zavu/local_store.h"
#include "zavu/cid/cid_binary.h"
#include "zavu/commands/cli/parse.h"
#include "zavu/commands/request.h"
#include "zavu/exchange/engine.h"
#include "zavu/filegraph/local.h"

// The node's repository and block store, open, and the file graph's store
// over it.
struct GraphNode {
  LocalStore base;       // base.repo.config: the config; base.store: the block store
  FilegraphLocal local;  // in the daemon, local.store fetches what it lacks from peers
  FilegraphStore own;    // then: the block store's own table, which the fetching one reads
  ExchangeSession* session;
};

// graph_node_open opens the repository and its block store as every store
// command does (zavu_cmd_zavu_open_local_store, with `opt_holder`), then the
// file graph's store over it, into *node. In the daemon (the request's
// context has an exchange) that store fetches the blocks it lacks from the
// connected peers, each waiting at most Exchange.FetchTimeout.
int graph_node_open(Request* request, const char* opt_holder, GraphNode* node);

// graph_node_open_for_reading is graph_node_open without a holder for a
// command that only reads: the block store is opened for reading, which
// writes nothing, also on a full disk.
int graph_node_open_for_reading(Request* request, GraphNode* node);

// graph_node_close closes what graph_node_open opened; safe on a zeroed
// record and after a failed open.
void graph_node_close(GraphNode* node);

// graph_unpaste turns what a user pasted for "CID/path" into that form in
// *canonical: a gateway path "/zavu/<cid>/<path>", a URL of it
// ("http://host:port/zavu/<cid>/<path>", or the root's own origin
// "http://<cid>.zavu.localhost:port/<path>"), or "zavu://<cid>/<path>",
// decoded and checked as the gateway reads paths (query and fragment left
// out); any other text is copied as it is. Fails (EINVAL) for a URL or path
// that names no content, with the reason.
int graph_unpaste(Request* request, const char* text, std::string* canonical);

// graph_parse_cid_path reads `text` (any form graph_unpaste takes) as "CID"
// or "CID/path/in/dir" into *cid and *path (the part after the first '/',
// possibly empty). A bad CID fails as zavu_cmd_zavu_read_cid says.
int graph_parse_cid_path(Request* request, const char* text, CidBinary* cid, std::string* path);

// graph_resolve is graph_parse_cid_path followed by filegraph_resolve: *cid
// is what the path names.
int graph_resolve(Request* request, const FilegraphStore* store, const char* text, CidBinary* cid);

// graph_each_argument opens the node (graph_node_open), then for each word
// of the request's first argument, in order, resolves it (graph_resolve) and
// calls act(node, cid, word), stopping at the first failure; then closes the
// node. `act` returns 1 or 0 with the reason in request->opt_error. Returns
// 1 when every word was done. With `for_reading` the node is opened with
// graph_node_open_for_reading: `act` only reads.
template <typename Act>
int graph_each_argument(Request* request, Act act, bool for_reading = false) {
  int count = 0;
  const char* const* words = cli_argument_values(request, 0, &count);
  GraphNode node{};
  if ((for_reading ? graph_node_open_for_reading(request, &node)
                   : graph_node_open(request, nullptr, &node)) == 0) {
    return 0;
  }
  int ok = 1;
  for (int i = 0; ok && i < count; ++i) {
    CidBinary cid{};
    ok = graph_resolve(request, &node.local.store, words[i], &cid) && act(node, cid, words[i]);
  }
  graph_node_close(&node);
  return ok;
}

// graph_write_file writes the bytes of the file *cid to request->out_stream
// (nothing when it is null): to its descriptor when it has one, else
// through the stream (a response of the daemon's API). Returns 1, or 0 as
// filegraph_write_file fails.
int graph_write_file(Request* request, const FilegraphStore* store, const CidBinary* cid);

// graph_fetch_graph makes every block of the graph under *root present in
// the node's store (only *root when `whole` is 0) when the node fetches
// from peers (in the daemon): each block is read through the fetching
// store, links of protobuf nodes followed, each block once. Elsewhere it
// does nothing. Returns 1, or 0 with the reason of the first block that
// could not be had.
int graph_fetch_graph(Request* request, GraphNode* node, const CidBinary* root, bool whole);

// graph_timeout_option_define makes `option` the --timeout option of a
// command that reads the file graph: in the daemon, how long a missing
// block may take to come from a peer, a time as cli_duration_ms reads it,
// at most 24 h (Exchange.FetchTimeout when not given).
// Returns 1, or 0 when an allocation fails.
int graph_timeout_option_define(CommandOption* option);

// graph_name_once keeps a failure's reason in request->opt_error from
// naming `name` twice, as when a command puts its argument before a reason
// that already names that block: the first mention, when a ": " follows
// it, goes ("X: block X is not in the local store" becomes "block X is not
// in the local store"; "cannot pin X: X: not found on any of 2 connected
// peers" becomes "cannot pin: X: not found ..."). A reason that names it
// once stays as it is.
void graph_name_once(Request* request, const char* name);

// graph_option gives the option record named `long_name` of the request's
// command, or null.
CommandOption* graph_option(Request* request, const char* long_name);
