#include "zavu/cmd/zavu/init.h"

#include <cstring>

#include "zavu/commands/context.h"
#include "zavu/core/builder.h"
#include "zavu/os/utils.h"
#include "zavu/repo/fsrepo/fs_repo.h"

namespace {

constexpr const char* kTagline = "Initializes ZAVU config file.";
constexpr const char* kLongHelp =
    "\nInitializes ZAVU configuration files and generates a new keypair.\n"
    "\n"
    "zavu uses a repository in the local file system. By default, the repo is\n"
    "located at ~/.zavu. To change the repo location, set the $ZAVU_PATH\n"
    "environment variable.:\n"
    "\n"
    "    export ZAVU_PATH=/path/to/zavurepo";

constexpr const char* kArgumentName = "default-config";
constexpr const char* kArgumentDescription = "Initialize with the given configuration";

constexpr const char* kBitsLong = "bits";
constexpr const char* kBitsShort = "b";
constexpr const char* kBitsDescription = "Number of bits to use in the generated RSA private key";

constexpr const char* kEmptyRepoLong = "empty-repo";
constexpr const char* kEmptyRepoShort = "e";
constexpr const char* kEmptyRepoDescription = "Don't add and pin help files to the local storage";

// Gives `option` its two names and its description; the caller sets the
// kind and the default.
int init_option(CommandOption* option, const char* long_name, const char* short_name,
                const char* description) {
  option->name_count = 2;
  if (commands_command_option_init(option, description) == 0) return 0;
  option->names[0] = long_name;
  option->names[1] = short_name;
  return 1;
}

}  // namespace

int zavu_cmd_zavu_init_command_new(Command* cmd) {
  cmd->help_text.tagline = kTagline;
  cmd->help_text.short_description = kLongHelp;

  cmd->argument_count = 1;
  cmd->option_count = 2;
  if (commands_command_init(cmd) == 0) return 0;

  Argument* argument = cmd->arguments[0];
  if (commands_argument_init(argument, kArgumentName, 0, 0, kArgumentDescription) == 0) return 0;
  argument->enable_stdin = 1;

  CommandOption* bits = cmd->options[0];
  if (init_option(bits, kBitsLong, kBitsShort, kBitsDescription) == 0) return 0;
  bits->kind = integer;
  bits->default_int_val = nBitsForKeypairDefault;

  CommandOption* empty_repo = cmd->options[1];
  if (init_option(empty_repo, kEmptyRepoLong, kEmptyRepoShort, kEmptyRepoDescription) == 0) {
    return 0;
  }
  empty_repo->default_bool_val = 0;
  empty_repo->kind = boolean;

  cmd->pre_run = init_pre_run;
  cmd->run = init_run;
  cmd->post_run = init_post_run;
  return 1;
}

int zavu_cmd_zavu_init_command_free(Command* command) {
  commands_command_free(command);
  return 1;
}

int init_pre_run(Request* /*request*/) { return 1; }

int init_run(Request* request) {
  RepoConfig config;
  std::memset(&config, 0, sizeof config);  // no identity yet
  const int num_bits = request->cmd.options[0]->default_int_val;
  const int result = do_init(stdout, request->invoc_context->config_root, 1, num_bits, &config);
  repo_config_free(&config);
  return result;
}

int init_post_run(Request* /*request*/) { return 1; }

int do_init(std::FILE* /*out_file*/, const char* repo_root, int /*empty*/, int num_bits_for_keypair,
            RepoConfig* conf) {
  if (os_utils_directory_writeable(repo_root) != 1) return 0;
  if (fs_repo_is_initialized(repo_root) != 0) return 0;
  if (conf->identity.peer_id == nullptr) {
    if (num_bits_for_keypair < 0) return 0;
    if (repo_config_init(conf, static_cast<unsigned int>(num_bits_for_keypair), repo_root) == 0) {
      return 0;
    }
  }
  if (fs_repo_init(repo_root, conf) != 1) return 0;
  return initialize_mirt_keyspace(repo_root);
}

int initialize_mirt_keyspace(const char* repo_root) {
  FSRepo repo;
  std::memset(&repo, 0, sizeof repo);
  if (fs_repo_open(repo_root, &repo) == 0) return 0;  // the handle is already released
  const int result = zavu_core_builder_new_node(nullptr, nullptr, nullptr);
  fs_repo_free(&repo);
  return result;
}
