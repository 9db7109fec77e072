#pragma once

// The repository root of a command run from the command line: the value of
// ZAVU_PATH when it is set, otherwise HOME followed by "/.zavu". A command
// that reads a repository calls cli_open_repository in a hook; one that must
// know the root is a repository before it opens it (to take its lock first)
// calls cli_find_repository; `init`, which makes one, calls cli_find_root.
//
// Operations return 1 on success and 0 on failure, with the reason in
// request->opt_error (may be null). The root found is a malloc'd text held
// by the request (request->repo_root, released by cli_request_free in
// zavu/commands/cli/parse.h) and named by invoc_context->config_root.

#include "zavu/commands/request.h"
#include "zavu/repo/fsrepo/fs_repo.h"

// cli_find_root makes sure request->invoc_context->config_root names the
// repository root. A root already named there (by a caller that chose one)
// is used as it is. Otherwise it is taken from the environment and refused
// when ZAVU_PATH is set but empty, when ZAVU_PATH is not set and HOME is
// empty or not set either, and when it is not valid UTF-8 (the config file
// is JSON text, which must be); a relative root is made absolute against the
// working directory, with "." components and repeated or trailing slashes
// dropped, so that the paths written into the config mean the same from
// every directory. Nothing on disk is looked at or changed. With a null
// invoc_context the root is only stored in request->repo_root. Returns 1,
// or 0 with the reason: "no repository root: set ZAVU_PATH (or HOME)", "no
// repository root: ZAVU_PATH is set but empty", "no repository root: HOME
// is set but empty", "cannot use <root> as the repository root: the name is
// not valid UTF-8", or why the working directory or memory was not there.
int cli_find_root(Request* request);

// cli_check_root_name returns 1 when the repository root `root` is valid
// UTF-8, as the paths written into the config (JSON text) must be; else 0
// with "cannot use <root> as the repository root: the name is not valid
// UTF-8" in *opt_error (may be null). cli_find_root checks the root it takes
// from the environment with it; a command that is given a root checks that.
int cli_check_root_name(const char* root, OsError* opt_error);

// cli_find_repository is cli_find_root for a command that needs an
// initialised repository: it fails also when the root holds no config file,
// with the reason "no zavu repository at <root>: run 'zavu init'".
int cli_find_repository(Request* request);

// cli_repository_root gives the root that cli_find_root settled on
// (invoc_context->config_root, or request->repo_root without a context), or
// null before it did.
const char* cli_repository_root(const Request* request);

// cli_open_repository is cli_find_root followed by fs_repo_open on the root:
// the config read and checked into the empty handle *repo, which the caller
// releases with fs_repo_free. Returns 1; 0 with the handle released and the
// reason: cli_find_root's, "no zavu repository at <root>: run 'zavu init'"
// when the root holds no config file, or fs_repo_open's (the reader's
// refusal of the config).
int cli_open_repository(Request* request, FSRepo* repo);
