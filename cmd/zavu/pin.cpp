// `zavu pin add|rm|ls` and `zavu repo gc`: what the store keeps.

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <iterator>
#include <string>

#include "cmd/zavu/graph_common.h"
#include "zavu/cmd/zavu/graph_commands.h"
#include "zavu/commands/cli/output.h"
#include "zavu/repo/blockstore/blockstore.h"

namespace {

// One -r decides the kind for every CID of the call. The && keeps the order: "pinned ..." is
// printed only once filegraph_pin_add has succeeded, and a failed write fails the lambda too.
int pin_add_run(Request* request) {
  // The parser writes a given option over its default, so default_bool_val is 1 after -r and the
  // definition's own default otherwise.
  const int kind = graph_option(request, "recursive")->default_bool_val ? FILEGRAPH_PIN_RECURSIVE
                                                                        : FILEGRAPH_PIN_DIRECT;
  return graph_each_argument(
      request, [request, kind](GraphNode& node, const FilegraphCid& cid, const char*) {
        return filegraph_pin_add(node.base.store, &cid, kind, request->opt_error) &&
               cli_say(request, "pinned %s %s", graph_cid_text(&cid).c_str(),
                       kind == FILEGRAPH_PIN_RECURSIVE ? "recursively" : "directly");
      });
}

// Works like pin_add_run, but passes no kind: the CID alone says which pin goes.
int pin_rm_run(Request* request) {
  return graph_each_argument(request,
                             [request](GraphNode& node, const FilegraphCid& cid, const char*) {
                               return filegraph_pin_rm(node.base.store, &cid, request->opt_error) &&
                                      cli_say(request, "unpinned %s", graph_cid_text(&cid).c_str());
                             });
}

// Callback of filegraph_pin_list. ctx is the Request that pin_ls_run hands over; a failed write is
// passed back as 0, with the reason already in the request's opt_error.
int say_pin(void* ctx, const FilegraphCid* cid, int kind) {
  return cli_say(static_cast<Request*>(ctx), "%s %s", graph_cid_text(cid).c_str(),
                 kind == FILEGRAPH_PIN_RECURSIVE ? "recursive" : "direct");
}

int pin_ls_run(Request* request) {
  GraphNode node{};
  if (graph_node_open(request, nullptr, &node) == 0) return 0;
  // The result is kept until the node is closed, so a failed listing closes it too. A node that
  // did not open is left alone above.
  const int ok = filegraph_pin_list(node.base.store, say_pin, request, request->opt_error);
  graph_node_close(&node);
  return ok;
}

// What say_removed needs between calls. failed lets graph_collect_garbage tell a write that failed
// from a collection that failed.
struct Said {
  std::FILE* out;
  int failed;
};

// Callback of filegraph_gc, called with a removed block's multihash. Returns 0 only when its line
// could not be written.
int say_removed(void* ctx, const unsigned char* multihash, std::size_t multihash_sz,
                std::uint64_t) {
  auto* said = static_cast<Said*>(ctx);
  // A null stream means that no report is wanted, which is no failure.
  if (said->out == nullptr) return 1;
  // The store keys blocks by multihash alone: they are named as raw blocks.
  FilegraphCid cid{};
  // A multihash that gives no CID gets no line, but the answer is 1 all the same: a name that
  // cannot be printed does not fail the collection.
  if (filegraph_cid_make(1, FILEGRAPH_CODEC_RAW, multihash, multihash_sz, &cid) == 0) return 1;
  if (std::fprintf(said->out, "removed %s\n", graph_cid_text(&cid).c_str()) < 0) {
    said->failed = 1;
    return 0;
  }
  return 1;
}

int repo_gc_run(Request* request) {
  GraphNode node{};
  if (graph_node_open(request, nullptr, &node) == 0) return 0;
  const int ok = graph_collect_garbage(node.base.store, request->out_stream, request->opt_error);
  graph_node_close(&node);
  return ok;
}

// Defines a command without options. It sets up arguments[0] only, so argument_count must be 0 or
// 1: a second argument would stay without a name, which the parser refuses.
int define(Command* cmd, const char* tagline, const char* description, int argument_count,
           CommandHook run) {
  if (commands_command_define(cmd, tagline, description, run, argument_count, 0) == 0) return 0;
  if (argument_count > 0 &&
      commands_argument_init(cmd->arguments[0], "cid", 1, 1, "CIDs (or CID/path)") == 0) {
    return 0;
  }
  return 1;
}

// Does not use define, because it needs an option as well: the last two numbers below are one
// argument and one option, which makes arguments[0] and options[0] available.
int pin_add_new(Command* cmd) {
  const char* description =
      "\nPins each CID: a direct pin keeps its block, a recursive pin (-r) its\n"
      "block and every block below it, when 'zavu repo gc' runs. A recursive\n"
      "pin is refused unless every block below is in the store.";
  if (commands_command_define(cmd, "Pin content, directly or recursively (-r).", description,
                              pin_add_run, 1, 1) == 0) {
    return 0;
  }
  // "recursive" must stay the same as the name pin_add_run looks up.
  if (commands_argument_init(cmd->arguments[0], "cid", 1, 1, "CIDs (or CID/path)") == 0 ||
      commands_command_option_define(cmd->options[0], "recursive", "r", boolean,
                                     "Pin every block below too") == 0) {
    return 0;
  }
  return 1;
}

int pin_rm_new(Command* cmd) {
  return define(cmd, "Remove pins.", "\nRemoves the pin of each CID.", 1, pin_rm_run);
}

int pin_ls_new(Command* cmd) {
  return define(cmd, "List the pins.", "\nPrints \"<cid> recursive\" or \"<cid> direct\" per pin.",
                0, pin_ls_run);
}

int free_command(Command* cmd) {
  commands_command_free(cmd);
  return 1;
}

const CommandEntry kPinCommands[] = {
    {"add", pin_add_new, free_command},
    {"rm", pin_rm_new, free_command},
    {"ls", pin_ls_new, free_command},
};

}  // namespace

// Collects garbage for `repo gc` or another caller; with a null opt_out it removes blocks without
// printing.
int graph_collect_garbage(BlockStore* blocks, std::FILE* opt_out, OsError* opt_error) {
  Said said{opt_out, 0};
  std::uint64_t cnt = 0;
  std::uint64_t bytes = 0;
  const int ok = filegraph_gc(blocks, say_removed, &said, &cnt, &bytes, opt_error);
  // Looked at before ok, so that the caller hears of the failed output whatever filegraph_gc
  // returned.
  if (said.failed) {
    os_error_set_errno(opt_error, errno, "cannot write to standard output");
    return 0;
  }
  // The totals are printed only after a full success. A failure here returns 0 although the blocks
  // are already gone.
  if (ok && opt_out != nullptr &&
      std::fprintf(opt_out, "removed %" PRIu64 " blocks, %" PRIu64 " bytes\n", cnt, bytes) < 0) {
    os_error_set_errno(opt_error, errno, "cannot write to standard output");
    return 0;
  }
  return ok;
}

int zavu_cmd_zavu_pin_command_new(Command* cmd) {
  cmd->children = kPinCommands;
  cmd->child_count = static_cast<int>(std::size(kPinCommands));
  // Without a run hook, `zavu pin` alone ends in the parser as a missing subcommand: help on
  // standard error and exit status 2.
  return commands_command_define(
      cmd, "Pin content so that garbage collection keeps it.",
      "\nAdds, removes and lists the pins of the store: 'zavu repo gc' removes\n"
      "every block that no pin reaches.",
      nullptr, 0, 0);
}

int zavu_cmd_zavu_pin_command_free(Command* cmd) { return free_command(cmd); }

int zavu_cmd_zavu_repo_gc_command_new(Command* cmd) {
  return define(cmd, "Remove every block that no pin reaches.",
                "\nRemoves from the store every block that no pin reaches and prints\n"
                "\"removed <cid>\" for each (named as a raw block: the store keeps blocks\n"
                "by multihash), then how many blocks and bytes it removed.",
                0, repo_gc_run);
}

int zavu_cmd_zavu_repo_gc_command_free(Command* cmd) { return free_command(cmd); }
