/*
 * Turns a list of links and a data payload into a protobuf node block and back, in one fixed
 * layout: the link fields first, then exactly one data field that ends the block. The encoder
 * computes the whole size before it writes, and the decoder walks the block twice, once to count
 * and check the links and once to store them. Any other field order, a missing field or an unknown
 * one is refused with its own reason code. Decoded links and data point into the caller's block,
 * so the block must outlive the node.
 */
#include "zavu/filegraph/node.h"

#include <cstdlib>
#include <cstring>

#include "filegraph/wire.h"
#include "zavu/cid/cid_binary.h"

namespace {

namespace wire = filegraph_wire;

// Data has the lower field number but is written last, so the order on the wire can't be read off
// these numbers.
constexpr unsigned kNodeData = 1;
constexpr unsigned kNodeLinks = 2;
constexpr unsigned kLinkHash = 1;
constexpr unsigned kLinkName = 2;
constexpr unsigned kLinkTsize = 3;

// Size of a link message without its own key and length. A 36-byte CID, an empty name and a tsize
// of 10 give 38 + 2 + 2 = 42 bytes; the empty name still costs its key and a zero length.
std::size_t link_size(const FilegraphLink& link) {
  return wire::bytes_field_size(kLinkHash, link.cid_sz) +
         wire::bytes_field_size(kLinkName, link.name_sz) +
         wire::varint_field_size(kLinkTsize, link.tsize);
}

// Classifies a key that is not the one expected next: a field this message
// has (out of place) or one it does not have.
int misplaced(std::uint64_t key, unsigned field_cnt, const unsigned* types) {
  const std::uint64_t number = key >> 3;
  // The wire type must match as well: in a link, key 0x12 (field 2, length-delimited) is out of
  // order, while 0x10 (field 2 as a varint) counts as an unknown field.
  if (number >= 1 && number <= field_cnt && (key & 7) == types[number - 1]) {
    return FILEGRAPH_E_ORDER;
  }
  return FILEGRAPH_E_FIELD;
}

// Reads one link message filling the whole of the `sz` bytes at `bytes`.
int decode_link(const unsigned char* bytes, std::size_t sz, FilegraphLink* link) {
  static constexpr unsigned kTypes[] = {wire::kLengthDelimited, wire::kLengthDelimited,
                                        wire::kVarint};
  wire::Reader r{bytes, bytes + sz};
  const std::uint64_t expected[] = {wire::tag(kLinkHash, wire::kLengthDelimited),
                                    wire::tag(kLinkName, wire::kLengthDelimited),
                                    wire::tag(kLinkTsize, wire::kVarint)};
  // All three fields are required, in this order. When the hash is expected, key 0x12 (the name)
  // means the hash is missing; when the name is expected, a second 0x0a (the hash) is out of
  // order.
  for (unsigned field = 0; field < 3; ++field) {
    if (wire::at_end(r)) return FILEGRAPH_E_MISSING;
    std::uint64_t key = 0;
    int reason = wire::read_varint(&r, &key);
    if (reason != FILEGRAPH_OK) return reason;
    if (key != expected[field]) {
      // A later field before this one means this one is missing.
      const std::uint64_t number = key >> 3;
      if (number > field + 1 && number <= 3 && (key & 7) == kTypes[number - 1]) {
        return FILEGRAPH_E_MISSING;
      }
      return misplaced(key, 3, kTypes);
    }
    if (field == 0) reason = wire::read_bytes(&r, &link->cid, &link->cid_sz);
    if (field == 1) reason = wire::read_bytes(&r, &link->name, &link->name_sz);
    if (field == 2) reason = wire::read_varint(&r, &link->tsize);
    if (reason != FILEGRAPH_OK) return reason;
  }
  // Bytes after the third field make the link invalid even when they form a known field, so a
  // repeated field is refused instead of replacing the earlier value.
  if (!wire::at_end(r)) {
    std::uint64_t key = 0;
    const int reason = wire::read_varint(&r, &key);
    if (reason != FILEGRAPH_OK) return reason;
    return misplaced(key, 3, kTypes);
  }
  // Checked last, so a fault in the message structure is reported ahead of a bad CID.
  if (cid_binary_parse(link->cid, link->cid_sz, nullptr) == 0) return FILEGRAPH_E_LINK_CID;
  return FILEGRAPH_OK;
}

// Walks the node once; with `links` null it only counts them.
int walk_node(const unsigned char* block, std::size_t block_sz, FilegraphLink* links,
              std::size_t* link_cnt, const unsigned char** data, std::size_t* data_sz) {
  static constexpr unsigned kTypes[] = {wire::kLengthDelimited, wire::kLengthDelimited};
  wire::Reader r{block, block + block_sz};
  std::size_t cnt = 0;
  bool have_data = false;
  while (!wire::at_end(r)) {
    std::uint64_t key = 0;
    int reason = wire::read_varint(&r, &key);
    if (reason != FILEGRAPH_OK) return reason;
    if (key == wire::tag(kNodeLinks, wire::kLengthDelimited)) {
      // Data closes the node, so a link after it, or a second data field below, is an order error.
      if (have_data) return FILEGRAPH_E_ORDER;
      const unsigned char* bytes = nullptr;
      std::size_t sz = 0;
      reason = wire::read_bytes(&r, &bytes, &sz);
      if (reason != FILEGRAPH_OK) return reason;
      FilegraphLink link{};
      reason = decode_link(bytes, sz, &link);
      if (reason != FILEGRAPH_OK) return reason;
      // The array must have room for every link in the block; filegraph_node_decode sizes it from
      // a counting walk over the same bytes.
      if (links != nullptr) links[cnt] = link;
      ++cnt;
    } else if (key == wire::tag(kNodeData, wire::kLengthDelimited)) {
      if (have_data) return FILEGRAPH_E_ORDER;
      reason = wire::read_bytes(&r, data, data_sz);
      if (reason != FILEGRAPH_OK) return reason;
      have_data = true;
    } else {
      return misplaced(key, 2, kTypes);
    }
  }
  // Even a node with an empty payload has to carry the data field, which the encoder writes with
  // length 0.
  if (!have_data) return FILEGRAPH_E_MISSING;
  *link_cnt = cnt;
  return FILEGRAPH_OK;
}

}  // namespace

// Exact size of what filegraph_node_encode writes for the same arguments. One link message of 42
// bytes takes 1 + 1 + 42 = 44 bytes, and 5 bytes of data take 7, so the node has 51.
std::size_t filegraph_node_size(const FilegraphLink* links, std::size_t link_cnt,
                                std::size_t data_sz) {
  std::size_t sz = wire::bytes_field_size(kNodeData, data_sz);
  for (std::size_t i = 0; i < link_cnt; ++i) {
    sz += wire::bytes_field_size(kNodeLinks, link_size(links[i]));
  }
  return sz;
}

// Works because the payload is the tail of the block: 51 - 5 = 46 in the example above. A caller
// can put the data at this offset of the output buffer first and have the encoder write the rest
// around it.
std::size_t filegraph_node_data_offset(const FilegraphLink* links, std::size_t link_cnt,
                                       std::size_t data_sz) {
  return filegraph_node_size(links, link_cnt, data_sz) - data_sz;
}

int filegraph_node_encode(const FilegraphLink* links, std::size_t link_cnt,
                          const unsigned char* data, std::size_t data_sz, unsigned char* out,
                          std::size_t out_cap, std::size_t* out_sz) {
  // The wire format holds 63-bit values, and a larger tsize would give a block that read_varint
  // refuses. This check and the capacity check come before the first write, so a refusal leaves
  // out and *out_sz as they were.
  for (std::size_t i = 0; i < link_cnt; ++i) {
    if (links[i].tsize > wire::kValueMax) return FILEGRAPH_E_SIZE_OVERFLOW;
  }
  const std::size_t sz = filegraph_node_size(links, link_cnt, data_sz);
  if (sz > out_cap) return FILEGRAPH_E_CAPACITY;

  unsigned char* p = out;
  for (std::size_t i = 0; i < link_cnt; ++i) {
    const FilegraphLink& link = links[i];
    p = wire::write_varint(p, wire::tag(kNodeLinks, wire::kLengthDelimited));
    p = wire::write_varint(p, link_size(link));
    p = wire::write_varint(p, wire::tag(kLinkHash, wire::kLengthDelimited));
    p = wire::write_varint(p, link.cid_sz);
    if (link.cid_sz > 0) std::memcpy(p, link.cid, link.cid_sz);
    p += link.cid_sz;
    p = wire::write_varint(p, wire::tag(kLinkName, wire::kLengthDelimited));
    p = wire::write_varint(p, link.name_sz);
    if (link.name_sz > 0) std::memcpy(p, link.name, link.name_sz);
    p += link.name_sz;
    p = wire::write_varint(p, wire::tag(kLinkTsize, wire::kVarint));
    p = wire::write_varint(p, link.tsize);
  }
  p = wire::write_varint(p, wire::tag(kNodeData, wire::kLengthDelimited));
  p = wire::write_varint(p, data_sz);
  // Data already at its final place is left there. Otherwise it must not overlap the output, since
  // memcpy doesn't allow overlap and the links have been written by now.
  if (data_sz > 0 && p != data) std::memcpy(p, data, data_sz);
  *out_sz = sz;
  return FILEGRAPH_OK;
}

// The node is emptied first and filled in after the last check, so on failure it holds nothing to
// free.
int filegraph_node_decode(const unsigned char* block, std::size_t block_sz, FilegraphNode* node) {
  *node = FilegraphNode{};
  std::size_t cnt = 0;
  const unsigned char* data = nullptr;
  std::size_t data_sz = 0;
  // The counting walk validates the whole block, so no memory is allocated for a malformed one.
  int reason = walk_node(block, block_sz, nullptr, &cnt, &data, &data_sz);
  if (reason != FILEGRAPH_OK) return reason;

  FilegraphLink* links = nullptr;
  if (cnt > 0) {
    links = static_cast<FilegraphLink*>(std::malloc(cnt * sizeof *links));
    if (links == nullptr) return FILEGRAPH_E_MEMORY;
    reason = walk_node(block, block_sz, links, &cnt, &data, &data_sz);
    if (reason != FILEGRAPH_OK) {  // cannot differ from the first walk
      std::free(links);
      return reason;
    }
  }
  node->links = links;
  node->link_cnt = cnt;
  node->data = data;
  node->data_sz = data_sz;
  return FILEGRAPH_OK;
}

// Frees the link array alone; CIDs, names and data belong to the block. The reset makes a second
// call harmless.
void filegraph_node_free(FilegraphNode* node) {
  std::free(node->links);
  *node = FilegraphNode{};
}

// Copies the CID out of the block, so the result survives the block's buffer. The length isn't
// checked here: cid_sz must fit cid.bytes.
CidBinary filegraph_link_cid(const FilegraphLink* link) {
  CidBinary cid{};
  std::memcpy(cid.bytes, link->cid, link->cid_sz);
  cid.sz = link->cid_sz;
  return cid;
}
