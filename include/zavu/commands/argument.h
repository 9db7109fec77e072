#pragma once

// A command's positional arguments. An Argument owns nothing: its texts are
// borrowed from the caller, who keeps them alive (commands use fixed texts).
// Operations return 1; commands_command_init (zavu/commands/command.h) makes
// the records and commands_command_free releases them.

#include <cstdint>

// The kind of value an argument takes. The values are fixed.
enum ArgumentType : std::int32_t {
  string = 0,
  file = 1,
};

struct Argument {
  const char* name;         // borrowed
  ArgumentType type;        // set by the _string_init and _file_init variants
  int required;             // flag
  int variadic;             // flag: may be given more than once
  int supports_stdin;       // flag
  int recursive;            // flag
  const char* description;  // borrowed
  int enable_stdin;         // flag
};

// commands_argument_init stores the pointers `name` and `description` (not
// copies) and the flags `required` and `variadic` in `argument`. No other
// field is written: `type`, `supports_stdin`, `recursive` and
// `enable_stdin` keep what they held. Returns 1.
int commands_argument_init(Argument* argument, const char* name, int required, int variadic,
                           const char* description);

// commands_argument_string_init is commands_argument_init followed, when that
// returned nonzero, by setting `type` to `string`. Returns its result.
int commands_argument_string_init(Argument* argument, const char* name, int required, int variadic,
                                  const char* description);

// commands_argument_file_init is commands_argument_init followed, when that
// returned nonzero, by setting `type` to `file`. Returns its result.
int commands_argument_file_init(Argument* argument, const char* name, int required, int variadic,
                                const char* description);

// commands_argument_free releases nothing, as an argument owns nothing, and
// never the record itself. Returns 1.
int commands_argument_free(Argument* argument);
