#pragma once

// The repository root of a command run from the command line: the value of
// ZAVU_PATH when it is set, otherwise HOME followed by "/.zavu". A command
// that works on a repository calls cli_find_repository in a hook; `init`,
// which makes one, calls cli_find_root.
//
// Operations return 1 on success and 0 on failure, with the reason in
// request->opt_error (may be null). The root found is a malloc'd text held
// by the request (request->repo_root, released by cli_request_free in
// zavu/commands/cli/parse.h) and named by invoc_context->config_root.

#include "zavu/commands/request.h"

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

// cli_find_repository is cli_find_root for a command that needs an
// initialised repository: it fails also when the root holds no config file,
// with the reason "no zavu repository at <root>: run 'zavu init'".
int cli_find_repository(Request* request);
