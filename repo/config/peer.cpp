/*
 * Wraps an RSA public key in a small typed record and derives the peer id from it. The id is the
 * SHA-256 digest of header plus key, packed as a multihash and written in base58.
 * repo_config_key_record_header writes the part before the key bytes, and
 * repo_config_key_record_open reads the same layout back.
 */
#include "zavu/repo/config/peer.h"

#include <mbedtls/sha256.h>

#include <cstdint>
#include <cstring>

#include "kestro/crypto/encoding/base58.h"
#include "mh/multihash.h"
#include "mh/varint.h"

namespace {

// The tag bytes of the record's two fields: field 1 as a varint, field 2
// length delimited.
constexpr unsigned char kTypeTag = 0x08;
constexpr unsigned char kKeyTag = 0x12;

constexpr std::size_t kDigestSize = 32;

}  // namespace

// The length is a varint, seven bits at a time, low bits first, with 0x80 set on each byte but the
// last: 294 becomes a6 02, which makes a header of 5 bytes.
std::size_t repo_config_key_record_header(std::size_t key_length, unsigned char* header) {
  std::size_t size = 0;
  header[size++] = kTypeTag;
  header[size++] = REPO_CONFIG_KEY_TYPE_RSA;
  header[size++] = kKeyTag;
  do {
    unsigned char byte = static_cast<unsigned char>(key_length & 0x7f);
    key_length >>= 7;
    if (key_length != 0) byte |= 0x80;
    header[size++] = byte;
  } while (key_length != 0);
  return size;
}

int repo_config_key_record_open(const unsigned char* record, std::size_t record_length,
                                const unsigned char** key, std::size_t* key_length) {
  if (record_length < 4 || record[0] != kTypeTag || record[1] != REPO_CONFIG_KEY_TYPE_RSA ||
      record[2] != kKeyTag) {
    return 0;
  }
  // The varint reader refuses a length that is cut short or not in its
  // shortest form.
  std::uint64_t length = 0;
  const int used = mh_varint_decode(record + 3, record_length - 3, &length);
  if (used < 0) return 0;
  const std::size_t at = 3 + static_cast<std::size_t>(used);
  // The key must end exactly where the record does: after a two-byte length `at` is 5, so a key of
  // 294 bytes needs a record of 299. *key then points into the record and is not a copy.
  if (length != record_length - at) return 0;
  *key = record + at;
  *key_length = static_cast<std::size_t>(length);
  return 1;
}

int repo_config_peer_id_from_public_key(const unsigned char* public_key_der,
                                        std::size_t public_key_length, char* id,
                                        std::size_t id_size) {
  if (id_size < REPO_CONFIG_PEER_ID_SIZE || public_key_length == 0) return 0;

  unsigned char header[REPO_CONFIG_KEY_RECORD_HEADER_MAX];
  const std::size_t header_size = repo_config_key_record_header(public_key_length, header);
  unsigned char digest[kDigestSize];
  mbedtls_sha256_context sha;
  mbedtls_sha256_init(&sha);
  // Feeding the header and then the key gives the digest of the joined record without building it.
  // The chain stops at the first error, and the context is freed either way.
  const bool hashed = mbedtls_sha256_starts_ret(&sha, 0) == 0 &&
                      mbedtls_sha256_update_ret(&sha, header, header_size) == 0 &&
                      mbedtls_sha256_update_ret(&sha, public_key_der, public_key_length) == 0 &&
                      mbedtls_sha256_finish_ret(&sha, digest) == 0;
  mbedtls_sha256_free(&sha);
  if (!hashed) return 0;

  // One byte for the hash code, one for the digest length, then the digest: 34 bytes.
  unsigned char multihash[2 + kDigestSize];
  if (mh_new(multihash, MH_H_SHA2_256, digest, sizeof digest) != MH_E_NO_ERROR) return 0;

  // The text goes to a buffer of its own first, so that `id` is written only
  // when it is complete.
  unsigned char text[REPO_CONFIG_PEER_ID_SIZE + 1];
  unsigned char* const out = text;
  std::size_t text_size = sizeof text;
  if (kestro_crypto_encoding_base58_encode(multihash, sizeof multihash, &out, &text_size) != 1 ||
      text_size != REPO_CONFIG_PEER_ID_SIZE) {
    return 0;
  }
  std::memcpy(id, text, REPO_CONFIG_PEER_ID_SIZE);
  return 1;
}
