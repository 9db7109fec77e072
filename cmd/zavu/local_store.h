#pragma once

// Opening the block store of the repository a command runs on: the root as
// every command finds it, the config read and checked, the store opened at
// its Datastore.Path with its Datastore settings.

#include "zavu/commands/request.h"
#include "zavu/repo/blockstore/blockstore.h"
#include "zavu/repo/config/datastore.h"

// The repository's block store, open, with the Datastore settings it was
// opened with.
struct LocalStore {
  Datastore datastore;
  BlockStore* store;
};

// zavu_cmd_zavu_open_local_store finds the repository of `request`, reads and
// checks its config and opens its block store into the zeroed `local`
// (release with zavu_cmd_zavu_close_local_store, also after a failure).
// Returns 1; 0 with the reason in request->opt_error: no repository, a
// config that is refused, Datastore settings that cannot be used, the store
// in use by another process (by name when it is the daemon), or why LevelDB
// could not open it.
int zavu_cmd_zavu_open_local_store(Request* request, LocalStore* local);

// zavu_cmd_zavu_close_local_store closes what _open opened; safe on a zeroed
// record and after a failed open.
void zavu_cmd_zavu_close_local_store(LocalStore* local);

// zavu_cmd_zavu_parse_cid reads the CID text `text` into `cid` (release with
// cid_free). Returns 1; 0 with "<text> is not a CID: <reason>" in
// request->opt_error and request->usage_error set.
int zavu_cmd_zavu_parse_cid(Request* request, const char* text, Cid* cid);

// zavu_cmd_zavu_cid_text writes the text of the CID record `cid` in its
// version's default base into out[capacity]. Returns 1; 0 with out holding
// "?" when it cannot be written.
int zavu_cmd_zavu_cid_text(const Cid* cid, char* out, std::size_t capacity);
