// GatewayContent over the file graph's reader.

#include "zavu/gateway/filegraph_content.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "zavu/filegraph/reader.h"

namespace {

// What resolve attached to a node: a directory's block or, for a file, the
// walk over its leaves (which holds the file's root block) with the piece it
// last yielded, and the store the node reads through.
struct NodeState {
  const GatewayFilegraphFetch* fetch = nullptr;  // null: `store` is the content's own
  void* handle = nullptr;                        // what fetch->open made
  const FilegraphStore* store = nullptr;
  // What the node's walks read through: `store`, which plan may replace
  // while the reader keeps this table.
  FilegraphStore view{};
  FilegraphLoaded loaded;  // the block resolve reached; a file's walk takes it over
  FilegraphFileReader reader;
  bool trimmed = false;           // the walk's blocks were freed: the next read opens it again
  bool walk_failed = false;       // the next read seeks, which starts the walk again
  std::uint64_t piece_start = 0;  // file offset of piece[0]
  // Borrowed from the reader: nothing here frees it, and read_file stops using it once the reader
  // moves.
  const unsigned char* piece = nullptr;
  // Zero until the first piece arrives, so a first read at offset 0 goes straight to the next
  // piece without a seek.
  std::size_t piece_sz = 0;
};

const FilegraphStore* store_of(void* source) { return static_cast<const FilegraphStore*>(source); }

const FilegraphStore* reads_of(void* ctx) { return static_cast<const NodeState*>(ctx)->store; }

int view_put(void* ctx, const unsigned char* block, std::size_t block_sz, int version,
             std::uint64_t codec, CidBinary* cid, OsError* opt_error) {
  const FilegraphStore* store = reads_of(ctx);
  return store->put(store->ctx, block, block_sz, version, codec, cid, opt_error);
}

int view_commit(void* ctx, OsError* opt_error) {
  const FilegraphStore* store = reads_of(ctx);
  return store->commit(store->ctx, opt_error);
}

int view_get(void* ctx, const CidBinary* cid, FilegraphBuffer* buf, OsError* opt_error) {
  const FilegraphStore* store = reads_of(ctx);
  return store->get(store->ctx, cid, buf, opt_error);
}

int view_has(void* ctx, const CidBinary* cid, OsError* opt_error) {
  const FilegraphStore* store = reads_of(ctx);
  return store->has(store->ctx, cid, opt_error);
}

int result_of(const OsError& error) {
  switch (error.errno_value) {
    case ENOENT:
      return GATEWAY_CONTENT_NOT_LOCAL;
    case EBADMSG:
      return GATEWAY_CONTENT_MALFORMED;
    case ENOTSUP:
      return GATEWAY_CONTENT_UNSUPPORTED;
    case ETIMEDOUT:
      return GATEWAY_CONTENT_TIMEOUT;
    default:
      return GATEWAY_CONTENT_FAILED;
  }
}

// Callers collect the error in a local OsError first, because result_of needs its errno_value even
// when the caller passed a null opt_error.
void copy_error(const OsError& error, OsError* opt_error) {
  if (opt_error != nullptr) *opt_error = error;
}

// The gateway's result for how a walk ended.
int result_of_walk(int walk, const OsError& error) {
  switch (walk) {
    case FILEGRAPH_WALK_OK:
      return GATEWAY_CONTENT_OK;
    case FILEGRAPH_WALK_NO_ENTRY:
    case FILEGRAPH_WALK_BAD_NAME:
      return GATEWAY_CONTENT_NO_SUCH_NAME;
    case FILEGRAPH_WALK_NOT_DIRECTORY:
      return GATEWAY_CONTENT_NOT_DIRECTORY;
    case FILEGRAPH_WALK_TOO_DEEP:
      return GATEWAY_CONTENT_UNSUPPORTED;
    default:
      return result_of(error);
  }
}

void free_state(NodeState* state) {
  filegraph_file_free(&state->reader);
  filegraph_loaded_free(&state->loaded);
  if (state->fetch != nullptr) state->fetch->close(state->fetch->ctx, state->handle);
  delete state;
}

// Fills *node with the block a walk reached, loaded in *state, which the
// node takes over; when `result` is a failure, or the block cannot be
// served, frees *state and leaves *node zeroed.
int make_node(NodeState* state, int result, GatewayNode* node, OsError* opt_error) {
  const FilegraphStore* store = &state->view;
  const FilegraphBlock& block = state->loaded.block;
  if (result == GATEWAY_CONTENT_OK && block.kind == FILEGRAPH_KIND_SYMLINK) {
    os_error_set(opt_error, EINVAL, "%s is a symbolic link, which the gateway does not follow",
                 cid_binary_text(&state->loaded.cid).text);
    result = GATEWAY_CONTENT_UNSUPPORTED;
  }
  *node = GatewayNode{};
  node->cid = state->loaded.cid;
  if (block.kind == FILEGRAPH_KIND_DIRECTORY) {
    node->kind = GATEWAY_NODE_DIRECTORY;
    node->size = block.tsize;
  } else {
    node->kind = GATEWAY_NODE_FILE;
    node->size = block.filesize;
  }
  // A file's walk starts from the root just loaded, not from a second fetch.
  if (result == GATEWAY_CONTENT_OK && node->kind == GATEWAY_NODE_FILE) {
    OsError error{};
    if (filegraph_file_open_loaded(&state->reader, store, &state->loaded, &error) != 1) {
      copy_error(error, opt_error);
      result = result_of(error);
    }
  }
  if (result != GATEWAY_CONTENT_OK) {
    free_state(state);
    *node = GatewayNode{};
    return result;
  }
  node->state = state;
  return GATEWAY_CONTENT_OK;
}

// A node's state reading through `store`, or with `fetch` through a store
// of its own that fetch opens. Null with the reason.
NodeState* new_state(const FilegraphStore* store, const GatewayFilegraphFetch* fetch,
                     OsError* opt_error) {
  auto* state = new (std::nothrow) NodeState{};
  if (state == nullptr) {
    os_error_set(opt_error, ENOMEM, "out of memory");
    return nullptr;
  }
  state->store = store;
  if (fetch != nullptr) {
    state->store = fetch->open(fetch->ctx, &state->handle, opt_error);
    if (state->store == nullptr) {
      delete state;
      return nullptr;
    }
    state->fetch = fetch;
  }
  state->view.ctx = state;
  state->view.put = view_put;
  state->view.commit = view_commit;
  state->view.get = view_get;
  state->view.has = view_has;
  return state;
}

int resolve_with(const FilegraphStore* store, const GatewayFilegraphFetch* fetch,
                 const CidBinary* root, const char* const* names, std::size_t name_cnt,
                 GatewayNode* node, OsError* opt_error) {
  *node = GatewayNode{};
  CidBinaryParts parts{};
  if (cid_binary_parse(root->bytes, root->sz, &parts) != 1) {
    os_error_set(opt_error, EINVAL, "the CID cannot name a file graph block");
    return GATEWAY_CONTENT_UNSUPPORTED;
  }
  if (parts.codec != CID_PROTOBUF && parts.codec != CID_RAW) {
    const char* name = cid_codec_name(parts.codec);
    os_error_set(opt_error, EINVAL,
                 "the gateway serves files and directories (protobuf node and raw blocks), not "
                 "%s blocks",
                 name != nullptr ? name : "these");
    return GATEWAY_CONTENT_UNSUPPORTED;
  }
  // The names hold no '/' and none is empty: joined, they are the path.
  std::string path;
  for (std::size_t i = 0; i < name_cnt; ++i) (path += '/') += names[i];
  NodeState* state = new_state(store, fetch, opt_error);
  if (state == nullptr) return GATEWAY_CONTENT_FAILED;
  OsError error{};
  const int walk =
      filegraph_walk(&state->view, root, path.data(), path.size(), &state->loaded, &error);
  if (walk != FILEGRAPH_WALK_OK) copy_error(error, opt_error);
  return make_node(state, result_of_walk(walk, error), node, opt_error);
}

int resolve_path(void* source, const CidBinary* root, const char* const* names,
                 std::size_t name_cnt, GatewayNode* node, OsError* opt_error) {
  return resolve_with(store_of(source), nullptr, root, names, name_cnt, node, opt_error);
}

int resolve_fetching(void* source, const CidBinary* root, const char* const* names,
                     std::size_t name_cnt, GatewayNode* node, OsError* opt_error) {
  return resolve_with(nullptr, static_cast<const GatewayFilegraphFetch*>(source), root, names,
                      name_cnt, node, opt_error);
}

int lookup_entry(void* /*source*/, const GatewayNode* dir, const char* name, GatewayNode* node,
                 OsError* opt_error) {
  *node = GatewayNode{};
  const auto* dir_state = static_cast<const NodeState*>(dir->state);
  NodeState* state = new_state(dir_state->store, dir_state->fetch, opt_error);
  if (state == nullptr) return GATEWAY_CONTENT_FAILED;
  OsError error{};
  const int step = filegraph_step(&state->view, &dir_state->loaded, name, std::strlen(name),
                                  &state->loaded, &error);
  if (step != FILEGRAPH_WALK_OK) copy_error(error, opt_error);
  return make_node(state, result_of_walk(step, error), node, opt_error);
}

int read_file(void* /*source*/, GatewayNode* node, std::uint64_t offset, unsigned char* buf,
              std::size_t buf_sz, std::size_t* read_sz, OsError* opt_error) {
  auto* state = static_cast<NodeState*>(node->state);
  if (state->trimmed) {
    OsError error{};
    if (filegraph_file_open(&state->reader, &state->view, &node->cid, &error) != 1) {
      filegraph_file_free(&state->reader);
      copy_error(error, opt_error);
      return result_of(error);
    }
    state->trimmed = false;
    state->walk_failed = true;  // the walk goes to the offset
  }
  const std::uint64_t want =
      offset >= node->size ? 0 : std::min<std::uint64_t>(buf_sz, node->size - offset);
  std::size_t filled = 0;
  while (filled < want) {
    const std::uint64_t at = offset + filled;
    if (state->walk_failed || at < state->piece_start ||
        at > state->piece_start + state->piece_sz) {
      // Not in this piece nor the next, or the walk failed: the reader goes
      // there, fetching only the nodes on the way (a range deep into a large
      // file).
      OsError error{};
      if (filegraph_file_seek(&state->reader, at, &error) != 1) {
        state->walk_failed = true;
        copy_error(error, opt_error);
        return result_of(error);
      }
      state->walk_failed = false;
      state->piece = nullptr;
      state->piece_start = at;
      state->piece_sz = 0;
    }
    if (at < state->piece_start + state->piece_sz) {
      const std::size_t from = static_cast<std::size_t>(at - state->piece_start);
      const std::size_t n =
          std::min<std::size_t>(state->piece_sz - from, static_cast<std::size_t>(want - filled));
      std::memcpy(buf + filled, state->piece + from, n);
      filled += n;
      continue;
    }
    const unsigned char* data = nullptr;
    std::size_t data_sz = 0;
    OsError error{};
    if (filegraph_file_next(&state->reader, &data, &data_sz, &error) != 1) {
      copy_error(error, opt_error);
      state->walk_failed = true;  // the walk cannot go on; a later read seeks
      return result_of(error);
    }
    if (data_sz == 0) {
      os_error_set(opt_error, EBADMSG, "%s ends before its file size",
                   cid_binary_text(&state->reader.levels[0].loaded.cid).text);
      return GATEWAY_CONTENT_MALFORMED;
    }
    state->piece_start += state->piece_sz;
    state->piece = data;
    state->piece_sz = data_sz;
  }
  *read_sz = filled;
  return GATEWAY_CONTENT_OK;
}

// The bytes of entries' blocks one listing reads for their kinds and sizes:
// a hostile directory of 1 MiB blocks must not turn one request into
// gigabytes of reads. Entries past it are listed as their directory records.
constexpr std::size_t kListingReadBudget = 64u << 20;

// Each entry with its kind and, for a file, its bytes, as `zavu ls` shows
// them: read from the entry's own block, one at a time. An entry whose block
// cannot be read, or that comes after kListingReadBudget bytes of blocks,
// is listed with the size its directory records and no kind.
int list_directory(void* /*source*/, GatewayNode* node, GatewayEntryVisitor visit, void* arg,
                   OsError* opt_error) {
  const auto* state = static_cast<const NodeState*>(node->state);
  const FilegraphStore* store = &state->view;
  const FilegraphNode& dir = state->loaded.block.node;
  FilegraphLoaded child{};
  std::size_t read = 0;
  int result = GATEWAY_CONTENT_OK;
  for (std::size_t i = 0; i < dir.link_cnt; ++i) {
    const FilegraphLink& link = dir.links[i];
    // The decoder checked that every link's bytes are a CID.
    const CidBinary cid = filegraph_link_cid(&link);
    GatewayEntry entry{link.name, link.name_sz, &cid, link.tsize, 0};
    CidBinaryParts parts{};
    if (cid_binary_parse(cid.bytes, cid.sz, &parts) == 1 && parts.codec == CID_RAW) {
      entry.kind = GATEWAY_NODE_FILE;  // a raw block is a file of its own bytes: not read
    } else if (read < kListingReadBudget && filegraph_load(store, &cid, &child, nullptr) == 1) {
      read += child.buf.sz;
      if (child.block.kind == FILEGRAPH_KIND_FILE) {
        entry.kind = GATEWAY_NODE_FILE;
        entry.size = child.block.filesize;
      } else if (child.block.kind == FILEGRAPH_KIND_DIRECTORY) {
        entry.kind = GATEWAY_NODE_DIRECTORY;
      }
    }
    if (visit(arg, &entry) != 1) {
      os_error_set(opt_error, 0, "the listing was stopped");
      result = GATEWAY_CONTENT_FAILED;
      break;
    }
  }
  filegraph_loaded_free(&child);
  return result;
}

// The blocks of the walk, as buffers and decoded tables.
std::size_t held_file(void* /*source*/, const GatewayNode* node) {
  const auto* state = static_cast<const NodeState*>(node->state);
  if (state == nullptr || node->kind != GATEWAY_NODE_FILE) return 0;
  std::size_t held = 0;
  for (const auto& level : state->reader.levels) {
    const FilegraphBlock& block = level.loaded.block;
    held += level.loaded.buf.cap + block.node.link_cnt * sizeof(FilegraphLink) +
            block.record.blocksize_cnt * sizeof(std::uint64_t);
  }
  return held;
}

// A trimmed walk holds no block; the file's root is fetched again by the
// next read.
void trim_file(void* /*source*/, GatewayNode* node) {
  auto* state = static_cast<NodeState*>(node->state);
  if (state == nullptr || node->kind != GATEWAY_NODE_FILE || state->trimmed) return;
  filegraph_file_free(&state->reader);
  state->reader = FilegraphFileReader{};
  state->piece = nullptr;
  state->piece_sz = 0;
  state->trimmed = true;
}

void release_node(void* /*source*/, GatewayNode* node) {
  auto* state = static_cast<NodeState*>(node->state);
  if (state != nullptr) free_state(state);
  node->state = nullptr;
}

// A whole file's store reads ahead from now on; the root's children that
// hold bytes of the range (all of them for the whole file) are asked
// ahead, in file order. Deeper levels of a range are fetched as its reads
// reach them.
void plan_reads(void* /*source*/, GatewayNode* node, std::uint64_t first, std::uint64_t length) {
  auto* state = static_cast<NodeState*>(node->state);
  if (state == nullptr || node->kind != GATEWAY_NODE_FILE || state->fetch == nullptr ||
      state->trimmed) {
    return;
  }
  const GatewayFilegraphFetch* fetch = state->fetch;
  if (first == 0 && length >= node->size) fetch->read_ahead(fetch->ctx, state->handle);
  const FilegraphBlock& root = state->reader.levels[0].loaded.block;
  const std::size_t child_cnt = std::min(root.node.link_cnt, root.record.blocksize_cnt);
  const std::uint64_t end = first + std::min(length, node->size - std::min(first, node->size));
  std::vector<CidBinary> wanted;
  try {
    std::uint64_t at = root.content_sz;
    for (std::size_t i = 0; i < child_cnt && at < end; ++i) {
      const std::uint64_t child_sz = root.record.blocksizes[i];
      if (at + child_sz > first) wanted.push_back(filegraph_link_cid(&root.node.links[i]));
      at += child_sz;
    }
  } catch (const std::bad_alloc&) {
    return;  // nothing asked ahead: the reads fetch their blocks in turn
  }
  if (!wanted.empty()) fetch->ahead(fetch->ctx, state->handle, wanted.data(), wanted.size());
}

}  // namespace

void gateway_filegraph_content(const FilegraphStore* store, GatewayContent* content) {
  content->source = const_cast<FilegraphStore*>(store);
  content->resolve = resolve_path;
  content->lookup = lookup_entry;
  content->read = read_file;
  content->list = list_directory;
  content->release = release_node;
  content->trim = trim_file;
  content->held = held_file;
  content->plan = nullptr;
}

void gateway_filegraph_content_fetching(const GatewayFilegraphFetch* fetch,
                                        GatewayContent* content) {
  gateway_filegraph_content(nullptr, content);
  content->source = const_cast<GatewayFilegraphFetch*>(fetch);
  content->resolve = resolve_fetching;
  content->plan = plan_reads;
}
