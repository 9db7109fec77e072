#pragma once

// SHA-256 digest over Mbed TLS's one-shot function. Header-only: the body is
// here, so a caller needs only the crypto library's Mbed TLS dependency.

#include <mbedtls/sha256.h>

#include <cstddef>

// kestro_crypto_hashing_sha256 writes the 32-byte SHA-256 digest of the
// input_length bytes at `input` into `output`, which must have room for 32
// bytes. Returns 1 in every case.
inline int kestro_crypto_hashing_sha256(const unsigned char* input, std::size_t input_length,
                                        unsigned char* output) {
  // Mbed TLS 2.28 marks the result-less one-shot form deprecated in favour of
  // mbedtls_sha256_ret; the two compute the same digest.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  mbedtls_sha256(input, input_length, output, 0);
#pragma GCC diagnostic pop
  return 1;
}
