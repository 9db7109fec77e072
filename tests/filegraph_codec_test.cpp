// The protobuf node, file record and block codecs: known blocks, exact
// encodings, and a refusal table per layer over crafted bytes.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "hex.h"
#include "zavu/cid/cid_binary.h"
#include "zavu/filegraph/block.h"
#include "zavu/filegraph/node.h"
#include "zavu/filegraph/record.h"

namespace {

using Bytes = std::vector<unsigned char>;

// The bytes of hex digits; blanks between them are skipped.
Bytes hex(std::string h) {
  // The string is taken by value, so the blanks go from a private copy and the caller's text stays
  // as it was.
  std::erase(h, ' ');
  return from_hex(h);
}

// Joins the parts in the order given. Nested messages are built from the inside out: cat() makes a
// body, field() wraps it, and an outer cat() puts the result beside its neighbours.
Bytes cat(const std::vector<Bytes>& parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A length-delimited field: key, length, bytes.
Bytes field(unsigned char key, const Bytes& body) {
  // The key is a single byte, which is enough for the field numbers used here. An empty body still
  // gives two bytes, the key and a zero length, so a present but empty field differs from an
  // absent one.
  Bytes out = {key};
  std::size_t n = body.size();
  // The length is a varint: seven bits a byte, lowest group first, the high bit set while more
  // follow. The cast drops what lies above the low byte. A length of 300 gives 0xac, then 300 >> 7
  // = 2 ends the loop and is written as 0x02. A length below 128 skips the loop.
  while (n >= 0x80) {
    out.push_back(static_cast<unsigned char>(n | 0x80));
    n >>= 7;
  }
  out.push_back(static_cast<unsigned char>(n));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// Blocks made with filegraph_reference.py (node(), file_record(), Cid()):
// the leaf of "zavu\n", a directory holding it as "a.txt", a file node of
// two such leaves, the empty file and the empty directory.
const std::string kLeafHex = "0a0b080212057a6176750a1805";
// A version 0 CID is a bare multihash: 0x12 for SHA2-256, 0x20 for a digest of 32 bytes, then the
// digest, 34 bytes in all. Putting a version and a codec byte before it makes a version 1 CID of
// the same digest.
const std::string kLeafCidHex =
    "1220f9599cbdb78fcff113d514cac8c316024dad2fc94c4430ce83f8495d55394958";
// 0x2d is the link's 45 bytes: 36 for the CID field, 7 for the name and 2 for Tsize 13. With the
// link's key and length and the 4 bytes of Data the block is 51 bytes, a figure the Tsize expected
// in AcceptsEachKind relies on.
const std::string kDirHex = "122d0a22" + kLeafCidHex + "1205612e747874180d0a020801";
// Each link has an empty but present name and is 40 bytes (0x28). The record says filesize 10 and
// has one blocksizes entry of 5 per link. The whole is 2 * 42 + 10 = 94 bytes.
const std::string kParentHex =
    "12280a22" + kLeafCidHex + "1200180d12280a22" + kLeafCidHex + "1200180d0a080802180a20052005";
// The filesize is written even though it is zero (18 00).
const std::string kEmptyFileHex = "0a0408021800";
const std::string kEmptyDirHex = "0a020801";

TEST(FilegraphNode, DecodesAndEncodesKnownBlocks) {
  // Each block goes down both layers, node then record, and back up through both encoders, so the
  // decoded links and record have to stay alive until the last encode.
  for (const std::string& h : {kLeafHex, kDirHex, kParentHex, kEmptyFileHex, kEmptyDirHex}) {
    SCOPED_TRACE(h);
    const Bytes block = hex(h);
    FilegraphNode node{};
    ASSERT_EQ(filegraph_node_decode(block.data(), block.size(), &node), FILEGRAPH_OK);
    FilegraphRecord rec{};
    ASSERT_EQ(filegraph_record_decode(node.data, node.data_sz, &rec), FILEGRAPH_OK);

    // Encoding what was decoded gives the same bytes, in every capacity from
    // too small by one up.
    const std::size_t rec_sz = filegraph_record_size(&rec);
    // The spare bytes hold a marker, so a write past the reported size shows up.
    Bytes rec_out(rec_sz + 8, 0xcc);
    std::size_t written = 0;
    // A refusal for lack of room has to report zero bytes written, so that a caller cannot take a
    // partial record for a whole one.
    EXPECT_EQ(filegraph_record_encode(&rec, rec_out.data(), rec_sz - 1, &written),
              FILEGRAPH_E_CAPACITY);
    EXPECT_EQ(written, 0u);
    ASSERT_EQ(filegraph_record_encode(&rec, rec_out.data(), rec_out.size(), &written),
              FILEGRAPH_OK);
    EXPECT_EQ(Bytes(rec_out.begin(), rec_out.begin() + written),
              Bytes(node.data, node.data + node.data_sz));
    // The first byte after the record still holds the marker, although the encoder was told it had
    // eight bytes more than it needed.
    EXPECT_EQ(rec_out[written], 0xcc);

    // The size depends on the links and on the length of the data, not on its bytes, so a caller
    // can allocate before the data is in place.
    const std::size_t sz = filegraph_node_size(node.links, node.link_cnt, node.data_sz);
    ASSERT_EQ(sz, block.size());
    Bytes out(sz, 0xcc);
    // The refused attempt and the good one share a buffer. The second has to give the exact block
    // whatever the first left there.
    EXPECT_EQ(filegraph_node_encode(node.links, node.link_cnt, node.data, node.data_sz, out.data(),
                                    sz - 1, &written),
              FILEGRAPH_E_CAPACITY);
    ASSERT_EQ(filegraph_node_encode(node.links, node.link_cnt, node.data, node.data_sz, out.data(),
                                    sz, &written),
              FILEGRAPH_OK);
    EXPECT_EQ(out, block);
    filegraph_record_free(&rec);
    filegraph_node_free(&node);
    filegraph_node_free(&node);  // a second free is harmless
  }
}

TEST(FilegraphNode, DecodedFields) {
  const Bytes block = hex(kDirHex);
  FilegraphNode node{};
  ASSERT_EQ(filegraph_node_decode(block.data(), block.size(), &node), FILEGRAPH_OK);
  ASSERT_EQ(node.link_cnt, 1u);
  EXPECT_EQ(Bytes(node.links[0].cid, node.links[0].cid + node.links[0].cid_sz), hex(kLeafCidHex));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(node.links[0].name), node.links[0].name_sz),
            "a.txt");
  // 13 is the size of the whole leaf block, its 5 bytes of content and 8 of framing, not the size
  // of the content.
  EXPECT_EQ(node.links[0].tsize, 13u);
  EXPECT_EQ(Bytes(node.data, node.data + node.data_sz), hex("0801"));
  filegraph_node_free(&node);
}

TEST(FilegraphNode, DataInPlaceIsNotCopied) {
  // The leaf of "zavu\n" written around its content where it already lies.
  const Bytes expected = hex(kLeafHex);
  const unsigned char content[] = {'z', 'a', 'v', 'u', '\n'};
  // At this point the record is only measured. Its data pointer is moved into the output buffer
  // below, once the offsets are known.
  FilegraphRecord rec{FILEGRAPH_TYPE_FILE, content, 5, 1, 5, nullptr, 0};
  const std::size_t rec_sz = filegraph_record_size(&rec);
  const std::size_t node_off = filegraph_node_data_offset(nullptr, 0, rec_sz);
  // The two offsets add up: 2 bytes of node key and length (0a 0b), then 4 of record type, data
  // key and length (08 02 12 05), so the content belongs at byte 6 of 13.
  const std::size_t at = node_off + filegraph_record_data_offset(&rec);
  Bytes buf(expected.size(), 0xcc);
  std::memcpy(buf.data() + at, content, 5);
  // Source and destination are now the same bytes. An encoder that put a header in the wrong place
  // would overwrite the content and fail the comparison at the end.
  rec.data = buf.data() + at;
  std::size_t written = 0;
  ASSERT_EQ(filegraph_record_encode(&rec, buf.data() + node_off, buf.size() - node_off, &written),
            FILEGRAPH_OK);
  // The node comes second because its data is the finished record, which already lies at node_off.
  // Only the bytes before it remain to be filled in.
  ASSERT_EQ(filegraph_node_encode(nullptr, 0, buf.data() + node_off, rec_sz, buf.data(), buf.size(),
                                  &written),
            FILEGRAPH_OK);
  EXPECT_EQ(buf, expected);
}

// These constants are built at start-up in the order they are defined, so each has to stand below
// the ones it uses.
const Bytes kCid = hex(kLeafCidHex);
// The inside of a link, without its outer key and length, so that a case can append a field to it
// before wrapping it.
const Bytes kLink = cat({field(0x0a, kCid), field(0x12, hex("612e747874")), hex("180d")});
// The smallest Data field that also holds a good record, an empty directory. Cases about links add
// it so that missing Data is not what gets them refused.
const Bytes kData = field(0x0a, hex("0801"));

// One refused input: the text that names it in a failure, the bytes, and the exact reason the
// decoder has to give.
struct Refusal {
  const char* why;
  Bytes bytes;
  int reason;
};

TEST(FilegraphNode, Refusals) {
  // Links (0x12) come before Data (0x0a), and a link holds Hash, Name and Tsize in that order. In
  // 8a 00 the key 0x0a is spread over two bytes, which is refused although the value is the same.
  // The 10-byte varint is 2^64 - 1: it fits 64 bits and is still refused.
  const Refusal cases[] = {
      {"no bytes: no Data", {}, FILEGRAPH_E_MISSING},
      {"links but no Data", field(0x12, kLink), FILEGRAPH_E_MISSING},
      {"a key and nothing else", hex("0a"), FILEGRAPH_E_TRUNCATED},
      {"Data longer than the block", hex("0a050801"), FILEGRAPH_E_TRUNCATED},
      {"a length varint cut short", hex("0a80"), FILEGRAPH_E_TRUNCATED},
      {"Data twice", cat({kData, kData}), FILEGRAPH_E_ORDER},
      {"a link after Data", cat({kData, field(0x12, kLink)}), FILEGRAPH_E_ORDER},
      {"field 3", cat({field(0x1a, {}), kData}), FILEGRAPH_E_FIELD},
      {"Data as a varint", hex("0801"), FILEGRAPH_E_FIELD},
      {"Links as a varint", cat({hex("1001"), kData}), FILEGRAPH_E_FIELD},
      {"a key in a longer form than needed", hex("8a00020801"), FILEGRAPH_E_VARINT},
      {"a length in a longer form than needed", hex("0a82000801"), FILEGRAPH_E_VARINT},
      {"a 10-byte varint", hex("0affffffffffffffffff01"), FILEGRAPH_E_VARINT},
      {"a link without Name", cat({field(0x12, cat({field(0x0a, kCid), hex("180d")})), kData}),
       FILEGRAPH_E_MISSING},
      {"a link without Tsize", cat({field(0x12, cat({field(0x0a, kCid), field(0x12, {})})), kData}),
       FILEGRAPH_E_MISSING},
      {"a link without Hash", cat({field(0x12, cat({field(0x12, {}), hex("180d")})), kData}),
       FILEGRAPH_E_MISSING},
      {"an empty link", cat({field(0x12, {}), kData}), FILEGRAPH_E_MISSING},
      {"a link with Name twice",
       cat({field(0x12, cat({field(0x0a, kCid), field(0x12, {}), field(0x12, {}), hex("180d")})),
            kData}),
       FILEGRAPH_E_ORDER},
      {"a link with Tsize twice", cat({field(0x12, cat({kLink, hex("180d")})), kData}),
       FILEGRAPH_E_ORDER},
      {"a link with a field 4", cat({field(0x12, cat({kLink, hex("2001")})), kData}),
       FILEGRAPH_E_FIELD},
      {"a link whose Hash is three bytes",
       cat({field(0x12, cat({field(0x0a, hex("010203")), field(0x12, {}), hex("180d")})), kData}),
       FILEGRAPH_E_LINK_CID},
      {"a link whose Hash is an empty CID",
       cat({field(0x12, cat({field(0x0a, {}), field(0x12, {}), hex("180d")})), kData}),
       FILEGRAPH_E_LINK_CID},
      {"a version 0 CID cut short",
       cat({field(0x12, cat({field(0x0a, Bytes(kCid.begin(), kCid.end() - 1)), field(0x12, {}),
                             hex("180d")})),
            kData}),
       FILEGRAPH_E_LINK_CID},
      {"a version 1 CID with a byte after its digest",
       cat({field(0x12, cat({field(0x0a, cat({hex("0170"), kCid, hex("00")})), field(0x12, {}),
                             hex("180d")})),
            kData}),
       FILEGRAPH_E_LINK_CID},
      {"a link whose Tsize is a 10-byte varint",
       cat({field(0x12, cat({field(0x0a, kCid), field(0x12, {}), hex("18ffffffffffffffffff01")})),
            kData}),
       FILEGRAPH_E_VARINT},
  };
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.why);
    FilegraphNode node{};
    // A value no case could produce, so the zero expected below proves that a refusal resets the
    // output. The null links matter most where a link was read before the error, as in "links but
    // no Data".
    node.link_cnt = 99;
    EXPECT_EQ(filegraph_node_decode(c.bytes.data(), c.bytes.size(), &node), c.reason);
    EXPECT_EQ(node.links, nullptr);
    EXPECT_EQ(node.link_cnt, 0u);
  }
}

TEST(FilegraphRecord, Refusals) {
  // The order is Type (08), Data (12), filesize (18), blocksizes (20). Blocksizes are accepted
  // only as one varint field per entry, so the packed form, key 22, counts as an unknown field.
  // Data of length zero has its own reason: an empty file leaves the field out.
  const Refusal cases[] = {
      {"no bytes", {}, FILEGRAPH_E_MISSING},
      {"Data without Type", hex("120141"), FILEGRAPH_E_MISSING},
      {"Type 6", hex("0806"), FILEGRAPH_E_TYPE},
      {"Type in 10 bytes", hex("08ffffffffffffffffff01"), FILEGRAPH_E_VARINT},
      {"present but empty Data", hex("08021200"), FILEGRAPH_E_EMPTY_DATA},
      {"Data after filesize", hex("08021805120141"), FILEGRAPH_E_ORDER},
      {"Type twice", hex("08020802"), FILEGRAPH_E_ORDER},
      {"filesize twice", hex("080218001800"), FILEGRAPH_E_ORDER},
      {"filesize after blocksizes", hex("080220011801"), FILEGRAPH_E_ORDER},
      {"packed blocksizes", hex("0802180322020102"), FILEGRAPH_E_FIELD},
      {"field 5 (hash type)", hex("08052801"), FILEGRAPH_E_FIELD},
      {"field 7 (mode)", hex("0802180038a403"), FILEGRAPH_E_FIELD},
      {"Type as bytes", hex("0a0102"), FILEGRAPH_E_FIELD},
      {"a filesize in a longer form than needed", hex("08021880 00"), FILEGRAPH_E_VARINT},
      {"filesize cut short", hex("080218"), FILEGRAPH_E_TRUNCATED},
      {"Data longer than the record", hex("08021205616263"), FILEGRAPH_E_TRUNCATED},
  };
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.why);
    FilegraphRecord rec{};
    // Set beforehand to show that a refusal clears the record and does not just leave it
    // untouched.
    rec.type = 7;
    EXPECT_EQ(filegraph_record_decode(c.bytes.data(), c.bytes.size(), &rec), c.reason);
    EXPECT_EQ(rec.blocksizes, nullptr);
    EXPECT_EQ(rec.type, 0);
  }
}

// A protobuf node of `links` and the record bytes `record`, as the encoder
// writes it (the encoder's bytes are checked against the reference above).
Bytes node_of(const std::vector<FilegraphLink>& links, const Bytes& record) {
  // The record goes in as opaque bytes, and names and CIDs as given. The cases below need the
  // encoder to accept contents the block decoder refuses, such as the record 08 09.
  const std::size_t sz = filegraph_node_size(links.data(), links.size(), record.size());
  Bytes out(sz);
  std::size_t written = 0;
  // EXPECT rather than ASSERT, because the fatal macros return without a value and this function
  // returns bytes.
  EXPECT_EQ(filegraph_node_encode(links.data(), links.size(), record.data(), record.size(),
                                  out.data(), sz, &written),
            FILEGRAPH_OK);
  return out;
}

// The link only borrows the CID and the name, so both have to outlive it: pass a named CID, not a
// temporary. The name's length comes from strlen, so a name with a zero byte cannot be made here.
FilegraphLink link_to(const Bytes& cid, const char* name, std::uint64_t tsize) {
  return {cid.data(), cid.size(), reinterpret_cast<const unsigned char*>(name), std::strlen(name),
          tsize};
}

TEST(FilegraphBlock, AcceptsEachKind) {
  // A node's tsize is its own size plus the Tsizes of its links: 94 + 13 + 13 = 120 for the parent
  // and 51 + 13 = 64 for the directory. A raw block has no framing, so filesize and tsize are both
  // its length, zero included. Type 0 is read as a file.
  const struct {
    std::uint64_t codec;
    Bytes block;
    int kind;
    std::uint64_t filesize;
    std::uint64_t tsize;
  } cases[] = {
      {CID_PROTOBUF, hex(kLeafHex), FILEGRAPH_KIND_FILE, 5, 13},
      {CID_PROTOBUF, hex(kParentHex), FILEGRAPH_KIND_FILE, 10, 94 + 13 + 13},
      {CID_PROTOBUF, hex(kDirHex), FILEGRAPH_KIND_DIRECTORY, 0, 51 + 13},
      {CID_PROTOBUF, hex(kEmptyFileHex), FILEGRAPH_KIND_FILE, 0, 6},
      {CID_PROTOBUF, node_of({}, hex("0804120161")), FILEGRAPH_KIND_SYMLINK, 0, 7},
      {CID_PROTOBUF, node_of({}, hex("0800120161180 1")), FILEGRAPH_KIND_FILE, 1, 9},
      {CID_RAW, hex("7a6176750a"), FILEGRAPH_KIND_FILE, 5, 5},
      {CID_RAW, {}, FILEGRAPH_KIND_FILE, 0, 0},
  };
  for (const auto& c : cases) {
    FilegraphBlock block{};
    ASSERT_EQ(filegraph_block_decode(c.codec, c.block.data(), c.block.size(), &block),
              FILEGRAPH_OK);
    EXPECT_EQ(block.kind, c.kind);
    EXPECT_EQ(block.filesize, c.filesize);
    EXPECT_EQ(block.tsize, c.tsize);
    filegraph_block_free(&block);
  }
}

TEST(FilegraphBlock, Refusals) {
  const Bytes cbor_cid = cat({hex("0171"), kCid});
  const Bytes raw_cid = cat({hex("0155"), kCid});
  // Two of these add up to 2^63, one more than the largest total allowed, while each alone is
  // within range.
  const std::uint64_t huge = std::uint64_t{1} << 62;
  // Each case is built to reach the rule it names. Blocksizes 5 and 0 do add up to filesize 5, so
  // only the zero is wrong. The pair 2^63 - 1 and 1 has to be reported as an overflow, not as a
  // mismatch with filesize. The byte 0xc3 sorts after "z" when unsigned, but before it if compared
  // as signed char.
  const struct {
    const char* why;
    std::uint64_t codec;
    Bytes block;
    int reason;
  } cases[] = {
      {"a CBOR block", 0x71, hex(kLeafHex), FILEGRAPH_E_RAW_CODEC},
      {"a raw block over 1 MiB", CID_RAW, Bytes(FILEGRAPH_BLOCK_MAX + 1), FILEGRAPH_E_TOO_LARGE},
      {"a node that does not decode", CID_PROTOBUF, hex("0a05"), FILEGRAPH_E_TRUNCATED},
      {"a record that does not decode", CID_PROTOBUF, node_of({}, hex("0809")), FILEGRAPH_E_TYPE},
      {"metadata", CID_PROTOBUF, node_of({}, hex("0803")), FILEGRAPH_E_UNSUPPORTED},
      {"a sharded directory", CID_PROTOBUF, node_of({}, hex("0805")), FILEGRAPH_E_UNSUPPORTED},
      {"a file without filesize", CID_PROTOBUF, node_of({}, hex("0802120161")),
       FILEGRAPH_E_FIELDS_FOR_TYPE},
      {"a leaf whose filesize is not its data", CID_PROTOBUF, node_of({}, hex("08021201611802")),
       FILEGRAPH_E_BLOCKSIZES},
      {"a file with links and no blocksizes", CID_PROTOBUF,
       node_of({link_to(kCid, "", 13)}, hex("08021805")), FILEGRAPH_E_BLOCKSIZES},
      {"blocksizes without links", CID_PROTOBUF, node_of({}, hex("080218052005")),
       FILEGRAPH_E_BLOCKSIZES},
      {"one blocksizes entry for two links", CID_PROTOBUF,
       node_of({link_to(kCid, "", 13), link_to(kCid, "", 13)}, hex("0802180a200a")),
       FILEGRAPH_E_BLOCKSIZES},
      {"blocksizes adding up to more than filesize", CID_PROTOBUF,
       node_of({link_to(kCid, "", 13), link_to(kCid, "", 13)}, hex("0802180a20052006")),
       FILEGRAPH_E_BLOCKSIZES},
      {"a child claiming no bytes", CID_PROTOBUF,
       node_of({link_to(kCid, "", 13), link_to(kCid, "", 13)}, hex("080218052005200 0")),
       FILEGRAPH_E_ZERO_BLOCKSIZE},
      {"blocksizes over 2^63 - 1 in all", CID_PROTOBUF,
       node_of({link_to(kCid, "", 13), link_to(kCid, "", 13)},
               hex("0802 18ffffffffffffffff7f 20ffffffffffffffff7f 2001")),
       FILEGRAPH_E_SIZE_OVERFLOW},
      {"Tsizes over 2^63 - 1 in all", CID_PROTOBUF,
       node_of({link_to(kCid, "a", huge), link_to(kCid, "b", huge)}, hex("0801")),
       FILEGRAPH_E_SIZE_OVERFLOW},
      {"a directory with filesize", CID_PROTOBUF, node_of({}, hex("08011800")),
       FILEGRAPH_E_FIELDS_FOR_TYPE},
      {"a directory with data", CID_PROTOBUF, node_of({}, hex("0801120161")),
       FILEGRAPH_E_FIELDS_FOR_TYPE},
      {"a directory entry twice", CID_PROTOBUF,
       node_of({link_to(kCid, "a.txt", 13), link_to(kCid, "a.txt", 13)}, hex("0801")),
       FILEGRAPH_E_DUPLICATE_NAME},
      {"directory entries out of order", CID_PROTOBUF,
       node_of({link_to(kCid, "b", 13), link_to(kCid, "a", 13)}, hex("0801")),
       FILEGRAPH_E_NAME_ORDER},
      {"entries compared as signed bytes", CID_PROTOBUF,
       node_of({link_to(kCid, "\xc3\xa9", 13), link_to(kCid, "z", 13)}, hex("0801")),
       FILEGRAPH_E_NAME_ORDER},
      {"a symbolic link with links", CID_PROTOBUF,
       node_of({link_to(kCid, "", 13)}, hex("0804120161")), FILEGRAPH_E_FIELDS_FOR_TYPE},
      {"a symbolic link with filesize", CID_PROTOBUF, node_of({}, hex("08041201611801")),
       FILEGRAPH_E_FIELDS_FOR_TYPE},
      {"a link to a CBOR block", CID_PROTOBUF, node_of({link_to(cbor_cid, "a", 13)}, hex("0801")),
       FILEGRAPH_E_LINK_CID},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    FilegraphBlock block{};
    // Set beforehand so that the checks below show the whole block cleared, even when the node
    // decoded and the record or a later rule failed.
    block.kind = 99;
    EXPECT_EQ(filegraph_block_decode(c.codec, c.block.data(), c.block.size(), &block), c.reason);
    EXPECT_EQ(block.kind, 0);
    EXPECT_EQ(block.node.links, nullptr);
    EXPECT_EQ(block.record.blocksizes, nullptr);
  }
  // A raw block is named by a version 1 CID; it may be any file's leaf.
  FilegraphBlock block{};
  // The link's Tsize and the blocksizes entry are both 5, since a raw leaf is nothing but its
  // content. Only the codec byte sets this CID apart from the CBOR one refused above.
  const Bytes parent = node_of({link_to(raw_cid, "", 5)}, hex("080218052005"));
  EXPECT_EQ(filegraph_block_decode(CID_PROTOBUF, parent.data(), parent.size(), &block),
            FILEGRAPH_OK);
  filegraph_block_free(&block);
}

TEST(FilegraphBlock, SafeNames) {
  // Only the exact names "." and ".." are refused, so "..." and "..a" pass. The name with a zero
  // byte is given its length, as the literal would otherwise end at "a" and pass. The byte 0xff is
  // accepted although it is not UTF-8.
  const struct {
    std::string name;
    int safe;
  } cases[] = {{"a.txt", 1}, {"..a", 1}, {"...", 1}, {" ", 1}, {"", 0},
               {".", 0},     {"..", 0},  {"a/b", 0}, {"/", 0}, {std::string("a\0b", 3), 0},
               {"\xff", 1}};
  for (const auto& c : cases) {
    EXPECT_EQ(filegraph_name_is_safe(reinterpret_cast<const unsigned char*>(c.name.data()),
                                     c.name.size()),
              c.safe)
        << c.name;
  }
}

TEST(CidBinary, TextAndParts) {
  // The first two rows carry the same digest. Version 0 is written in base58 with no prefix,
  // version 1 in base32 after a "b".
  const struct {
    std::string bytes_hex;
    const char* text;
    int version;
    std::uint64_t codec;
  } cases[] = {
      // The CID of the leaf of "zavu\n" (worked example), both versions;
      // the raw block of "zavu\n" (worked example).
      {kLeafCidHex, "Qmf81UnPUq88Yuc6cbKJRroA3C8PxAYSchf194a9GZNh3V", 0, 0x70},
      {"0170" + kLeafCidHex, "bafybeihzlgol3n4pz7yrhviuzlemgfqcjwws7skmiqym5a7yjfovkokjla", 1,
       0x70},
      {"01551220fb55eeece60c1bab76fbad28b903c77188f980fbb225ea35f22b9813ad598d81",
       "bafkreih3kxxozzqmdovxn65nfc4qhr3rrd4yb65sexvdl4rltaj22wmnqe", 1, 0x55},
  };
  for (const auto& c : cases) {
    CidBinary cid{};
    const Bytes b = hex(c.bytes_hex);
    std::memcpy(cid.bytes, b.data(), b.size());
    cid.sz = b.size();
    // Bytes to text, text back to bytes, then the bytes into parts: a mistake in one direction
    // cannot hide behind the same mistake in the other, because the text is also fixed.
    EXPECT_STREQ(cid_binary_text(&cid).text, c.text);
    CidBinary back{};
    ASSERT_EQ(cid_binary_from_text(c.text, std::strlen(c.text), &back, nullptr), 1);
    EXPECT_EQ(cid_binary_equal(&cid, &back), 1);
    CidBinaryParts parts{};
    ASSERT_EQ(cid_binary_parse(cid.bytes, cid.sz, &parts), 1);
    EXPECT_EQ(parts.version, c.version);
    EXPECT_EQ(parts.codec, c.codec);
    EXPECT_EQ(parts.mh_code, 0x12u);
    EXPECT_EQ(parts.digest_sz, 32u);
  }
  // Besides bare prefixes there are upper-case digits after a lower-case "b", and a "0", which
  // base58 does not have. The last differs from a good CID only in its final letter: 58 base32
  // digits carry 290 bits for 288 of data, and "f" sets one of the two spare bits.
  const char* bad[] = {"",
                       "Qm",
                       "bafy",
                       "bAFYBEIHZLGOL3N4PZ7YRHVIUZLEMGFQCJWWS7SKMIQYM5A7YJFOVKOKJLA",
                       "QmF81UnPUq88Yuc6cbKJRroA3C8PxAYSchf194a9GZNh3V0",
                       "zQm",
                       "bafkreih3kxxozzqmdovxn65nfc4qhr3rrd4yb65sexvdl4rltaj22wmnqf"};
  for (const char* t : bad) {
    CidBinary cid{};
    EXPECT_EQ(cid_binary_from_text(t, std::strlen(t), &cid, nullptr), 0) << t;
  }
  // A CID of a digest the record cannot hold says so: 200 identity bytes.
  const std::string long_digest = "f015500c801" + std::string(400, 'a');
  // In the text above, "f" means base16, 01 is the version, 55 the raw codec, 00 the identity
  // function, and c8 01 the varint 200 (72 + 128), followed by 200 bytes of digest.
  CidBinary held{};
  CidError why{};
  EXPECT_EQ(cid_binary_from_text(long_digest.data(), long_digest.size(), &held, &why), 0);
  EXPECT_EQ(why.reason, CID_E_DIGEST_SIZE);
  EXPECT_EQ(why.value, 200u);
  // The same error record is used again, so the second refusal has to replace the first one's
  // reason.
  EXPECT_EQ(cid_binary_from_text("Qm", 2, &held, &why), 0);
  EXPECT_EQ(why.reason, CID_E_UNKNOWN_PREFIX);  // the decoder's own reason
  // Bytes that are no CID still give a text to name them by in a message.
  const CidBinary none{{0x12, 0x20, 0x01}, 3};
  // The header promises a digest of 32 bytes and only one follows. The text function still returns
  // something printable, so an error message can be written without checking the CID first.
  EXPECT_STREQ(cid_binary_text(&none).text, "(not a CID)");
}

}  // namespace
