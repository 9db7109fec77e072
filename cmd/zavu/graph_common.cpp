/*
 * Opens a node's store for the graph commands and turns what a user typed into a CID and its
 * bytes. Opening builds layers: the local store, a file graph store over it and, when the
 * request's context carries an exchange, a session whose store takes the place of the local one.
 * Text is first reduced to CID/path, then split at the first slash, then resolved through that
 * store. A node opened here must be closed with graph_node_close, which takes the layers down in
 * reverse.
 */
#include "cmd/zavu/graph_common.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <set>
#include <string_view>
#include <vector>

#include "commands/cli/concat.h"
#include "gateway/http_rules.h"
#include "zavu/cid/cid.h"
#include "zavu/cmd/zavu/cid.h"
#include "zavu/commands/cli/output.h"
#include "zavu/commands/context.h"
#include "zavu/filegraph/export.h"
#include "zavu/filegraph/node.h"
#include "zavu/filegraph/reader.h"

namespace {

// Returns 1 with the node ready, or fails with nothing left open. opt_holder matters only when
// opening for writing; the reading variant does not take it.
int open_node(Request* request, const char* opt_holder, bool for_reading, GraphNode* node) {
  *node = GraphNode{};
  // --timeout is checked whether or not the daemon runs, so that a command
  // is refused the same way through it and on its own.
  const CommandOption* timeout = graph_option(request, "timeout");
  // The option may be absent because the command does not define it, or defined but not given;
  // both fall back to the configured timeout.
  const bool timeout_given = timeout != nullptr && timeout->given != 0;
  std::uint64_t given_ms = 0;
  OsError reason{};
  if (timeout_given &&
      cli_duration_ms(timeout->default_string_val,
                      std::uint64_t{REPO_CONFIG_EXCHANGE_FETCH_TIMEOUT_MAX} * 1000u, &given_ms,
                      &reason) == 0) {
    return cli_usage_error(request, "option --timeout: %s", reason.message);
  }
  const int opened = for_reading ? zavu_cmd_zavu_open_local_store_for_reading(request, &node->base)
                                 : zavu_cmd_zavu_open_local_store(request, opt_holder, &node->base);
  if (opened == 1 &&
      filegraph_local_init(&node->local, node->base.store, request->opt_error) == 1) {
    const Context* context = request->invoc_context;
    // Without an exchange the local store is used alone and session stays null, which
    // graph_fetch_graph takes to mean that there is nothing to fetch.
    if (context == nullptr || context->opt_exchange == nullptr) return 1;
    // The session is built on this copy because node->local.store is replaced by the session's own
    // store below. Given a pointer to local.store instead, the session would end up reading
    // through itself.
    node->own = node->local.store;
    // Both branches yield milliseconds: --timeout 2s gives 2000, and a configured fetch_timeout of
    // 30 seconds gives 30 * 1000 = 30000.
    const unsigned timeout_ms =
        timeout_given
            ? static_cast<unsigned>(given_ms)
            : static_cast<unsigned>(node->base.repo.config.exchange.fetch_timeout) * 1000u;
    if (exchange_session_new(context->opt_exchange, &node->own, timeout_ms, 1, &node->session,
                             request->opt_error) == 1) {
      node->local.store = *exchange_session_store(node->session);
      return 1;
    }
  }
  // Reached from a failure at any layer. The node was zeroed at the start, so the layers never
  // built are still in their empty state when they are closed.
  graph_node_close(node);
  return 0;
}

}  // namespace

int graph_node_open(Request* request, const char* opt_holder, GraphNode* node) {
  return open_node(request, opt_holder, false, node);
}

int graph_node_open_for_reading(Request* request, GraphNode* node) {
  return open_node(request, nullptr, true, node);
}

// The session goes first because it was built on node->own, which stands on the stores released
// after it.
void graph_node_close(GraphNode* node) {
  exchange_session_free(node->session);
  node->session = nullptr;
  filegraph_local_free(&node->local);
  zavu_cmd_zavu_close_local_store(&node->base);
}

namespace {

// The path part of a URL after its scheme (`rest` is "host[:port]/path?q#f"),
// as the gateway's "/zavu/<cid>/<path>": a host "<cid>.zavu.<name>" is the
// root's own origin, whose path is below the root.
std::string url_path(std::string_view rest) {
  const std::size_t end_of_host = rest.find_first_of("/?#");
  std::string_view host = rest.substr(0, end_of_host);
  std::string_view path = end_of_host == std::string_view::npos ? "" : rest.substr(end_of_host);
  path = path.substr(0, path.find_first_of("?#"));
  // User information before the last '@' is dropped, since a dot in it would be taken for the end
  // of the CID label.
  if (const std::size_t at = host.rfind('@'); at != std::string_view::npos) {
    host.remove_prefix(at + 1);
  }
  const std::size_t dot = host.find('.');
  if (dot != std::string_view::npos && host.substr(dot + 1).starts_with("zavu.")) {
    return cli_concat({"/zavu/", host.substr(0, dot), path.empty() ? "/" : path});
  }
  return std::string(path);
}

}  // namespace

// Reduces a pasted URL or /zavu/ path to CID/name/name. Other text is passed through unchecked;
// graph_parse_cid_path reads its CID afterwards.
int graph_unpaste(Request* request, const char* text, std::string* canonical) {
  const std::string_view given = text;
  std::string path;
  if (given.starts_with("zavu://")) {
    path = cli_concat({"/zavu/", given.substr(7)});
  } else if (given.starts_with("http://") || given.starts_with("https://")) {
    path = url_path(given.substr(given.find("//") + 2));
  } else if (given.starts_with("/zavu/")) {
    path = given;
  } else {
    *canonical = given;
    return 1;
  }
  const GatewayPath read = gateway_parse_path(path);
  if (read.route != GatewayRoute::content) {
    os_error_set(request->opt_error, EINVAL, "'%s' is not a path or URL of content: %s", text,
                 read.route == GatewayRoute::bad ? read.reason.c_str()
                                                 : "content is at /zavu/<cid>[/<path>]");
    return 0;
  }
  *canonical = read.cid_text;
  for (const std::string& name : read.names) *canonical += "/" + name;
  return 1;
}

// Splits at the first slash: "C/a/b" gives C and "a/b", while "C" and "C/" both give an empty
// path. *path is written only on success.
int graph_parse_cid_path(Request* request, const char* given, CidBinary* cid, std::string* path) {
  std::string canonical;
  if (graph_unpaste(request, given, &canonical) == 0) return 0;
  const char* text = canonical.c_str();
  const char* slash = std::strchr(text, '/');
  const std::size_t len =
      slash != nullptr ? static_cast<std::size_t>(slash - text) : std::strlen(text);
  if (zavu_cmd_zavu_read_cid_binary(request, text, len, cid) == 0) return 0;
  *path = slash != nullptr ? std::string(slash + 1) : std::string();
  return 1;
}

int graph_resolve(Request* request, const FilegraphStore* store, const char* text, CidBinary* cid) {
  CidBinary root{};
  std::string path;
  if (graph_parse_cid_path(request, text, &root, &path) == 0) return 0;
  if (filegraph_resolve(store, &root, path.data(), path.size(), cid, request->opt_error) == 0) {
    // Only a failed walk gets the user's text put in front; an error from parsing is left as it
    // was reported.
    os_error_prefix(request->opt_error, "%s", text);
    return 0;
  }
  return 1;
}

// Walks the graph depth first with an explicit stack, reading blocks through the session's store
// so that they arrive locally. With whole false only the root block is read.
int graph_fetch_graph(Request* request, GraphNode* node, const CidBinary* root, bool whole) {
  if (node->session == nullptr) return 1;
  const FilegraphStore* store = &node->local.store;
  std::vector<CidBinary> todo{*root};
  std::set<std::string> seen;
  FilegraphBuffer buf{};
  int ok = 1;
  while (ok && !todo.empty()) {
    // A copy, not a reference: pop_back destroys the element, and the pushes below may move the
    // vector's storage.
    const CidBinary cid = todo.back();
    todo.pop_back();
    // Keyed by the CID's bytes, so a block linked from several places is fetched and expanded
    // once.
    if (!seen.emplace(reinterpret_cast<const char*>(cid.bytes), cid.sz).second) continue;
    ok = store->get(store->ctx, &cid, &buf, request->opt_error);
    CidBinaryParts parts{};
    // A failed read ends the loop through ok. A block of another codec is treated as a leaf and
    // adds no children.
    if (!ok || !whole || cid_binary_parse(cid.bytes, cid.sz, &parts) == 0 ||
        parts.codec != CID_PROTOBUF) {
      continue;
    }
    FilegraphNode links{};
    if (filegraph_node_decode(buf.bytes, buf.sz, &links) != FILEGRAPH_OK) continue;
    // Children in reverse, so that they are fetched in the order of the graph.
    for (std::size_t i = links.link_cnt; i > 0; --i) {
      // With links A, B, C the pushes are C, B, A, so A is popped next and its whole subtree is
      // done before B.
      todo.push_back(filegraph_link_cid(&links.links[i - 1]));
    }
    filegraph_node_free(&links);
  }
  filegraph_buffer_free(&buf);
  // What was handed over as it arrived is in the store before it is pinned.
  if (ok) ok = exchange_session_settle(node->session, request->opt_error);
  return ok;
}

int graph_timeout_option_define(CommandOption* option) {
  return commands_command_option_define(
      option, "timeout", nullptr, str,
      "How long to wait for a block no connected peer sends: 500ms, 2s, 1m, 1h, a bare number "
      "in seconds, at most 24h (default: Exchange.FetchTimeout seconds)");
}

// Drops the first "name: " from the error when the name occurs again later. For name "Q/a", "Q/a:
// cannot read Q/a" becomes "cannot read Q/a", and "cannot read Q/a: no b in Q/a" becomes "cannot
// read: no b in Q/a". After any character but a space the match may be part of a longer word, so
// the message is kept.
void graph_name_once(Request* request, const char* name) {
  OsError* error = request->opt_error;
  const std::string_view named = name;
  if (error == nullptr || named.empty()) return;
  std::string message = error->message;
  const std::size_t first = message.find(cli_concat({named, ": "}));
  if (first == std::string::npos ||
      message.find(named, first + named.size()) == std::string::npos) {
    return;
  }
  if (first == 0) {
    message.erase(0, named.size() + 2);
  } else if (message[first - 1] == ' ') {
    message.erase(first - 1, named.size() + 1);
  } else {
    return;
  }
  // Passed through "%s" because the message may hold percent signs taken from a user's path.
  os_error_set(error, error->errno_value, "%s", message.c_str());
}

CommandOption* graph_option(Request* request, const char* long_name) {
  return cli_option(request, long_name);
}

int graph_write_file(Request* request, const FilegraphStore* store, const CidBinary* cid) {
  std::FILE* out = request->out_stream;
  if (out == nullptr) return 1;
  // Anything the stream holds goes first; then the bytes go straight to its
  // descriptor, leaf by leaf.
  std::fflush(out);
  const int fd = fileno(out);
  if (fd >= 0) return filegraph_write_file(store, cid, fd, request->opt_error);
  // A stream with no descriptor of its own (a response of the daemon's API).
  FilegraphFileReader reader{};
  // A failed open is not returned here: the loop's first test catches it, so filegraph_file_free
  // runs on every way out.
  int ok = filegraph_file_open(&reader, store, cid, request->opt_error);
  for (;;) {
    const unsigned char* data = nullptr;
    std::size_t data_sz = 0;
    if (!ok || filegraph_file_next(&reader, &data, &data_sz, request->opt_error) == 0) {
      ok = 0;
      break;
    }
    // A successful read of zero bytes marks the end of the file, so an empty file writes nothing
    // and still returns 1.
    if (data_sz == 0) break;
    if (std::fwrite(data, 1, data_sz, out) != data_sz) {
      os_error_set_errno(request->opt_error, errno, "cannot write to standard output");
      ok = 0;
      break;
    }
  }
  filegraph_file_free(&reader);
  return ok;
}
