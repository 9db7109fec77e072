#pragma once

// The plain bit-at-a-time Base32 converters: bits go into an accumulator one
// byte or one character at a time and come out 5 or 8 at a time. Slow and easy
// to check by eye, they are the reference that the library's table-driven
// converters must match byte for byte (tests, fuzz targets) and the baseline
// they are measured against (benchmarks). Same calling convention and results
// as kestro_crypto_encoding_base32_encode and _decode, the reason record left
// out; a text is accepted when every character is a digit of the case asked
// for and the bits left over at its end are fewer than 5 and all zero.

#include <cstddef>

int base32_oracle_encode(const unsigned char* incoming, std::size_t incoming_length, int upper,
                         unsigned char* results, std::size_t* results_length);

int base32_oracle_decode(const unsigned char* incoming, std::size_t incoming_length, int upper,
                         unsigned char* results, std::size_t* results_length);
