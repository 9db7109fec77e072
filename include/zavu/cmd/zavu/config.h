#pragma once

// The `config` command: shows and changes the node's config.
//
//   zavu config show               the whole config, the private key left out
//   zavu config KEY                one value by its dotted path
//                                  ("Datastore.StorageMax", "Bootstrap"):
//                                  a text bare, anything else as compact JSON
//   zavu config KEY VALUE          sets a text value; with --json VALUE is
//                                  JSON, with --bool true or false
//
// A value set must have the type the config's layout gives its key (the
// config reader checks the changed config as it checks the file), and the
// keys under Identity cannot be set. The file is rewritten whole, atomically
// and private (repo_config_write_config_file), under the repository's lock
// (fs_repo_lock), so that two editors, or an editor and an init, never both
// pass.
//
// Operations return 1 on success and 0 on failure, the run hooks' reasons in
// request->opt_error (request->usage_error set for a misuse of the command
// line). The definitions live in Commands owned by the caller, from _new to
// _free; their texts are fixed texts of the program.

#include "zavu/commands/command.h"
#include "zavu/commands/request.h"

// zavu_cmd_zavu_config_command_new fills the config command's definition
// into `cmd`: the arguments "key" (required) and "value" (optional), the
// boolean options "json" and "bool", the subcommand "show" and the run hook
// config_run. Returns 1, or 0 when an allocation fails (what was made stays
// for zavu_cmd_zavu_config_command_free).
int zavu_cmd_zavu_config_command_new(Command* cmd);

// zavu_cmd_zavu_config_command_free releases what the definition allocated.
// Returns 1.
int zavu_cmd_zavu_config_command_free(Command* cmd);

// zavu_cmd_zavu_config_set sets the config's `key` to the JSON value
// `json_text` as `zavu config --json KEY VALUE` does: under the repository's
// lock (unless the request's context holds it), checked by the reader, the
// file replaced whole. Returns 1; 0 with the reason in request->opt_error and
// the file as it was.
int zavu_cmd_zavu_config_set(Request* request, const char* key, const char* json_text);

// zavu_cmd_zavu_config_show_command_new and _free: the subcommand "show",
// no arguments or options, the run hook config_show_run.
int zavu_cmd_zavu_config_show_command_new(Command* cmd);
int zavu_cmd_zavu_config_show_command_free(Command* cmd);

// config_run gets or sets the value of the key given, in the repository
// found as every command finds it (cli_find_repository). Getting writes the
// value and a line break on request->out_stream; "Identity.PrivKey" is not
// shown. Setting writes nothing. Fails, among others, with "<key>: no such
// key", "<key> cannot be set: ...", the reader's "<key>: expected a text,
// found a number" for a value of the wrong type, and fs_repo_lock's "the
// repository at <root> is in use by ..." after waiting two seconds.
int config_run(Request* request);

// config_show_run writes the config on request->out_stream in the config
// file's layout, the private key's text replaced by "(left out)", and a line
// break.
int config_show_run(Request* request);
