/*
 * Implements the commands that store, read, measure and delete single blocks, and the table that
 * puts them under one parent command. The functions ending in _new fill a Command with its texts,
 * arguments and options; the matching run function later gets the parsed values in a Request. A
 * run function returns 0 on failure and leaves the reason in request->opt_error. put, stat and rm
 * work on a LocalStore, while get goes through a GraphNode, whose store can fetch a missing block
 * from peers. Options are found by position, so the indexes in the run functions must match the
 * order of definition.
 */
#include "zavu/cmd/zavu/block.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "cmd/zavu/graph_common.h"
#include "cmd/zavu/local_store.h"
#include "commands/cli/json.h"
#include "mh/hashes.h"
#include "zavu/cmd/zavu/cid.h"
#include "zavu/commands/cli/output.h"
#include "zavu/commands/cli/parse.h"
#include "zavu/commands/context.h"

namespace {

// Reads all of `in` into *out, refusing more than BLOCKSTORE_BLOCK_MAX bytes.
bool read_block(std::FILE* in, const char* name, std::vector<unsigned char>* out,
                OsError* opt_error) {
  // The buffer holds one byte more than the limit. Input of exactly the limit leaves that byte
  // unused and passes; longer input fills it and is refused without reading the rest.
  out->resize(BLOCKSTORE_BLOCK_MAX + 1);
  std::size_t used = 0;
  while (used < out->size()) {
    const std::size_t n = std::fread(out->data() + used, 1, out->size() - used, in);
    used += n;
    if (n == 0) break;
  }
  // fread returns 0 at end of file and on an error alike, so ferror has to tell them apart before
  // the size is judged.
  if (std::ferror(in)) {
    os_error_set_errno(opt_error, errno, "cannot read %s", name);
    return false;
  }
  if (used > BLOCKSTORE_BLOCK_MAX) {
    os_error_set(opt_error, EFBIG,
                 "%s is over the block limit of %zu bytes (1 MiB): 'zavu add' splits files", name,
                 BLOCKSTORE_BLOCK_MAX);
    return false;
  }
  // Empty input gets here too and gives an empty block.
  out->resize(used);
  return true;
}

CommandOption* option(Request* request, int index) { return request->cmd.options[index]; }

// ---- zavu block put ----

int put_run(Request* request) {
  // The default_ fields are read as the values in force. put_new presets them, so strcmp has a
  // string to compare even when the option is not given.
  const char* format = option(request, 0)->default_string_val;
  const char* mhtype = option(request, 1)->default_string_val;
  std::uint64_t codec = 0;
  if (std::strcmp(format, "raw") == 0) {
    codec = CID_RAW;
  } else if (std::strcmp(format, "protobuf") == 0) {
    codec = CID_PROTOBUF;
  } else {
    return cli_usage_error(request, "option --format must be raw or protobuf, not '%s'", format);
  }
  int hash_code = 0;
  if (std::strcmp(mhtype, "sha2-256") == 0) {
    hash_code = MH_H_SHA2_256;
  } else if (std::strcmp(mhtype, "sha2-512") == 0) {
    hash_code = MH_H_SHA2_512;
  } else {
    return cli_usage_error(request, "option --mhtype must be sha2-256 or sha2-512, not '%s'",
                           mhtype);
  }
  int version = 0;
  if (zavu_cmd_zavu_cid_version(request, option(request, 2), &version) == 0) return 0;
  // Checked before any input is read. --cid-version 0 on its own is refused, because the format is
  // then still raw.
  if (version == 0 && (codec != CID_PROTOBUF || hash_code != MH_H_SHA2_256)) {
    return cli_usage_error(request,
                           "a version 0 CID names only protobuf blocks hashed with sha2-256: "
                           "use --format protobuf --mhtype sha2-256, or --cid-version 1");
  }

  int count = 0;
  const char* const* files = cli_argument_values(request, 0, &count);
  const char* file = count > 0 ? files[0] : "-";
  std::vector<unsigned char> data;
  // For a client of the daemon's API, the file is the client's: its bytes are
  // the request's input.
  const bool remote = request->invoc_context != nullptr && request->invoc_context->remote != 0;
  // For a remote request the file name only labels error messages; no path is opened.
  if (std::strcmp(file, "-") == 0 || remote) {
    const char* shown = std::strcmp(file, "-") == 0 ? "standard input" : file;
    // The null test comes first, so read_block never gets a null stream. The inner test repeats it
    // because read_block has already set an error of its own in the other case.
    if (request->in_stream == nullptr ||
        !read_block(request->in_stream, shown, &data, request->opt_error)) {
      if (request->in_stream == nullptr) {
        os_error_set(request->opt_error, 0, "no standard input to read");
      }
      return 0;
    }
  } else {
    std::FILE* in = std::fopen(file, "rb");
    if (in == nullptr) {
      os_error_set_errno(request->opt_error, errno, "cannot open %s", file);
      return 0;
    }
    const bool ok = read_block(in, file, &data, request->opt_error);
    std::fclose(in);
    if (!ok) return 0;
  }

  // The store is opened only after the whole input has been read and found within the limit, so
  // bad input never touches it.
  LocalStore local{};
  int ok = zavu_cmd_zavu_open_local_store(request, nullptr, &local);
  CidBinary cid{};
  if (ok) {
    ok = blockstore_put_cid(local.store, data.data(), data.size(), version, codec, hash_code, &cid,
                            request->opt_error);
  }
  // Reached after a failed open or put as well, which is why local starts out empty.
  zavu_cmd_zavu_close_local_store(&local);
  if (ok && cli_json_wanted(request))
    return cli_json_say(request, {{"Key", cid_binary_text(&cid).text}});
  // A failed print makes the command fail although the block is already stored.
  return ok && cli_say(request, "%s", cid_binary_text(&cid).text);
}

int put_new(Command* cmd) {
  // The closing 1 and 4 are the numbers of arguments and options, so they have to grow with the
  // definitions below.
  if (commands_command_define(
          cmd, "Store the bytes of a file or of standard input as one block.",
          "\nStores FILE (or standard input, also for '-') as one block of at most\n"
          "1 MiB and prints its CID: version 1 raw by default, as peers make them.",
          put_run, 1, 4) == 0) {
    return 0;
  }
  commands_argument_init(cmd->arguments[0], "file", 0, 0,
                         "The file to store; '-' for standard input");
  if (!commands_command_option_define(cmd->options[0], "format", "f", str,
                                      "Codec of the block: raw or protobuf") ||
      !commands_command_option_define(cmd->options[1], "mhtype", nullptr, str,
                                      "Hash function: sha2-256 or sha2-512") ||
      !commands_command_option_define(
          cmd->options[2], "cid-version", nullptr, integer,
          "CID version: 1, or 0 for a protobuf block hashed with sha2-256") ||
      !cli_json_option_define(cmd->options[3])) {
    return 0;
  }
  cmd->options[0]->default_string_val = "raw";
  cmd->options[1]->default_string_val = "sha2-256";
  // This has to be 1 as long as the format defaults to raw: with 0, a plain 'zavu block put' would
  // fail the version 0 check in put_run.
  cmd->options[2]->default_int_val = 1;
  return 1;
}

// ---- zavu block get / stat ----

// Opens the store and reads the CID of argument 0 for get and stat.
struct OneBlock {
  // Starts empty so that the destructor can run even when open_one stopped before opening the
  // store.
  LocalStore local{};
  CidBinary cid{};
  // Points into cid of the same object. A OneBlock must therefore not be copied: the copy's parts
  // would refer to the first object, and both destructors would close the same store.
  CidBinaryParts parts{};      // parts.multihash keys the block in the store
  const char* text = nullptr;  // as given
  ~OneBlock() { zavu_cmd_zavu_close_local_store(&local); }
};

// The parts of a CID that zavu_cmd_zavu_read_cid_binary read, which parses.
CidBinaryParts parts_of(const CidBinary& cid) {
  // The result points into cid, which must outlive it and stay where it is; a temporary would
  // leave the pointers dangling.
  CidBinaryParts parts{};
  (void)cid_binary_parse(cid.bytes, cid.sz, &parts);
  return parts;
}

// Reads the CID first, so a malformed one fails without opening the store. On false the caller
// simply returns, and the destructor of OneBlock cleans up.
bool open_one(Request* request, OneBlock* one) {
  int count = 0;
  const char* const* words = cli_argument_values(request, 0, &count);
  if (count != 1 ||
      !zavu_cmd_zavu_read_cid_binary(request, words[0], std::strlen(words[0]), &one->cid))
    return false;
  // Taken from one->cid, the CID's final place, because parts keeps pointers into it.
  one->parts = parts_of(one->cid);
  one->text = words[0];
  // block get and stat only read: the store is opened for reading.
  return zavu_cmd_zavu_open_local_store_for_reading(request, &one->local) != 0;
}

// Names the block in a failure to read it, once: a fetch that found no peer
// names it already.
void not_in_store(Request* request, const char* cid_text) {
  OsError* error = request->opt_error;
  // ENOENT replaces the whole message, while other errors keep their text and gain a prefix. The
  // search is for the CID as typed, so a message that spells the same CID in another way still
  // gets the prefix.
  if (error != nullptr && error->errno_value == ENOENT) {
    os_error_set(error, ENOENT, "block %s is not in the local store", cid_text);
  } else if (error == nullptr || std::strstr(error->message, cid_text) == nullptr) {
    os_error_prefix(error, "block %s", cid_text);
  }
}

// Through the daemon the block comes from the connected peers when the store
// lacks it (graph_node_open_for_reading's store fetches it).
int get_run(Request* request) {
  int count = 0;
  const char* const* words = cli_argument_values(request, 0, &count);
  CidBinary cid{};
  if (count != 1 || !zavu_cmd_zavu_read_cid_binary(request, words[0], std::strlen(words[0]), &cid))
    return 0;
  GraphNode node{};
  if (graph_node_open_for_reading(request, &node) == 0) return 0;
  // One block is asked for: the links of a protobuf node are not fetched.
  if (node.session != nullptr) exchange_session_prefetch(node.session, 0);
  const FilegraphStore* store = &node.local.store;
  FilegraphBuffer block{};
  int ok = store->get(store->ctx, &cid, &block, request->opt_error);
  // An empty block has nothing to write and counts as success. A short count from fwrite sets ok
  // to 0, and the buffer and the node are still released below.
  if (!ok) {
    not_in_store(request, words[0]);
  } else if (request->out_stream != nullptr && block.sz > 0 &&
             std::fwrite(block.bytes, 1, block.sz, request->out_stream) != block.sz) {
    os_error_set_errno(request->opt_error, errno, "cannot write to standard output");
    ok = 0;
  }
  filegraph_buffer_free(&block);
  graph_node_close(&node);
  return ok;
}

int stat_run(Request* request) {
  OneBlock one;
  if (!open_one(request, &one)) return 0;
  std::uint64_t size = 0;
  // Looks up by multihash, not by the whole CID, so a version 0 and a version 1 CID of the same
  // bytes find the same block.
  if (!blockstore_size(one.local.store, one.parts.multihash, one.parts.multihash_sz, &size,
                       request->opt_error)) {
    not_in_store(request, one.text);
    return 0;
  }
  // Copied into a string so that the text lasts through either form of output.
  const std::string key = cid_binary_text(&one.cid).text;
  // Through the daemon: the peer it came from, when the exchange received it.
  ExchangeEngine* exchange =
      request->invoc_context != nullptr ? request->invoc_context->opt_exchange : nullptr;
  char from[REPO_CONFIG_PEER_ID_SIZE] = "";
  // Without an exchange, or when it has no source for this block, FromPeer is left out and the
  // command still succeeds.
  const bool fetched = exchange != nullptr && exchange_block_source(exchange, &one.cid, from) == 1;
  if (cli_json_wanted(request)) {
    nlohmann::ordered_json fields = {{"Key", key}, {"Size", size}};
    if (fetched) fields["FromPeer"] = from;
    return cli_json_say(request, fields);
  }
  return cli_say(request, "Key: %s", key.c_str()) &&
         cli_say(request, "Size: %llu", static_cast<unsigned long long>(size)) &&
         (!fetched || cli_say(request, "FromPeer: %s", from));
}

// A command of one CID argument and one option, which `define_option` makes.
int one_cid_new(Command* cmd, const char* tagline, const char* description, CommandHook run,
                int (*define_option)(CommandOption*)) {
  if (commands_command_define(cmd, tagline, description, run, 1, 1) == 0) return 0;
  // The 1 and 0 make the argument required and single; rm_new passes 1 and 1 to take several.
  commands_argument_init(cmd->arguments[0], "cid", 1, 0, "The CID of the block");
  return define_option(cmd->options[0]);
}

int get_new(Command* cmd) {
  return one_cid_new(cmd, "Write a block's bytes to standard output.",
                     "\nWrites the bytes of the block CID, as stored, to standard output.\n"
                     "Through the daemon, a block the store lacks is fetched from the\n"
                     "connected peers (and kept, unpinned), waiting at most --timeout\n"
                     "for one that has it.",
                     get_run, graph_timeout_option_define);
}

int stat_new(Command* cmd) {
  return one_cid_new(cmd, "Print a block's CID and size.",
                     "\nPrints 'Key: <cid>' and 'Size: <bytes>' of the block CID, then, for\n"
                     "a block the daemon received from a peer since it started (one of\n"
                     "the latest 4096), 'FromPeer: <peer id>'; with --json, {\"Key\",\n"
                     "\"Size\", \"FromPeer\" (only then)}.",
                     stat_run, cli_json_option_define);
}

// ---- zavu block rm ----

int rm_run(Request* request) {
  int count = 0;
  const char* const* words = cli_argument_values(request, 0, &count);
  // Entry i of cids, read and words belongs to the same argument. Both vectors get their full size
  // here, because growing read later would move the bytes that cids points to.
  std::vector<CidBinaryParts> cids(static_cast<std::size_t>(count));
  std::vector<CidBinary> read(static_cast<std::size_t>(count));  // cids point into these
  for (int i = 0; i < count; ++i) {
    const auto at = static_cast<std::size_t>(i);
    // All CIDs are read before the store is opened, so one malformed word fails the command with
    // nothing removed.
    if (!zavu_cmd_zavu_read_cid_binary(request, words[i], std::strlen(words[i]), &read[at])) {
      return 0;
    }
    cids[at] = parts_of(read[at]);
  }
  LocalStore local{};
  int ok = zavu_cmd_zavu_open_local_store(request, nullptr, &local);
  // A pinned block stays unless forced: removing it would leave its pin
  // promising what the store no longer holds, and every later gc failing.
  const bool force = option(request, 0)->default_bool_val != 0;
  std::string pinned;
  if (ok && !force) {
    std::vector<FilegraphKeeper> asked(cids.size());
    for (std::size_t i = 0; i < cids.size(); ++i) {
      asked[i].multihash = cids[i].multihash;
      asked[i].multihash_sz = cids[i].multihash_sz;
    }
    // One call answers for all the blocks: an entry whose kind stays 0 is kept by no pin, and the
    // others name the pin in their pin field.
    ok = filegraph_pins_keeping(local.store, asked.data(), asked.size(), request->opt_error);
    // Failing to read the pins counts as a refusal, since a pinned block could otherwise be
    // deleted unnoticed.
    if (!ok) {
      os_error_prefix(request->opt_error,
                      "cannot tell whether the blocks are pinned (--force removes them anyway)");
    }
    for (std::size_t i = 0; ok && i < asked.size(); ++i) {
      if (asked[i].kind == 0) continue;
      // Gathers every kept block, so two of them give "block A is kept by the recursive pin R;
      // block B is kept by the direct pin B".
      pinned += pinned.empty() ? "" : "; ";
      pinned += std::string("block ") + words[i] + " is kept by the " +
                (asked[i].kind == FILEGRAPH_PIN_RECURSIVE ? "recursive" : "direct") + " pin " +
                cid_binary_text(&asked[i].pin).text;
    }
  }
  // Decided before the loop that deletes, so one pinned block among ten leaves all ten in place.
  if (ok && !pinned.empty()) {
    os_error_set(request->opt_error, EPERM,
                 "%s: nothing was removed ('zavu pin rm' the pin first, or --force)",
                 pinned.c_str());
    ok = 0;
  }
  std::string missing;
  int missing_count = 0;
  for (int i = 0; ok && i < count; ++i) {
    const CidBinaryParts& cid = cids[static_cast<std::size_t>(i)];
    // A separate error for each block keeps a missing one from marking the request as failed while
    // the loop goes on.
    OsError error{};
    if (blockstore_delete(local.store, cid.multihash, cid.multihash_sz, &error)) {
      ok = cli_say(request, "removed %s", words[i]);
    } else if (error.errno_value == ENOENT) {
      missing += missing.empty() ? "" : ", ";
      missing += words[i];
      ++missing_count;
    } else {
      // Any other error ends the loop; blocks removed before it stay removed.
      os_error_set(request->opt_error, error.errno_value, "block %s: %s", words[i], error.message);
      ok = 0;
    }
  }
  zavu_cmd_zavu_close_local_store(&local);
  // Reported only if nothing worse happened, so an earlier error is not overwritten. A count of 1
  // picks the singular text, and 2 or more list the CIDs separated by commas.
  if (ok && missing_count > 0) {
    os_error_set(request->opt_error, ENOENT,
                 missing_count == 1 ? "block %s is not in the local store"
                                    : "blocks %s are not in the local store",
                 missing.c_str());
    ok = 0;
  }
  return ok;
}

int rm_new(Command* cmd) {
  if (commands_command_define(
          cmd, "Remove blocks from the local store.",
          "\nRemoves each block CID and says so; a block that is not there is named\n"
          "at the end, with exit status 1, and the others are still removed. A\n"
          "pinned block (a directly pinned root, or any block a recursive pin\n"
          "reaches) is refused, naming its pin, and then nothing is removed;\n"
          "--force removes it all the same.",
          rm_run, 1, 1) == 0) {
    return 0;
  }
  commands_argument_init(cmd->arguments[0], "cid", 1, 1, "The CIDs of the blocks");
  return commands_command_option_define(cmd->options[0], "force", "f", boolean,
                                        "Remove pinned blocks too");
}

int free_command(Command* cmd) {
  commands_command_free(cmd);
  return 1;
}

// Static storage keeps this table valid after the parent Command is freed, which
// zavu_cmd_zavu_api_route relies on when it walks the tree.
const CommandEntry kBlockCommands[] = {
    {"put", put_new, free_command},
    {"get", get_new, free_command},
    {"stat", stat_new, free_command},
    {"rm", rm_new, free_command},
};

}  // namespace

int zavu_cmd_zavu_block_command_new(Command* cmd) {
  // Set before commands_command_define runs, which therefore has to leave these two fields as they
  // are. The null hook passed to it gives the parent no action of its own.
  cmd->children = kBlockCommands;
  cmd->child_count = static_cast<int>(std::size(kBlockCommands));
  return commands_command_define(
      cmd, "Store and read single blocks.",
      "\nBlocks are kept in the local store by their multihash: any CID of the\n"
      "same bytes (version 0 or 1) names the same block.",
      nullptr, 0, 0);
}

int zavu_cmd_zavu_block_command_free(Command* cmd) {
  commands_command_free(cmd);
  return 1;
}
