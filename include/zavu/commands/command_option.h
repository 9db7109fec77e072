#pragma once

// A command's named options, each with a value type and typed defaults. The
// command-line parser (zavu/commands/cli/parse.h) stores a value it reads
// into the default field of the option's kind and sets `given`, so that a run
// hook reads the option the same way whether it was given or not.
// An option owns its `names` array (allocated by commands_command_option_init
// with calloc, released by commands_command_option_free); the texts in that
// array and the description are borrowed from the caller.

#include <cstdint>

// The value type of an option. The values are fixed.
enum Kind : std::int32_t {
  invalid = 0,
  boolean = 1,
  integer = 2,
  unsignedInt = 3,
  decimal = 4,
  str = 5,
};

struct CommandOption {
  const char** names;  // name_count borrowed texts (long name, short name); the array is owned
  int name_count;
  Kind kind;
  const char* description;  // borrowed
  int default_int_val;
  int default_bool_val;  // flag
  std::uint32_t default_uint_val;
  float default_float_val;
  const char* default_string_val;  // borrowed
  // The fields above are those of the first slice, in their order.
  int given;  // flag: set by the command-line parser when the option was given
};

// commands_command_option_init stores the pointer `description` and
// allocates `names` with room for `name_count` text pointers, all null, for
// the caller to fill; the caller sets `name_count` first. A count of 0 gets
// an empty array of its own (not null). Returns 1; 0 when the array cannot be
// allocated or `name_count` is negative, and then `names` is null.
int commands_command_option_init(CommandOption* option, const char* description);

// commands_command_option_free releases the `names` array (not the texts in
// it, not the record) and sets it to null, so it is safe on a zeroed record,
// after a failed init and a second time. Returns 0, which callers ignore.
int commands_command_option_free(CommandOption* option);

// commands_command_option_define is how a command fills one of its option
// records: `long_name` and, when not null, the one-character
// `opt_short_name` (name_count 2, else 1, in that order), `kind` and
// `description`, through commands_command_option_init; the defaults are left
// for the caller to set. The texts are borrowed. Returns 1; 0 when the names
// array cannot be allocated (then `names` is null, and
// commands_command_option_free is still safe).
int commands_command_option_define(CommandOption* option, const char* long_name,
                                   const char* opt_short_name, Kind kind, const char* description);
