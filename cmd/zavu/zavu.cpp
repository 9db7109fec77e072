/*
 * Builds the root command of the tool, the one reached before a subcommand is chosen. The
 * constructor hangs a table on the Command that pairs each subcommand's name with the functions
 * that build and free it; the parser looks words up there, and the help builds each child in turn
 * to read its tagline. The run hook answers the two options of the bare tool. It reads an option
 * by its position, so its index has to agree with the order in which the constructor defines them.
 */
#include "cmd/zavu/zavu.h"

#include <cstdio>
#include <iterator>

#include "cmd/zavu/api_commands.h"
#include "zavu/cmd/zavu/block.h"
#include "zavu/cmd/zavu/bootstrap.h"
#include "zavu/cmd/zavu/cid.h"
#include "zavu/cmd/zavu/config.h"
#include "zavu/cmd/zavu/daemon.h"
#include "zavu/cmd/zavu/exchange.h"
#include "zavu/cmd/zavu/graph_commands.h"
#include "zavu/cmd/zavu/id.h"
#include "zavu/cmd/zavu/init.h"
#include "zavu/cmd/zavu/repo.h"
#include "zavu/cmd/zavu/swarm.h"
#include "zavu/commands/request.h"

#ifndef ZAVU_VERSION
#error "ZAVU_VERSION must be defined by the build"
#endif

namespace {

// The commands of the tool, in the order its help lists them. A command is
// its definition file in cmd/zavu/ and one line here.
const CommandEntry kCommands[] = {
    {"init", zavu_cmd_zavu_init_command_new, zavu_cmd_zavu_init_command_free},
    {"id", zavu_cmd_zavu_id_command_new, zavu_cmd_zavu_id_command_free},
    {"config", zavu_cmd_zavu_config_command_new, zavu_cmd_zavu_config_command_free},
    {"cid", zavu_cmd_zavu_cid_command_new, zavu_cmd_zavu_cid_command_free},
    {"add", zavu_cmd_zavu_add_command_new, zavu_cmd_zavu_add_command_free},
    {"cat", zavu_cmd_zavu_cat_command_new, zavu_cmd_zavu_cat_command_free},
    {"daemon", zavu_cmd_zavu_daemon_command_new, zavu_cmd_zavu_daemon_command_free},
    {"get", zavu_cmd_zavu_get_command_new, zavu_cmd_zavu_get_command_free},
    {"ls", zavu_cmd_zavu_ls_command_new, zavu_cmd_zavu_ls_command_free},
    {"pin", zavu_cmd_zavu_pin_command_new, zavu_cmd_zavu_pin_command_free},
    {"block", zavu_cmd_zavu_block_command_new, zavu_cmd_zavu_block_command_free},
    {"repo", zavu_cmd_zavu_repo_command_new, zavu_cmd_zavu_repo_command_free},
    {"swarm", zavu_cmd_zavu_swarm_command_new, zavu_cmd_zavu_swarm_command_free},
    {"exchange", zavu_cmd_zavu_exchange_command_new, zavu_cmd_zavu_exchange_command_free},
    {"bootstrap", zavu_cmd_zavu_bootstrap_command_new, zavu_cmd_zavu_bootstrap_command_free},
};

constexpr const char* kTagline = "zavu: a node of a content-addressed peer-to-peer file store.";
constexpr const char* kDescription =
    "\nThe repository is $ZAVU_PATH when it is set, else $HOME/.zavu. While the\n"
    "daemon of the repository runs, commands go through its HTTP API; anywhere\n"
    "before \"--\", --offline keeps a command to the local store (cat, get,\n"
    "ls, pin add and block get then go through the daemon without fetching\n"
    "from peers; other commands are refused while it holds the repository)\n"
    "and --api /ip4/A/tcp/P sends it to that daemon (its token in\n"
    "ZAVU_API_TOKEN).";

int run(Request* request) {
  // Only --version and --api-endpoints get here: the parser sends "zavu"
  // alone to the help.
  if (request->out_stream == nullptr) return 1;
  // Index 1 is "api-endpoints", as defined in zavu_cmd_zavu_command_new. It is tested before the
  // version is printed, so when both options are given only the endpoints come out.
  if (request->cmd.options[1]->default_bool_val != 0) {
    return zavu_cmd_zavu_api_endpoints(request->out_stream, &request->cmd);
  }
  std::fprintf(request->out_stream, "zavu %s\n", ZAVU_VERSION);
  return 1;
}

}  // namespace

int zavu_cmd_zavu_command_new(Command* cmd) {
  // The table has static storage, so the command can point at it for as long as it lives;
  // std::size keeps the count right when a line is added.
  cmd->children = kCommands;
  cmd->child_count = static_cast<int>(std::size(kCommands));

  // No arguments and two options are asked for. The option slots used below exist only once this
  // has succeeded, hence the early return.
  if (commands_command_define(cmd, kTagline, kDescription, run, 0, 2) == 0) return 0;
  // The second option is defined only if the first succeeded, and the result of && becomes the 1
  // or 0 to return.
  return commands_command_option_define(cmd->options[0], "version", nullptr, boolean,
                                        "Print the version and exit") &&
         commands_command_option_define(cmd->options[1], "api-endpoints", nullptr, boolean,
                                        "Print the endpoints of the daemon's HTTP API "
                                        "(docs/api.md) and exit");
}

int zavu_cmd_zavu_command_free(Command* cmd) {
  commands_command_free(cmd);
  return 1;
}
