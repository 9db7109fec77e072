/*
 * Decodes one block into a file, directory or symlink view and checks that its fields agree. A raw
 * block is file content as it stands; a protobuf block is decoded as a node, then as the record
 * held in the node's data, and then checked by record type. The checks fill in kind, content and
 * sizes only once they pass. Name lookup depends on the link order that the directory check
 * enforces.
 */
#include "zavu/filegraph/block.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "filegraph/wire.h"
#include "zavu/cid/cid_binary.h"

namespace {

// Adds b to *sum, refusing a total above 2^63 - 1.
bool add_size(std::uint64_t* sum, std::uint64_t b) {
  // Comparing against the room left avoids wrapping, provided *sum is already within the limit.
  // With 5 left, adding 6 is refused and *sum stays as it was.
  if (b > filegraph_wire::kValueMax - *sum) return false;
  *sum += b;
  return true;
}

// Each link needs one blocksize, and inline data plus all blocksizes must equal filesize: 10
// inline bytes with blocksizes 100 and 50 require a filesize of 160.
int check_file(FilegraphBlock* out) {
  const FilegraphRecord& rec = out->record;
  const FilegraphNode& node = out->node;
  if (!rec.has_filesize) return FILEGRAPH_E_FIELDS_FOR_TYPE;
  if (rec.blocksize_cnt != node.link_cnt) return FILEGRAPH_E_BLOCKSIZES;
  std::uint64_t total = rec.data_sz;
  for (std::size_t i = 0; i < rec.blocksize_cnt; ++i) {
    if (rec.blocksizes[i] == 0) return FILEGRAPH_E_ZERO_BLOCKSIZE;
    if (!add_size(&total, rec.blocksizes[i])) return FILEGRAPH_E_SIZE_OVERFLOW;
  }
  if (total != rec.filesize) return FILEGRAPH_E_BLOCKSIZES;
  out->kind = FILEGRAPH_KIND_FILE;
  out->content = rec.data;
  out->content_sz = rec.data_sz;
  out->filesize = rec.filesize;
  return FILEGRAPH_OK;
}

int check_directory(FilegraphBlock* out) {
  const FilegraphRecord& rec = out->record;
  if (rec.data_sz > 0 || rec.has_filesize || rec.blocksize_cnt > 0) {
    return FILEGRAPH_E_FIELDS_FOR_TYPE;
  }
  const FilegraphNode& node = out->node;
  // Names must strictly ascend, so comparing neighbours is enough to find any duplicate. "a",
  // "ab", "b" passes; zero or one link has nothing to compare.
  for (std::size_t i = 1; i < node.link_cnt; ++i) {
    const std::string_view prev(reinterpret_cast<const char*>(node.links[i - 1].name),
                                node.links[i - 1].name_sz);
    const std::string_view name(reinterpret_cast<const char*>(node.links[i].name),
                                node.links[i].name_sz);
    // string_view compares as unsigned bytes (char_traits<char>::compare is memcmp).
    const int order = prev.compare(name);
    if (order == 0) return FILEGRAPH_E_DUPLICATE_NAME;
    if (order > 0) return FILEGRAPH_E_NAME_ORDER;
  }
  out->kind = FILEGRAPH_KIND_DIRECTORY;
  return FILEGRAPH_OK;
}

int check_symlink(FilegraphBlock* out) {
  const FilegraphRecord& rec = out->record;
  if (out->node.link_cnt > 0 || rec.has_filesize || rec.blocksize_cnt > 0) {
    return FILEGRAPH_E_FIELDS_FOR_TYPE;
  }
  out->kind = FILEGRAPH_KIND_SYMLINK;
  out->content = rec.data;
  out->content_sz = rec.data_sz;
  return FILEGRAPH_OK;
}

// May return with out partly filled, so the caller has to free it on failure. The node comes first
// because the record is read from its data.
int decode_node(const unsigned char* block, std::size_t block_sz, FilegraphBlock* out) {
  int reason = filegraph_node_decode(block, block_sz, &out->node);
  if (reason != FILEGRAPH_OK) return reason;
  reason = filegraph_record_decode(out->node.data, out->node.data_sz, &out->record);
  if (reason != FILEGRAPH_OK) return reason;

  // Counts this block plus the tsize each link declares: a 200-byte block with links of 1000 and
  // 500 gives 1700.
  std::uint64_t tsize = block_sz;
  for (std::size_t i = 0; i < out->node.link_cnt; ++i) {
    const FilegraphLink& link = out->node.links[i];
    CidBinaryParts parts{};
    // Links may use only the two codecs that filegraph_block_decode accepts.
    if (cid_binary_parse(link.cid, link.cid_sz, &parts) == 0 ||
        (parts.codec != CID_PROTOBUF && parts.codec != CID_RAW)) {
      return FILEGRAPH_E_LINK_CID;
    }
    if (!add_size(&tsize, link.tsize)) return FILEGRAPH_E_SIZE_OVERFLOW;
  }
  out->tsize = tsize;

  switch (out->record.type) {
    case FILEGRAPH_TYPE_RAW:
    case FILEGRAPH_TYPE_FILE:
      return check_file(out);
    case FILEGRAPH_TYPE_DIRECTORY:
      return check_directory(out);
    case FILEGRAPH_TYPE_SYMLINK:
      return check_symlink(out);
    default:
      return FILEGRAPH_E_UNSUPPORTED;
  }
}

}  // namespace

// Overwrites *out without freeing it, so a previously decoded block must go through
// filegraph_block_free first. On failure *out ends up empty.
int filegraph_block_decode(std::uint64_t codec, const unsigned char* block, std::size_t block_sz,
                           FilegraphBlock* out) {
  *out = FilegraphBlock{};
  if (codec != CID_PROTOBUF && codec != CID_RAW) {
    return FILEGRAPH_E_RAW_CODEC;
  }
  if (block_sz > FILEGRAPH_BLOCK_MAX) return FILEGRAPH_E_TOO_LARGE;
  if (codec == CID_RAW) {
    out->kind = FILEGRAPH_KIND_FILE;
    // Content points into the caller's block, which must outlive out.
    out->content = block;
    out->content_sz = block_sz;
    out->filesize = block_sz;
    out->tsize = block_sz;
    return FILEGRAPH_OK;
  }
  const int reason = decode_node(block, block_sz, out);
  if (reason != FILEGRAPH_OK) filegraph_block_free(out);
  return reason;
}

void filegraph_block_free(FilegraphBlock* block) {
  filegraph_node_free(&block->node);
  filegraph_record_free(&block->record);
  *block = FilegraphBlock{};
}

// Binary search by exact bytes, so dir must be a successfully decoded directory. The result points
// into dir's links and must not be used after filegraph_block_free.
const FilegraphLink* filegraph_directory_find(const FilegraphBlock* dir, const char* name,
                                              std::size_t name_sz) {
  const std::string_view wanted(name, name_sz);
  const FilegraphNode& node = dir->node;
  const FilegraphLink* const begin = node.links;
  const FilegraphLink* const end = begin + node.link_cnt;
  // string_view compares as unsigned bytes, the order check_directory checked.
  const FilegraphLink* found =
      std::lower_bound(begin, end, wanted, [](const FilegraphLink& link, std::string_view n) {
        return std::string_view(reinterpret_cast<const char*>(link.name), link.name_sz) < n;
      });
  // lower_bound gives the first name not less than the wanted one, so searching "b" among "a" and
  // "c" lands on "c". The end test must come first because end cannot be dereferenced.
  if (found == end ||
      std::string_view(reinterpret_cast<const char*>(found->name), found->name_sz) != wanted) {
    return nullptr;
  }
  return found;
}

// Accepts a name only as a single path component: "a/b" and ".." are refused, "..." passes. A NUL
// is refused because C string functions would cut the name short there.
int filegraph_name_is_safe(const unsigned char* name, std::size_t name_sz) {
  const std::string_view n(reinterpret_cast<const char*>(name), name_sz);
  if (n.empty() || n == "." || n == "..") return 0;
  return n.find('/') == std::string_view::npos && n.find('\0') == std::string_view::npos;
}
