#include "cmd/zavu/local_store.h"

#include <cerrno>
#include <cstring>

#include "zavu/commands/cli/root.h"
#include "zavu/commands/context.h"

int zavu_cmd_zavu_open_local_store(Request* request, FSRepo* repo, BlockStore** store) {
  if (!cli_find_repository(request)) return 0;
  if (!fs_repo_open(request->repo_root, repo, request->opt_error)) return 0;
  BlockStoreSettings settings{};
  if (!blockstore_settings_from_datastore(&repo->config.datastore, &settings, request->opt_error)) {
    os_error_prefix(request->opt_error, "%s/config", request->repo_root);
    return 0;
  }
  return blockstore_open(&settings, store, request->opt_error);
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
