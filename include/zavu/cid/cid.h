#pragma once

// Content identifiers (CIDs): a hash of some content with the identifier's
// version and the codec (format) of the content.
//
// Operations return 1 on success and 0 on failure. The Cid record belongs to
// the caller (usually on its stack); cid_new, cid_cast and
// cid_decode_from_string allocate its `hash` with malloc, and cid_free
// releases that buffer and never the record.

#include <cstddef>

// Codec codes. Only CID_PROTOBUF is set by the library's own operations.
inline constexpr int CID_PROTOBUF = 0x70;
inline constexpr int CID_CBOR = 0x71;
inline constexpr int CID_RAW = 0x72;
inline constexpr int CID_JSON = 0x73;
inline constexpr int CID_ETHEREUM_BLOCK = 0x90;
inline constexpr int CID_ETHEREUM_TX = 0x91;
inline constexpr int CID_BITCOIN_BLOCK = 0xb0;
inline constexpr int CID_BITCOIN_TX = 0xb1;
inline constexpr int CID_ZCASH_BLOCK = 0xc0;
inline constexpr int CID_ZCASH_TX = 0xc1;

struct Cid {
  int version;              // every CID the library builds has version 0
  char codec;               // one of the CID_ codes; 0x80 and above kept as the bit pattern
  unsigned char* hash;      // malloc'd, owned by the record
  std::size_t hash_length;  // bytes at hash
};

// cid_new fills `cid` with `version`, `codec` and its own copy of the
// hash_length bytes at `hash`. Returns 1, or 0 when the copy cannot be
// allocated; then cid->hash is null and the other fields are unchanged.
int cid_new(int version, const unsigned char* hash, std::size_t hash_length, const char codec,
            Cid* cid);

// cid_free releases cid->hash (when not null) and sets it to null, so a
// second call does nothing. The record itself is not released. Returns 1.
int cid_free(Cid* cid);

// cid_cast builds a version 0 CID with codec CID_PROTOBUF from the
// incoming_size bytes at `incoming`, which must be a SHA2-256 multihash with
// a 32-byte digest: exactly 34 bytes beginning 0x12 0x20 (no byte is read
// when the size differs). `hash` receives a copy of the 32 digest bytes,
// without the two header bytes. Returns 1; 0 for any other input, with the
// record untouched, or when the copy cannot be allocated (then version,
// codec and hash_length are set and hash is null).
[[nodiscard]] int cid_cast(const unsigned char* incoming, std::size_t incoming_size, Cid* cid);

// cid_decode_from_string fills `cid` from the text of a version 0 CID: the
// incoming_length characters at `incoming` (no terminator needed, nothing
// past them is read), which must be 46 Base58 characters beginning "Qm" (the
// length is tested first, then the two characters, in this order). `hash`
// receives the whole 34-byte decoded multihash, header bytes included, with
// hash_length 34; version is 0 and codec CID_PROTOBUF. The multihash is not
// examined further (its second byte, 0x1e-0x22 for such texts, is not
// compared with 0x20). Returns 1; 0 for any other text, with the record
// untouched, or when the copy cannot be allocated (then as cid_new leaves
// it). Release the record with cid_free.
[[nodiscard]] int cid_decode_from_string(const unsigned char* incoming, std::size_t incoming_length,
                                         Cid* cid);
