#pragma once

// The tool's own command, `zavu`: its option --version, its help texts, and
// the table of the commands it runs (its children).

#include "zavu/commands/command.h"

// zavu_cmd_zavu_command_new fills the tool's command into `cmd`: tagline and
// help text, the boolean option "version", the command table as children
// and the run hook that prints "zavu <version>". Returns 1, or 0 when an
// allocation fails; what was allocated stays for zavu_cmd_zavu_command_free.
int zavu_cmd_zavu_command_new(Command* cmd);

// zavu_cmd_zavu_command_free releases what zavu_cmd_zavu_command_new
// allocated. Returns 1.
int zavu_cmd_zavu_command_free(Command* cmd);
