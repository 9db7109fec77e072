/*
 * Checks that cid_new and cid_cast build version 0 records, by comparing version, codec, length
 * and hash bytes with what went in. The first check passes plain text as the hash, which works
 * because cid_new stores bytes without reading them as a multihash. The second has to hash a text
 * and wrap the digest in a SHA2-256 multihash first, because cid_cast takes no other form.
 */
#include <cstring>

#include "kestro/crypto/hashing/sha256.h"
#include "mh/multihash.h"
#include "testit.h"
#include "zavu/cid/cid.h"

int test_cid_new_free() {
  const char* hash = "ABC123";
  const std::size_t hash_length = std::strlen(hash);
  Cid cid{};
  if (cid_new(0, reinterpret_cast<const unsigned char*>(hash), hash_length,
              static_cast<char>(CID_PROTOBUF), &cid) == 0) {
    return 0;
  }
  if (cid.version != 0 || cid.codec != 'p' || cid.hash_length != hash_length ||
      std::strncmp(reinterpret_cast<const char*>(cid.hash), hash, hash_length) != 0) {
    cid_free(&cid);
    return 0;
  }
  return cid_free(&cid);
}

int test_cid_cast_multihash() {
  const char* text = "Hello, World!";
  const std::size_t text_length = std::strlen(text);

  unsigned char digest[32] = {};
  kestro_crypto_hashing_sha256(reinterpret_cast<const unsigned char*>(text), text_length, digest);

  const int multihash_size = mh_new_length(MH_H_SHA2_256, sizeof digest);
  unsigned char multihash[MH_HEADER_SIZE + sizeof digest] = {};
  if (multihash_size != static_cast<int>(sizeof multihash)) return 0;
  if (mh_new(multihash, MH_H_SHA2_256, digest, sizeof digest) < 0) return 0;

  Cid cid{};
  if (cid_cast(multihash, sizeof multihash, &cid) == 0) return 0;

  int result = 1;
  // cid_cast drops the two header bytes, so 34 bytes of multihash give a record whose hash is the
  // bare 32-byte digest.
  if (cid.version != 0 || cid.hash_length != 32 || cid.codec != 'p' ||
      std::strncmp(reinterpret_cast<const char*>(digest), reinterpret_cast<const char*>(cid.hash),
                   32) != 0) {
    result = 0;
  }
  cid_free(&cid);
  return result;
}

int test_cid_cast_non_multihash() { return 0; }
