// Links the hashing library alone: the SHA2-256 multihash of "abc", one-shot
// and streamed, and its verification.

#include <cstring>

#include "check.h"
#include "kestro/crypto/hashing/hashing.h"

int main() {
  // 0x12 0x20 + SHA-256("abc"), FIPS 180-2 appendix B.1.
  const unsigned char expected[34] = {0x12, 0x20, 0xba, 0x78, 0x16, 0xbf, 0x8f, 0x01, 0xcf,
                                      0xea, 0x41, 0x41, 0x40, 0xde, 0x5d, 0xae, 0x22, 0x23,
                                      0xb0, 0x03, 0x61, 0xa3, 0x96, 0x17, 0x7a, 0x9c, 0xb4,
                                      0x10, 0xff, 0x61, 0xf2, 0x00, 0x15, 0xad};
  const unsigned char abc[3] = {'a', 'b', 'c'};
  unsigned char multihash[KESTRO_HASHING_MULTIHASH_MAX] = {};
  // The size goes in as the room in the buffer and comes out as the length written: 34 here, two
  // header bytes and 32 of digest.
  std::size_t multihash_sz = sizeof multihash;
  consumer_check(kestro_crypto_hashing_multihash(KESTRO_HASHING_SHA2_256, abc, sizeof abc,
                                                 multihash, &multihash_sz) == KESTRO_HASHING_OK &&
                     multihash_sz == sizeof expected &&
                     std::memcmp(multihash, expected, sizeof expected) == 0,
                 "one-shot multihash");

  ContentHasher hasher{};
  unsigned char streamed[KESTRO_HASHING_MULTIHASH_MAX] = {};
  std::size_t streamed_sz = sizeof streamed;
  // Feeding "a" and then "bc" must give the same 34 bytes as the one-shot call, since the digest
  // depends on the bytes and not on how they are split. The && chain runs init, update and final
  // in the order the hasher needs and stops at the first failure.
  consumer_check(
      kestro_crypto_hashing_init(&hasher, KESTRO_HASHING_SHA2_256) == KESTRO_HASHING_OK &&
          kestro_crypto_hashing_update(&hasher, abc, 1) == KESTRO_HASHING_OK &&
          kestro_crypto_hashing_update(&hasher, abc + 1, 2) == KESTRO_HASHING_OK &&
          kestro_crypto_hashing_final_multihash(&hasher, streamed, &streamed_sz) ==
              KESTRO_HASHING_OK &&
          streamed_sz == sizeof expected && std::memcmp(streamed, expected, sizeof expected) == 0,
      "streamed multihash");
  // The hasher is released after the final call and on a failed chain alike, because the check
  // only counts failures and does not return.
  kestro_crypto_hashing_free(&hasher);

  consumer_check(
      kestro_crypto_hashing_verify(abc, sizeof abc, expected, sizeof expected) == KESTRO_HASHING_OK,
      "verify");
  // Only "ab" is hashed against the digest of "abc", so the result must be a mismatch rather than
  // a malformed multihash.
  consumer_check(
      kestro_crypto_hashing_verify(abc, 2, expected, sizeof expected) == KESTRO_HASHING_MISMATCH,
      "verify refuses other bytes");
  return consumer_failures == 0 ? 0 : 1;
}
