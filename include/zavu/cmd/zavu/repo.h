#pragma once

// The `repo` command: a parent whose table (cmd/zavu/repo.cpp) lists the
// repository's subcommands. Returns 1, or 0 when an allocation fails.

#include "zavu/commands/command.h"

int zavu_cmd_zavu_repo_command_new(Command* cmd);
int zavu_cmd_zavu_repo_command_free(Command* cmd);
