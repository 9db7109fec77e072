#pragma once

// The plain digit-at-a-time Base58 converters: one base-58 digit per scratch
// byte on encoding, one multiply-add by 58 over 32-bit words per character on
// decoding. Slow (quadratic, with a long carry chain per step) and easy to
// check by eye, they are the reference that the library's converters must
// match byte for byte (tests, fuzz targets) and the baseline they are
// measured against (benchmarks). Same calling convention and results as
// kestro_crypto_encoding_base58_encode and _decode, except that the output
// buffer is passed directly.

#include <cstddef>

int base58_oracle_encode(const unsigned char* data, std::size_t binsz, unsigned char* b58,
                         std::size_t* b58sz);

int base58_oracle_decode(const char* b58, std::size_t base58_size, unsigned char* bin,
                         std::size_t* binszp);
