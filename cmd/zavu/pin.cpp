// `zavu pin add|rm|ls` and `zavu repo gc`: what the store keeps.

#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <string>

#include "cmd/zavu/graph_common.h"
#include "commands/cli/json.h"
#include "zavu/cmd/zavu/graph_commands.h"
#include "zavu/commands/cli/output.h"
#include "zavu/repo/blockstore/blockstore.h"

namespace {

// Settles one pin kind for the whole command, then hands graph_each_argument a lambda that
// fetches, pins and reports one CID at a time. The order matters: a "pinned" line is printed only
// once filegraph_pin_add has succeeded, and a failed fetch returns before the store's pins are
// touched.
int pin_add_run(Request* request) {
  const CommandOption* recursive = graph_option(request, "recursive");
  const CommandOption* direct = graph_option(request, "direct");
  // --recursive has the default value 1 (set in pin_add_new), so its value alone cannot show a
  // conflict: plain --direct arrives with recursive 1 and direct 1. Testing `given` lets that
  // through as a direct pin and refuses only a --recursive the user gave. A --recursive given with
  // the value 0 also selects the direct kind.
  if (recursive->given && recursive->default_bool_val && direct->default_bool_val) {
    return cli_usage_error(request, "options --recursive and --direct exclude each other");
  }
  // Recursive unless asked otherwise, as `add` pins.
  const int kind = direct->default_bool_val || (recursive->given && !recursive->default_bool_val)
                       ? FILEGRAPH_PIN_DIRECT
                       : FILEGRAPH_PIN_RECURSIVE;
  return graph_each_argument(
      request, [request, kind](GraphNode& node, const CidBinary& cid, const char*) {
        // In the daemon what is missing comes from peers first.
        const std::string text = cid_binary_text(&cid).text;
        // The last argument is true for a recursive pin, which needs the blocks below as well; a
        // direct pin needs its own block alone.
        if (graph_fetch_graph(request, &node, &cid, kind == FILEGRAPH_PIN_RECURSIVE) == 0) {
          os_error_prefix(request->opt_error, "cannot pin %s", text.c_str());
          graph_name_once(request, text.c_str());
          return 0;
        }
        if (filegraph_pin_add(node.base.store, &cid, kind, request->opt_error) == 0) {
          graph_name_once(request, text.c_str());
          return 0;
        }
        // Uses the same keys and type words as say_pin, so that a script reads the output of `pin
        // add` and `pin ls` alike; change both together.
        if (cli_json_wanted(request)) {
          return cli_json_say(request,
                              {{"Cid", cid_binary_text(&cid).text},
                               {"Type", kind == FILEGRAPH_PIN_RECURSIVE ? "recursive" : "direct"}});
        }
        return cli_say(request, "pinned %s %s", cid_binary_text(&cid).text,
                       kind == FILEGRAPH_PIN_RECURSIVE ? "recursively" : "directly");
      });
}

// Removes, then reports: the && skips the message when the removal fails, and a failed write makes
// the argument fail too, although its pin is already gone.
int pin_rm_run(Request* request) {
  return graph_each_argument(request,
                             [request](GraphNode& node, const CidBinary& cid, const char*) {
                               return filegraph_pin_rm(node.base.store, &cid, request->opt_error) &&
                                      cli_say(request, "unpinned %s", cid_binary_text(&cid).text);
                             });
}

// Callback of filegraph_pin_list, called with the Request that pin_ls_run passed as `ctx`. It
// returns the result of the write, so that a failed write reaches the listing.
int say_pin(void* ctx, const CidBinary* cid, int kind) {
  auto* request = static_cast<Request*>(ctx);
  const char* type = kind == FILEGRAPH_PIN_RECURSIVE ? "recursive" : "direct";
  if (cli_json_wanted(request)) {
    return cli_json_say(request, {{"Cid", cid_binary_text(cid).text}, {"Type", type}});
  }
  return cli_say(request, "%s %s", cid_binary_text(cid).text, type);
}

int pin_ls_run(Request* request) {
  GraphNode node{};
  if (graph_node_open_for_reading(request, &node) == 0) return 0;
  const int ok = filegraph_pin_list(node.base.store, say_pin, request, request->opt_error);
  // The result is held in `ok` so that the node is closed whether the listing worked or not. After
  // a failed open there is nothing to close, hence the early return above.
  graph_node_close(&node);
  return ok;
}

// What collect shares with say_removed during one collection. `failed` lets collect tell a broken
// output stream from an error of the collection itself.
struct Said {
  std::FILE* out;
  int failed;
};

int say_removed(void* ctx, const CidBinary* name, std::uint64_t) {
  auto* said = static_cast<Said*>(ctx);
  if (std::fprintf(said->out, "removed %s\n", cid_binary_text(name).text) < 0) {
    said->failed = 1;
    return 0;
  }
  return 1;
}

// Collects garbage and says what went on `opt_out` (may be null): each
// removed block when `verbose`, then the counts.
int collect(BlockStore* blocks, std::FILE* opt_out, bool verbose, OsError* opt_error) {
  Said said{opt_out, 0};
  FilegraphGcCounts counts{};
  // say_removed is passed only when there is a stream and names are wanted, so it can write to
  // `out` without a null check.
  const int ok = filegraph_gc(blocks, opt_out != nullptr && verbose ? say_removed : nullptr, &said,
                              &counts, opt_error);
  // Looked at before `ok`: when a write failed, the message is about the output, whatever
  // filegraph_gc returned after its callback gave 0.
  if (said.failed) {
    os_error_set_errno(opt_error, errno, "cannot write to standard output");
    return 0;
  }
  if (!ok || opt_out == nullptr) return ok;
  int written = std::fprintf(opt_out, "removed %" PRIu64 " blocks, %" PRIu64 " bytes\n",
                             counts.removed_cnt, counts.removed_bytes);
  // The second line is tried only if the first was written, and `written` then holds the result of
  // the last attempt, so the one check below covers both. With 5 removed blocks, 2 of them below
  // direct pins, both lines appear; with 0 below, just the first.
  if (written >= 0 && counts.below_direct_cnt > 0) {
    written = std::fprintf(opt_out,
                           "%" PRIu64
                           " of them below directly pinned roots, which keep their "
                           "own block only: 'zavu pin add CID' pins all below\n",
                           counts.below_direct_cnt);
  }
  if (written < 0) {
    os_error_set_errno(opt_error, errno, "cannot write to standard output");
    return 0;
  }
  return 1;
}

// Opens the node with graph_node_open, not the for-reading variant that `pin ls` uses, because
// collecting removes blocks.
int repo_gc_run(Request* request) {
  GraphNode node{};
  if (graph_node_open(request, nullptr, &node) == 0) return 0;
  const int ok =
      collect(node.base.store, request->out_stream,
              graph_option(request, "verbose")->default_bool_val != 0, request->opt_error);
  graph_node_close(&node);
  return ok;
}

// Defines a command without options and with at most one kind of argument, the CIDs. Only
// arguments[0] is set up, so an `argument_count` above 1 would need more code here.
int define(Command* cmd, const char* tagline, const char* description, int argument_count,
           CommandHook run) {
  if (commands_command_define(cmd, tagline, description, run, argument_count, 0) == 0) return 0;
  // Without arguments there is no arguments[0] to touch, so the count is tested first.
  if (argument_count > 0 &&
      commands_argument_init(cmd->arguments[0], "cid", 1, 1, "CIDs (or CID/path)") == 0) {
    return 0;
  }
  return 1;
}

int pin_add_new(Command* cmd) {
  const char* description =
      "\nPins each CID: a recursive pin (the default) keeps its block and every\n"
      "block below it when 'zavu repo gc' runs, a direct pin (--direct) its own\n"
      "block only. A recursive pin is refused unless every block below is in\n"
      "the store; it replaces a direct pin of the same CID. Through the daemon,\n"
      "what the store lacks is fetched from the connected peers first, each\n"
      "block waiting at most --timeout for a peer that has it.";
  // The 1 and the 4 are the numbers of arguments and options. The definitions below fill these
  // slots by index, so this call comes first, and a further option needs a higher count as well as
  // its own definition.
  if (commands_command_define(cmd, "Pin content, recursively or directly (--direct).", description,
                              pin_add_run, 1, 4) == 0) {
    return 0;
  }
  if (commands_argument_init(cmd->arguments[0], "cid", 1, 1, "CIDs (or CID/path)") == 0 ||
      commands_command_option_define(cmd->options[0], "recursive", "r", boolean,
                                     "Pin every block below too") == 0 ||
      commands_command_option_define(cmd->options[1], "direct", nullptr, boolean,
                                     "Pin the block alone") == 0 ||
      cli_json_option_define(cmd->options[2]) == 0 ||
      graph_timeout_option_define(cmd->options[3]) == 0) {
    return 0;
  }
  // Makes recursive pinning the default. pin_add_run relies on this value together with `given`,
  // so the two must change together.
  cmd->options[0]->default_bool_val = 1;
  return 1;
}

int pin_rm_new(Command* cmd) {
  return define(cmd, "Remove pins.", "\nRemoves the pin of each CID.", 1, pin_rm_run);
}

int pin_ls_new(Command* cmd) {
  if (commands_command_define(
          cmd, "List the pins.",
          "\nPrints \"<cid> recursive\" or \"<cid> direct\" per pin: a direct pin\n"
          "keeps its own block only, not the blocks below it. With --json,\n"
          "each pin is {\"Cid\", \"Type\"}.",
          pin_ls_run, 0, 1) == 0) {
    return 0;
  }
  return cli_json_option_define(cmd->options[0]);
}

int free_command(Command* cmd) {
  commands_command_free(cmd);
  return 1;
}

// The parent command keeps a pointer to this table, not a copy, so it needs static storage. Each
// row pairs a name with the functions that build and free the command.
const CommandEntry kPinCommands[] = {
    {"add", pin_add_new, free_command},
    {"rm", pin_rm_new, free_command},
    {"ls", pin_ls_new, free_command},
};

}  // namespace

// The quiet form for callers outside this file: removed blocks are not named, and a null `opt_out`
// drops the counts as well.
int graph_collect_garbage(BlockStore* blocks, std::FILE* opt_out, OsError* opt_error) {
  return collect(blocks, opt_out, false, opt_error);
}

// The parent has no run hook (null below), so it does nothing itself but lead to its children.
// Their count is taken from the table, so a new row needs no other change.
int zavu_cmd_zavu_pin_command_new(Command* cmd) {
  cmd->children = kPinCommands;
  cmd->child_count = static_cast<int>(std::size(kPinCommands));
  return commands_command_define(
      cmd, "Pin content so that garbage collection keeps it.",
      "\nAdds, removes and lists the pins of the store: 'zavu repo gc' removes\n"
      "every block that no pin reaches.",
      nullptr, 0, 0);
}

int zavu_cmd_zavu_pin_command_free(Command* cmd) { return free_command(cmd); }

int zavu_cmd_zavu_repo_gc_command_new(Command* cmd) {
  if (commands_command_define(
          cmd, "Remove every block that no pin keeps.",
          "\nRemoves from the store every block that no pin keeps and prints how\n"
          "many blocks and bytes it removed, and how many of them lay below\n"
          "directly pinned roots when any did. With --verbose it first prints\n"
          "\"removed <cid>\" per block: the CID a link below a direct pin named it\n"
          "by, else a protobuf node's version 0 CID or a raw block's version 1\n"
          "CID, as 'zavu add' prints them (the store keeps blocks by multihash).",
          repo_gc_run, 0, 1) == 0) {
    return 0;
  }
  // repo_gc_run looks this option up by the name "verbose", so a new name must be changed there
  // too.
  return commands_command_option_define(cmd->options[0], "verbose", "v", boolean,
                                        "Name each removed block");
}

int zavu_cmd_zavu_repo_gc_command_free(Command* cmd) { return free_command(cmd); }
