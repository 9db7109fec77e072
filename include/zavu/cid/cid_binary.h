#pragma once

// The binary form of a CID in a fixed-size record that travels by value (no
// allocation): what the file graph's links carry, the block store names and
// the gateway serves. A CID is read once at the edge (a command argument, a
// URL) into this form and kept in it; cid_binary_text makes its text.
//
// Version 0 is the bare 34-byte SHA2-256 multihash (12 20 + digest) and names
// a protobuf node; version 1 is varint(1) varint(codec) multihash.
//
// cid_binary_parse checks bytes from outside; cid_binary_make builds the CID
// of a block the node hashed. The text form (version 0 in Base58, version 1
// as base32 multibase text, prefix "b") is the CID record's (cid.h).
// Results: 1 on success, 0 on failure; nothing is printed or allocated
// beyond what each call says.

#include <cstddef>
#include <cstdint>

#include "zavu/cid/cid.h"

// CID_BINARY_DIGEST_MAX is the longest digest held; CID_BINARY_MAX is room
// for any CID accepted here: version (1 byte), codec (at most 9 bytes),
// multihash function (at most 9), digest length (2 bytes for 128) and the
// digest.
inline constexpr std::size_t CID_BINARY_DIGEST_MAX = 128;
inline constexpr std::size_t CID_BINARY_MAX = 1 + 9 + 9 + 2 + CID_BINARY_DIGEST_MAX;

// CID_BINARY_TEXT_MAX is room for the text of any CID accepted here and its
// NUL: base32 of CID_BINARY_MAX bytes is ceil(149 * 8 / 5) = 239 characters,
// plus the prefix "b" (Base58 of 34 bytes needs 46).
inline constexpr std::size_t CID_BINARY_TEXT_MAX = 1 + (CID_BINARY_MAX * 8 + 4) / 5 + 1;

struct CidBinary {
  unsigned char bytes[CID_BINARY_MAX];  // the binary CID
  std::size_t sz;                       // bytes used
};

// What cid_binary_parse found in a CID.
struct CidBinaryParts {
  int version;                     // 0 or 1
  std::uint64_t codec;             // CID_PROTOBUF for version 0
  std::uint64_t mh_code;           // the multihash function
  const unsigned char* multihash;  // within the parsed bytes
  std::size_t multihash_sz;
  const unsigned char* digest;  // within the parsed bytes
  std::size_t digest_sz;
};

// cid_binary_parse reads the `sz` bytes at `bytes` as one whole binary CID:
// version 0 (exactly 34 bytes, 12 20 + 32) or version 1 (varint 1, varint
// codec, varint function, varint digest length 1-128, the digest, and nothing
// after it). Varints must be minimal and at most 9 bytes; a version 1 CID
// that begins 12 20 is refused (that is version 0 misread). Returns 1 and
// fills *opt_parts (may be null), or 0 with *opt_parts untouched.
[[nodiscard]] int cid_binary_parse(const unsigned char* bytes, std::size_t sz,
                                   CidBinaryParts* opt_parts);

// cid_binary_make fills *cid with the CID of `version` and `codec` for the
// multihash_sz bytes of the multihash at `multihash` (varint function,
// varint length, digest). Version 0 needs the protobuf codec and a SHA2-256
// 32-byte multihash. Returns 1, or 0 with *cid untouched when the parts do
// not make a CID that cid_binary_parse accepts.
[[nodiscard]] int cid_binary_make(int version, std::uint64_t codec, const unsigned char* multihash,
                                  std::size_t multihash_sz, CidBinary* cid);

// The text of a CID, NUL-terminated, in a record that travels by value.
struct CidText {
  char text[CID_BINARY_TEXT_MAX];
};

// cid_binary_text gives the text of *cid: 46 Base58 characters for version
// 0, "b" and lower-case base32 without padding for version 1; for bytes that
// do not parse as a CID, the text "(not a CID)", so that a message can always
// name what it is about. The one way the node writes a CID's text.
[[nodiscard]] CidText cid_binary_text(const CidBinary* cid);

// cid_binary_from_text parses the text_len characters at `text` as the text
// of a CID (any form cid_decode_text reads) into *cid: where a CID from
// outside is read into the binary form. Returns 1; 0 with *cid untouched and
// *opt_error (may be null) filled with cid_decode_text's reason, or
// CID_E_DIGEST_SIZE for a CID whose digest the record cannot hold.
[[nodiscard]] int cid_binary_from_text(const char* text, std::size_t text_len, CidBinary* cid,
                                       CidError* opt_error);

// cid_binary_from_record sets *cid to the binary form of the CID record
// *record. Returns 1, or 0 with *cid untouched when the record is not a CID
// of a form accepted here.
[[nodiscard]] int cid_binary_from_record(const Cid* record, CidBinary* cid);

// cid_binary_equal returns 1 when the two CIDs hold the same bytes.
[[nodiscard]] int cid_binary_equal(const CidBinary* a, const CidBinary* b);
