#pragma once

// Base16 (hexadecimal): two lower-case digits per byte, high nibble first, in
// input order, with no prefix, separator or terminator of its own. The
// decoder also accepts upper-case digits.
//
// Both converters take the capacity of `results` in through *results_length
// and write the length produced back through it. They return 1 on success
// and 0 on failure; a failure leaves `results` and *results_length untouched.
// On success the whole capacity has been written: the output first, zero
// bytes after it. The library keeps no state and allocates nothing.

#include <cstddef>

// kestro_crypto_encoding_base16_encode writes the 2 * incoming_length digits
// of the incoming_length bytes at `incoming` into `results`, whose capacity
// is *results_length, clears the rest of the capacity to 0 and sets
// *results_length to 2 * incoming_length. No terminator is written as such:
// the byte after the text is 0 only when the capacity exceeds the text.
// Returns 1; 0 when the capacity is below 2 * incoming_length.
[[nodiscard]] int kestro_crypto_encoding_base16_encode(const unsigned char* incoming,
                                                       std::size_t incoming_length,
                                                       unsigned char* results,
                                                       std::size_t* results_length);

// kestro_crypto_encoding_base16_encode_size returns 2 * incoming_length, the
// exact capacity the encoder needs, with no room for a terminator. Lengths
// whose doubled value does not fit an int (2^30 bytes and more) give INT_MAX,
// which the encoder refuses as too small.
int kestro_crypto_encoding_base16_encode_size(std::size_t incoming_length);

// kestro_crypto_encoding_base16_decode converts the incoming_length digits at
// `incoming` (0-9, a-f, A-F) into incoming_length / 2 bytes at the start of
// `results`, whose capacity is *results_length, clears the rest of the
// capacity to 0 and sets *results_length to incoming_length / 2. Returns 1;
// 0 when the capacity is below incoming_length / 2, when incoming_length is
// odd, or when any character is not a hexadecimal digit. The whole text is
// checked before anything is written.
[[nodiscard]] int kestro_crypto_encoding_base16_decode(const unsigned char* incoming,
                                                       std::size_t incoming_length,
                                                       unsigned char* results,
                                                       std::size_t* results_length);

// kestro_crypto_encoding_base16_decode_size returns incoming_length / 2
// (integer division), the exact capacity the decoder needs for a text of
// incoming_length digits. Values that do not fit an int give INT_MAX.
int kestro_crypto_encoding_base16_decode_size(std::size_t incoming_length);
