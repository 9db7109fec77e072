#pragma once

// Protobuf nodes (codec 0x70), the blocks of a file graph: a protobuf
// message of two fields, written links first: field 2 `Links` (repeated,
// each a length-delimited link) and then field 1 `Data` (bytes, present
// exactly once, last). A link holds field 1 `Hash` (the child's binary CID),
// field 2 `Name` (text, written even when empty) and field 3 `Tsize` (varint:
// the bytes of the child's block and of every block below it), in that order.
//
// There is exactly one encoding of a node: the encoder writes it and the
// decoder accepts nothing else (no unknown or repeated fields, no other
// order, every link field present, varints minimal and at most 9 bytes, no
// value above 2^63 - 1). Both return a FilegraphReason (reason.h): FILEGRAPH_OK
// on success.
//
// Ownership: a decoded node's links array comes from malloc and is released
// by filegraph_node_free; every pointer in the node and its links points into
// the decoded block, which must outlive them.

#include <cstddef>
#include <cstdint>

#include "zavu/cid/cid_binary.h"
#include "zavu/filegraph/reason.h"

struct FilegraphLink {
  const unsigned char* cid;  // the child's binary CID
  std::size_t cid_sz;
  const unsigned char* name;  // the entry name (not NUL-terminated; empty in a file)
  std::size_t name_sz;
  std::uint64_t tsize;  // bytes of the child's block and all blocks below it
};

struct FilegraphNode {
  FilegraphLink* links;  // link_cnt links in block order; malloc'd by the decoder
  std::size_t link_cnt;
  const unsigned char* data;  // the Data field (a file record)
  std::size_t data_sz;
};

// filegraph_node_size gives the size in bytes of the node that
// filegraph_node_encode writes for the link_cnt links at `links` and data_sz
// bytes of Data; filegraph_node_data_offset gives where in it the Data bytes
// begin. Neither reads the data.
[[nodiscard]] std::size_t filegraph_node_size(const FilegraphLink* links, std::size_t link_cnt,
                                              std::size_t data_sz);
[[nodiscard]] std::size_t filegraph_node_data_offset(const FilegraphLink* links,
                                                     std::size_t link_cnt, std::size_t data_sz);

// filegraph_node_encode writes the node of the link_cnt links at `links`
// (null allowed when link_cnt is 0) and the data_sz bytes at `data` into
// out[out_cap] and sets *out_sz to its size. The data may already lie in
// `out` at filegraph_node_data_offset (it is then not copied, so a caller can
// read content straight into its final place); any other overlap with `out`
// is not allowed. Returns FILEGRAPH_OK; FILEGRAPH_E_CAPACITY when out_cap is
// below filegraph_node_size (out and *out_sz untouched); FILEGRAPH_E_SIZE_OVERFLOW
// for a Tsize above 2^63 - 1.
[[nodiscard]] int filegraph_node_encode(const FilegraphLink* links, std::size_t link_cnt,
                                        const unsigned char* data, std::size_t data_sz,
                                        unsigned char* out, std::size_t out_cap,
                                        std::size_t* out_sz);

// filegraph_node_decode reads the block_sz bytes at `block` as one protobuf
// node into *node. Every link's Hash must parse as a binary CID
// (cid_binary_parse); which codecs a link may name is the block layer's
// rule (block.h). Returns FILEGRAPH_OK; FILEGRAPH_E_TRUNCATED,
// FILEGRAPH_E_VARINT, FILEGRAPH_E_FIELD, FILEGRAPH_E_ORDER (a link after
// Data, Data twice, link fields out of order or repeated),
// FILEGRAPH_E_MISSING (no Data, or a link without Hash, Name or Tsize),
// FILEGRAPH_E_LINK_CID, or FILEGRAPH_E_MEMORY when the links array cannot be
// allocated. On failure *node is zeroed and nothing is allocated.
[[nodiscard]] int filegraph_node_decode(const unsigned char* block, std::size_t block_sz,
                                        FilegraphNode* node);

// filegraph_node_free releases node->links and zeroes the record; safe on a
// zeroed or already freed record.
void filegraph_node_free(FilegraphNode* node);

// filegraph_link_cid returns the CID that a link of a decoded node names, as
// a record (the decoder checked that its bytes parse, so they fit one).
[[nodiscard]] CidBinary filegraph_link_cid(const FilegraphLink* link);
