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
