// `zavu cat` and `zavu ls`: a file's bytes, a directory's entries.

#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

#include "cmd/zavu/graph_common.h"
#include "zavu/cmd/zavu/graph_commands.h"
#include "zavu/commands/cli/output.h"
#include "zavu/filegraph/export.h"
#include "zavu/filegraph/reader.h"

namespace {

int cat_run(Request* request) {
  int count = 0;
  const char* const* args = cli_argument_values(request, 0, &count);
  GraphNode node{};
  if (graph_node_open(request, nullptr, &node) == 0) return 0;
  int ok = 1;
  // The bytes go straight to standard output's descriptor, leaf by leaf;
  // anything the stream holds goes first.
  if (request->out_stream != nullptr) std::fflush(request->out_stream);
  const int fd = request->out_stream != nullptr ? fileno(request->out_stream) : -1;
  for (int i = 0; ok && i < count; ++i) {
    FilegraphCid cid{};
    ok = graph_resolve(request, &node.local.store, args[i], &cid);
    if (ok && fd >= 0) {
      ok = filegraph_write_file(&node.local.store, &cid, fd, request->opt_error);
      if (!ok) os_error_prefix(request->opt_error, "%s", args[i]);
    }
  }
  graph_node_close(&node);
  return ok;
}

// One line per entry: its CID, its size (file bytes for a file, the total
// of its blocks for a directory or link) and its name.
int ls_run(Request* request) {
  int count = 0;
  const char* const* args = cli_argument_values(request, 0, &count);
  GraphNode node{};
  if (graph_node_open(request, nullptr, &node) == 0) return 0;
  const FilegraphStore* store = &node.local.store;
  int ok = 1;
  FilegraphLoaded dir{};
  FilegraphLoaded entry{};
  for (int i = 0; ok && i < count; ++i) {
    FilegraphCid cid{};
    ok = graph_resolve(request, store, args[i], &cid) &&
         filegraph_load(store, &cid, &dir, request->opt_error);
    if (!ok) break;
    if (count > 1) ok = cli_say(request, "%s:", args[i]);
    if (dir.block.kind != FILEGRAPH_KIND_DIRECTORY) {
      ok = ok && cli_say(request, "%s", graph_cid_text(&cid).c_str());
      continue;
    }
    const FilegraphNode& links = dir.block.node;
    for (std::size_t j = 0; ok && j < links.link_cnt; ++j) {
      FilegraphCid child{};
      ok = filegraph_cid_parse(links.links[j].cid, links.links[j].cid_sz, nullptr);
      std::memcpy(child.bytes, links.links[j].cid, links.links[j].cid_sz);
      child.sz = links.links[j].cid_sz;
      ok = ok && filegraph_load(store, &child, &entry, request->opt_error);
      if (!ok) break;
      const std::uint64_t size =
          entry.block.kind == FILEGRAPH_KIND_FILE ? entry.block.filesize : links.links[j].tsize;
      const std::string name(reinterpret_cast<const char*>(links.links[j].name),
                             links.links[j].name_sz);
      ok =
          cli_say(request, "%s %" PRIu64 " %s", graph_cid_text(&child).c_str(), size, name.c_str());
    }
  }
  filegraph_loaded_free(&entry);
  filegraph_loaded_free(&dir);
  graph_node_close(&node);
  return ok;
}

int define(Command* cmd, const char* tagline, const char* description, const char* argument,
           const char* argument_description, CommandHook run) {
  cmd->help_text.tagline = tagline;
  cmd->help_text.short_description = description;
  cmd->argument_count = 1;
  cmd->option_count = 0;
  if (commands_command_init(cmd) == 0) return 0;
  if (commands_argument_init(cmd->arguments[0], argument, 1, 1, argument_description) == 0) {
    return 0;
  }
  cmd->run = run;
  return 1;
}

}  // namespace

int zavu_cmd_zavu_cat_command_new(Command* cmd) {
  return define(cmd, "Write a file's bytes to standard output.",
                "\nWrites the bytes of each file named, in order, to standard output, one\n"
                "block at a time. CID/path names a file inside a directory.",
                "cid", "The file: CID or CID/path/in/directory", cat_run);
}

int zavu_cmd_zavu_cat_command_free(Command* cmd) {
  commands_command_free(cmd);
  return 1;
}

int zavu_cmd_zavu_ls_command_new(Command* cmd) {
  return define(cmd, "List a directory.",
                "\nPrints \"<cid> <size> <name>\" for each entry of the directory, in name\n"
                "order: the size is the file's bytes for a file, the bytes of all its\n"
                "blocks for a directory or a symbolic link. A file is listed as its CID\n"
                "alone.",
                "cid", "The directory: CID or CID/path", ls_run);
}

int zavu_cmd_zavu_ls_command_free(Command* cmd) {
  commands_command_free(cmd);
  return 1;
}
