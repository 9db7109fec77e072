#pragma once

// The `init` command: creates a node's repository. Its run hook checks that
// the root is a writable directory holding no config file yet, fills a
// configuration with defaults (a fresh RSA identity key included), writes it
// as the file "config" in the root, opens the repository again and builds a
// node.
//
// Operations return 1 on success and 0 on failure; nothing is printed. The
// definition lives in a Command owned by the caller, from
// zavu_cmd_zavu_init_command_new until zavu_cmd_zavu_init_command_free.

#include <cstdio>

#include "zavu/commands/command.h"
#include "zavu/commands/request.h"
#include "zavu/repo/config/config.h"

// nBitsForKeypairDefault is the default size in bits of the identity key: the
// default of the first option, "bits".
inline constexpr int nBitsForKeypairDefault = 2048;

// zavu_cmd_zavu_init_command_new fills the init command's definition into
// `cmd`: the tagline "Initializes ZAVU config file." and the long help text
// (help_text.short_description); one argument "default-config" (not
// required, not variadic, enable_stdin 1); the options "bits"/"b" (integer,
// default nBitsForKeypairDefault) and "empty-repo"/"e" (boolean, default 0);
// and the hooks init_pre_run, init_run and init_post_run. Every text is a
// fixed text of the program. No other field is written. Returns 1, or 0 when
// an allocation fails; what was allocated then stays attached for
// zavu_cmd_zavu_init_command_free.
int zavu_cmd_zavu_init_command_new(Command* cmd);

// zavu_cmd_zavu_init_command_free releases what the definition allocated
// (the arrays, the records, the options' names arrays) through
// commands_command_free. Safe after a failed zavu_cmd_zavu_init_command_new.
// Returns 1.
int zavu_cmd_zavu_init_command_free(Command* command);

// init_pre_run does nothing. Returns 1.
int init_pre_run(Request* request);

// init_run initialises the repository at request->invoc_context->config_root
// with a key of as many bits as the default_int_val of the command's first
// option (request->cmd.options[0]). The configuration it fills is released
// before it returns. Returns 1 on success, 0 on failure (see do_init).
int init_run(Request* request);

// init_post_run does nothing. Returns 1.
int init_post_run(Request* request);

// do_init initialises the repository at `repo_root`, stopping at the first
// failed step with 0 and undoing nothing:
// 1. the root must exist and be writable (nothing is created);
// 2. the root must not hold a config file yet;
// 3. a `conf` whose identity.peer_id is null is filled with repo_config_init
//    (num_bits_for_keypair bits, a negative size failing); one that has a
//    peer id is used unchanged;
// 4. `conf` is written as the root's config file;
// 5. initialize_mirt_keyspace(repo_root) must succeed.
// `out_file` and `empty` are accepted and not used. `conf` stays the
// caller's to release with repo_config_free, also after a failure. Returns 1
// when every step succeeded.
int do_init(std::FILE* out_file, const char* repo_root, int empty, int num_bits_for_keypair,
            RepoConfig* conf);

// initialize_mirt_keyspace opens the repository at `repo_root` (which must
// hold a config file), builds a node, and releases the repository handle.
// Returns the node builder's result (1), or 0 when the open fails.
int initialize_mirt_keyspace(const char* repo_root);
