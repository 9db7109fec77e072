#pragma once

// Content identifiers (CIDs): a multihash of some content with the
// identifier's version and the codec (format) of the content.
//
// Two versions exist:
//   - version 0: the bare 34-byte SHA2-256 multihash (12 20 and a 32-byte
//     digest), codec protobuf node (0x70) by definition; its text is the 46
//     Base58 characters of those bytes, beginning "Qm", with no prefix;
//   - version 1: varint(1) varint(codec) multihash, in the varint layout of
//     mh/multihash.h; its text is multibase text (zavu/multibase), lower-case
//     base32 ("b...") unless another base is asked for.
//
// Operations return 1 on success and 0 on failure. The Cid record belongs to
// the caller (usually on its stack); the operations that fill one allocate
// its `hash` with malloc, and cid_free releases that buffer and never the
// record. A failed operation leaves its output record as it was, except that
// the first operations (cid_new, cid_cast, cid_decode_from_string) set some
// fields when their allocation fails, as each says.
//
// What `hash` holds. Records filled by cid_make, cid_decode_bytes,
// cid_read_bytes, cid_decode_text, cid_copy, cid_to_version and
// cid_decode_from_string hold the whole multihash, header included, for
// both versions: this is "a CID record" below, and every operation that
// reads a record takes only such records (it checks the multihash and
// refuses anything else). Two older operations fill other bytes, kept as
// they are for their callers: cid_new copies exactly the bytes it is given,
// and cid_cast the 32 digest bytes without the multihash header.
//
// Refusals carry a reason: operations that read outside input or can refuse
// a record take `CidError* opt_error`, which (when not null) receives on
// failure the reason code, the offset of the fault and a value, and is
// untouched on success. cid_error_message turns it into one line of text.
// Nothing is printed, no state is kept, and the operations may run on any
// thread on distinct records.

#include <cstddef>
#include <cstdint>

#include "mh/multihash.h"

// Codec codes. Only CID_PROTOBUF and CID_RAW are set by the node's own
// operations; any other code a varint carries is kept and reported.
inline constexpr int CID_RAW = 0x55;         // raw bytes
inline constexpr int CID_PROTOBUF = 0x70;    // protobuf node
inline constexpr int CID_CBOR = 0x71;        // CBOR
inline constexpr int CID_PUBLIC_KEY = 0x72;  // a public key
inline constexpr int CID_JSON = 0x0200;      // JSON
inline constexpr int CID_ETHEREUM_BLOCK = 0x90;
inline constexpr int CID_ETHEREUM_TX = 0x93;
inline constexpr int CID_BITCOIN_BLOCK = 0xb0;
inline constexpr int CID_BITCOIN_TX = 0xb1;
inline constexpr int CID_ZCASH_BLOCK = 0xc0;
inline constexpr int CID_ZCASH_TX = 0xc1;

// The versions.
inline constexpr int CID_VERSION_0 = 0;
inline constexpr int CID_VERSION_1 = 1;

// Size in bytes of a version 0 CID (the SHA2-256 multihash) and length of its
// text.
inline constexpr std::size_t CID_V0_SIZE = 34;
inline constexpr std::size_t CID_V0_TEXT_LENGTH = 46;

// CID_TEXT_MAX is the longest CID text read or written, in characters
// (terminator not counted). Longer texts are refused up front with
// CID_E_TEXT_TOO_LONG, so that outside text costs bounded time and stack.
// A version 1 CID of a SHA2-512 digest takes 69 bytes, 139 characters in
// Base16; 1024 characters leave room for every function's digest.
inline constexpr std::size_t CID_TEXT_MAX = 1024;

// The base argument of cid_encode_text meaning "the version's own base":
// Base58 for version 0, lower-case base32 for version 1.
inline constexpr char CID_BASE_DEFAULT = '\0';

struct Cid {
  int version;              // 0 or 1 (cid_new takes any value)
  std::uint64_t codec;      // any codec a varint carries (up to 2^63 - 1)
  unsigned char* hash;      // malloc'd, owned by the record; see "What `hash` holds"
  std::size_t hash_length;  // bytes at hash
};

// Reason codes of CidError::reason.
inline constexpr int CID_E_NONE = 0;
// Binary form, or the multihash in a record or in decoded text.
inline constexpr int CID_E_TRUNCATED = 1;            // bytes end inside a varint or the digest
inline constexpr int CID_E_TRAILING_BYTES = 2;       // bytes follow the CID; offset: where
inline constexpr int CID_E_VARINT_NOT_MINIMAL = 3;   // offset: the varint's first byte
inline constexpr int CID_E_VARINT_TOO_LONG = 4;      // more than 9 bytes; offset: its first byte
inline constexpr int CID_E_UNSUPPORTED_VERSION = 5;  // value: the version
// Version 0 is only a SHA2-256 multihash with a 32-byte digest and codec
// protobuf node (value: the codec when that is what differs).
inline constexpr int CID_E_NOT_V0 = 6;
// A version 1 CID whose bytes begin 12 20: a version 0 CID read as version 1
// (multibase text of version 0 bytes).
inline constexpr int CID_E_V0_AS_V1 = 7;
inline constexpr int CID_E_CODEC_TOO_LARGE = 8;  // value above 2^63 - 1 given to a writer
// Text form.
inline constexpr int CID_E_EMPTY = 9;              // the empty text
inline constexpr int CID_E_TEXT_TOO_LONG = 10;     // value: the length
inline constexpr int CID_E_UNKNOWN_PREFIX = 11;    // value: the prefix character
inline constexpr int CID_E_UNSUPPORTED_BASE = 12;  // a multibase prefix not implemented; value: it
inline constexpr int CID_E_BAD_CHARACTER = 13;     // outside the alphabet; offset: its place in the
                                                   // text, value: the character
// Multibase text against its base's rules, as the multibase decoder tells
// them (zavu/multibase); offset: the place in the text (the prefix is 0),
// value: the prefix character, which names the base.
inline constexpr int CID_E_BAD_LENGTH = 14;     // no text of the base is this long; offset: the
                                                // text's length
inline constexpr int CID_E_WRONG_CASE = 15;     // a letter in the other case than the base's
inline constexpr int CID_E_PADDING = 16;        // '=' in a base without padding
inline constexpr int CID_E_TRAILING_BITS = 17;  // set bits in the unused part of the last character
// Operations.
inline constexpr int CID_E_CAPACITY = 18;    // the output buffer is too small; value: the need
inline constexpr int CID_E_NO_MEMORY = 19;   // malloc failed
inline constexpr int CID_E_BAD_RECORD = 20;  // a record whose hash is not a multihash
// Text refused by its base's decoder for a reason it does not tell.
inline constexpr int CID_E_BAD_TEXT = 21;
// A digest the binary record (cid_binary.h) cannot hold: empty or over
// CID_BINARY_DIGEST_MAX bytes; value: its size.
inline constexpr int CID_E_DIGEST_SIZE = 22;

struct CidError {
  int reason;           // a CID_E_ code
  std::size_t offset;   // where the fault lies: a byte offset, or a character offset in text
  std::uint64_t value;  // the version, codec, character, length or size the reason names
};

// cid_error_message writes one line (no line break) describing `error` into
// out[capacity], truncated to fit and always NUL-terminated when capacity
// is not 0, e.g. "non-minimal varint at byte 3", "bad character at offset 7",
// "unknown multibase prefix 'q'", "unsupported base 'Z' (base58flickr)",
// "unsupported CID version 2"; the refusals of multibase text by its base's
// rules in the multibase module's words ("padding '=' at offset 59: base32
// has none"). Returns out.
const char* cid_error_message(const CidError* error, char* out, std::size_t capacity);

// ---- Making, copying and comparing ----

// cid_make fills `cid` from a version, a codec and the multihash_size bytes
// at `multihash`, which must be exactly one multihash in the varint layout
// (mh_decode); the record gets its own copy of them. Version 0 takes only
// codec CID_PROTOBUF and a 34-byte SHA2-256 multihash (CID_E_NOT_V0);
// version 1 any codec up to 2^63 - 1 (CID_E_CODEC_TOO_LARGE) and any
// multihash; any other version is CID_E_UNSUPPORTED_VERSION. A malformed
// multihash gives CID_E_TRUNCATED, CID_E_TRAILING_BYTES,
// CID_E_VARINT_NOT_MINIMAL or CID_E_VARINT_TOO_LONG with the offset inside
// it. Returns 1; 0 with `cid` untouched (CID_E_NO_MEMORY when the copy
// cannot be allocated).
[[nodiscard]] int cid_make(int version, std::uint64_t codec, const unsigned char* multihash,
                           std::size_t multihash_size, Cid* cid, CidError* opt_error);

// cid_copy fills `dst` with a copy of the CID record `src` (its own hash
// buffer). Returns 1; 0 with `dst` untouched (CID_E_BAD_RECORD,
// CID_E_NO_MEMORY). `dst` must not hold a buffer of its own that would be
// lost: release it first.
[[nodiscard]] int cid_copy(const Cid* src, Cid* dst, CidError* opt_error);

// cid_equal returns 1 when the CID records `a` and `b` name the same thing in
// the same form (same version, codec and multihash bytes), else 0. A version
// 0 CID and its version 1 form differ.
[[nodiscard]] int cid_equal(const Cid* a, const Cid* b);

// cid_compare orders CID records by version, then codec, then the multihash
// bytes (memcmp over the shorter, then the shorter first). Returns a negative
// value, 0 or a positive value as `a` sorts before, with or after `b`.
[[nodiscard]] int cid_compare(const Cid* a, const Cid* b);

// cid_multihash gives a view of the multihash of the CID record `cid` (its
// function code, digest and sizes; the digest points into cid->hash).
// Returns 1; 0 with *out untouched for a record that is not a CID record
// (CID_E_BAD_RECORD).
[[nodiscard]] int cid_multihash(const Cid* cid, Multihash* out, CidError* opt_error);

// cid_to_version fills `dst` with the CID record `src` in version `version`:
// 0 to 1 keeps codec and multihash; 1 to 0 only for codec protobuf node with
// a SHA2-256 multihash of 32 bytes (else CID_E_NOT_V0); the same version
// gives a copy. `dst` may not be `src`. Returns 1; 0 with `dst` untouched
// (CID_E_NOT_V0, CID_E_UNSUPPORTED_VERSION, CID_E_BAD_RECORD,
// CID_E_NO_MEMORY).
[[nodiscard]] int cid_to_version(const Cid* src, int version, Cid* dst, CidError* opt_error);

// ---- The binary form ----

// cid_bytes_size returns the exact size in bytes of the binary form of the
// CID record `cid`: hash_length for version 0 (34), varint sizes of 1 and
// the codec plus hash_length for version 1; 0 for a record that is not a
// CID record.
[[nodiscard]] std::size_t cid_bytes_size(const Cid* cid);

// cid_encode_bytes writes the binary form of the CID record `cid` into
// out[capacity] and sets *out_size to its length, cid_bytes_size(cid).
// Returns 1; 0 with `out` and *out_size untouched (CID_E_BAD_RECORD;
// CID_E_CAPACITY, value the size needed).
[[nodiscard]] int cid_encode_bytes(const Cid* cid, unsigned char* out, std::size_t capacity,
                                   std::size_t* out_size, CidError* opt_error);

// cid_decode_bytes fills `cid` from the `size` bytes at `bytes`, which must be
// exactly one CID in binary form: 34 bytes beginning 12 20 for version 0,
// else varint(1) varint(codec) multihash. Refusals, with the offset of the
// fault: CID_E_TRUNCATED (also for the empty input, then `bytes` is not
// read); CID_E_TRAILING_BYTES; CID_E_VARINT_NOT_MINIMAL;
// CID_E_VARINT_TOO_LONG; CID_E_UNSUPPORTED_VERSION (a first varint other
// than 1, value the version); CID_E_NOT_V0 (a first byte 0x12, which starts
// version 0, without 0x20 after it); CID_E_NO_MEMORY. Returns 1; 0 with `cid` untouched.
[[nodiscard]] int cid_decode_bytes(const unsigned char* bytes, std::size_t size, Cid* cid,
                                   CidError* opt_error);

// cid_read_bytes is cid_decode_bytes for a CID at the start of the `size`
// bytes at `bytes`, followed by anything: bytes after it are not read, and
// *used receives its length on success (untouched on failure).
[[nodiscard]] int cid_read_bytes(const unsigned char* bytes, std::size_t size, Cid* cid,
                                 std::size_t* used, CidError* opt_error);

// ---- The text form ----

// cid_text_capacity returns the exact capacity cid_encode_text needs for
// the CID record `cid` in `base`: the text's length plus 1 for its NUL. 0 for
// a record that is not a CID record, a base that cannot write it, or a text
// that would be longer than CID_TEXT_MAX.
[[nodiscard]] std::size_t cid_text_capacity(const Cid* cid, char base);

// cid_encode_text writes the text of the CID record `cid` into
// out[capacity], NUL-terminated, and sets *text_len to its length (the NUL
// not counted). `base` is a multibase prefix character (zavu/multibase) or
// CID_BASE_DEFAULT. Version 0 is written only as its bare Base58 text (base
// CID_BASE_DEFAULT or MULTIBASE_BASE58_BTC; any other base is CID_E_NOT_V0);
// version 1 as multibase text in `base`, lower-case base32 for
// CID_BASE_DEFAULT. Returns 1; 0 with `out` and *text_len untouched
// (CID_E_BAD_RECORD; CID_E_UNSUPPORTED_BASE, value the base; CID_E_NOT_V0;
// CID_E_TEXT_TOO_LONG; CID_E_CAPACITY, value the capacity needed).
[[nodiscard]] int cid_encode_text(const Cid* cid, char base, char* out, std::size_t capacity,
                                  std::size_t* text_len, CidError* opt_error);

// cid_decode_text fills `cid` from the text_len characters at `text` (no
// terminator needed; nothing past them is read): a 46-character Base58 text
// beginning "Qm" is version 0 (the bytes must be 12 20 and 32 more),
// anything else multibase text of a binary CID, which must be version 1
// (decoded bytes beginning 12 20 are CID_E_V0_AS_V1). Refusals: CID_E_EMPTY;
// CID_E_TEXT_TOO_LONG (above CID_TEXT_MAX, tested before any character is
// read); CID_E_UNKNOWN_PREFIX; CID_E_UNSUPPORTED_BASE; CID_E_BAD_CHARACTER,
// CID_E_WRONG_CASE, CID_E_PADDING, CID_E_BAD_LENGTH and CID_E_TRAILING_BITS
// with their offsets in `text` (the prefix is offset 0); CID_E_NOT_V0;
// then every refusal of cid_decode_bytes
// on the decoded bytes (offsets in bytes). Returns 1; 0 with `cid`
// untouched.
[[nodiscard]] int cid_decode_text(const char* text, std::size_t text_len, Cid* cid,
                                  CidError* opt_error);

// ---- Names ----

// cid_codec_name gives the name of a codec ("raw", "protobuf-node", "cbor",
// "json", "public-key", ...), a constant text, or null for a code the table
// does not hold.
[[nodiscard]] const char* cid_codec_name(std::uint64_t codec);

// ---- The first operations, kept as they are ----

// cid_new fills `cid` with `version`, `codec` (its eight-bit pattern: a char
// of 0x80 and above gives 0x80-0xff) and its own copy of the hash_length
// bytes at `hash`, whatever they are. Returns 1, or 0 when the copy cannot
// be allocated; then cid->hash is null and the other fields are unchanged.
int cid_new(int version, const unsigned char* hash, std::size_t hash_length, const char codec,
            Cid* cid);

// cid_free releases cid->hash (when not null) and sets it to null, so a
// second call does nothing. The record itself is not released. Safe on a
// zeroed record. Returns 1.
int cid_free(Cid* cid);

// cid_cast builds a version 0 CID with codec CID_PROTOBUF from the
// incoming_size bytes at `incoming`, which must be a SHA2-256 multihash with
// a 32-byte digest: exactly 34 bytes beginning 0x12 0x20 (no byte is read
// when the size differs). `hash` receives a copy of the 32 digest bytes,
// without the two header bytes: not a CID record. Returns 1; 0 for any
// other input, with the record untouched, or when the copy cannot be
// allocated (then version, codec and hash_length are set and hash is null).
[[nodiscard]] int cid_cast(const unsigned char* incoming, std::size_t incoming_size, Cid* cid);

// cid_decode_from_string fills `cid` from the text of a version 0 CID: the
// incoming_length characters at `incoming` (no terminator needed, nothing
// past them is read), which must be 46 Base58 characters beginning "Qm" (the
// length is tested first, then the two characters, in this order) that
// decode to a SHA2-256 multihash with a 32-byte digest (0x12 0x20). `hash`
// receives the whole 34-byte multihash, header bytes included, with
// hash_length 34; version is 0 and codec CID_PROTOBUF. Returns 1; 0 for any
// other text, with the record untouched, or when the copy cannot be
// allocated (then as cid_new leaves it). Release the record with cid_free.
[[nodiscard]] int cid_decode_from_string(const unsigned char* incoming, std::size_t incoming_length,
                                         Cid* cid);
