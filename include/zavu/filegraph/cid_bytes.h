#pragma once

// CIDs as the file graph holds them: the binary form, in a fixed-size record
// that travels by value (no allocation). Version 0 is the bare 34-byte
// SHA2-256 multihash (12 20 + digest) and names a protobuf node; version 1 is
// varint(1) varint(codec) multihash. Links carry exactly these bytes.
//
// filegraph_cid_parse checks bytes from outside; filegraph_cid_make builds
// the CID of a block the node hashed; filegraph_cid_text writes the text form
// (version 0 in Base58, version 1 as base32 multibase text, prefix "b")
// through the CID library.
// Results: 1 on success, 0 on failure; nothing is printed or allocated.

#include <cstddef>
#include <cstdint>

struct Cid;

// Codecs of the blocks a file graph is made of.
inline constexpr std::uint64_t FILEGRAPH_CODEC_PROTOBUF = 0x70;
inline constexpr std::uint64_t FILEGRAPH_CODEC_RAW = 0x55;

// Multihash function codes the node computes for blocks.
inline constexpr std::uint64_t FILEGRAPH_MH_SHA2_256 = 0x12;

// FILEGRAPH_CID_MAX is room for any CID accepted here: version (1 byte),
// codec (at most 9 bytes), multihash function (at most 9), digest length
// (2 bytes for 128) and a digest of at most FILEGRAPH_DIGEST_MAX bytes.
inline constexpr std::size_t FILEGRAPH_DIGEST_MAX = 128;
inline constexpr std::size_t FILEGRAPH_CID_MAX = 1 + 9 + 9 + 2 + FILEGRAPH_DIGEST_MAX;

// FILEGRAPH_CID_TEXT_MAX is room for the text of any CID accepted here and
// its NUL: base32 of FILEGRAPH_CID_MAX bytes is ceil(149 * 8 / 5) = 239
// characters, plus the prefix "b" (Base58 of 34 bytes needs 46).
inline constexpr std::size_t FILEGRAPH_CID_TEXT_MAX = 1 + (FILEGRAPH_CID_MAX * 8 + 4) / 5 + 1;

struct FilegraphCid {
  unsigned char bytes[FILEGRAPH_CID_MAX];  // the binary CID
  std::size_t sz;                          // bytes used
};

// What filegraph_cid_parse found in a CID.
struct FilegraphCidParts {
  int version;                     // 0 or 1
  std::uint64_t codec;             // FILEGRAPH_CODEC_PROTOBUF for version 0
  std::uint64_t mh_code;           // the multihash function
  const unsigned char* multihash;  // within the parsed bytes
  std::size_t multihash_sz;
  const unsigned char* digest;  // within the parsed bytes
  std::size_t digest_sz;
};

// filegraph_cid_parse reads the `sz` bytes at `bytes` as one whole binary
// CID: version 0 (exactly 34 bytes, 12 20 + 32) or version 1 (varint 1,
// varint codec, varint function, varint digest length 1-128, the digest, and
// nothing after it). Varints must be minimal and at most 9 bytes; a version 1
// CID that begins 12 20 is refused (that is version 0 misread). Returns 1 and
// fills *opt_parts (may be null), or 0 with *opt_parts untouched.
[[nodiscard]] int filegraph_cid_parse(const unsigned char* bytes, std::size_t sz,
                                      FilegraphCidParts* opt_parts);

// filegraph_cid_make fills *cid with the CID of `version` and `codec` for the
// multihash_sz bytes of the multihash at `multihash` (varint function,
// varint length, digest). Version 0 needs the protobuf codec and a SHA2-256
// 32-byte multihash. Returns 1, or 0 with *cid untouched when the parts do
// not make a CID that filegraph_cid_parse accepts.
[[nodiscard]] int filegraph_cid_make(int version, std::uint64_t codec,
                                     const unsigned char* multihash, std::size_t multihash_sz,
                                     FilegraphCid* cid);

// filegraph_cid_text writes the text of *cid with a NUL into text[text_cap]
// (FILEGRAPH_CID_TEXT_MAX always suffices): 46 Base58 characters for version
// 0, "b" and lower-case base32 without padding for version 1. Returns the
// text's length, or 0 when *cid does not parse or the room is too small
// (then text holds "" when text_cap > 0).
std::size_t filegraph_cid_text(const FilegraphCid* cid, char* text, std::size_t text_cap);

// filegraph_cid_from_text parses the text_len characters at `text` as the
// text of a CID (any form the CID library reads, zavu/cid/cid.h) into *cid.
// Returns 1, or 0 with *cid untouched. Commands that must say why a text is
// refused decode it with the CID library and use filegraph_cid_from_record.
[[nodiscard]] int filegraph_cid_from_text(const char* text, std::size_t text_len,
                                          FilegraphCid* cid);

// filegraph_cid_from_record sets *cid to the binary form of the CID record
// *record (zavu/cid/cid.h). Returns 1, or 0 with *cid untouched when the
// record is not a CID of a form accepted here.
[[nodiscard]] int filegraph_cid_from_record(const Cid* record, FilegraphCid* cid);

// filegraph_cid_equal returns 1 when the two CIDs hold the same bytes.
[[nodiscard]] int filegraph_cid_equal(const FilegraphCid* a, const FilegraphCid* b);
