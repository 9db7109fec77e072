#include "zavu/cid/cid.h"

#include <cstdlib>
#include <cstring>

#include "kestro/crypto/encoding/base58.h"
#include "mh/multihash.h"

namespace {

// A SHA2-256 multihash: code byte, length byte and a 32-byte digest.
constexpr std::size_t kSha256DigestSize = 32;
constexpr std::size_t kSha256MultihashSize = MH_HEADER_SIZE + kSha256DigestSize;

// The text of a version 0 CID: the Base58 text of such a multihash.
constexpr std::size_t kCidV0TextLength = 46;

// malloc(0) may return null; a CID with an empty hash still gets a buffer of
// its own so that null keeps meaning "allocation failed".
unsigned char* alloc_hash(std::size_t size) {
  return static_cast<unsigned char*>(std::malloc(size > 0 ? size : 1));
}

}  // namespace

int cid_new(int version, const unsigned char* hash, std::size_t hash_length, const char codec,
            Cid* cid) {
  cid->hash = alloc_hash(hash_length);
  if (cid->hash == nullptr) return 0;

  cid->version = version;
  cid->codec = codec;
  if (hash_length > 0) std::memcpy(cid->hash, hash, hash_length);
  cid->hash_length = hash_length;
  return 1;
}

int cid_free(Cid* cid) {
  std::free(cid->hash);
  cid->hash = nullptr;
  return 1;
}

int cid_cast(const unsigned char* incoming, std::size_t incoming_size, Cid* cid) {
  if (incoming_size != kSha256MultihashSize || incoming[0] != MH_H_SHA2_256 ||
      incoming[1] != kSha256DigestSize) {
    return 0;
  }

  cid->hash_length = static_cast<std::size_t>(mh_multihash_length(incoming, incoming_size));
  cid->codec = static_cast<char>(CID_PROTOBUF);
  cid->version = 0;
  cid->hash = alloc_hash(cid->hash_length);
  if (cid->hash == nullptr) return 0;

  // The size and header tests above are stricter than the multihash checks,
  // so the digest is always found.
  const unsigned char* digest = nullptr;
  std::size_t digest_length = 0;
  (void)mh_multihash_digest(incoming, incoming_size, &digest, &digest_length);
  std::memcpy(cid->hash, digest, cid->hash_length);
  return 1;
}

int cid_decode_from_string(const unsigned char* incoming, std::size_t incoming_length, Cid* cid) {
  if (incoming_length != kCidV0TextLength || incoming[0] != 'Q' || incoming[1] != 'm') return 0;

  // 34 bytes: every "Qm" text of 46 digits decodes to exactly that many.
  unsigned char multihash[kSha256MultihashSize];
  unsigned char* out = multihash;
  std::size_t decoded = sizeof multihash;
  if (kestro_crypto_encoding_base58_decode(reinterpret_cast<const char*>(incoming), incoming_length,
                                           &out, &decoded) == 0) {
    return 0;
  }
  // Such a text decodes to 34 bytes beginning 0x12 and 0x1e-0x22; only 0x20
  // announces the 32-byte digest that a version 0 CID is by definition.
  if (decoded != sizeof multihash || multihash[0] != MH_H_SHA2_256 ||
      multihash[1] != kSha256DigestSize) {
    return 0;
  }
  return cid_new(0, multihash, sizeof multihash, static_cast<char>(CID_PROTOBUF), cid);
}
