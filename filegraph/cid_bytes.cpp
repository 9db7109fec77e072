#include "zavu/filegraph/cid_bytes.h"

#include <cstring>

#include "kestro/crypto/encoding/base58.h"
#include "mh/multihash.h"
#include "mh/varint.h"
#include "zavu/cid/cid.h"

namespace {

constexpr std::size_t kV0Size = 34;

// Until the CID library writes base32 (version 1 text), the file graph
// writes and reads it itself.
constexpr char kBase32Alphabet[] = "abcdefghijklmnopqrstuvwxyz234567";

std::size_t base32_encode(const unsigned char* data, std::size_t sz, char* out) {
  std::size_t n = 0;
  std::uint32_t bits = 0;
  int bit_cnt = 0;
  for (std::size_t i = 0; i < sz; ++i) {
    bits = (bits << 8) | data[i];
    bit_cnt += 8;
    while (bit_cnt >= 5) {
      bit_cnt -= 5;
      out[n++] = kBase32Alphabet[(bits >> bit_cnt) & 31];
    }
  }
  if (bit_cnt > 0) out[n++] = kBase32Alphabet[(bits << (5 - bit_cnt)) & 31];
  return n;
}

// Decodes unpadded base32 of either case (one case throughout) into out;
// refuses characters outside the alphabet and non-zero unused bits.
int base32_decode(const char* text, std::size_t len, unsigned char* out, std::size_t cap,
                  std::size_t* out_sz) {
  if (len % 8 == 1 || len % 8 == 3 || len % 8 == 6) return 0;
  std::size_t n = 0;
  std::uint32_t bits = 0;
  int bit_cnt = 0;
  for (std::size_t i = 0; i < len; ++i) {
    const char c = text[i];
    int v = -1;
    if (c >= 'a' && c <= 'z') v = c - 'a';
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    if (c >= '2' && c <= '7') v = c - '2' + 26;
    if (v < 0) return 0;
    bits = (bits << 5) | static_cast<std::uint32_t>(v);
    bit_cnt += 5;
    if (bit_cnt >= 8) {
      bit_cnt -= 8;
      if (n == cap) return 0;
      out[n++] = static_cast<unsigned char>(bits >> bit_cnt);
    }
  }
  if ((bits & ((1u << bit_cnt) - 1)) != 0) return 0;
  *out_sz = n;
  return 1;
}

}  // namespace

int filegraph_cid_parse(const unsigned char* bytes, std::size_t sz, FilegraphCidParts* opt_parts) {
  FilegraphCidParts parts{};
  std::size_t at = 0;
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
  FilegraphCidParts parts{};
  if (filegraph_cid_parse(cid->bytes, cid->sz, &parts) == 0) return 0;
  char scratch[FILEGRAPH_CID_TEXT_MAX];
  std::size_t len = 0;
  if (parts.version == 0) {
    std::size_t b58_sz = sizeof scratch;
    unsigned char* const out = reinterpret_cast<unsigned char*>(scratch);
    if (kestro_crypto_encoding_base58_encode(cid->bytes, cid->sz, &out, &b58_sz) == 0) return 0;
    len = b58_sz - 1;  // the encoder counts its NUL
  } else {
    scratch[0] = 'b';
    len = 1 + base32_encode(cid->bytes, cid->sz, scratch + 1);
    scratch[len] = '\0';
  }
  if (len + 1 > text_cap) return 0;
  std::memcpy(text, scratch, len + 1);
  return len;
}

int filegraph_cid_from_text(const char* text, std::size_t text_len, FilegraphCid* cid) {
  FilegraphCid parsed{};
  if (text_len == 46 && text[0] == 'Q' && text[1] == 'm') {
    // The decoder fills its whole capacity, the bytes at the end: give it
    // exactly the 34 bytes a version 0 CID has.
    std::size_t sz = kV0Size;
    unsigned char* const out = parsed.bytes;
    if (kestro_crypto_encoding_base58_decode(text, text_len, &out, &sz) == 0) return 0;
    if (sz != kV0Size) return 0;
    parsed.sz = sz;
  } else if (text_len > 1 && (text[0] == 'b' || text[0] == 'B')) {
    for (std::size_t i = 1; i < text_len; ++i) {
      const bool upper = text[i] >= 'A' && text[i] <= 'Z';
      const bool lower = text[i] >= 'a' && text[i] <= 'z';
      if ((text[0] == 'b' && upper) || (text[0] == 'B' && lower)) return 0;
    }
    if (base32_decode(text + 1, text_len - 1, parsed.bytes, sizeof parsed.bytes, &parsed.sz) == 0) {
      return 0;
    }
  } else {
    return 0;
  }
  if (filegraph_cid_parse(parsed.bytes, parsed.sz, nullptr) == 0) return 0;
  *cid = parsed;
  return 1;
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
