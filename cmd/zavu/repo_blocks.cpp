#include "zavu/cmd/zavu/repo_blocks.h"

#include <cstdio>
#include <iterator>
#include <string>

#include "cmd/zavu/local_store.h"
#include "kestro/crypto/hashing/hashing.h"
#include "mh/hashes.h"
#include "zavu/commands/cli/output.h"

namespace {

int stat_run(Request* request) {
  LocalStore local{};
  int ok = zavu_cmd_zavu_open_local_store(request, nullptr, &local);
  if (ok) {
    BlockStoreStat stat{};
    blockstore_stat(local.store, &stat);
    char limit[64] = "none";
    if (stat.storage_max != 0) {
      std::snprintf(limit, sizeof limit, "%llu (%s)",
                    static_cast<unsigned long long>(stat.storage_max),
                    local.repo.config.datastore.storage_max);
    }
    ok = cli_say(request, "NumBlocks: %llu", static_cast<unsigned long long>(stat.block_count)) &&
         cli_say(request, "BlockBytes: %llu", static_cast<unsigned long long>(stat.bytes)) &&
         cli_say(request, "StorageMax: %s", limit) &&
         cli_say(request, "Path: %s", local.repo.config.datastore.path);
  }
  zavu_cmd_zavu_close_local_store(&local);
  return ok;
}

struct VerifyState {
  Request* request;
  int write_ok;
};

// Names a bad block as a raw block's version 1 CID of its multihash (its
// bytes no longer say what it was): the store keeps blocks by multihash, not
// codec, and any CID of the same multihash names the same stored block.
int report_bad(void* context, const unsigned char* multihash, std::size_t multihash_sz,
               int result) {
  auto* state = static_cast<VerifyState*>(context);
  Cid cid{};
  std::string text = "?";
  if (cid_make(1, CID_RAW, multihash, multihash_sz, &cid, nullptr)) {
    text = zavu_cmd_zavu_cid_text(&cid);
    cid_free(&cid);
  }
  const char* why = result == BLOCKSTORE_VERIFY_MISSING ? "its bytes are missing"
                                                        : kestro_crypto_hashing_result_text(result);
  state->write_ok = cli_say(state->request, "bad block %s: %s", text.c_str(), why);
  return state->write_ok;
}

int verify_run(Request* request) {
  LocalStore local{};
  int ok = zavu_cmd_zavu_open_local_store(request, nullptr, &local);
  std::uint64_t checked = 0;
  std::uint64_t bad = 0;
  VerifyState state{request, 1};
  if (ok)
    ok = blockstore_verify(local.store, report_bad, &state, &checked, &bad, request->opt_error);
  zavu_cmd_zavu_close_local_store(&local);
  if (!ok || !state.write_ok) return 0;
  if (!cli_say(request, "verified %llu blocks: %llu bad", static_cast<unsigned long long>(checked),
               static_cast<unsigned long long>(bad))) {
    return 0;
  }
  if (bad > 0) {
    os_error_set(request->opt_error, 0, "%llu of %llu blocks do not match their hash",
                 static_cast<unsigned long long>(bad), static_cast<unsigned long long>(checked));
    return 0;
  }
  return 1;
}

}  // namespace

int zavu_cmd_zavu_repo_stat_command_new(Command* cmd) {
  return commands_command_define(
      cmd, "Show the block store's size and limit.",
      "\nPrints the number of blocks, their total size in bytes, StorageMax and\n"
      "the store's path.",
      stat_run, 0, 0);
}

int zavu_cmd_zavu_repo_verify_command_new(Command* cmd) {
  return commands_command_define(
      cmd, "Re-hash every block and list the bad ones.",
      "\nReads every block, hashes it again whatever HashOnRead says, and lists\n"
      "each block whose bytes no longer match its hash (named as a raw block:\n"
      "the store keeps blocks by multihash); exit status 1 when one does.",
      verify_run, 0, 0);
}

int zavu_cmd_zavu_repo_blocks_command_free(Command* cmd) {
  commands_command_free(cmd);
  return 1;
}
