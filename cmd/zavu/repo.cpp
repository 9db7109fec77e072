// `zavu repo`: the repository's commands, a table of subcommands that the
// file graph (gc) and the block store (repair, stat, verify) fill.

#include "zavu/cmd/zavu/repo.h"

#include <iterator>

#include "zavu/cmd/zavu/graph_commands.h"
#include "zavu/cmd/zavu/repo_blocks.h"

namespace {

const CommandEntry kRepoCommands[] = {
    {"gc", zavu_cmd_zavu_repo_gc_command_new, zavu_cmd_zavu_repo_gc_command_free},
    {"repair", zavu_cmd_zavu_repo_repair_command_new, zavu_cmd_zavu_repo_blocks_command_free},
    {"stat", zavu_cmd_zavu_repo_stat_command_new, zavu_cmd_zavu_repo_blocks_command_free},
    {"verify", zavu_cmd_zavu_repo_verify_command_new, zavu_cmd_zavu_repo_blocks_command_free},
};

}  // namespace

int zavu_cmd_zavu_repo_command_new(Command* cmd) {
  cmd->children = kRepoCommands;
  cmd->child_count = static_cast<int>(std::size(kRepoCommands));
  return commands_command_define(cmd, "Work on the repository's store.",
                                 "\nCommands on the repository's block store.", nullptr, 0, 0);
}

int zavu_cmd_zavu_repo_command_free(Command* cmd) {
  commands_command_free(cmd);
  return 1;
}
