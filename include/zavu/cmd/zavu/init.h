#pragma once

// The `init` command: creates a node's repository. Its run hook checks the
// key size and that the root is a directory of the user's own that others
// cannot write to and that holds no config file yet, fills a configuration
// with defaults (a fresh RSA identity key included), writes it as the file
// "config" in the root, opens the repository again and builds a node.
//
// Operations return 1 on success and 0 on failure. A failure's reason goes
// into the OsError the caller gives (request->opt_error for the hooks; may
// be null). The hooks write what they do on request->out_stream, and nothing
// when it is null. The definition lives in a Command owned by the caller,
// from zavu_cmd_zavu_init_command_new until zavu_cmd_zavu_init_command_free.

#include <cstdio>

#include "zavu/commands/command.h"
#include "zavu/commands/request.h"
#include "zavu/os/error.h"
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
// option (request->cmd.options[0]), in this order, stopping at the first
// step that fails:
// 1. a positional argument (a configuration to start from) is refused as a
//    usage error: it is not supported;
// 2. the key size must pass repo_config_identity_check_bits: a usage error,
//    "option --bits: <n> cannot be used: <why>";
// 3. when the context names no root, the root is found with cli_find_root
//    (zavu/commands/cli/root.h);
// 4. the line "initializing zavu repository at <root>" is said;
// 5. a root found in step 3 that does not exist is created with its missing
//    parents, each with mode 0700, and "created <root>" is said; a root
//    named by the context must exist;
// 6. do_init with request->out_stream;
// 7. "wrote <root>/config" is said.
// The lines go to request->out_stream through cli_say (nothing when it is
// null). When a step from 5 to 6 fails, the directories that step 5 created
// are removed again (those still empty). The configuration it fills is
// released before it returns. Returns 1 on success; 0 on failure, with the
// reason in request->opt_error and request->usage_error set in steps 1 and
// 2. A failure in step 7 leaves a complete repository behind.
int init_run(Request* request);

// init_post_run does nothing. Returns 1.
int init_post_run(Request* request);

// do_init initialises the repository at `repo_root`, stopping at the first
// failed step with 0 and undoing nothing:
// 1. the root must be a name in valid UTF-8 (the config file is JSON text)
//    of an existing directory (a symbolic link to one will do, when the link
//    is the user's own), owned by the effective user, not writable by group
//    or others (who could otherwise replace the config and with it the
//    node's identity), and writable by the user; nothing is created;
// 2. the root must not hold a config file yet: anything at "<root>/config",
//    a dangling symbolic link included, is refused; then the repository's
//    lock is taken (fs_repo_lock: "<root>/repo.lock" is created, and another
//    holder is waited for up to two seconds), the root is checked once more
//    under it, and the lock is released before do_init returns;
// 3. a `conf` whose identity.peer_id is null is filled with repo_config_init
//    (num_bits_for_keypair bits, checked first by
//    repo_config_identity_check_bits), after the line "generating a <n>-bit
//    RSA key pair, this can take a few seconds..." is written and flushed on
//    `out_file` (when it is not null), and gets the peer id of its new key
//    (repo_config_identity_derive_peer_id: malloc'd, repo_config_free
//    releases it); one that has a peer id is used unchanged, and must have
//    the peer id of its key;
// 4. `conf` is written as the root's config file with fs_repo_init, whose
//    reason a failure passes on ("cannot write <root>/config: No space left
//    on device"); when another process wrote one meanwhile, the reason says
//    so;
// 5. initialize_mirt_keyspace(repo_root) must succeed.
// `empty` is accepted and not used. `conf` stays the caller's to release
// with repo_config_free, also after a failure. Returns 1 when every step
// succeeded; 0 otherwise, with the reason in *opt_error: what was wrong with
// the root and why ("<root> is already initialised: <root>/config exists and
// was left untouched", "cannot use <root>: ..."), or which step failed.
int do_init(std::FILE* out_file, const char* repo_root, int empty, int num_bits_for_keypair,
            RepoConfig* conf, OsError* opt_error = nullptr);

// initialize_mirt_keyspace opens the repository at `repo_root` (which must
// hold a config file that reads and checks, see fs_repo_open), builds a node,
// and releases the repository handle. Returns the node builder's result (1),
// or 0 when the open fails, with fs_repo_open's reason in *opt_error (may be
// null).
int initialize_mirt_keyspace(const char* repo_root, OsError* opt_error = nullptr);
