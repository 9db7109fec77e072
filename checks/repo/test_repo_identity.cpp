/*
 * Exercises the identity code's key handling: one check generates a new identity and tests the
 * size of the key structure, the other decodes a stored Base64 private key and prints its bytes.
 * Decoded key material is wiped before its memory is released.
 */
#include <mbedtls/platform_util.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kestro/crypto/encoding/base64.h"
#include "repo/stored_private_key.h"
#include "testit.h"
#include "zavu/repo/config/identity.h"

int test_repo_config_identity_new() {
  Identity identity;
  std::memset(&identity, 0, sizeof identity);
  int result = repo_config_identity_new(&identity, 2046);
  if (sizeof(RsaPrivateKey) != 72) {
    std::fputs("Private key structure size should be 72", stdout);
    result = 0;
  }
  repo_config_identity_free(&identity);
  return result;
}

int test_repo_config_identity_private_key() {
  const char* text = CHECKS_STORED_PRIVATE_KEY;
  const std::size_t text_length = std::strlen(text);
  // This first length is a bound for the allocation; the decoder then replaces it with the count
  // it really wrote.
  std::size_t length = kestro_crypto_encoding_base64_decode_size(text_length);
  auto* decoded = static_cast<unsigned char*>(std::malloc(length));
  if (decoded == nullptr) return 0;
  if (kestro_crypto_encoding_base64_decode(reinterpret_cast<const unsigned char*>(text),
                                           text_length, decoded, length, &length) == 0) {
    std::free(decoded);
    return 0;
  }

  // A copy of the printable ASCII bytes (0x20 to 0x7F), and every byte
  // printed as its hexadecimal value and as itself.
  char* filtered = static_cast<char*>(std::malloc(length + 1));
  if (filtered != nullptr) {
    std::size_t filtered_length = 0;
    for (std::size_t i = 0; i < length; ++i) {
      // The signed cast makes bytes from 0x80 up negative, so one comparison drops them with the
      // control characters: 0xA7 becomes -89 and is left out.
      if (static_cast<signed char>(decoded[i]) >= 32) {
        filtered[filtered_length++] = static_cast<char>(decoded[i]);
      }
      std::printf("%hhX-%c ", decoded[i], decoded[i]);
    }
    filtered[filtered_length] = '\0';
    std::printf("String: %s", filtered);
    // A plain memset just before free may be optimised away; this call is not.
    mbedtls_platform_zeroize(filtered, length + 1);
    std::free(filtered);
  }
  mbedtls_platform_zeroize(decoded, length);
  std::free(decoded);
  return 0;
}
