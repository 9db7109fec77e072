#include "cmd/zavu/local_store.h"

#include <cerrno>
#include <csignal>
#include <cstring>

#include "zavu/commands/cli/root.h"
#include "zavu/commands/context.h"
#include "zavu/repo/fsrepo/fs_repo.h"

int zavu_cmd_zavu_open_local_store(Request* request, LocalStore* local) {
  // A file-size limit (ulimit -f) must fail the write that crosses it with
  // EFBIG, reported, rather than kill the tool in the middle of a put.
  std::signal(SIGXFSZ, SIG_IGN);
  if (!cli_find_repository(request)) return 0;
  // The Datastore settings of the config, read and checked; the rest of the
  // record goes with the handle.
  FSRepo repo{};
  if (!fs_repo_open(request->repo_root, &repo, request->opt_error)) return 0;
  local->datastore = repo.config.datastore;
  repo.config.datastore = Datastore{};
  fs_repo_free(&repo);
  BlockStoreSettings settings{};
  if (!blockstore_settings_from_datastore(&local->datastore, &settings, request->opt_error)) {
    os_error_prefix(request->opt_error, "%s/config", request->repo_root);
    return 0;
  }
  if (blockstore_open(&settings, &local->store, request->opt_error)) return 1;
  // A daemon holds the repository's lock as well: name it when it is the one.
  OsError holder{};
  if (request->opt_error != nullptr && request->opt_error->errno_value == EAGAIN &&
      fs_repo_in_use(request->repo_root, &holder)) {
    os_error_set(request->opt_error, EAGAIN, "%s", holder.message);
  }
  return 0;
}

void zavu_cmd_zavu_close_local_store(LocalStore* local) {
  blockstore_close(local->store);
  local->store = nullptr;
  repo_config_datastore_free(&local->datastore);
}

int zavu_cmd_zavu_parse_cid(Request* request, const char* text, Cid* cid) {
  CidError error{};
  if (cid_decode_text(text, std::strlen(text), cid, &error)) return 1;
  char reason[160];
  os_error_set(request->opt_error, 0, "%s is not a CID: %s", text,
               cid_error_message(&error, reason, sizeof reason));
  request->usage_error = 1;
  return 0;
}

int zavu_cmd_zavu_cid_text(const Cid* cid, char* out, std::size_t capacity) {
  std::size_t length = 0;
  if (cid_encode_text(cid, CID_BASE_DEFAULT, out, capacity, &length, nullptr)) return 1;
  if (capacity >= 2) std::memcpy(out, "?", 2);
  return 0;
}
