// `zavu cat` and `zavu ls`: a file's bytes, a directory's entries.

#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/zavu/graph_common.h"
#include "commands/cli/json.h"
#include "zavu/cmd/zavu/graph_commands.h"
#include "zavu/commands/cli/output.h"
#include "zavu/filegraph/export.h"
#include "zavu/filegraph/node.h"
#include "zavu/filegraph/reader.h"

namespace {

int cat_run(Request* request) {
  return graph_each_argument(
      request,
      [request](GraphNode& node, const CidBinary& cid, const char* word) {
        if (graph_write_file(request, &node.local.store, &cid) == 1) return 1;
        // A standard output that takes no more is said as every command says
        // it (and as cat through the daemon does): the file is not at fault.
        if (request->opt_error != nullptr &&
            std::string_view(request->opt_error->message).starts_with(CLI_STDOUT_FAILURE)) {
          return 0;
        }
        os_error_prefix(request->opt_error, "%s", word);
        graph_name_once(request, word);
        return 0;
      },
      true);
}

// One line per entry: its CID, its size (file bytes for a file, the total
// of its blocks for a directory or link) and its name.
int ls_run(Request* request) {
  const bool json = cli_json_wanted(request);
  int count = 0;
  (void)cli_argument_values(request, 0, &count);
  FilegraphLoaded dir{};
  FilegraphLoaded entry{};
  const int ok = graph_each_argument(
      request,
      [&](GraphNode& node, const CidBinary& cid, const char* word) {
        const FilegraphStore* store = &node.local.store;
        // A listing reads the directory and the root of each entry, nothing
        // below them: through the daemon, the entries' roots are asked for
        // together and their own links are not fetched.
        if (node.session != nullptr) exchange_session_prefetch(node.session, 0);
        if (filegraph_load(store, &cid, &dir, request->opt_error) == 0) return 0;
        if (!json && count > 1 && cli_say(request, "%s:", word) == 0) return 0;
        if (dir.block.kind != FILEGRAPH_KIND_DIRECTORY) {
          if (json) {
            return cli_json_say(request, {{"Argument", word}, {"Cid", cid_binary_text(&cid).text}});
          }
          return cli_say(request, "%s", cid_binary_text(&cid).text);
        }
        const FilegraphNode& links = dir.block.node;
        if (node.session != nullptr) {
          std::vector<CidBinary> roots;
          roots.reserve(links.link_cnt);
          for (std::size_t j = 0; j < links.link_cnt; ++j)
            roots.push_back(filegraph_link_cid(&links.links[j]));
          exchange_session_ahead(node.session, roots.data(), roots.size());
        }
        for (std::size_t j = 0; j < links.link_cnt; ++j) {
          const FilegraphLink& link = links.links[j];
          const CidBinary child = filegraph_link_cid(&link);
          if (filegraph_load(store, &child, &entry, request->opt_error) == 0) return 0;
          const std::uint64_t size =
              entry.block.kind == FILEGRAPH_KIND_FILE ? entry.block.filesize : link.tsize;
          if (request->out_stream == nullptr) continue;
          if (json) {
            const char* type = entry.block.kind == FILEGRAPH_KIND_FILE        ? "file"
                               : entry.block.kind == FILEGRAPH_KIND_DIRECTORY ? "directory"
                                                                              : "symlink";
            const nlohmann::ordered_json row = {
                {"Argument", word},
                {"Cid", cid_binary_text(&child).text},
                {"Size", size},
                {"Type", type},
                {"Name", std::string(reinterpret_cast<const char*>(link.name), link.name_sz)}};
            if (cli_json_say(request, row) == 0) return 0;
            continue;
          }
          // The name is written whole, escaped: a NUL or a backslash in it shows.
          std::fprintf(request->out_stream, "%s %" PRIu64 " ", cid_binary_text(&child).text, size);
          cli_write_escaped_bytes(request->out_stream, reinterpret_cast<const char*>(link.name),
                                  link.name_sz);
          if (cli_write_line(request, "", 0) == 0) return 0;
        }
        return 1;
      },
      true);
  filegraph_loaded_free(&entry);
  filegraph_loaded_free(&dir);
  return ok;
}

int define(Command* cmd, const char* tagline, const char* description, const char* argument,
           const char* argument_description, CommandHook run, int json) {
  if (commands_command_define(cmd, tagline, description, run, 1, json + 1) == 0) return 0;
  if (commands_argument_init(cmd->arguments[0], argument, 1, 1, argument_description) == 0 ||
      graph_timeout_option_define(cmd->options[json]) == 0) {
    return 0;
  }
  return json == 0 || cli_json_option_define(cmd->options[0]);
}

}  // namespace

int zavu_cmd_zavu_cat_command_new(Command* cmd) {
  return define(cmd, "Write a file's bytes to standard output.",
                "\nWrites the bytes of each file named, in order, to standard output, one\n"
                "block at a time. CID/path names a file inside a directory.",
                "cid", "The file: CID or CID/path/in/directory", cat_run, 0);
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
                "alone. Names are shown escaped: a control byte, a NUL or a byte that\n"
                "is not UTF-8 as \\xNN, a backslash as \\\\. With --json, each entry is\n"
                "{\"Argument\", \"Cid\", \"Size\", \"Type\", \"Name\"} (a file named alone,\n"
                "{\"Argument\", \"Cid\"}).",
                "cid", "The directory: CID or CID/path", ls_run, 1);
}

int zavu_cmd_zavu_ls_command_free(Command* cmd) {
  commands_command_free(cmd);
  return 1;
}
