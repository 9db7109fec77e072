/*
 * Backs the FilegraphStore callbacks with a repo's block store, and keeps pins and garbage
 * collection for it. Puts go into a batch that local_commit commits, while gets and lookups ask
 * the block store by multihash. Pins are records keyed by CID bytes, whose value names the kind.
 * filegraph_pin_add checks for blocks before it writes the record; filegraph_gc lists the pins,
 * lets reach gather multihashes from them, and then deletes the blocks whose multihash was not
 * gathered.
 */
#include "zavu/filegraph/local.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "mh/hashes.h"
#include "zavu/filegraph/node.h"
#include "zavu/repo/blockstore/blockstore.h"

namespace {

// These words are the stored value of a pin record, compared whole by pin_kind. Changing one makes
// existing records count as damaged.
constexpr char kRecursive[] = "recursive";
constexpr char kDirect[] = "direct";

// The bytes of the block *cid, whose parts are `parts`, in a malloc'd
// buffer; a block that is not there fails as filegraph_store_missing says.
int get_block(BlockStore* blocks, const FilegraphCid* cid, const FilegraphCidParts& parts,
              unsigned char** data, std::size_t* data_sz, OsError* opt_error) {
  if (blockstore_get(blocks, parts.multihash, parts.multihash_sz, data, data_sz, opt_error) == 1) {
    return 1;
  }
  if (opt_error != nullptr && opt_error->errno_value == ENOENT) {
    filegraph_store_missing(cid, opt_error);
  }
  return 0;
}

int local_put(void* ctx, const unsigned char* block, std::size_t block_sz, int version,
              std::uint64_t codec, FilegraphCid* cid, OsError* opt_error) {
  auto* local = static_cast<FilegraphLocal*>(ctx);
  unsigned char mh[BLOCKSTORE_MULTIHASH_MAX];
  std::size_t mh_sz = sizeof mh;
  return blockstore_batch_put(local->batch, block, block_sz, MH_H_SHA2_256, mh, &mh_sz,
                              opt_error) &&
         filegraph_cid_of_multihash(mh, mh_sz, version, codec, cid, opt_error);
}

int local_commit(void* ctx, OsError* opt_error) {
  return blockstore_batch_commit(static_cast<FilegraphLocal*>(ctx)->batch, opt_error);
}

int local_get(void* ctx, const FilegraphCid* cid, FilegraphBuffer* buf, OsError* opt_error) {
  auto* local = static_cast<FilegraphLocal*>(ctx);
  FilegraphCidParts parts{};
  if (filegraph_cid_parse(cid->bytes, cid->sz, &parts) == 0) {
    os_error_set(opt_error, EINVAL, "not a CID");
    return 0;
  }
  unsigned char* data = nullptr;
  std::size_t data_sz = 0;
  if (get_block(local->blocks, cid, parts, &data, &data_sz, opt_error) == 0) return 0;
  // The store's buffer becomes the caller's: no copy.
  std::free(buf->bytes);
  // Reached only with the new block in hand, so a failed get leaves buf as it was. The free above
  // needs buf to own malloc'd memory or hold null.
  buf->bytes = data;
  buf->sz = data_sz;
  buf->cap = data_sz;
  return 1;
}

// Gives the store's answer, or -1 when the store fails. Bytes that are no CID count as not there,
// without an error being set.
int local_has(void* ctx, const FilegraphCid* cid, OsError* opt_error) {
  auto* local = static_cast<FilegraphLocal*>(ctx);
  FilegraphCidParts parts{};
  if (filegraph_cid_parse(cid->bytes, cid->sz, &parts) == 0) return 0;
  int found = 0;
  if (blockstore_has(local->blocks, parts.multihash, parts.multihash_sz, &found, opt_error) == 0) {
    return -1;
  }
  return found;
}

std::string cid_text(const FilegraphCid* cid) {
  char text[FILEGRAPH_CID_TEXT_MAX];
  if (filegraph_cid_text(cid, text, sizeof text) == 0) return "(not a CID)";
  return text;
}

// Walks the graph below `roots` and gathers the multihash of every block it
// reaches into *reached (recursive roots: all blocks below; direct roots:
// their own). A block that must be read and cannot stops the walk.
int reach(BlockStore* blocks, const std::vector<std::pair<FilegraphCid, int>>& roots,
          std::unordered_set<std::string>* reached, OsError* opt_error) {
  // An explicit stack keeps a deep graph off the call stack. It holds CIDs by value, so a block
  // can be freed as soon as its links are pushed.
  std::vector<FilegraphCid> stack;
  for (const auto& [cid, kind] : roots) {
    FilegraphCidParts parts{};
    if (filegraph_cid_parse(cid.bytes, cid.sz, &parts) == 0) continue;
    if (kind == FILEGRAPH_PIN_RECURSIVE) {
      stack.push_back(cid);
    } else {
      reached->emplace(reinterpret_cast<const char*>(parts.multihash), parts.multihash_sz);
    }
  }
  while (!stack.empty()) {
    const FilegraphCid cid = stack.back();
    stack.pop_back();
    FilegraphCidParts parts{};
    if (filegraph_cid_parse(cid.bytes, cid.sz, &parts) == 0) continue;
    const std::string key(reinterpret_cast<const char*>(parts.multihash), parts.multihash_sz);
    if (!reached->insert(key).second) continue;
    if (parts.codec != FILEGRAPH_CODEC_PROTOBUF) {  // no links we can read: it must be there
      int found = 0;
      if (blockstore_has(blocks, parts.multihash, parts.multihash_sz, &found, opt_error) == 0) {
        return 0;
      }
      if (!found) {
        filegraph_store_missing(&cid, opt_error);
        return 0;
      }
      continue;
    }
    unsigned char* data = nullptr;
    std::size_t data_sz = 0;
    if (get_block(blocks, &cid, parts, &data, &data_sz, opt_error) == 0) return 0;
    FilegraphNode node{};
    const int reason = filegraph_node_decode(data, data_sz, &node);
    if (reason != FILEGRAPH_OK) {
      std::free(data);
      os_error_set(opt_error, EBADMSG, "block %s is malformed: %s", cid_text(&cid).c_str(),
                   filegraph_reason_text(reason));
      return 0;
    }
    for (std::size_t i = 0; i < node.link_cnt; ++i)
      stack.push_back(filegraph_link_cid(&node.links[i]));
    filegraph_node_free(&node);
    std::free(data);
  }
  return 1;
}

// The kind of pin a pin record's value names; 0 for neither.
int pin_kind(const unsigned char* value, std::size_t value_sz) {
  const std::string_view v(reinterpret_cast<const char*>(value), value_sz);
  return v == kRecursive ? FILEGRAPH_PIN_RECURSIVE : v == kDirect ? FILEGRAPH_PIN_DIRECT : 0;
}

int pin_visit_collect(void* ctx, const FilegraphCid* cid, int kind) {
  static_cast<std::vector<std::pair<FilegraphCid, int>>*>(ctx)->emplace_back(*cid, kind);
  return 1;
}

// Carries the caller's visitor through the record iteration. `bad` marks a damaged record, since a
// return of 0 from record_visit can also mean that the visitor wanted to stop.
struct ListContext {
  FilegraphPinVisit visit;
  void* ctx;
  int bad;
};

int record_visit(void* context, const unsigned char* key, std::size_t key_sz,
                 const unsigned char* value, std::size_t value_sz) {
  auto* list = static_cast<ListContext*>(context);
  FilegraphCid cid{};
  const int kind = pin_kind(value, value_sz);
  if (kind == 0 || key_sz > sizeof cid.bytes || filegraph_cid_parse(key, key_sz, nullptr) == 0) {
    list->bad = 1;
    return 0;
  }
  std::memcpy(cid.bytes, key, key_sz);
  cid.sz = key_sz;
  return list->visit(list->ctx, &cid, kind);
}

// State of one sweep. `failed` separates a delete that failed from a removed callback that asked
// to stop, which is no error; cnt and bytes cover only deleted blocks.
struct Sweep {
  BlockStore* blocks;
  const std::unordered_set<std::string>* reached;
  FilegraphRemovedVisit removed;
  void* ctx;
  std::uint64_t cnt;
  std::uint64_t bytes;
  int failed;
  OsError* opt_error;
};

int sweep_visit(void* context, const unsigned char* key, std::size_t key_sz, std::uint64_t size) {
  auto* sweep = static_cast<Sweep*>(context);
  // Blocks are keyed by multihash, so a version 0 and a version 1 CID over the same multihash
  // stand for the same block.
  if (sweep->reached->count(std::string(reinterpret_cast<const char*>(key), key_sz))) return 1;
  if (blockstore_delete(sweep->blocks, key, key_sz, sweep->opt_error) == 0) {
    sweep->failed = 1;
    return 0;
  }
  ++sweep->cnt;
  sweep->bytes += size;
  // Called after the delete and the counting, so the block at which the callback stops the sweep
  // is included in the totals.
  if (sweep->removed != nullptr && sweep->removed(sweep->ctx, key, key_sz, size) == 0) return 0;
  return 1;
}

}  // namespace

int filegraph_local_init(FilegraphLocal* local, BlockStore* blocks, OsError* opt_error) {
  *local = FilegraphLocal{};
  if (blockstore_batch_new(blocks, &local->batch, opt_error) == 0) return 0;
  local->blocks = blocks;
  // The store's ctx is the address of local, so a FilegraphLocal must stay where it was
  // initialised: a copy's store would still call into the first one.
  local->store = FilegraphStore{local, local_put, local_commit, local_get, local_has};
  return 1;
}

void filegraph_local_free(FilegraphLocal* local) {
  // The batch is owned and freed here; the block store belongs to the caller and stays open.
  blockstore_batch_free(local->batch);
  *local = FilegraphLocal{};
}

int filegraph_pin_get(BlockStore* blocks, const FilegraphCid* cid, int* kind, OsError* opt_error) {
  unsigned char* value = nullptr;
  std::size_t value_sz = 0;
  // A local error is used because opt_error may be null and ENOENT has to be recognised: an
  // unpinned CID is a success with *kind 0.
  OsError err{};
  if (blockstore_record_get(blocks, FILEGRAPH_PIN_PREFIX, cid->bytes, cid->sz, &value, &value_sz,
                            &err) == 0) {
    if (err.errno_value == ENOENT) {
      *kind = 0;
      return 1;
    }
    if (opt_error != nullptr) *opt_error = err;
    return 0;
  }
  const int found = pin_kind(value, value_sz);
  std::free(value);
  if (found == 0) {
    os_error_set(opt_error, EBADMSG, "the pin record of %s is damaged: neither %s nor %s",
                 cid_text(cid).c_str(), kRecursive, kDirect);
    return 0;
  }
  *kind = found;
  return 1;
}

namespace {

// filegraph_pin_add, the walk below a recursive pin done when `check_below`.
int pin_add(BlockStore* blocks, const FilegraphCid* cid, int kind, bool check_below,
            OsError* opt_error) {
  int existing = 0;
  if (filegraph_pin_get(blocks, cid, &existing, opt_error) == 0) return 0;
  // A recursive pin covers a direct one, so asking for either kind changes nothing and never
  // downgrades the record.
  if (existing == FILEGRAPH_PIN_RECURSIVE) return 1;
  // A recursive pin needs every block below; a direct one its own block.
  std::unordered_set<std::string> reached;
  int ok = 1;
  if (kind == FILEGRAPH_PIN_RECURSIVE) {
    if (check_below) ok = reach(blocks, {{*cid, FILEGRAPH_PIN_RECURSIVE}}, &reached, opt_error);
  } else {
    FilegraphCidParts parts{};
    int found = 0;
    ok = filegraph_cid_parse(cid->bytes, cid->sz, &parts) &&
         blockstore_has(blocks, parts.multihash, parts.multihash_sz, &found, opt_error);
    if (ok && !found) {
      filegraph_store_missing(cid, opt_error);
      ok = 0;
    }
  }
  if (!ok) {
    os_error_prefix(opt_error, "cannot pin %s", cid_text(cid).c_str());
    return 0;
  }
  // Tested after the block check, so repeating a direct pin still fails when its block is gone. A
  // direct pin asked to become recursive goes on to the put under the same key.
  if (kind == FILEGRAPH_PIN_DIRECT && existing == FILEGRAPH_PIN_DIRECT) return 1;
  const char* value = kind == FILEGRAPH_PIN_RECURSIVE ? kRecursive : kDirect;
  return blockstore_record_put(blocks, FILEGRAPH_PIN_PREFIX, cid->bytes, cid->sz,
                               reinterpret_cast<const unsigned char*>(value), std::strlen(value),
                               opt_error);
}

}  // namespace

int filegraph_pin_add(BlockStore* blocks, const FilegraphCid* cid, int kind, OsError* opt_error) {
  return pin_add(blocks, cid, kind, true, opt_error);
}

// Leaves out the walk, so the caller answers for the blocks below being stored, as they are right
// after an import.
int filegraph_pin_add_imported(BlockStore* blocks, const FilegraphCid* cid, OsError* opt_error) {
  return pin_add(blocks, cid, FILEGRAPH_PIN_RECURSIVE, false, opt_error);
}

// Drops only the record; the blocks stay until filegraph_gc runs. A CID with no pin is an error
// here, unlike in filegraph_pin_get.
int filegraph_pin_rm(BlockStore* blocks, const FilegraphCid* cid, OsError* opt_error) {
  OsError err{};
  if (blockstore_record_delete(blocks, FILEGRAPH_PIN_PREFIX, cid->bytes, cid->sz, &err) == 0) {
    if (err.errno_value == ENOENT) {
      os_error_set(opt_error, ENOENT, "%s is not pinned", cid_text(cid).c_str());
    } else if (opt_error != nullptr) {
      *opt_error = err;
    }
    return 0;
  }
  return 1;
}

int filegraph_pin_list(BlockStore* blocks, FilegraphPinVisit visit, void* ctx, OsError* opt_error) {
  ListContext list{visit, ctx, 0};
  if (blockstore_record_iterate(blocks, FILEGRAPH_PIN_PREFIX, record_visit, &list, opt_error) ==
      0) {
    return 0;
  }
  if (list.bad) {
    os_error_set(opt_error, EBADMSG, "a pin record under %s is not a pin", FILEGRAPH_PIN_PREFIX);
    return 0;
  }
  return 1;
}

int filegraph_gc(BlockStore* blocks, FilegraphRemovedVisit opt_removed, void* ctx,
                 std::uint64_t* opt_removed_cnt, std::uint64_t* opt_removed_bytes,
                 OsError* opt_error) {
  std::vector<std::pair<FilegraphCid, int>> pins;
  // The order matters: pins and graphs are read before the first delete, so a damaged pin or a
  // missing block met on the way ends the run with nothing removed.
  if (filegraph_pin_list(blocks, pin_visit_collect, &pins, opt_error) == 0) return 0;
  std::unordered_set<std::string> reached;
  if (reach(blocks, pins, &reached, opt_error) == 0) {
    os_error_prefix(opt_error, "nothing was removed: a pinned graph cannot be walked");
    return 0;
  }
  Sweep sweep{blocks, &reached, opt_removed, ctx, 0, 0, 0, opt_error};
  const int ok = blockstore_iterate(blocks, sweep_visit, &sweep, opt_error) && !sweep.failed;
  // The totals are given out even when a delete fails halfway: after two 100-byte blocks and then
  // a failure they read 2 and 200. The early returns above leave them untouched.
  if (opt_removed_cnt != nullptr) *opt_removed_cnt = sweep.cnt;
  if (opt_removed_bytes != nullptr) *opt_removed_bytes = sweep.bytes;
  return ok;
}
