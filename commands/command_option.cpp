/*
 * Builds and releases an option's array of names. The define function sets the count and kind, has
 * init allocate a zeroed array, then stores the name pointers; the free function releases the
 * array but not the strings.
 */
#include "zavu/commands/command_option.h"

#include <cstdlib>

int commands_command_option_init(CommandOption* option, const char* description) {
  option->description = description;
  option->names = nullptr;
  if (option->name_count < 0) return 0;
  // calloc(0, ...) may return null; an empty array still gets a block so that
  // null keeps meaning "allocation failed".
  const std::size_t slots =
      option->name_count > 0 ? static_cast<std::size_t>(option->name_count) : 1;
  option->names = static_cast<const char**>(std::calloc(slots, sizeof(const char*)));
  return option->names != nullptr ? 1 : 0;
}

int commands_command_option_free(CommandOption* option) {
  std::free(static_cast<void*>(option->names));
  option->names = nullptr;
  return 0;
}

int commands_command_option_define(CommandOption* option, const char* long_name,
                                   const char* opt_short_name, Kind kind, const char* description) {
  // The count comes before the init call, which sizes the array from it: a long name alone needs
  // one slot, a short name a second.
  option->name_count = opt_short_name != nullptr ? 2 : 1;
  option->kind = kind;
  if (commands_command_option_init(option, description) == 0) return 0;
  option->names[0] = long_name;
  if (opt_short_name != nullptr) option->names[1] = opt_short_name;
  return 1;
}
