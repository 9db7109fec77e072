#pragma once

// The help of a command, rendered from its records (zavu/commands/command.h):
// the usage line, the tagline and long text, the subcommands with their
// taglines, the positional arguments and the options with their value types
// and defaults. A tool's list of commands is the help of its own command,
// whose children are the commands.
//
// Returns 1 on success and 0 on failure, with the reason in *opt_error (may
// be null). Write errors of the stream are left in the stream for the
// caller, who checks it once at the end (see cli_close_output).

#include <cstdio>

#include "zavu/commands/command.h"
#include "zavu/os/error.h"

// cli_help_print writes the help of `cmd` on `out`, the command named by
// `tool_name` and `command_path` ("zavu" and "block put"; "" for the tool's
// own command). For example, for a command with one option and an optional
// argument:
//
//   usage: zavu init [-b <int>] [<default-config>]
//
//   <tagline>
//
//   <short_description>
//
//   Arguments:
//     default-config    <description>
//
//   Options:
//     -b, --bits <int>  <description> (default: 2048)
//     -h, --help        Show this help
//
// A command with children gets a usage line "zavu <path> <command> ..." in
// front (and its own only when it has a run hook), a "Commands:" section
// with each child's tagline and the word "help", and a closing line on how
// to get a subcommand's help; each child is built from its entry to read its
// tagline and released again. The long text is written as it is (its lines
// are the record's), after a blank line: one that it begins with itself, or
// one written before it. Value types show as <int>, <uint>, <number>
// and <text>; defaults as the number, "on"/"off", or the text when one is
// set. Returns 1; 0 when a child cannot be built (out of memory).
int cli_help_print(std::FILE* out, const char* tool_name, const char* command_path,
                   const Command* cmd, OsError* opt_error);
