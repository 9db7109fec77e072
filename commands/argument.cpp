/*
 * Fills in the description of one positional argument of a command, with or without a type.
 */
#include "zavu/commands/argument.h"

// Keeps the pointers to name and description, so the texts must outlive the argument; string
// literals do. The type is left as it was.
int commands_argument_init(Argument* argument, const char* name, int required, int variadic,
                           const char* description) {
  argument->name = name;
  argument->required = required;
  argument->variadic = variadic;
  argument->description = description;
  return 1;
}

int commands_argument_string_init(Argument* argument, const char* name, int required, int variadic,
                                  const char* description) {
  const int result = commands_argument_init(argument, name, required, variadic, description);
  if (result != 0) argument->type = string;
  return result;
}

int commands_argument_file_init(Argument* argument, const char* name, int required, int variadic,
                                const char* description) {
  const int result = commands_argument_init(argument, name, required, variadic, description);
  if (result != 0) argument->type = file;
  return result;
}

// Nothing to release: the argument owns no memory.
int commands_argument_free(Argument* /*argument*/) { return 1; }
