#pragma once

// The `bootstrap` command: the config's Bootstrap list, the peers the daemon
// dials at start (list, add, rm, rm --all). Edits take effect at the
// daemon's next start. Returns 1, or 0 when an allocation fails.

#include "zavu/commands/command.h"

int zavu_cmd_zavu_bootstrap_command_new(Command* cmd);
int zavu_cmd_zavu_bootstrap_command_free(Command* cmd);
