#pragma once

// The filesystem repository: a node's repository is a directory, its root,
// that holds one file, the config file (the root followed by "/config"),
// written as JSON text. A root counts as initialised exactly when its config
// file exists.
//
// Operations return 1 for success or yes and 0 for failure or no. The FSRepo
// handle belongs to the caller; the operations fill and release only its
// `path`, a malloc'd text. Nothing is printed or logged.
//
// The config file holds the private key, so it is created with mode 0600 and
// written to a new temporary file beside it, flushed to disk and only then
// moved to its name: it is complete or absent, never partly written. A
// symbolic link at its name is never followed.

#include "zavu/repo/config/config.h"

// Declared and never defined: the handle's lock and parsed configuration are
// not implemented.
struct IOCloser;
struct Config;

struct FSRepo {
  int closed;             // not set or read by any operation
  char* path;             // malloc'd: the repository root
  IOCloser* lock_file;    // not set or read by any operation
  Config* config;         // not set or read by any operation
  Datastore* data_store;  // not set or read by any operation
};

// fs_repo_new_fs_repo sets repo->path to a copy of repo_path, or, when
// repo_path is null, to the real user's home directory from the user
// database followed by "/.zavu" (the environment is not consulted). No other
// field is touched. Returns 1, or 0 when there is no home directory or an
// allocation fails; repo->path is then null.
int fs_repo_new_fs_repo(const char* repo_path, FSRepo* repo);

// fs_repo_free releases repo->path (null is allowed) and sets it to null.
// Returns 1.
int fs_repo_free(FSRepo* repo);

// fs_repo_open fills `repo` for repo_path (see fs_repo_new_fs_repo) and
// checks that the root is initialised. Returns 1, and the caller releases the
// handle with fs_repo_free; returns 0 when the handle cannot be made or the
// root holds no config file, with the handle already released.
int fs_repo_open(const char* repo_path, FSRepo* repo);

// fs_repo_open_config and fs_repo_open_datastore do nothing and return 1:
// the configuration is not read back and there is no datastore yet.
int fs_repo_open_config(FSRepo* repo);
int fs_repo_open_datastore(FSRepo* repo);

// repo_config_is_initialized returns 1 when the root full_path holds its
// config file (existence through symbolic links, as os_utils_file_exists),
// and 0 when it does not or its name cannot be built.
// fs_repo_is_initialized_unsynced, repo_check_initialized and
// fs_repo_is_initialized are the same test under three names.
int repo_config_is_initialized(const char* full_path);
int fs_repo_is_initialized_unsynced(const char* full_path);
int repo_check_initialized(const char* full_path);
int fs_repo_is_initialized(const char* repo_path);

// fs_repo_init initialises the root `path` by writing its config file from
// `config`, as fs_repo_write_config_file. Returns 1, or 0 when the root is
// initialised already (nothing is written) or writing fails.
int fs_repo_init(const char* path, const RepoConfig* config);

// fs_repo_write_config_file writes `config` as the config file of the root
// `path` (see repo_config_write_config_file), and never replaces an existing
// one: it refuses an initialised root at the start, and the final move
// refuses too when anything, a symbolic link included (dangling or not), has
// taken the name meanwhile, also when another process is initialising the
// same root at once. Returns 1 when the file was written; 0 otherwise, with
// nothing left behind and whatever was at the name unchanged.
int fs_repo_write_config_file(const char* path, const RepoConfig* config);

// repo_config_write_config_file writes `config` as JSON text to the file
// full_filename (a full path, used unchanged), replacing what is there; a
// symbolic link at that name is replaced itself, never written through. The
// directory must exist. Every text value is escaped as JSON requires
// (quote, backslash, control characters); a null text, such as the peer id
// of a new configuration, is written as the empty text. The private key is
// written as the Base64 text of its DER, which is wiped from memory before
// the call returns. Returns 1 when the whole text is on disk under its name;
// 0 when no temporary file can be created, the private key cannot be encoded
// (its DER is null), or any write, the flush, the sync, the close or the
// move fails; then no file was created and the old one, if any, is unchanged.
int repo_config_write_config_file(const char* full_filename, const RepoConfig* config);
