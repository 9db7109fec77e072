#include "cmd/zavu/local_store.h"

#include <cerrno>
#include <cstring>
#include <string>

#include "zavu/commands/cli/output.h"
#include "zavu/commands/cli/root.h"
#include "zavu/commands/context.h"

namespace {

int open_local_store(Request* request, const char* opt_holder, int read_only, LocalStore* local) {
  OsError* err = request->opt_error;
  // A holder locks the repository before it reads the config, so that no
  // editor changes the config under it; the lock file goes only into a root
  // that is a repository.
  if (opt_holder != nullptr &&
      (cli_find_repository(request) == 0 ||
       fs_repo_lock(cli_repository_root(request), opt_holder, 0, &local->lock, err) == 0)) {
    return 0;
  }
  if (cli_open_repository(request, &local->repo) == 0) return 0;
  const Context* context = request->invoc_context;
  if (context != nullptr && context->opt_shared_store != nullptr) {
    local->store = context->opt_shared_store;
    local->borrowed = 1;
    return 1;
  }
  const char* root = local->repo.path;
  BlockStoreSettings settings{};
  if (repo_config_datastore_resolve_path(&local->repo.config.datastore, root, err) == 0 ||
      blockstore_settings_from_datastore(&local->repo.config.datastore, &settings, err) == 0) {
    os_error_prefix(err, "%s/config", root);
    return 0;
  }
  if ((read_only ? blockstore_open_for_reading : blockstore_open)(&settings, &local->store, err) ==
      1) {
    return 1;
  }
  if (err != nullptr && err->errno_value == EUCLEAN) {
    const std::string reason = err->message;
    os_error_set(err, EUCLEAN, "%s: `zavu repo repair` keeps what can be read", reason.c_str());
  }
  // Another process has the store. The daemon holds the repository's lock as
  // well: the lock names it when it is the one (a holder holds it itself).
  if (opt_holder == nullptr && err != nullptr && err->errno_value == EAGAIN) {
    fs_repo_in_use(root, err);
  }
  return 0;
}

}  // namespace

int zavu_cmd_zavu_open_local_store(Request* request, const char* opt_holder, LocalStore* local) {
  return open_local_store(request, opt_holder, 0, local);
}

int zavu_cmd_zavu_open_local_store_for_reading(Request* request, LocalStore* local) {
  return open_local_store(request, nullptr, 1, local);
}

void zavu_cmd_zavu_close_local_store(LocalStore* local) {
  if (local->borrowed == 0) blockstore_close(local->store);
  local->store = nullptr;
  local->borrowed = 0;
  fs_repo_free(&local->repo);
  os_lock_release(&local->lock);
}

int zavu_cmd_zavu_cid_version(Request* request, const CommandOption* option, int* version) {
  if (option->default_int_val != 0 && option->default_int_val != 1) {
    return cli_usage_error(request, "option --cid-version: %d is neither 0 nor 1",
                           option->default_int_val);
  }
  *version = option->default_int_val;
  return 1;
}
