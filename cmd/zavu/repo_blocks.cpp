/*
 * Reports the size of the block store, re-hashes its blocks and rebuilds a damaged store. The
 * first two work on a LocalStore opened for reading, while the rebuild takes only the settings
 * from the repository's config, so it does not depend on a store that can be opened. Verifying and
 * repairing print through callbacks while the block store is at work. Those callbacks share a
 * VerifyState, whose write flag the run functions check next to the result of the call itself.
 * Each run function returns 1 for success and 0 for failure.
 */
#include "zavu/cmd/zavu/repo_blocks.h"

#include <cstdio>
#include <iterator>
#include <string>

#include "cmd/zavu/local_store.h"
#include "commands/cli/json.h"
#include "kestro/crypto/hashing/hashing.h"
#include "mh/hashes.h"
#include "zavu/commands/cli/output.h"
#include "zavu/commands/cli/root.h"
#include "zavu/commands/context.h"
#include "zavu/exchange/engine.h"

namespace {

// Gathers the numbers first and prints them last, as JSON or as text. Each step runs only while
// `ok` holds, and the store is closed on both ways out, also after a failed open, which is why
// `local` starts out zeroed.
int stat_run(Request* request) {
  LocalStore local{};
  int ok = zavu_cmd_zavu_open_local_store_for_reading(request, &local);
  // Blocks come from peers only through the daemon's exchange: a command on
  // its own fetches nothing.
  ExchangeStats fetched{};
  // Null without a context or without a running exchange; `fetched` then keeps its zeros, and the
  // two peer counters print as 0 instead of failing the command.
  ExchangeEngine* exchange =
      request->invoc_context != nullptr ? request->invoc_context->opt_exchange : nullptr;
  if (ok && exchange != nullptr) {
    ok = exchange_stats(exchange, &fetched, nullptr, nullptr, request->opt_error);
  }
  if (ok) {
    BlockStoreStat stat{};
    blockstore_stat(local.store, &stat);
    // For the text output only: "none" when the limit is 0, else the number followed by the
    // config's own wording in parentheses. JSON gets the plain number, 0 included.
    char limit[64] = "none";
    if (stat.storage_max != 0) {
      std::snprintf(limit, sizeof limit, "%llu (%s)",
                    static_cast<unsigned long long>(stat.storage_max),
                    local.repo.config.datastore.storage_max);
    }
    if (cli_json_wanted(request)) {
      const nlohmann::ordered_json fields = {{"NumBlocks", stat.block_count},
                                             {"BlockBytes", stat.bytes},
                                             {"StorageMax", stat.storage_max},
                                             {"Path", local.repo.config.datastore.path},
                                             {"BlocksFromPeers", fetched.blocks_received},
                                             {"BytesFromPeers", fetched.bytes_received}};
      ok = cli_json_say(request, fields);
      // Closed after the output is made, since the path that is printed is read from `local`. This
      // branch returns early and so needs its own close.
      zavu_cmd_zavu_close_local_store(&local);
      return ok;
    }
    // The && chain stops at the first line that cannot be written.
    ok = cli_say(request, "NumBlocks: %llu", static_cast<unsigned long long>(stat.block_count)) &&
         cli_say(request, "BlockBytes: %llu", static_cast<unsigned long long>(stat.bytes)) &&
         cli_say(request, "StorageMax: %s", limit) &&
         cli_say(request, "Path: %s", local.repo.config.datastore.path) &&
         cli_say(request, "BlocksFromPeers: %llu",
                 static_cast<unsigned long long>(fetched.blocks_received)) &&
         cli_say(request, "BytesFromPeers: %llu",
                 static_cast<unsigned long long>(fetched.bytes_received));
  }
  zavu_cmd_zavu_close_local_store(&local);
  return ok;
}

// Passed as the callback context by verify_run and repair_run. `write_ok` starts at 1 and drops to
// 0 when a line cannot be written, so that lost output is noticed even if the block store call
// reports success.
struct VerifyState {
  Request* request;
  int write_ok;
};

// Names a block as a raw block's version 1 CID of its multihash (a bad
// block's bytes no longer say what it was): the store keeps blocks by
// multihash, not codec, and any CID of the same multihash names the same
// stored block.
std::string block_name(const unsigned char* multihash, std::size_t multihash_sz) {
  // A multihash that makes no CID is shown as "?", so that the block still gets its line in the
  // report.
  CidBinary cid{};
  const std::string text =
      cid_binary_make(1, CID_RAW, multihash, multihash_sz, &cid) ? cid_binary_text(&cid).text : "?";
  return text;
}

// Called by blockstore_verify for a bad block. `result` is either one of the block store's two
// codes tested here or a code of the hashing library, which supplies its own text; a new block
// store code therefore needs its own case before the fallback.
int report_bad(void* context, const unsigned char* multihash, std::size_t multihash_sz,
               int result) {
  auto* state = static_cast<VerifyState*>(context);
  const std::string text = block_name(multihash, multihash_sz);
  const char* why = result == BLOCKSTORE_VERIFY_MISSING ? "its bytes are missing"
                    : result == BLOCKSTORE_VERIFY_DAMAGED
                        ? "its bytes are in a damaged table (a checksum fails)"
                        : kestro_crypto_hashing_result_text(result);
  state->write_ok = cli_say(state->request, "bad block %s: %s", text.c_str(), why);
  return state->write_ok;
}

// Fails in two different ways. An error while reading, or lost output, ends it without a summary;
// bad blocks end it after the summary, once all the figures are known.
int verify_run(Request* request) {
  LocalStore local{};
  int ok = zavu_cmd_zavu_open_local_store_for_reading(request, &local);
  std::uint64_t checked = 0;
  std::uint64_t bad = 0;
  VerifyState state{request, 1};
  if (ok)
    ok = blockstore_verify(local.store, report_bad, &state, &checked, &bad, request->opt_error);
  // The store is no longer needed: the bad blocks were printed during the call above, and the
  // summary uses only the two counters.
  zavu_cmd_zavu_close_local_store(&local);
  if (!ok || !state.write_ok) return 0;
  if (!cli_say(request, "verified %llu blocks: %llu bad", static_cast<unsigned long long>(checked),
               static_cast<unsigned long long>(bad))) {
    return 0;
  }
  // Finding bad blocks counts as a failure, although the check itself ran to its end. With 3 bad
  // of 120, the summary line is followed by the error "3 of 120 blocks do not match their hash".
  if (bad > 0) {
    os_error_set(request->opt_error, 0, "%llu of %llu blocks do not match their hash",
                 static_cast<unsigned long long>(bad), static_cast<unsigned long long>(checked));
    return 0;
  }
  return 1;
}

// Called by blockstore_repair for a lost block. Once a write has failed it prints nothing more, so
// that a later write that works cannot set the flag back to 1 and hide the gap in the list.
int report_lost(void* context, const unsigned char* multihash, std::size_t multihash_sz,
                std::uint64_t size) {
  auto* state = static_cast<VerifyState*>(context);
  if (state->write_ok) {
    state->write_ok =
        cli_say(state->request, "lost block %s (%llu bytes)",
                block_name(multihash, multihash_sz).c_str(), static_cast<unsigned long long>(size));
  }
  return state->write_ok;
}

// Finds the store's settings, repairs, then prints the report. It opens the repository but no
// LocalStore.
int repair_run(Request* request) {
  FSRepo repo{};
  int ok = cli_open_repository(request, &repo);
  BlockStoreSettings settings{};
  // The datastore path is resolved against the repository's path first, because the settings are
  // then made from that same datastore config. An error of either step is prefixed with the config
  // file's name.
  if (ok &&
      (!repo_config_datastore_resolve_path(&repo.config.datastore, repo.path, request->opt_error) ||
       !blockstore_settings_from_datastore(&repo.config.datastore, &settings,
                                           request->opt_error))) {
    os_error_prefix(request->opt_error, "%s/config", repo.path);
    ok = 0;
  }
  BlockStoreRepair report{};
  VerifyState state{request, 1};
  if (ok) ok = blockstore_repair(&settings, &report, report_lost, &state, request->opt_error);
  // %llu needs unsigned long long, which is not the same type as uint64_t on every platform.
  const auto n = [](std::uint64_t value) { return static_cast<unsigned long long>(value); };
  // Nothing is reported unless the repair and the lines of its callback all succeeded. In the last
  // two terms, `!made ||` skips the message and keeps the chain true when that database did not
  // have to be made anew.
  ok = ok && state.write_ok &&
       cli_say(request, "repaired %s: %llu blocks (%llu bytes) and %llu records kept",
               settings.path, n(report.blocks), n(report.bytes), n(report.records)) &&
       cli_say(request, "lost: %llu blocks whose bytes were missing or damaged",
               n(report.lost_blocks)) &&
       cli_say(request, "named again: %llu blocks whose index entry was lost",
               n(report.reindexed_blocks)) &&
       cli_say(request, "removed: %llu copies and unnamed bytes", n(report.dropped_copies)) &&
       cli_say(request,
               "set aside: %llu files of the old databases, in %s/index/lost and %s/data/lost",
               n(report.set_aside_files), settings.path, settings.path) &&
       (!report.index_made ||
        cli_say(request, "index/ held no database: made anew; its pins and records are lost")) &&
       (!report.data_made ||
        cli_say(request, "data/ held no database: made anew; every block's bytes are lost"));
  // Reached on every path, a failed open included, so `repo` has to start out zeroed.
  fs_repo_free(&repo);
  return ok;
}

}  // namespace

int zavu_cmd_zavu_repo_repair_command_new(Command* cmd) {
  return commands_command_define(
      cmd, "Mend a damaged block store, keeping what can be read.",
      "\nRebuilds the block store's databases from the files that can still be\n"
      "read, as a store that `zavu` refuses to open as damaged needs. Files that\n"
      "cannot be used are moved aside into index/lost and data/lost under the\n"
      "datastore path, not deleted. Blocks whose bytes are missing, unreadable\n"
      "or no longer match their hash are removed and listed (named as raw\n"
      "blocks); blocks whose index entry was lost are named again by their\n"
      "SHA2-256 hash. Pins are kept unless the index itself was lost. Run it\n"
      "with no other zavu command using the repository.",
      repair_run, 0, 0);
}

// The single option slot is for --json, which is filled only if the definition succeeded.
int zavu_cmd_zavu_repo_stat_command_new(Command* cmd) {
  return commands_command_define(
             cmd, "Show the block store's size and limit.",
             "\nPrints the number of blocks, their total size in bytes, StorageMax,\n"
             "the store's path, and the blocks and bytes the daemon received from\n"
             "peers and stored since it started (0 without the daemon, which alone\n"
             "fetches; repo gc may have removed some since); with --json,\n"
             "{\"NumBlocks\", \"BlockBytes\", \"StorageMax\" (bytes, 0 for none), \"Path\",\n"
             "\"BlocksFromPeers\", \"BytesFromPeers\"}.",
             stat_run, 0, 1) &&
         cli_json_option_define(cmd->options[0]);
}

int zavu_cmd_zavu_repo_verify_command_new(Command* cmd) {
  return commands_command_define(
      cmd, "Re-hash every block and list the bad ones.",
      "\nReads every block, hashes it again whatever HashOnRead says, and lists\n"
      "each block whose bytes no longer match its hash (named as a raw block:\n"
      "the store keeps blocks by multihash); exit status 1 when one does.",
      verify_run, 0, 0);
}

// Shared by the repair, stat and verify entries in the table of `zavu repo`.
int zavu_cmd_zavu_repo_blocks_command_free(Command* cmd) {
  commands_command_free(cmd);
  return 1;
}
