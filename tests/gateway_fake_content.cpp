/*
 * Serves the gateway's content interface from nodes kept in a map keyed by CID text. The add
 * functions build nodes and store them through add(), which gives each its CID; the constructor
 * points the interface's callbacks at the free functions below, which get the object back from
 * `source`. Resolving leaves a pointer to the stored node in GatewayNode::state, and reading,
 * listing and held depend on it, so a resolve or lookup comes first and the FakeContent must
 * outlive the nodes it resolved. Serving changes nothing in the object but two atomic counters.
 */
#include "gateway_fake_content.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <stdexcept>

#include "kestro/crypto/hashing/sha256.h"

// The callbacks are free functions and cannot reach private members; this friend does it for them.
// The counters are mutable, so they count through a const pointer.
struct FakeContentAccess {
  static void count_trim(const FakeContent* self) { ++self->trims_; }
  static void count_read(const FakeContent* self) { ++self->reads_; }
  static const FakeContent::Node* find(const FakeContent* self, const std::string& text) {
    const auto found = self->nodes_.find(text);
    return found == self->nodes_.end() ? nullptr : found->second.get();
  }
  static const FakeContent::Node* find(const FakeContent* self, const CidBinary* cid) {
    // Goes through the same cid_binary_text() that made the key in add(), so both sides spell a
    // CID alike.
    return find(self, std::string(cid_binary_text(cid).text));
  }
};

namespace {

using Node = FakeContent::Node;

const FakeContent* self_of(void* source) { return static_cast<const FakeContent*>(source); }

int make_cid(const Node& node, CidBinary* cid) {
  return cid_binary_make(node.version, node.codec,
                         reinterpret_cast<const unsigned char*>(node.multihash.data()),
                         node.multihash.size(), cid);
}

int not_local(const Node& node, OsError* opt_error) {
  os_error_set(opt_error, 0, "block %s is not in the local store", node.cid_text.c_str());
  return GATEWAY_CONTENT_NOT_LOCAL;
}

int fake_resolve(void* source, const CidBinary* root, const char* const* names,
                 std::size_t name_cnt, GatewayNode* out, OsError* opt_error) {
  const FakeContent* self = self_of(source);
  const Node* node = FakeContentAccess::find(self, root);
  if (node == nullptr) {
    os_error_set(opt_error, 0, "block is not in the local store");
    return GATEWAY_CONTENT_NOT_LOCAL;
  }
  if (node->missing) return not_local(*node, opt_error);
  for (std::size_t i = 0; i < name_cnt; ++i) {
    // Checked per name, so a file resolves with no names but fails as soon as one follows it.
    if (node->kind != GATEWAY_NODE_DIRECTORY) {
      os_error_set(opt_error, 0, "%s is a file: it has no entry '%s'", node->cid_text.c_str(),
                   names[i]);
      return GATEWAY_CONTENT_NOT_DIRECTORY;
    }
    const auto entry =
        std::find_if(node->entries.begin(), node->entries.end(),
                     [&](const auto& candidate) { return candidate.first == names[i]; });
    if (entry == node->entries.end()) {
      os_error_set(opt_error, 0, "no entry '%s' in directory %s", names[i], node->cid_text.c_str());
      return GATEWAY_CONTENT_NO_SUCH_NAME;
    }
    // Not null: add_directory() looked each child up with at(), and nodes are not erased, just
    // marked missing.
    node = FakeContentAccess::find(self, entry->second);
    if (node->missing) return not_local(*node, opt_error);
  }
  *out = GatewayNode{};
  if (make_cid(*node, &out->cid) != 1) {
    os_error_set(opt_error, 0, "not a CID");
    return GATEWAY_CONTENT_FAILED;
  }
  out->kind = node->kind;
  out->size = node->size;
  out->state = const_cast<Node*>(node);
  return GATEWAY_CONTENT_OK;
}

int fake_read(void* source, GatewayNode* node, std::uint64_t offset, unsigned char* buf,
              std::size_t buf_sz, std::size_t* read_sz, OsError* opt_error) {
  FakeContentAccess::count_read(static_cast<const FakeContent*>(source));
  const auto* file = static_cast<const Node*>(node->state);
  // The end is a success of zero bytes; returning here also keeps the subtraction below from
  // wrapping.
  if (offset >= file->size) {
    *read_sz = 0;
    return GATEWAY_CONTENT_OK;
  }
  const auto sz = static_cast<std::size_t>(std::min<std::uint64_t>(buf_sz, file->size - offset));
  // A piece that crosses the limit fails whole: with fail_after 100, 10 bytes at 90 are served, 11
  // are not.
  if (offset + sz > file->fail_after) {
    os_error_set(opt_error, 0, "block of %s is not in the local store", file->cid_text.c_str());
    return GATEWAY_CONTENT_NOT_LOCAL;
  }
  if (file->generated) {
    FakeContent::pattern_into(offset, buf, sz);
  } else {
    std::memcpy(buf, file->bytes.data() + offset, sz);
  }
  *read_sz = sz;
  return GATEWAY_CONTENT_OK;
}

int fake_list(void* source, GatewayNode* node, GatewayEntryVisitor visit, void* arg,
              OsError* opt_error) {
  const FakeContent* self = self_of(source);
  const auto* dir = static_cast<const Node*>(node->state);
  // `missing` is not looked at here, so a dropped child is still listed with its kind and size.
  for (const auto& [name, text] : dir->entries) {
    const Node* child = FakeContentAccess::find(self, text);
    CidBinary cid{};
    if (make_cid(*child, &cid) != 1) {
      os_error_set(opt_error, 0, "not a CID");
      return GATEWAY_CONTENT_FAILED;
    }
    // The entry points at the stored name and at this pass's `cid`, so it holds only during the
    // visit.
    const GatewayEntry entry{reinterpret_cast<const unsigned char*>(name.data()), name.size(), &cid,
                             child->size, child->kind};
    if (visit(arg, &entry) != 1) {
      os_error_set(opt_error, 0, "listing stopped");
      return GATEWAY_CONTENT_FAILED;
    }
  }
  return GATEWAY_CONTENT_OK;
}

// The fake holds every node in memory: a lookup is a resolve of one name.
int fake_lookup(void* source, const GatewayNode* dir, const char* name, GatewayNode* out,
                OsError* opt_error) {
  // Starts from the CID, not `state`, so a directory dropped after it was resolved is reported as
  // not local.
  return fake_resolve(source, &dir->cid, &name, 1, out, opt_error);
}

void fake_trim(void* source, GatewayNode* /*node*/) {
  FakeContentAccess::count_trim(self_of(source));
}

std::size_t fake_held(void* /*source*/, const GatewayNode* node) {
  return static_cast<const Node*>(node->state)->held;
}

// The map owns the node; just the borrowed pointer is cleared.
void fake_release(void* /*source*/, GatewayNode* node) { node->state = nullptr; }

}  // namespace

FakeContent::FakeContent() {
  interface_.source = this;
  interface_.resolve = fake_resolve;
  interface_.read = fake_read;
  interface_.list = fake_list;
  interface_.release = fake_release;
  interface_.lookup = fake_lookup;
  interface_.trim = fake_trim;
  interface_.held = fake_held;
}

void FakeContent::hold_while_open(const std::string& cid, std::size_t bytes) {
  nodes_.at(cid)->held = bytes;
}

FakeContent::Node& FakeContent::add(Node node) {
  // The serial, not the bytes, is hashed, so two files of equal content get two CIDs.
  const std::string seed = "fake node " + std::to_string(serial_++);
  // A SHA-256 multihash: its code, the length 0x20 = 32, then the digest, 34 bytes in all.
  std::array<unsigned char, 34> multihash{0x12, 0x20};
  kestro_crypto_hashing_sha256(reinterpret_cast<const unsigned char*>(seed.data()), seed.size(),
                               multihash.data() + 2);
  node.multihash.assign(multihash.begin(), multihash.end());
  CidBinary cid{};
  if (make_cid(node, &cid) != 1) throw std::runtime_error("cannot make a CID");
  node.cid_text = cid_binary_text(&cid).text;
  // The key is read before `node` is moved away on the next line.
  auto& stored = nodes_[node.cid_text];
  stored = std::make_unique<Node>(std::move(node));
  return *stored;
}

std::string FakeContent::add_file(std::string bytes, int version) {
  Node node;
  node.version = version;
  // A version 0 CID cannot name a codec and implies protobuf.
  node.codec = version == 1 ? CID_RAW : CID_PROTOBUF;
  // Taken before the move below empties `bytes`.
  node.size = bytes.size();
  node.bytes = std::move(bytes);
  return add(std::move(node)).cid_text;
}

std::string FakeContent::add_pattern_file(std::uint64_t size) {
  Node node;
  node.codec = CID_PROTOBUF;
  node.size = size;
  node.generated = true;
  return add(std::move(node)).cid_text;
}

std::string FakeContent::add_directory(
    const std::vector<std::pair<std::string, std::string>>& entries) {
  Node node;
  node.kind = GATEWAY_NODE_DIRECTORY;
  node.codec = CID_PROTOBUF;
  for (const auto& [name, cid] : entries) {
    node.entries.emplace_back(name, cid);
    // at() throws for an unknown CID. Sizes add up through levels: files of 6 and 10 bytes make
    // 16.
    node.size += nodes_.at(cid)->size;
  }
  return add(std::move(node)).cid_text;
}

void FakeContent::drop(const std::string& cid) { nodes_.at(cid)->missing = true; }

void FakeContent::fail_reads_after(const std::string& cid, std::uint64_t offset) {
  nodes_.at(cid)->fail_after = offset;
}

void FakeContent::pattern_into(std::uint64_t offset, unsigned char* buf, std::size_t sz) {
  // One period and a chunk more, so that any piece is one copy per chunk.
  static const std::vector<unsigned char> table = [] {
    std::vector<unsigned char> bytes(251 + 262144);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(i % 251);
    return bytes;
  }();
  std::size_t done = 0;
  while (done < sz) {
    const std::size_t start = static_cast<std::size_t>((offset + done) % 251);
    // `start` is at most 250, so of the table's 262395 bytes at least 262145 follow it, and a
    // chunk of 262144 takes one pass. For offset 500, start is 249.
    const std::size_t n = std::min(sz - done, table.size() - start);
    std::memcpy(buf + done, table.data() + start, n);
    done += n;
  }
}

std::string FakeContent::pattern(std::uint64_t offset, std::size_t sz) {
  std::string out(sz, '\0');
  // Computed without the table, so a comparison does not check pattern_into() against itself.
  for (std::size_t i = 0; i < sz; ++i) out[i] = static_cast<char>((offset + i) % 251);
  return out;
}
