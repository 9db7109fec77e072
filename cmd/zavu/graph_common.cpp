/*
 * Opens and closes the node for the file graph commands and turns their command line words into
 * CIDs. A word goes through graph_parse_cid_path, which splits off the path, and then through
 * graph_resolve, which walks that path in the store, so the node has to be open before
 * graph_resolve is called.
 */
#include "cmd/zavu/graph_common.h"

#include <cerrno>
#include <cstring>

#include "zavu/cid/cid.h"
#include "zavu/cmd/zavu/cid.h"
#include "zavu/filegraph/reader.h"

int graph_node_open(Request* request, const char* opt_holder, GraphNode* node) {
  *node = GraphNode{};
  if (zavu_cmd_zavu_open_local_store(request, opt_holder, &node->base) == 1 &&
      filegraph_local_init(&node->local, node->base.store, request->opt_error) == 1) {
    return 1;
  }
  // The record was zeroed first, so this releases whichever part did open, and callers need not
  // close after a failure.
  graph_node_close(node);
  return 0;
}

void graph_node_close(GraphNode* node) {
  // The file graph's store sits on base.store, so it goes first.
  filegraph_local_free(&node->local);
  zavu_cmd_zavu_close_local_store(&node->base);
}

int graph_parse_cid_path(Request* request, const char* text, FilegraphCid* cid, std::string* path) {
  const char* slash = std::strchr(text, '/');
  // Only the first slash splits: "abc/x/y" gives length 3 and path "x/y", while "abc" and "abc/"
  // both give an empty path.
  const std::size_t len =
      slash != nullptr ? static_cast<std::size_t>(slash - text) : std::strlen(text);
  Cid record{};
  if (zavu_cmd_zavu_read_cid(request, text, len, &record) == 0) return 0;
  const int ok = filegraph_cid_from_record(&record, cid);
  cid_free(&record);
  if (!ok) {
    os_error_set(request->opt_error, EINVAL, "%.*s is not a CID of a file graph",
                 static_cast<int>(len), text);
    return 0;
  }
  *path = slash != nullptr ? std::string(slash + 1) : std::string();
  return 1;
}

int graph_resolve(Request* request, const FilegraphStore* store, const char* text,
                  FilegraphCid* cid) {
  FilegraphCid root{};
  std::string path;
  if (graph_parse_cid_path(request, text, &root, &path) == 0) return 0;
  if (filegraph_resolve(store, &root, path.data(), path.size(), cid, request->opt_error) == 0) {
    // The text is passed as an argument, not as the format, so a percent sign in a path is printed
    // as it stands.
    os_error_prefix(request->opt_error, "%s", text);
    return 0;
  }
  return 1;
}

std::string graph_cid_text(const FilegraphCid* cid) {
  char text[FILEGRAPH_CID_TEXT_MAX];
  if (filegraph_cid_text(cid, text, sizeof text) == 0) return "(not a CID)";
  return text;
}

CommandOption* graph_option(Request* request, const char* long_name) {
  for (int i = 0; i < request->cmd.option_count; ++i) {
    CommandOption* option = request->cmd.options[i];
    // Only the first name of each option is compared, so a short name finds nothing.
    if (option != nullptr && option->name_count > 0 &&
        std::strcmp(option->names[0], long_name) == 0) {
      return option;
    }
  }
  return nullptr;
}
