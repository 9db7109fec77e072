#pragma once

// The block store's subcommands of `zavu repo` (listed in the table of
// cmd/zavu/repo.cpp):
//   zavu repo stat     the number of blocks, their total size, StorageMax and
//                      the store's path, one "Name: value" line each
//   zavu repo verify   re-hash every block and list those whose bytes no
//                      longer match their hash (exit status 1 when any)
//   zavu repo repair   mend a store refused as damaged: keep what can be
//                      read, list the blocks lost, say what was set aside
//
// Operations return 1 on success and 0 on failure (an allocation); the
// definition lives in a Command owned by the caller from _new until _free.
// The hooks report their failures through request->opt_error.

#include "zavu/commands/command.h"

int zavu_cmd_zavu_repo_stat_command_new(Command* cmd);
int zavu_cmd_zavu_repo_verify_command_new(Command* cmd);
int zavu_cmd_zavu_repo_repair_command_new(Command* cmd);

// zavu_cmd_zavu_repo_blocks_command_free releases what either _new
// allocated. Returns 1.
int zavu_cmd_zavu_repo_blocks_command_free(Command* cmd);
