#pragma once

// The file graph's commands: `add`, `cat`, `get`, `ls`, `pin` (with `add`,
// `rm`, `ls` below it) and `repo gc`. Each pair fills a command's definition
// into a Command owned by the caller and releases it; the run hooks put a
// failure's reason in request->opt_error and write on request->out_stream.
// Returns 1, or 0 when an allocation fails (what was made stays for _free).

#include "zavu/commands/command.h"

int zavu_cmd_zavu_add_command_new(Command* cmd);
int zavu_cmd_zavu_add_command_free(Command* cmd);

int zavu_cmd_zavu_cat_command_new(Command* cmd);
int zavu_cmd_zavu_cat_command_free(Command* cmd);

int zavu_cmd_zavu_get_command_new(Command* cmd);
int zavu_cmd_zavu_get_command_free(Command* cmd);

int zavu_cmd_zavu_ls_command_new(Command* cmd);
int zavu_cmd_zavu_ls_command_free(Command* cmd);

int zavu_cmd_zavu_pin_command_new(Command* cmd);
int zavu_cmd_zavu_pin_command_free(Command* cmd);

// `repo gc`, one entry of the `repo` command's table.
int zavu_cmd_zavu_repo_gc_command_new(Command* cmd);
int zavu_cmd_zavu_repo_gc_command_free(Command* cmd);

// graph_collect_garbage removes every block no pin keeps from the open
// store and says on `opt_out` (may be null) how many blocks and bytes it
// removed, and how many of them lay below directly pinned roots. Shared by
// `repo gc` and the watermark rule of `add`.
struct BlockStore;
struct OsError;
#include <cstdio>
int graph_collect_garbage(BlockStore* blocks, std::FILE* opt_out, OsError* opt_error);
