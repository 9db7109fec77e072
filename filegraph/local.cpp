#include "zavu/filegraph/local.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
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
int get_block(BlockStore* blocks, const CidBinary* cid, const CidBinaryParts& parts,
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
              std::uint64_t codec, CidBinary* cid, OsError* opt_error) {
  auto* local = static_cast<FilegraphLocal*>(ctx);
  unsigned char mh[BLOCKSTORE_MULTIHASH_MAX];
  std::size_t mh_sz = sizeof mh;
  return blockstore_batch_put(local->batch, block, block_sz, MH_H_SHA2_256, mh, &mh_sz,
                              opt_error) &&
         filegraph_cid_of_multihash(mh, mh_sz, version, codec, cid, opt_error);
}

int local_put_hashed(void* ctx, const unsigned char* block, std::size_t block_sz,
                     const unsigned char* multihash, std::size_t multihash_sz, int version,
                     std::uint64_t codec, CidBinary* cid, OsError* opt_error) {
  auto* local = static_cast<FilegraphLocal*>(ctx);
  // The CID is made first: nothing is stored under a multihash no CID names.
  CidBinary made{};
  if (filegraph_cid_of_multihash(multihash, multihash_sz, version, codec, &made, opt_error) == 0 ||
      blockstore_batch_put_hashed(local->batch, block, block_sz, multihash, multihash_sz,
                                  opt_error) == 0) {
    return 0;
  }
  *cid = made;
  return 1;
}

int local_commit(void* ctx, OsError* opt_error) {
  return blockstore_batch_commit(static_cast<FilegraphLocal*>(ctx)->batch, opt_error);
}

int local_get(void* ctx, const CidBinary* cid, FilegraphBuffer* buf, OsError* opt_error) {
  auto* local = static_cast<FilegraphLocal*>(ctx);
  CidBinaryParts parts{};
  if (cid_binary_parse(cid->bytes, cid->sz, &parts) == 0) {
    os_error_set(opt_error, EINVAL, "not a CID");
    return 0;
  }
  unsigned char* data = nullptr;
  std::size_t data_sz = 0;
  if (get_block(local->blocks, cid, parts, &data, &data_sz, opt_error) == 0) return 0;
  // The store's buffer becomes the caller's: no copy.
  std::free(buf->bytes);
  buf->bytes = data;
  buf->sz = data_sz;
  buf->cap = data_sz;
  return 1;
}

int local_size(void* ctx, const CidBinary* cid, std::uint64_t* size, OsError* opt_error) {
  auto* local = static_cast<FilegraphLocal*>(ctx);
  CidBinaryParts parts{};
  if (cid_binary_parse(cid->bytes, cid->sz, &parts) == 0) {
    os_error_set(opt_error, EINVAL, "not a CID");
    return 0;
  }
  if (blockstore_size(local->blocks, parts.multihash, parts.multihash_sz, size, opt_error) == 1) {
    return 1;
  }
  if (opt_error != nullptr && opt_error->errno_value == ENOENT) {
    filegraph_store_missing(cid, opt_error);
  }
  return 0;
}

int local_send(void* ctx, const CidBinary* cid, int fd, OsError* opt_error) {
  auto* local = static_cast<FilegraphLocal*>(ctx);
  CidBinaryParts parts{};
  if (cid_binary_parse(cid->bytes, cid->sz, &parts) == 0) {
    os_error_set(opt_error, EINVAL, "not a CID");
    return 0;
  }
  if (blockstore_send(local->blocks, parts.multihash, parts.multihash_sz, fd, nullptr, opt_error) ==
      1) {
    return 1;
  }
  if (opt_error != nullptr && opt_error->errno_value == ENOENT) {
    filegraph_store_missing(cid, opt_error);
  }
  return 0;
}

int local_has(void* ctx, const CidBinary* cid, OsError* opt_error) {
  auto* local = static_cast<FilegraphLocal*>(ctx);
  CidBinaryParts parts{};
  if (cid_binary_parse(cid->bytes, cid->sz, &parts) == 0) return 0;
  int found = 0;
  if (blockstore_has(local->blocks, parts.multihash, parts.multihash_sz, &found, opt_error) == 0) {
    return -1;
  }
  return found;
}

// The key of a walked block: its codec and multihash. The same multihash
// reached under two codecs is walked twice (a block reached as raw has no
// links to follow, the same bytes reached as a protobuf node do), and kept
// once: the store holds blocks by multihash alone.
std::string walk_key(const CidBinaryParts& parts) {
  std::string key(reinterpret_cast<const char*>(&parts.codec), sizeof parts.codec);
  key.append(reinterpret_cast<const char*>(parts.multihash), parts.multihash_sz);
  return key;
}

std::string multihash_key(const CidBinaryParts& parts) {
  return {reinterpret_cast<const char*>(parts.multihash), parts.multihash_sz};
}

// What a walk of the pins gathers: the multihash of each block to keep, and
// the (codec, multihash) of each block whose links were followed.
struct Reached {
  std::unordered_set<std::string> kept;
  std::unordered_set<std::string> walked;
};

// Pushes the links of the protobuf node in data[data_sz] onto *stack.
// Returns a FilegraphReason.
int push_links(const unsigned char* data, std::size_t data_sz, std::vector<CidBinary>* stack) {
  FilegraphNode node{};
  const int reason = filegraph_node_decode(data, data_sz, &node);
  if (reason != FILEGRAPH_OK) return reason;
  for (std::size_t i = 0; i < node.link_cnt; ++i)
    stack->push_back(filegraph_link_cid(&node.links[i]));
  filegraph_node_free(&node);
  return FILEGRAPH_OK;
}

// Walks the graph below `roots` into *reached: a recursive root keeps every
// block its links reach, a direct root its own block. A block that must be
// read and cannot stops the walk.
int reach(BlockStore* blocks, const std::vector<std::pair<CidBinary, int>>& roots, Reached* reached,
          OsError* opt_error) {
  std::vector<CidBinary> stack;
  for (const auto& [cid, kind] : roots) {
    CidBinaryParts parts{};
    if (cid_binary_parse(cid.bytes, cid.sz, &parts) == 0) continue;
    if (kind == FILEGRAPH_PIN_RECURSIVE) {
      stack.push_back(cid);
    } else {
      reached->kept.insert(multihash_key(parts));
    }
  }
  while (!stack.empty()) {
    const CidBinary cid = stack.back();
    stack.pop_back();
    CidBinaryParts parts{};
    if (cid_binary_parse(cid.bytes, cid.sz, &parts) == 0) continue;
    if (!reached->walked.insert(walk_key(parts)).second) continue;
    reached->kept.insert(multihash_key(parts));
    if (parts.codec != CID_PROTOBUF) {  // no links we can read: it must be there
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
    const int reason = push_links(data, data_sz, &stack);
    std::free(data);
    if (reason != FILEGRAPH_OK) {
      os_error_set(opt_error, EBADMSG, "block %s is malformed: %s", cid_binary_text(&cid).text,
                   filegraph_reason_text(reason));
      return 0;
    }
  }
  return 1;
}

// Gathers into *below the multihash of each block that the links below the
// direct roots among `roots` reach and no pin keeps, with the CID it was
// first reached under. Blocks there need not be in the store nor readable:
// a direct pin promises only its own block, so what cannot be read is
// passed over. A (codec, multihash) a recursive pin walked is not walked
// again: everything below it is kept.
int reach_below_direct(BlockStore* blocks, const std::vector<std::pair<CidBinary, int>>& roots,
                       const Reached& reached, std::unordered_map<std::string, CidBinary>* below,
                       OsError* opt_error) {
  std::vector<CidBinary> stack;
  std::unordered_set<std::string> walked;
  for (const auto& [cid, kind] : roots) {
    if (kind == FILEGRAPH_PIN_DIRECT) stack.push_back(cid);
  }
  while (!stack.empty()) {
    const CidBinary cid = stack.back();
    stack.pop_back();
    CidBinaryParts parts{};
    if (cid_binary_parse(cid.bytes, cid.sz, &parts) == 0) continue;
    const std::string key = walk_key(parts);
    if (reached.walked.count(key) || !walked.insert(key).second) continue;
    std::string mh = multihash_key(parts);
    if (!reached.kept.count(mh)) below->emplace(std::move(mh), cid);
    if (parts.codec != CID_PROTOBUF) continue;
    unsigned char* data = nullptr;
    std::size_t data_sz = 0;
    OsError err{};
    if (get_block(blocks, &cid, parts, &data, &data_sz, &err) == 0) {
      if (err.errno_value == ENOENT) continue;
      if (opt_error != nullptr) *opt_error = err;
      return 0;
    }
    (void)push_links(data, data_sz, &stack);  // an unreadable node ends its branch
    std::free(data);
  }
  return 1;
}

// The kind of pin a pin record's value names; 0 for neither.
int pin_kind(const unsigned char* value, std::size_t value_sz) {
  const std::string_view v(reinterpret_cast<const char*>(value), value_sz);
  return v == kRecursive ? FILEGRAPH_PIN_RECURSIVE : v == kDirect ? FILEGRAPH_PIN_DIRECT : 0;
}

int pin_visit_collect(void* ctx, const CidBinary* cid, int kind) {
  static_cast<std::vector<std::pair<CidBinary, int>>*>(ctx)->emplace_back(*cid, kind);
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
  CidBinary cid{};
  const int kind = pin_kind(value, value_sz);
  if (kind == 0 || key_sz > sizeof cid.bytes || cid_binary_parse(key, key_sz, nullptr) == 0) {
    list->bad = 1;
    return 0;
  }
  std::memcpy(cid.bytes, key, key_sz);
  cid.sz = key_sz;
  return list->visit(list->ctx, &cid, kind);
}

// The CID a removed block is named by when no link named it: its bytes
// read as a protobuf node name one (version 0 for a SHA2-256 multihash, as
// `add` prints them), other bytes a raw block.
CidBinary name_by_content(BlockStore* blocks, const unsigned char* mh, std::size_t mh_sz) {
  std::uint64_t codec = CID_RAW;
  unsigned char* data = nullptr;
  std::size_t data_sz = 0;
  OsError ignored{};
  if (blockstore_get(blocks, mh, mh_sz, &data, &data_sz, &ignored) == 1) {
    FilegraphNode node{};
    if (filegraph_node_decode(data, data_sz, &node) == FILEGRAPH_OK) {
      codec = CID_PROTOBUF;
      filegraph_node_free(&node);
    }
    std::free(data);
  }
  CidBinary cid{};
  if (codec == CID_RAW || cid_binary_make(0, codec, mh, mh_sz, &cid) == 0) {
    (void)cid_binary_make(1, codec, mh, mh_sz, &cid);
  }
  return cid;
}

// Blocks removed together, with one sync: a gc of many blocks is not one
// sync per block.
constexpr std::size_t kSweepBatch = 4096;

// A block to remove, with what its removal reports.
struct Doomed {
  std::string mh;
  std::uint64_t size;
  CidBinary name;
  bool below_direct;
};

struct Sweep {
  BlockStore* blocks;
  const Reached* reached;
  const std::unordered_map<std::string, CidBinary>* below_direct;
  FilegraphRemovedVisit removed;
  void* ctx;
  FilegraphGcCounts counts;
  int failed;
  OsError* opt_error;
  std::vector<Doomed> doomed;  // gathered, not yet removed
};

// Removes the gathered blocks, then counts and reports each.
int sweep_flush(Sweep* sweep) {
  std::vector<const unsigned char*> keys;
  std::vector<std::size_t> sizes;
  for (const Doomed& one : sweep->doomed) {
    keys.push_back(reinterpret_cast<const unsigned char*>(one.mh.data()));
    sizes.push_back(one.mh.size());
  }
  if (!keys.empty() && blockstore_delete_many(sweep->blocks, keys.data(), sizes.data(), keys.size(),
                                              nullptr, nullptr, sweep->opt_error) == 0) {
    sweep->failed = 1;
    return 0;
  }
  std::vector<Doomed> done;
  done.swap(sweep->doomed);
  for (const Doomed& one : done) {
    ++sweep->counts.removed_cnt;
    sweep->counts.removed_bytes += one.size;
    if (one.below_direct) ++sweep->counts.below_direct_cnt;
    if (sweep->removed != nullptr && sweep->removed(sweep->ctx, &one.name, one.size) == 0) return 0;
  }
  return 1;
}

int sweep_visit(void* context, const unsigned char* key, std::size_t key_sz, std::uint64_t size) {
  auto* sweep = static_cast<Sweep*>(context);
  const std::string mh(reinterpret_cast<const char*>(key), key_sz);
  if (sweep->reached->kept.count(mh)) return 1;
  const auto below = sweep->below_direct->find(mh);
  CidBinary name{};
  if (sweep->removed != nullptr) {
    name = below != sweep->below_direct->end() ? below->second
                                               : name_by_content(sweep->blocks, key, key_sz);
  }
  sweep->doomed.push_back({mh, size, name, below != sweep->below_direct->end()});
  return sweep->doomed.size() < kSweepBatch ? 1 : sweep_flush(sweep);
}

}  // namespace

int filegraph_local_init(FilegraphLocal* local, BlockStore* blocks, OsError* opt_error) {
  *local = FilegraphLocal{};
  if (blockstore_batch_new(blocks, &local->batch, opt_error) == 0) return 0;
  local->blocks = blocks;
  local->store = FilegraphStore{local,     local_put,        local_commit, local_get,
                                local_has, local_put_hashed, local_size,   local_send};
  return 1;
}

void filegraph_local_free(FilegraphLocal* local) {
  // The batch is owned and freed here; the block store belongs to the caller and stays open.
  blockstore_batch_free(local->batch);
  *local = FilegraphLocal{};
}

int filegraph_pin_get(BlockStore* blocks, const CidBinary* cid, int* kind, OsError* opt_error) {
  unsigned char* value = nullptr;
  std::size_t value_sz = 0;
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
                 cid_binary_text(cid).text, kRecursive, kDirect);
    return 0;
  }
  *kind = found;
  return 1;
}

namespace {

// filegraph_pin_add, the walk below a recursive pin done when `check_below`.
int pin_add(BlockStore* blocks, const CidBinary* cid, int kind, bool check_below,
            OsError* opt_error) {
  int existing = 0;
  if (filegraph_pin_get(blocks, cid, &existing, opt_error) == 0) return 0;
  if (existing == FILEGRAPH_PIN_RECURSIVE) return 1;
  // A recursive pin needs every block below; a direct one its own block.
  Reached reached;
  int ok = 1;
  if (kind == FILEGRAPH_PIN_RECURSIVE) {
    if (check_below) ok = reach(blocks, {{*cid, FILEGRAPH_PIN_RECURSIVE}}, &reached, opt_error);
  } else {
    CidBinaryParts parts{};
    int found = 0;
    ok = cid_binary_parse(cid->bytes, cid->sz, &parts) &&
         blockstore_has(blocks, parts.multihash, parts.multihash_sz, &found, opt_error);
    if (ok && !found) {
      filegraph_store_missing(cid, opt_error);
      ok = 0;
    }
  }
  if (!ok) {
    os_error_prefix(opt_error, "cannot pin %s", cid_binary_text(cid).text);
    return 0;
  }
  if (kind == FILEGRAPH_PIN_DIRECT && existing == FILEGRAPH_PIN_DIRECT) return 1;
  const char* value = kind == FILEGRAPH_PIN_RECURSIVE ? kRecursive : kDirect;
  return blockstore_record_put(blocks, FILEGRAPH_PIN_PREFIX, cid->bytes, cid->sz,
                               reinterpret_cast<const unsigned char*>(value), std::strlen(value),
                               opt_error);
}

}  // namespace

int filegraph_pin_add(BlockStore* blocks, const CidBinary* cid, int kind, OsError* opt_error) {
  return pin_add(blocks, cid, kind, true, opt_error);
}

int filegraph_pin_add_imported(BlockStore* blocks, const CidBinary* cid, OsError* opt_error) {
  return pin_add(blocks, cid, FILEGRAPH_PIN_RECURSIVE, false, opt_error);
}

int filegraph_pin_rm(BlockStore* blocks, const CidBinary* cid, OsError* opt_error) {
  OsError err{};
  if (blockstore_record_delete(blocks, FILEGRAPH_PIN_PREFIX, cid->bytes, cid->sz, &err) == 0) {
    if (err.errno_value == ENOENT) {
      os_error_set(opt_error, ENOENT, "%s is not pinned", cid_binary_text(cid).text);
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

int filegraph_pins_keeping(BlockStore* blocks, FilegraphKeeper* asked, std::size_t asked_cnt,
                           OsError* opt_error) {
  std::vector<std::pair<CidBinary, int>> pins;
  if (filegraph_pin_list(blocks, pin_visit_collect, &pins, opt_error) == 0) return 0;
  std::size_t open = asked_cnt;  // blocks no pin was found for yet
  const auto found = [&](FilegraphKeeper* keeper, const CidBinary& pin, int kind) {
    keeper->pin = pin;
    keeper->kind = kind;
    --open;
  };
  for (std::size_t i = 0; i < asked_cnt; ++i) asked[i].kind = 0;
  // A pin of the block itself first: it names the block most plainly.
  for (std::size_t i = 0; i < asked_cnt; ++i) {
    const std::string mh(reinterpret_cast<const char*>(asked[i].multihash), asked[i].multihash_sz);
    for (const auto& [cid, kind] : pins) {
      CidBinaryParts parts{};
      if (cid_binary_parse(cid.bytes, cid.sz, &parts) && multihash_key(parts) == mh) {
        found(&asked[i], cid, kind);
        break;
      }
    }
  }
  // Then each recursive pin's graph, walked once for all blocks asked.
  for (const auto& [cid, kind] : pins) {
    if (open == 0) break;
    if (kind != FILEGRAPH_PIN_RECURSIVE) continue;
    Reached reached;
    if (reach(blocks, {{cid, kind}}, &reached, opt_error) == 0) {
      os_error_prefix(opt_error, "the pinned graph of %s cannot be walked",
                      cid_binary_text(&cid).text);
      return 0;
    }
    for (std::size_t i = 0; i < asked_cnt; ++i) {
      const std::string mh(reinterpret_cast<const char*>(asked[i].multihash),
                           asked[i].multihash_sz);
      if (asked[i].kind == 0 && reached.kept.count(mh)) found(&asked[i], cid, kind);
    }
  }
  return 1;
}

int filegraph_gc(BlockStore* blocks, FilegraphRemovedVisit opt_removed, void* ctx,
                 FilegraphGcCounts* opt_counts, OsError* opt_error) {
  std::vector<std::pair<CidBinary, int>> pins;
  if (filegraph_pin_list(blocks, pin_visit_collect, &pins, opt_error) == 0) return 0;
  Reached reached;
  if (reach(blocks, pins, &reached, opt_error) == 0) {
    os_error_prefix(opt_error, "nothing was removed: a pinned graph cannot be walked");
    return 0;
  }
  std::unordered_map<std::string, CidBinary> below_direct;
  if (reach_below_direct(blocks, pins, reached, &below_direct, opt_error) == 0) {
    os_error_prefix(opt_error, "nothing was removed");
    return 0;
  }
  Sweep sweep{blocks, &reached, &below_direct, opt_removed, ctx, {}, 0, opt_error, {}};
  const int ok = blockstore_iterate(blocks, sweep_visit, &sweep, opt_error) && !sweep.failed &&
                 sweep_flush(&sweep);
  if (opt_counts != nullptr) *opt_counts = sweep.counts;
  // The packs the removals left mostly dead are rewritten once, at the end.
  if (ok && blockstore_compact(blocks, opt_error) == 0) {
    os_error_prefix(opt_error, "the blocks were removed, but their space in packs was not freed");
    return 0;
  }
  return ok;
}
