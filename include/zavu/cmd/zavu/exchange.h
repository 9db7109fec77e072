#pragma once

// The `exchange` command: the block exchange's counters while the daemon
// runs (exchange stat), through its API; without a running daemon it fails,
// saying so. Returns 1, or 0 when an allocation fails.

#include "zavu/commands/command.h"

int zavu_cmd_zavu_exchange_command_new(Command* cmd);
int zavu_cmd_zavu_exchange_command_free(Command* cmd);
