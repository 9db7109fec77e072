#pragma once

// A command of the node: its positional arguments, named options, help text
// and three run hooks.
//
// Use: set `argument_count` and `option_count`, call commands_command_init to
// allocate the arrays and one record per entry (calloc, zero-filled), fill
// the records, help text and hooks, place the command in a Request
// (zavu/commands/request.h) with a Context and call pre_run, run and post_run
// in turn, stopping at the first that returns 0; then commands_command_free.
// The command owns the arrays and the records in them; every text is
// borrowed. The Command record itself always belongs to the caller.
//
// A command with subcommands (`zavu block put`) lists them as a table of
// CommandEntry records in `children`: a word on the command line that names
// one of them chooses that command, which the command-line layer
// (zavu/commands/cli/parse.h) then builds and parses the rest against.

#include "zavu/commands/argument.h"
#include "zavu/commands/command_option.h"

struct Request;
struct Command;

// A run hook: takes the whole request, returns 1 on success and 0 on failure.
using CommandHook = int (*)(Request* request);

// Help texts, all borrowed.
struct HelpText {
  const char* tagline;                   // one line
  const char* short_description;         // the long help text
  const char** synopsis_options_values;  // array of texts
  const char* usage;
  const char* long_description;
  const char* options;
  const char* subcommands;
  const char* synopsis;
};

// One entry of a command table: the word that names a command and the two
// functions that build its definition into a Command owned by the caller and
// release it (zavu_cmd_zavu_init_command_new and _free, for example). Tables
// are fixed data of the program.
struct CommandEntry {
  const char* name;                   // the command's word: "init", "put"
  int (*command_new)(Command* cmd);   // 1 on success; 0 leaves what it made for command_free
  int (*command_free)(Command* cmd);  // safe after a failed command_new; the result is ignored
};

struct Command {
  CommandOption** options;  // option_count records, each owned by the command
  int option_count;
  Argument** arguments;  // argument_count records, each owned by the command
  int argument_count;
  CommandHook pre_run;
  CommandHook run;
  CommandHook post_run;
  HelpText help_text;
  int external;              // flag
  const char** subcommands;  // borrowed texts; not read: the parser uses `children`
  // The fields above are those of the first slice, in their order.
  const CommandEntry* children;  // borrowed table of child_count subcommands, or null
  int child_count;
};

// commands_command_init allocates the `arguments` array with one new,
// zero-filled Argument per entry, then the `options` array with one new,
// zero-filled CommandOption per entry; the caller sets `argument_count` and
// `option_count` first and then fills every field it uses. Counts of 0 get
// empty arrays of their own (not null). No other field is written.
// Returns 1; 0 at the first allocation that fails, or when a count is
// negative. After a failure what was allocated stays attached: an array
// that failed or was not reached is null, an entry without a record is null,
// and commands_command_free releases exactly what was made.
int commands_command_init(Command* cmd);

// commands_command_free releases each argument record (after
// commands_argument_free) and the `arguments` array, then each option record
// (after commands_command_option_free) and the `options` array, skipping a
// null array and null entries, and sets both arrays to null. The help text,
// the hooks, the counts, the children table and the record itself are
// untouched. Returns 0, which callers ignore.
int commands_command_free(Command* cmd);

// commands_command_define fills what every command's definition has: the
// help texts `tagline` and `description` (borrowed; either may be null), the
// run hook `run` (null for a command that only has subcommands), and
// argument_count arguments and option_count options, zero-filled records
// made by commands_command_init for the caller to fill. Other fields
// (`children`, the other hooks) are the caller's. Returns
// commands_command_init's result; after a failure commands_command_free
// releases what was made.
int commands_command_define(Command* cmd, const char* tagline, const char* description,
                            CommandHook run, int argument_count, int option_count);
