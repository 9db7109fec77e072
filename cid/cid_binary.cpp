// The binary form of CIDs in a fixed-size record, and the one function that
// writes a CID's text.

#include "zavu/cid/cid_binary.h"

#include <cstring>

#include "mh/multihash.h"
#include "mh/varint.h"

namespace {

// Builds, checks, prints and compares CIDs held by value in a CidBinary. cid_binary_parse is the
// gate: the functions that fill a record build it in a local, parse it and copy it out only on
// success, so a refusal leaves the caller's record as it was. Text goes through the general Cid
// record, which has to be freed on every path once decoding was tried.
constexpr char kNotACid[] = "(not a CID)";

}  // namespace

int cid_binary_parse(const unsigned char* bytes, std::size_t sz, CidBinaryParts* opt_parts) {
  CidBinaryParts parts{};
  std::size_t at = 0;
  if (sz == CID_V0_SIZE && bytes[0] == 0x12 && bytes[1] == 0x20) {
    parts.version = 0;
    parts.codec = CID_PROTOBUF;
  } else {
    // Tested before the varint, and only when there is a byte to read. A first byte of 0x12 that
    // missed the branch above has the wrong length or digest size.
    if (sz >= 1 && bytes[0] == 0x12) return 0;  // version 0 misread, or cut short
    std::uint64_t version = 0;
    const int v = mh_varint_decode(bytes, sz, &version);
    if (v < 0 || version != 1) return 0;
    const int c = mh_varint_decode(bytes + v, sz - v, &parts.codec);
    if (c < 0) return 0;
    parts.version = 1;
    // Both counts are bytes consumed: version 1 takes one and a codec below 128 takes one, so the
    // multihash then starts at 2.
    at = static_cast<std::size_t>(v + c);
  }
  Multihash mh{};
  if (mh_decode(bytes + at, sz - at, &mh, nullptr) < 0) return 0;
  if (mh.digest_size == 0 || mh.digest_size > CID_BINARY_DIGEST_MAX) return 0;
  parts.mh_code = mh.code;
  // Points into the caller's bytes, so the parts are usable only while that buffer lives.
  parts.multihash = bytes + at;
  parts.multihash_sz = mh.size;
  parts.digest = mh.digest;
  parts.digest_sz = mh.digest_size;
  if (opt_parts != nullptr) *opt_parts = parts;
  return 1;
}

int cid_binary_make(int version, std::uint64_t codec, const unsigned char* multihash,
                    std::size_t multihash_sz, CidBinary* cid) {
  CidBinary made{};
  if (version == 0) {
    if (codec != CID_PROTOBUF || multihash_sz != CID_V0_SIZE) return 0;
  } else if (version == 1) {
    if (codec > MH_VARINT_MAX) return 0;
    const int v = mh_varint_encode(1, made.bytes, sizeof made.bytes);
    const int c = mh_varint_encode(codec, made.bytes + v, sizeof made.bytes - v);
    if (v < 0 || c < 0) return 0;
    made.sz = static_cast<std::size_t>(v + c);
    // Compares with the room left rather than adding sizes, so a huge multihash_sz cannot wrap
    // round.
    if (multihash_sz > sizeof made.bytes - made.sz) return 0;
  } else {
    return 0;
  }
  std::memcpy(made.bytes + made.sz, multihash, multihash_sz);
  made.sz += multihash_sz;
  if (cid_binary_parse(made.bytes, made.sz, nullptr) == 0) return 0;
  *cid = made;
  return 1;
}

CidText cid_binary_text(const CidBinary* cid) {
  CidText out{};
  Cid record{};
  std::size_t len = 0;
  const bool ok =
      cid_binary_parse(cid->bytes, cid->sz, nullptr) &&
      cid_decode_bytes(cid->bytes, cid->sz, &record, nullptr) &&
      cid_encode_text(&record, CID_BASE_DEFAULT, out.text, sizeof out.text, &len, nullptr);
  cid_free(&record);
  // The copy includes the NUL and replaces whatever a failed encoding left in the text.
  if (!ok) std::memcpy(out.text, kNotACid, sizeof kNotACid);
  return out;
}

int cid_binary_from_text(const char* text, std::size_t text_len, CidBinary* cid,
                         CidError* opt_error) {
  Cid record{};
  if (cid_decode_text(text, text_len, &record, opt_error) == 0) return 0;
  const int ok = cid_binary_from_record(&record, cid);
  Multihash mh{};
  if (!ok && opt_error != nullptr && cid_multihash(&record, &mh, nullptr)) {
    *opt_error = CidError{CID_E_DIGEST_SIZE, 0, mh.digest_size};
  }
  cid_free(&record);
  return ok;
}

int cid_binary_from_record(const Cid* record, CidBinary* cid) {
  CidBinary out{};
  if (cid_bytes_size(record) > sizeof out.bytes) return 0;
  if (cid_encode_bytes(record, out.bytes, sizeof out.bytes, &out.sz, nullptr) == 0) return 0;
  if (cid_binary_parse(out.bytes, out.sz, nullptr) == 0) return 0;
  *cid = out;
  return 1;
}

int cid_binary_equal(const CidBinary* a, const CidBinary* b) {
  // Equal sizes come first, so memcmp stays within both values and bytes past sz do not count.
  return a->sz == b->sz && std::memcmp(a->bytes, b->bytes, a->sz) == 0;
}
