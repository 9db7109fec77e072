#pragma once

// Opening the block store of the repository a command runs on, the one way
// every command that uses the store (block, repo, add, cat, get, ls, pin,
// daemon) opens it: the root as every command finds it, the config read and
// checked, the store opened at its Datastore.Path with its Datastore
// settings.

#include <string>

#include "zavu/commands/request.h"
#include "zavu/os/lock.h"
#include "zavu/repo/blockstore/blockstore.h"
#include "zavu/repo/fsrepo/fs_repo.h"

// The repository, its config read and checked, and its block store, open.
struct LocalStore {
  FSRepo repo;
  BlockStore* store;
  OsLock lock;   // the repository's lock, held when a holder was named
  int borrowed;  // flag: `store` is the daemon's (Context.opt_shared_store), not closed here
};

// zavu_cmd_zavu_open_local_store finds the repository of `request`, reads and
// checks its config and opens its block store into the zeroed `local`
// (release with zavu_cmd_zavu_close_local_store, also after a failure).
// LevelDB lets one process at a time have the store. A command that holds the
// store for long (the daemon) names itself in `opt_holder`: it then takes the
// repository's lock (fs_repo_lock, no waiting) before it reads the config, so
// that commands that change the repository, and a second holder, are told
// who has it. Returns 1; 0 with the reason in request->opt_error: no
// repository, the lock taken ("the repository at <root> is in use by the
// daemon (pid N)"), a config that is refused, Datastore settings that cannot
// be used ("<root>/config: Datastore.StorageMax ..."), the store in use by
// another process ("the repository is in use by another zavu process", or,
// when the holder of the lock is the one, by its name), or why LevelDB could
// not open it.
// In the daemon, for a client of its API, the store is the one the daemon
// holds (Context.opt_shared_store): the config is read as above and the
// store borrowed, not opened.
int zavu_cmd_zavu_open_local_store(Request* request, const char* opt_holder, LocalStore* local);

// zavu_cmd_zavu_open_local_store_for_reading is _open_local_store without a
// holder for a command that only reads: the store is opened for reading
// (blockstore_open_for_reading), which writes nothing, also on a full disk.
int zavu_cmd_zavu_open_local_store_for_reading(Request* request, LocalStore* local);

// zavu_cmd_zavu_close_local_store closes what _open opened; safe on a zeroed
// record and after a failed open.
void zavu_cmd_zavu_close_local_store(LocalStore* local);

// zavu_cmd_zavu_cid_version reads the --cid-version option `option` (an
// integer) into *version. Returns 1 for 0 or 1; 0 for any other value with
// "option --cid-version: N is neither 0 nor 1" as a usage error
// (cli_usage_error).
int zavu_cmd_zavu_cid_version(Request* request, const CommandOption* option, int* version);
