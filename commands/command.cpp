#include "zavu/commands/command.h"

#include <cstdlib>

namespace {

// An array of `count` null pointers; a count of 0 still gets a block of its
// own so that null keeps meaning "allocation failed".
template <typename T>
T** alloc_pointer_array(int count) {
  const std::size_t slots = count > 0 ? static_cast<std::size_t>(count) : 1;
  return static_cast<T**>(std::calloc(slots, sizeof(T*)));
}

// Allocates `array` and one zero-filled record per entry, stopping at the
// first allocation that fails; what was made stays in place.
template <typename T>
bool alloc_records(T**& array, int count) {
  array = alloc_pointer_array<T>(count);
  if (array == nullptr) return false;
  for (int i = 0; i < count; ++i) {
    array[i] = static_cast<T*>(std::calloc(1, sizeof(T)));
    if (array[i] == nullptr) return false;
  }
  return true;
}

// Releases each non-null record of `array` after `release` and then the
// array itself, and sets the array to null. A null array is skipped.
template <typename T>
void free_records(T**& array, int count, int (*release)(T*)) {
  if (array == nullptr) return;
  for (int i = 0; i < count; ++i) {
    if (array[i] == nullptr) continue;
    release(array[i]);
    std::free(array[i]);
  }
  std::free(static_cast<void*>(array));
  array = nullptr;
}

}  // namespace

int commands_command_init(Command* cmd) {
  cmd->arguments = nullptr;
  cmd->options = nullptr;
  if (cmd->argument_count < 0 || cmd->option_count < 0) return 0;
  if (!alloc_records(cmd->arguments, cmd->argument_count)) return 0;
  if (!alloc_records(cmd->options, cmd->option_count)) return 0;
  return 1;
}

int commands_command_free(Command* cmd) {
  free_records(cmd->arguments, cmd->argument_count, commands_argument_free);
  free_records(cmd->options, cmd->option_count, commands_command_option_free);
  return 0;
}

int commands_command_define(Command* cmd, const char* tagline, const char* description,
                            CommandHook run, int argument_count, int option_count) {
  cmd->help_text.tagline = tagline;
  cmd->help_text.short_description = description;
  cmd->run = run;
  cmd->argument_count = argument_count;
  cmd->option_count = option_count;
  return commands_command_init(cmd);
}
