#pragma once

// The filesystem repository: a node's repository is a directory, its root,
// that holds one file, the config file (the root followed by "/config"),
// written as JSON text. A root counts as initialised exactly when its config
// file exists.
//
// Operations return 1 for success or yes and 0 for failure or no; those that
// take an OsError* fill it on failure (see error.h). The FSRepo handle
// belongs to the caller; the operations fill and release its `path`, a
// malloc'd text, and its `config`, the record read from the config file when
// the repository is opened. Nothing is printed or logged.
//
// One lock file in the root, "<root>/repo.lock", serialises the commands that
// change a repository (see fs_repo_lock).
//
// The config file holds the private key, so it is written as a private file
// (zavu/os/private_file.h): mode 0600, complete or absent, never partly
// written, never through a symbolic link, and no temporary copy of it
// outlives the process. Opening or initialising a root removes the
// temporary files an interrupted writer left beside its config file.
//
// The writers take an optional `opt_error` (may be null) that a failure fills
// with its reason: the errno of the failed call and a message naming the
// file (see zavu/os/error.h).

#include <cstdio>

#include "zavu/os/error.h"
#include "zavu/os/lock.h"
#include "zavu/repo/config/config.h"

// Declared and never defined: the handle does not hold the lock itself.
struct IOCloser;

struct FSRepo {
  int closed;             // not set or read by any operation
  char* path;             // malloc'd: the repository root
  IOCloser* lock_file;    // not set or read by any operation
  RepoConfig config;      // filled by fs_repo_open: the config file, read and checked
  Datastore* data_store;  // not set or read by any operation
};

// FS_REPO_LOCK_FILE is the tail of the lock file's name after the root.
inline constexpr char FS_REPO_LOCK_FILE[] = "/repo.lock";

// fs_repo_new_fs_repo sets repo->path to a copy of repo_path, or, when
// repo_path is null, to the real user's home directory from the user
// database followed by "/.zavu" (the environment is not consulted). No other
// field is touched. Returns 1, or 0 when there is no home directory or an
// allocation fails; repo->path is then null.
int fs_repo_new_fs_repo(const char* repo_path, FSRepo* repo);

// fs_repo_free releases repo->path (null is allowed) and repo->config, and
// sets the path to null; safe on a zeroed handle and on one already released.
// Returns 1.
int fs_repo_free(FSRepo* repo);

// fs_repo_open fills the empty handle `repo` (zeroed or released) for
// repo_path (see fs_repo_new_fs_repo), checks that the root is initialised
// and reads its config file into repo->config (fs_repo_open_config), then
// removes the stale temporary files beside the config file
// (os_private_file_remove_stale; a failure there is ignored). Returns
// 1, and the caller releases the handle with fs_repo_free; returns 0 with the
// handle already released and *opt_error filled: "no zavu repository at
// <root>" with errno ENOENT when the root holds no config file, the reader's
// message when the file is refused (see reader.h), or why the handle could
// not be made.
int fs_repo_open(const char* repo_path, FSRepo* repo, OsError* opt_error);

// fs_repo_open_config reads the config file of repo->path into repo->config
// with repo_config_read_config_file, releasing the config the handle held
// (zeroed or filled by fs_repo_open). Returns 1, or 0 with repo->config
// untouched and *opt_error filled.
int fs_repo_open_config(FSRepo* repo, OsError* opt_error);

// fs_repo_open_datastore does nothing and returns 1: there is no datastore
// yet.
int fs_repo_open_datastore(FSRepo* repo);

// fs_repo_lock takes the lock of the repository at the root `path`, the file
// path followed by FS_REPO_LOCK_FILE (created when missing; the root must
// exist), with os_lock_acquire: opt_holder names the holder for those who
// find the lock taken ("the daemon", "zavu config"; may be null), and
// another holder is waited for at most wait_ms milliseconds. Returns 1 with
// *lock held, for os_lock_release; 0 with *lock holding nothing and
// *opt_error filled: "the repository at <root> is in use by the daemon (pid
// 4242)" (or "by process 4242", "by another process") with errno
// EWOULDBLOCK when the lock stays taken, otherwise why the lock file could
// not be opened or locked.
[[nodiscard]] int fs_repo_lock(const char* path, const char* opt_holder, int wait_ms, OsLock* lock,
                               OsError* opt_error);

// fs_repo_in_use tells whether another process holds the lock of the
// repository at the root `path` (see os_lock_held): 1, with the message of
// fs_repo_lock ("the repository at <root> is in use by the daemon (pid
// 4242)") in *opt_error; 0 when none does or there is no lock file.
int fs_repo_in_use(const char* path, OsError* opt_error);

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
// `config`, as fs_repo_write_config_file, after removing the stale temporary
// files beside it (a failure there is ignored). Returns 1, or 0 when the root
// is initialised already (nothing is written; EEXIST) or writing fails, with
// opt_error filled.
int fs_repo_init(const char* path, const RepoConfig* config, OsError* opt_error = nullptr);

// fs_repo_write_config_file writes `config` as the config file of the root
// `path` (see repo_config_write_config_file), and never replaces an existing
// one: it refuses an initialised root at the start (EEXIST, "<path> is
// already initialised: <path>/config exists"), and the final link or move
// refuses too (EEXIST, "cannot create <path>/config: File exists") when
// anything, a symbolic link included (dangling or not), has taken the name
// meanwhile, also when another process is initialising the same root at
// once. Returns 1 when the file was written; 0 otherwise, with nothing left
// behind, whatever was at the name unchanged and opt_error filled.
int fs_repo_write_config_file(const char* path, const RepoConfig* config,
                              OsError* opt_error = nullptr);

// REPO_CONFIG_KEY_LEFT_OUT is what a shown config holds for the private key.
inline constexpr char REPO_CONFIG_KEY_LEFT_OUT[] = "(left out)";

// repo_config_write_shown_config writes `config` onto `out` in the config
// file's layout, byte for byte as repo_config_write_config_file would, except
// that the private key's text is REPO_CONFIG_KEY_LEFT_OUT: the config as a
// user may be shown it, and a JSON text that
// repo_config_parse_config_text_with_identity reads back. Nothing is flushed.
// Returns 1, or 0 when a write fails (errno's text in *opt_error).
int repo_config_write_shown_config(std::FILE* out, const RepoConfig* config, OsError* opt_error);

// repo_config_write_config_file writes `config` as JSON text to the file
// full_filename (a full path, used unchanged), replacing what is there; a
// symbolic link at that name is replaced itself, never written through. The
// directory must exist. Every text value is escaped as JSON requires
// (quote, backslash, control characters); a null text, such as the peer id
// of a new configuration, is written as the empty text. The private key is
// written as the Base64 text of its key record (08 00 12, the length, the
// PKCS#1 DER; see peer.h), which is wiped from memory before the call
// returns. Returns 1 when the whole text is on disk under its name;
// 0 when no temporary file can be created, the private key cannot be encoded
// (its DER is null), or any write (ENOSPC, EFBIG past `ulimit -f`, ...), the
// flush, the sync or the move fails; then no file was created, the old one,
// if any, is unchanged, and opt_error holds the reason ("cannot write
// /r/config: No space left on device").
int repo_config_write_config_file(const char* full_filename, const RepoConfig* config,
                                  OsError* opt_error = nullptr);
