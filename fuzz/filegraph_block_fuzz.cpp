// File graph blocks from outside: the first byte chooses the codec (even:
// protobuf node, odd: raw), the rest is the block. Nothing crashes; a node or
// file record that decodes encodes back to exactly its bytes (the encoding
// is unique), and an accepted block's sizes add up as the block rules say.

#include <vector>

#include "fuzz_util.h"
#include "zavu/cid/cid_binary.h"
#include "zavu/filegraph/block.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint64_t codec = data[0] % 2 == 0 ? CID_PROTOBUF : CID_RAW;
  const unsigned char* block = data + 1;
  const std::size_t block_sz = size - 1;

  FilegraphNode node{};
  if (filegraph_node_decode(block, block_sz, &node) == FILEGRAPH_OK) {
    std::vector<unsigned char> out(block_sz);
    std::size_t written = 0;
    FUZZ_CHECK(filegraph_node_size(node.links, node.link_cnt, node.data_sz) == block_sz);
    FUZZ_CHECK(filegraph_node_encode(node.links, node.link_cnt, node.data, node.data_sz, out.data(),
                                     out.size(), &written) == FILEGRAPH_OK);
    FUZZ_CHECK(written == block_sz && std::equal(out.begin(), out.end(), block));
    for (std::size_t i = 0; i < node.link_cnt; ++i) {
      FUZZ_CHECK(cid_binary_parse(node.links[i].cid, node.links[i].cid_sz, nullptr) == 1);
    }
    FilegraphRecord rec{};
    if (filegraph_record_decode(node.data, node.data_sz, &rec) == FILEGRAPH_OK) {
      std::vector<unsigned char> rec_out(node.data_sz);
      FUZZ_CHECK(filegraph_record_size(&rec) == node.data_sz);
      FUZZ_CHECK(filegraph_record_encode(&rec, rec_out.data(), rec_out.size(), &written) ==
                 FILEGRAPH_OK);
      FUZZ_CHECK(written == node.data_sz && std::equal(rec_out.begin(), rec_out.end(), node.data));
      filegraph_record_free(&rec);
    }
    filegraph_node_free(&node);
  }

  FilegraphBlock decoded{};
  const int reason = filegraph_block_decode(codec, block, block_sz, &decoded);
  if (reason != FILEGRAPH_OK) {
    FUZZ_CHECK(decoded.kind == 0 && decoded.node.links == nullptr &&
               decoded.record.blocksizes == nullptr);
    FUZZ_CHECK(filegraph_reason_text(reason)[0] != '\0');
    return 0;
  }
  std::uint64_t tsize = block_sz;
  for (std::size_t i = 0; i < decoded.node.link_cnt; ++i) tsize += decoded.node.links[i].tsize;
  FUZZ_CHECK(tsize == decoded.tsize);
  if (decoded.kind == FILEGRAPH_KIND_FILE) {
    std::uint64_t total = decoded.content_sz;
    for (std::size_t i = 0; i < decoded.record.blocksize_cnt; ++i) {
      FUZZ_CHECK(decoded.record.blocksizes[i] > 0);
      total += decoded.record.blocksizes[i];
    }
    FUZZ_CHECK(total == decoded.filesize);
    FUZZ_CHECK(decoded.record.blocksize_cnt == decoded.node.link_cnt);
  } else {
    FUZZ_CHECK(decoded.kind == FILEGRAPH_KIND_DIRECTORY || decoded.kind == FILEGRAPH_KIND_SYMLINK);
    FUZZ_CHECK(codec == CID_PROTOBUF);
  }
  // Every byte of the content is read, so that a sanitizer sees a read past the block.
  unsigned sum = 0;
  for (std::size_t i = 0; i < decoded.content_sz; ++i) sum += decoded.content[i];
  FUZZ_CHECK(sum <= 255 * decoded.content_sz);
  filegraph_block_free(&decoded);
  return 0;
}
