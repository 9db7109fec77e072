// Links the crypto library alone: SHA-256 and Base64, both through Mbed TLS.

#include <cstring>

#include "check.h"
#include "kestro/crypto/encoding/base64.h"
#include "kestro/crypto/hashing/sha256.h"

int main() {
  // SHA-256("abc"), FIPS 180-2 appendix B.1.
  const unsigned char abc_digest[32] = {0xba, 0x78, 0x16, 0xbf, 0x8f, 0x01, 0xcf, 0xea,
                                        0x41, 0x41, 0x40, 0xde, 0x5d, 0xae, 0x22, 0x23,
                                        0xb0, 0x03, 0x61, 0xa3, 0x96, 0x17, 0x7a, 0x9c,
                                        0xb4, 0x10, 0xff, 0x61, 0xf2, 0x00, 0x15, 0xad};
  unsigned char digest[32] = {};
  // The length of 3 leaves out the literal's NUL, which would change the digest.
  consumer_check(
      kestro_crypto_hashing_sha256(reinterpret_cast<const unsigned char*>("abc"), 3, digest) == 1 &&
          std::memcmp(digest, abc_digest, sizeof digest) == 0,
      "sha256 of \"abc\"");

  // RFC 4648 section 10: "foobar" is "Zm9vYmFy".
  const unsigned char foobar[] = {'f', 'o', 'o', 'b', 'a', 'r'};
  // Six bytes become 6 / 3 * 4 = 8 characters, so 16 bytes leave room for the terminator as well.
  unsigned char text[16] = {};
  std::size_t text_len = 0;
  // The reported length is 8 without the terminator, while comparing 9 bytes also proves that a
  // NUL follows the text.
  consumer_check(kestro_crypto_encoding_base64_encode(foobar, sizeof foobar, text, sizeof text,
                                                      &text_len) == 1 &&
                     text_len == 8 && std::memcmp(text, "Zm9vYmFy", 9) == 0,
                 "base64 encode");
  unsigned char decoded[16] = {};
  std::size_t decoded_len = 0;
  // The decoder gets text_len, so the NUL after the text is not part of its input. The && order
  // matters: the bytes are compared only once the call has succeeded and the length is right.
  consumer_check(
      kestro_crypto_encoding_base64_decode(text, text_len, decoded, sizeof decoded, &decoded_len) ==
              1 &&
          decoded_len == sizeof foobar && std::memcmp(decoded, foobar, sizeof foobar) == 0,
      "base64 decode");
  return consumer_failures == 0 ? 0 : 1;
}
