// `zavu get`: a file or a directory tree out of the store.

#include <cerrno>
#include <cstdio>
#include <string>

#include "cmd/zavu/graph_common.h"
#include "zavu/cmd/zavu/graph_commands.h"
#include "zavu/commands/cli/output.h"
#include "zavu/commands/context.h"
#include "zavu/filegraph/export.h"

namespace {

int write_stream(void* cls, const void* data, std::size_t size) {
  return size == 0 || std::fwrite(data, 1, size, static_cast<std::FILE*>(cls)) == size ? 1 : 0;
}

// For a client of the daemon's API the tree goes out as a tar stream, which
// the client writes under its OUT (its top entry named as OUT would be by
// default); the client says what it wrote.
int get_remote(Request* request, const FilegraphStore* store, const CidBinary* cid,
               const std::string& name) {
  if (request->out_stream == nullptr) return 1;
  return filegraph_export_tar(store, cid, name.c_str(), write_stream, request->out_stream,
                              request->opt_error);
}

int get_run(Request* request) {
  int count = 0;
  const char* const* args = cli_argument_values(request, 0, &count);
  CommandOption* output = graph_option(request, "output");
  GraphNode node{};
  if (graph_node_open(request, nullptr, &node) == 0) return 0;
  CidBinary cid{};
  int ok = graph_resolve(request, &node.local.store, args[0], &cid);
  std::string out;
  if (ok) {
    out = output->given ? output->default_string_val : cid_binary_text(&cid).text;
    if (request->invoc_context != nullptr && request->invoc_context->remote != 0) {
      ok = get_remote(request, &node.local.store, &cid, cid_binary_text(&cid).text);
      graph_node_close(&node);
      return ok;
    }
    ok = filegraph_export(&node.local.store, &cid, out.c_str(), request->opt_error);
  }
  graph_node_close(&node);
  return ok && cli_say(request, "wrote %s", out.c_str());
}

}  // namespace

int zavu_cmd_zavu_get_command_new(Command* cmd) {
  if (commands_command_define(
          cmd, "Write a file or a directory tree out of the store.",
          "\nWrites what CID (or CID/path) names to OUT, by default a new entry named\n"
          "by its CID in the working directory: a file, a symbolic link, or a\n"
          "directory with everything below it. OUT must not exist; nothing is\n"
          "written outside it, no link is followed, and an entry name that could\n"
          "lead elsewhere (empty, '.', '..', or holding '/' or a NUL) is refused.",
          get_run, 1, 1) == 0) {
    return 0;
  }
  if (commands_argument_init(cmd->arguments[0], "cid", 1, 0, "What to write: CID or CID/path") ==
          0 ||
      commands_command_option_define(cmd->options[0], "output", "o", str,
                                     "Where to write it (must not exist)") == 0) {
    return 0;
  }
  return 1;
}

int zavu_cmd_zavu_get_command_free(Command* cmd) {
  commands_command_free(cmd);
  return 1;
}
