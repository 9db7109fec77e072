#include "zavu/cmd/zavu/init.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "zavu/commands/cli/output.h"
#include "zavu/commands/cli/root.h"
#include "zavu/commands/context.h"
#include "zavu/core/builder.h"
#include "zavu/os/dir.h"
#include "zavu/os/lock.h"
#include "zavu/repo/config/peer.h"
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

// The target of the symbolic link `path`, or "?" when it cannot be read.
std::string link_target(const char* path) {
  // readlink writes no terminating NUL, so the returned length sets the string's size. A target
  // longer than the buffer is cut at 4096 bytes.
  std::string target(4096, '\0');
  const ssize_t length = readlink(path, target.data(), target.size());
  if (length < 0) return "?";
  target.resize(static_cast<std::size_t>(length));
  return target;
}

// Checks that `root` can take a new repository (step 1 and 2 of do_init).
bool check_root(const char* root, OsError* opt_error) {
  if (cli_check_root_name(root, opt_error) == 0) return false;
  // The effective user is the one the kernel checks file access against, and the write test
  // further down uses the same identity.
  const uid_t me = geteuid();
  struct stat link_info {};
  // lstat describes the link itself and the later stat what it points to. Both are needed, since
  // the owner of a link can differ from the owner of its target and could point it elsewhere.
  if (lstat(root, &link_info) != 0) {
    os_error_set_errno(opt_error, errno, "cannot use %s", root);
    return false;
  }
  const bool is_link = S_ISLNK(link_info.st_mode);
  if (is_link && link_info.st_uid != me) {
    os_error_set(opt_error, 0,
                 "cannot use %s: it is a symbolic link owned by another user (uid %u)", root,
                 static_cast<unsigned>(link_info.st_uid));
    return false;
  }
  struct stat info {};
  if (stat(root, &info) != 0) {
    // The link was just seen by lstat, so ENOENT here means that its target is missing, and the
    // message can name that target.
    if (errno == ENOENT && is_link) {
      os_error_set(opt_error, 0, "cannot use %s: it is a symbolic link to %s, which does not exist",
                   root, link_target(root).c_str());
    } else {
      os_error_set_errno(opt_error, errno, "cannot use %s", root);
    }
    return false;
  }
  if (!S_ISDIR(info.st_mode)) {
    os_error_set(opt_error, 0, "%s is not a directory", root);
    return false;
  }
  // Whoever may write to the root may replace the config, and with it the
  // node's identity.
  if (info.st_uid != me) {
    os_error_set(opt_error, 0, "cannot use %s: it is owned by another user (uid %u)", root,
                 static_cast<unsigned>(info.st_uid));
    return false;
  }
  // Mode 0775 has the group's write bit and is refused; 0755 passes. The mask 07777 in the message
  // drops the file type, so 040775 is shown as 0775.
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    os_error_set(opt_error, 0,
                 "cannot use %s: other users may write to it (mode %04o); "
                 "make it yours alone with 'chmod go-w'",
                 root, static_cast<unsigned>(info.st_mode & 07777));
    return false;
  }
  // Ownership alone does not grant writing: a root with mode 0555 passes the tests above and
  // normally fails here. AT_EACCESS asks for the effective user instead of the real one.
  if (faccessat(AT_FDCWD, root, W_OK, AT_EACCESS) != 0) {
    os_error_set_errno(opt_error, errno, "cannot write in %s", root);
    return false;
  }

  const std::string config = std::string(root) + "/config";
  struct stat config_info {};
  // lstat also finds a dangling link, which stat would report as absent. Anything at all under
  // this name stops the init.
  if (lstat(config.c_str(), &config_info) == 0) {
    if (S_ISLNK(config_info.st_mode) && stat(config.c_str(), &info) != 0 && errno == ENOENT) {
      os_error_set(opt_error, 0,
                   "cannot use %s: %s is a symbolic link to %s, which does not exist; "
                   "it was left untouched",
                   root, config.c_str(), link_target(config.c_str()).c_str());
    } else {
      os_error_set(opt_error, 0, "%s is already initialised: %s exists and was left untouched",
                   root, config.c_str());
    }
    return false;
  }
  // errno still comes from the lstat above. Only ENOENT shows that the name is free; with another
  // error, such as a denied search, it is unknown whether a config exists.
  if (errno != ENOENT) {
    os_error_set_errno(opt_error, errno, "cannot use %s", config.c_str());
    return false;
  }
  return true;
}

// Creates the missing directories on the way to the absolute `root`, each
// with mode 0700 and its name synced into its parent before anything is put
// in it, and adds them to `created`, outermost first.
bool create_root(const std::string& root, std::vector<std::string>* created, OsError* opt_error) {
  for (std::size_t end = root.find('/', 1);; end = root.find('/', end + 1)) {
    const std::string prefix = root.substr(0, end);
    if (!prefix.empty() && prefix.back() != '/') {
      int made = 0;
      OsError error{};
      const int ok = os_dir_make(prefix.c_str(), 0700, &made, &error);
      if (made == 1) created->push_back(prefix);
      // Something other than a directory at the name is for the checks of
      // the root to name.
      if (ok == 0 && error.errno_value != EEXIST) {
        if (opt_error != nullptr) *opt_error = error;
        return false;
      }
    }
    if (end == std::string::npos) return true;
  }
}

// Removes the directories that create_root made, innermost first, as far as
// they are still empty.
void remove_created(const std::vector<std::string>& created) {
  for (auto it = created.rbegin(); it != created.rend(); ++it) {
    // If an inner directory stays, its parents are not empty either, so the first failure ends the
    // walk.
    if (rmdir(it->c_str()) != 0) return;
  }
}

// How long init waits for another command that holds the repository's lock.
constexpr int kLockWaitMs = 2000;

// Whether the identity's peer id is the peer id of its key.
bool has_its_keys_peer_id(const Identity& identity) {
  const RsaPrivateKey& key = identity.private_key;
  char derived[REPO_CONFIG_PEER_ID_SIZE];
  return key.public_key_der != nullptr &&
         repo_config_peer_id_from_public_key(
             reinterpret_cast<const unsigned char*>(key.public_key_der), key.public_key_length,
             derived, sizeof derived) == 1 &&
         std::strcmp(derived, identity.peer_id) == 0;
}

// The steps of do_init under the repository's lock.
int init_locked(std::FILE* out_file, const char* repo_root, int num_bits_for_keypair,
                RepoConfig* conf, OsError* opt_error) {
  // Checked again under the lock: another init may have written it meanwhile.
  if (fs_repo_is_initialized(repo_root) != 0) {
    os_error_set(opt_error, EEXIST,
                 "%s is already initialised: %s/config exists and was left untouched", repo_root,
                 repo_root);
    return 0;
  }
  // A config without a peer id asks for a new identity. One that brings its own is used as it is,
  // provided the id matches the key.
  if (conf->identity.peer_id == nullptr) {
    if (repo_config_identity_check_bits(num_bits_for_keypair, opt_error) == 0) return 0;
    // Announced before the slow step; if the message cannot be written, no key is generated.
    if (cli_say_to(out_file, opt_error,
                   "generating a %d-bit RSA key pair, this can take a few seconds...",
                   num_bits_for_keypair) == 0) {
      return 0;
    }
    if (repo_config_init(conf, static_cast<unsigned int>(num_bits_for_keypair), repo_root) == 0 ||
        repo_config_identity_derive_peer_id(&conf->identity) == 0) {
      os_error_set(opt_error, 0,
                   "cannot make the configuration: key generation or an allocation failed");
      return 0;
    }
  } else if (!has_its_keys_peer_id(conf->identity)) {
    os_error_set(opt_error, 0,
                 "the configuration's peer id %s is not the peer id of its key: it could not be "
                 "opened again",
                 conf->identity.peer_id);
    return 0;
  }
  // The writer reports into a local record so that its errno can be examined even when the caller
  // passed no opt_error.
  OsError written{};
  if (fs_repo_init(repo_root, conf, &written) != 1) {
    // The writer never replaces a config: one there now was written by
    // another init that won the race, which the reason names as such.
    const std::string config = std::string(repo_root) + "/config";
    struct stat info {};
    // EEXIST alone does not prove a lost race, so the config must also be there. In other cases
    // the writer's own reason is passed on unchanged.
    if (written.errno_value == EEXIST && lstat(config.c_str(), &info) == 0) {
      os_error_set(opt_error, EEXIST,
                   "%s was initialised by another process meanwhile: %s was left untouched",
                   repo_root, config.c_str());
    } else if (opt_error != nullptr) {
      *opt_error = written;
    }
    return 0;
  }
  // The lock is still held here, since do_init releases it only after this function returns.
  if (initialize_mirt_keyspace(repo_root, opt_error) == 0) {
    os_error_prefix(opt_error, "cannot open the new repository");
    return 0;
  }
  return 1;
}

}  // namespace

int zavu_cmd_zavu_init_command_new(Command* cmd) {
  cmd->help_text.tagline = kTagline;
  cmd->help_text.short_description = kLongHelp;

  // The counts must be set before commands_command_init; the argument and option records are used
  // only after it has succeeded.
  cmd->argument_count = 1;
  cmd->option_count = 2;
  if (commands_command_init(cmd) == 0) return 0;

  Argument* argument = cmd->arguments[0];
  if (commands_argument_init(argument, kArgumentName, 0, 0, kArgumentDescription) == 0) return 0;
  argument->enable_stdin = 1;

  CommandOption* bits = cmd->options[0];
  if (commands_command_option_define(bits, kBitsLong, kBitsShort, integer, kBitsDescription) == 0) {
    return 0;
  }
  // init_run reads this same field, so the default applies when --bits is not given.
  bits->default_int_val = nBitsForKeypairDefault;

  CommandOption* empty_repo = cmd->options[1];
  if (commands_command_option_define(empty_repo, kEmptyRepoLong, kEmptyRepoShort, boolean,
                                     kEmptyRepoDescription) == 0) {
    return 0;
  }
  empty_repo->default_bool_val = 0;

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
  OsError* opt_error = request->opt_error;
  Context* context = request->invoc_context;
  if (context == nullptr) {
    os_error_set(opt_error, 0, "no context to run in");
    return 0;
  }
  // The argument is declared but any value for it is refused, before anything is created on disk.
  if (request->argument_value_count > 0) {
    return cli_usage_error(request,
                           "unexpected argument '%s': initialising from a given configuration is "
                           "not supported",
                           request->argument_values[0]);
  }
  // The key size is checked before the root is made, so a bad --bits leaves no directories behind.
  // init_locked checks it again for callers that come through do_init directly.
  const int num_bits = request->cmd.options[0]->default_int_val;
  if (repo_config_identity_check_bits(num_bits, opt_error) == 0) {
    os_error_prefix(opt_error, "option --bits: %d cannot be used", num_bits);
    request->usage_error = 1;
    return 0;
  }

  // A root found from the environment is made when it is missing; one that
  // the caller named must be there.
  const bool found = context->config_root == nullptr;
  // cli_find_root fills in context->config_root, which is why `found` is worked out before the
  // call and `root` is read after it.
  if (found && cli_find_root(request) == 0) return 0;
  const char* root = context->config_root;
  if (cli_say(request, "initializing zavu repository at %s", root) == 0) return 0;
  std::vector<std::string> created;
  // For a root the caller named, `created` stays empty, so the cleanup below removes nothing.
  bool ok = !found || create_root(root, &created, opt_error);
  if (ok && !created.empty()) ok = cli_say(request, "created %s", root) != 0;
  std::string peer_id;
  if (ok) {
    RepoConfig config;
    // The null peer id that this leaves is what makes init_locked generate a key pair.
    std::memset(&config, 0, sizeof config);  // no identity yet
    ok = do_init(request->out_stream, root, 1, num_bits, &config, opt_error) != 0;
    // Copied out because repo_config_free comes before the message that prints it.
    if (ok) peer_id = config.identity.peer_id;
    repo_config_free(&config);
  }
  if (!ok) {
    // A root made here holds nothing of another's: the lock file init left
    // in it goes too, so that the directories can.
    if (!created.empty()) (void)unlink((std::string(root) + FS_REPO_LOCK_FILE).c_str());
    // If a config was already written when a later step failed, the root is not empty, and it
    // stays together with its parents.
    remove_created(created);
    return 0;
  }
  // The repository is complete by now; a failure to print makes the command fail but removes
  // nothing.
  return cli_say(request, "wrote %s/config", root) != 0 &&
                 cli_say(request, "peer identity: %s", peer_id.c_str()) != 0
             ? 1
             : 0;
}

int init_post_run(Request* /*request*/) { return 1; }

int do_init(std::FILE* out_file, const char* repo_root, int /*empty*/, int num_bits_for_keypair,
            RepoConfig* conf, OsError* opt_error) {
  // This comes before the lock because locking puts a file into the root, which should happen only
  // in a directory that passed the checks.
  if (!check_root(repo_root, opt_error)) return 0;
  OsLock lock{};
  // Another holder is waited for up to kLockWaitMs, 2000 ms, before this gives up.
  if (fs_repo_lock(repo_root, "zavu init", kLockWaitMs, &lock, opt_error) == 0) return 0;
  const int result = init_locked(out_file, repo_root, num_bits_for_keypair, conf, opt_error);
  os_lock_release(&lock);
  return result;
}

// Opens the repository just written, as a later command would, so a config that cannot be read
// back fails the init at once. The handle is released whatever the node builder returns, and that
// result becomes this function's own.
int initialize_mirt_keyspace(const char* repo_root, OsError* opt_error) {
  FSRepo repo;
  std::memset(&repo, 0, sizeof repo);
  if (fs_repo_open(repo_root, &repo, opt_error) == 0) return 0;  // the handle is already released
  const int result = zavu_core_builder_new_node(nullptr, nullptr, nullptr);
  fs_repo_free(&repo);
  return result;
}
