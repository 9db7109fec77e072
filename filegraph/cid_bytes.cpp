/*
 * Turns CIDs between their parts, binary form and text, with filegraph_cid_parse as the one gate:
 * the functions that build a CID or print one run the bytes through it before they succeed.
 * Builders fill a local value and assign *cid last, so a failed call leaves the caller's CID as it
 * was. Text conversion goes through the CID library's record, which is freed again before the call
 * returns.
 */
#include "zavu/filegraph/cid_bytes.h"

#include <cstring>

#include "mh/multihash.h"
#include "mh/varint.h"
#include "zavu/cid/cid.h"

namespace {

// Two prefix bytes and a 32-byte digest: 2 + 32 = 34.
constexpr std::size_t kV0Size = 34;

// A CID record over *cid's bytes, made by the CID library.
int to_record(const FilegraphCid* cid, Cid* record) {
  return cid_decode_bytes(cid->bytes, cid->sz, record, nullptr);
}

}  // namespace

int filegraph_cid_parse(const unsigned char* bytes, std::size_t sz, FilegraphCidParts* opt_parts) {
  FilegraphCidParts parts{};
  std::size_t at = 0;
  // The size test comes first, so both prefix bytes can be read. A version 0 CID is a bare
  // multihash, so `at` stays 0 and the multihash starts at the first byte.
  if (sz == kV0Size && bytes[0] == 0x12 && bytes[1] == 0x20) {
    parts.version = 0;
    parts.codec = FILEGRAPH_CODEC_PROTOBUF;
  } else {
    if (sz >= 1 && bytes[0] == 0x12) return 0;  // version 0 misread, or cut short
    std::uint64_t version = 0;
    const int v = mh_varint_decode(bytes, sz, &version);
    if (v < 0 || version != 1) return 0;
    const int c = mh_varint_decode(bytes + v, sz - v, &parts.codec);
    if (c < 0) return 0;
    parts.version = 1;
    at = static_cast<std::size_t>(v + c);
  }
  Multihash mh{};
  if (mh_decode(bytes + at, sz - at, &mh, nullptr) < 0) return 0;
  if (mh.digest_size == 0 || mh.digest_size > FILEGRAPH_DIGEST_MAX) return 0;
  parts.mh_code = mh.code;
  // Points into the caller's bytes, so the parts are good only as long as those bytes are.
  parts.multihash = bytes + at;
  parts.multihash_sz = mh.size;
  parts.digest = mh.digest;
  parts.digest_sz = mh.digest_size;
  if (opt_parts != nullptr) *opt_parts = parts;
  return 1;
}

int filegraph_cid_make(int version, std::uint64_t codec, const unsigned char* multihash,
                       std::size_t multihash_sz, FilegraphCid* cid) {
  FilegraphCid made{};
  if (version == 0) {
    if (codec != FILEGRAPH_CODEC_PROTOBUF || multihash_sz != kV0Size) return 0;
  } else if (version == 1) {
    if (codec > MH_VARINT_MAX) return 0;
    const int v = mh_varint_encode(1, made.bytes, sizeof made.bytes);
    const int c = mh_varint_encode(codec, made.bytes + v, sizeof made.bytes - v);
    if (v < 0 || c < 0) return 0;
    // A codec below 128 takes one byte: 1 + 1 + 34 gives a 36-byte CID for a SHA2-256 multihash.
    made.sz = static_cast<std::size_t>(v + c);
    if (multihash_sz > sizeof made.bytes - made.sz) return 0;
  } else {
    return 0;
  }
  std::memcpy(made.bytes + made.sz, multihash, multihash_sz);
  made.sz += multihash_sz;
  if (filegraph_cid_parse(made.bytes, made.sz, nullptr) == 0) return 0;
  *cid = made;
  return 1;
}

std::size_t filegraph_cid_text(const FilegraphCid* cid, char* text, std::size_t text_cap) {
  if (text_cap > 0) text[0] = '\0';
  if (filegraph_cid_parse(cid->bytes, cid->sz, nullptr) == 0) return 0;
  Cid record{};
  if (to_record(cid, &record) == 0) return 0;
  char scratch[FILEGRAPH_CID_TEXT_MAX];
  std::size_t len = 0;
  const int ok = cid_encode_text(&record, CID_BASE_DEFAULT, scratch, sizeof scratch, &len, nullptr);
  cid_free(&record);
  // The text needs one byte more than its length for the NUL: 46 characters fit a text_cap of 47,
  // not 46.
  if (ok == 0 || len + 1 > text_cap) return 0;
  std::memcpy(text, scratch, len + 1);
  return len;
}

int filegraph_cid_from_text(const char* text, std::size_t text_len, FilegraphCid* cid) {
  Cid record{};
  if (cid_decode_text(text, text_len, &record, nullptr) == 0) return 0;
  const int ok = filegraph_cid_from_record(&record, cid);
  cid_free(&record);
  return ok;
}

int filegraph_cid_from_record(const Cid* record, FilegraphCid* cid) {
  FilegraphCid out{};
  if (cid_bytes_size(record) > sizeof out.bytes) return 0;
  if (cid_encode_bytes(record, out.bytes, sizeof out.bytes, &out.sz, nullptr) == 0) return 0;
  if (filegraph_cid_parse(out.bytes, out.sz, nullptr) == 0) return 0;
  *cid = out;
  return 1;
}

int filegraph_cid_equal(const FilegraphCid* a, const FilegraphCid* b) {
  return a->sz == b->sz && std::memcmp(a->bytes, b->bytes, a->sz) == 0;
}
