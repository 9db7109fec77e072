/*
 * Checks the init command in two ways: by running its hooks against a root under /tmp and looking
 * for the config file, and by examining the definition that the constructor fills in. Both checks
 * construct the command first and free it on each path out, a failed construction included, which
 * is why the records start zeroed.
 */
#include "test_init.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "testit.h"
#include "zavu/cmd/zavu/init.h"
#include "zavu/commands/context.h"
#include "zavu/commands/request.h"
#include "zavu/os/utils.h"

namespace {

constexpr const char* kRoot = "/tmp/.zavu";
// This path must stay directly under kRoot, since the check looks here for what the command writes
// there.
constexpr const char* kConfigFile = "/tmp/.zavu/config";

}  // namespace

int test_init_new_installation() {
  Request request{};
  if (zavu_cmd_zavu_init_command_new(&request.cmd) == 0) {
    zavu_cmd_zavu_init_command_free(&request.cmd);
    return 0;
  }
  auto* context = static_cast<Context*>(std::calloc(1, sizeof(Context)));
  if (context == nullptr) {
    zavu_cmd_zavu_init_command_free(&request.cmd);
    return 0;
  }
  context->config_root = kRoot;
  request.invoc_context = context;

  // The hooks in order; the first that fails ends the run.
  const Command& cmd = request.cmd;
  // The && chain keeps the order and skips the later hooks once one returns 0, so post_run never
  // follows a failed run.
  const bool ran =
      cmd.pre_run(&request) != 0 && cmd.run(&request) != 0 && cmd.post_run(&request) != 0;
  zavu_cmd_zavu_init_command_free(&request.cmd);
  std::free(context);
  if (!ran) return 0;
  return os_utils_file_exists(kConfigFile);
}

int examine_init_command(const Command* cmd) {
  if (cmd->help_text.tagline == nullptr) {
    std::fprintf(stderr, "short description is null\n");
    return 0;
  }
  if (std::strcmp(cmd->help_text.tagline, "Initializes ZAVU config file.") != 0) {
    std::fprintf(stderr, "short description is not null\n");
    return 0;
  }
  if (cmd->argument_count != 1) {
    std::fprintf(stderr, "argument count should be 1");
    return 0;
  }
  // The count test above has to come first, as it is what shows that arguments[0] exists.
  const char* name = cmd->arguments[0]->name;
  if (std::strncmp(name, "default-config", 14) != 0) {
    std::fprintf(stderr, "arg1 wrong name. Expected %s but got %s\n", "default_config", name);
    return 0;
  }
  return 1;
}

int test_get_init_command() {
  Command cmd{};
  const int made = zavu_cmd_zavu_init_command_new(&cmd);
  if (made == 0) {
    std::fprintf(stderr, "Function call to get_init_command not successful. Return was %d\n", made);
    zavu_cmd_zavu_init_command_free(&cmd);
    return 0;
  }
  const int result = examine_init_command(&cmd);
  zavu_cmd_zavu_init_command_free(&cmd);
  return result;
}
