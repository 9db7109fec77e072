#pragma once

// The `swarm` command: the node's peers while its daemon runs (peers,
// connect, disconnect, addrs). Its subcommands run in the daemon, through
// its API; without a running daemon they fail, saying so. Returns 1, or 0
// when an allocation fails.

#include "zavu/commands/command.h"

int zavu_cmd_zavu_swarm_command_new(Command* cmd);
int zavu_cmd_zavu_swarm_command_free(Command* cmd);
