#pragma once

// Base36 in lower case (0-9 then a-z), by exact big-number base conversion,
// as Base58 is: each leading zero byte of the data stands as one leading '0'
// of the text and back; the rest of the data is one big-endian number written
// in base 36, most significant digit first, with no leading '0' of its own.
// Every text of digits is the text of exactly one byte string.
//
// Both converters take the capacity of `results` in through *results_length
// and write the length produced back through it. They return 1 on success
// and 0 on failure; a failure leaves `results` and *results_length untouched.
// On success the whole capacity has been written: the output first (at the
// start of the buffer), zero bytes after it. They keep no state and may run
// on any thread. Their time grows with the square of the length: callers that
// take text from outside bound its length first, as multibase decoding does.
// Scratch lives on their own stack up to the two sizes below; larger inputs
// get heap scratch, released before the converter returns.

#include <cstddef>

#include "kestro/crypto/encoding/decode_error.h"

// KESTRO_CRYPTO_ENCODING_BASE36_STACK_BYTES is the most bytes, not counting
// leading zero bytes, that the encoder converts with stack scratch alone;
// KESTRO_CRYPTO_ENCODING_BASE36_STACK_CHARS the most characters, not counting
// leading '0's, that the decoder converts with stack scratch alone (1,024
// 32-bit limbs either way). One more takes heap scratch.
inline constexpr std::size_t KESTRO_CRYPTO_ENCODING_BASE36_STACK_BYTES = 3968;
inline constexpr std::size_t KESTRO_CRYPTO_ENCODING_BASE36_STACK_CHARS = 6330;

// kestro_crypto_encoding_base36_encode writes the text of the
// incoming_length bytes at `incoming` into `results`, whose capacity is
// *results_length, clears the rest of the capacity to 0 and sets
// *results_length to the text's length. No terminator is written as such:
// the byte after the text is 0 only when the capacity exceeds the text.
// Returns 1; 0 when the capacity is below the text's length, or when the
// heap scratch of a large input cannot be had.
[[nodiscard]] int kestro_crypto_encoding_base36_encode(const unsigned char* incoming,
                                                       std::size_t incoming_length,
                                                       unsigned char* results,
                                                       std::size_t* results_length);

// kestro_crypto_encoding_base36_encode_size returns a capacity that suffices
// for every byte string of incoming_length bytes, with no room for a
// terminator: ceil(1.548 * incoming_length), above log(256) / log(36) =
// 1.5474 characters per byte (a leading zero byte takes one); SIZE_MAX when
// that does not fit a size_t.
std::size_t kestro_crypto_encoding_base36_encode_size(std::size_t incoming_length);

// kestro_crypto_encoding_base36_decode converts the incoming_length digits at
// `incoming` (nothing past them is read) into bytes at the start of
// `results`, whose capacity is *results_length: one zero byte per leading
// '0', then the number's bytes without leading zeros. It clears the rest of
// the capacity to 0 and sets *results_length to the byte count. Returns 1;
// 0, with opt_error (may be null) filled, when a character is not a digit
// (KESTRO_DECODE_E_BAD_CHARACTER, or KESTRO_DECODE_E_WRONG_CASE for A-Z, at
// the first one), when the bytes do not fit the capacity
// (KESTRO_DECODE_E_CAPACITY), or when the heap scratch of a large text
// cannot be had (KESTRO_DECODE_E_NO_MEMORY). The empty text gives 0 bytes.
[[nodiscard]] int kestro_crypto_encoding_base36_decode(const unsigned char* incoming,
                                                       std::size_t incoming_length,
                                                       unsigned char* results,
                                                       std::size_t* results_length,
                                                       KestroDecodeError* opt_error);

// kestro_crypto_encoding_base36_decode_size returns incoming_length: a
// capacity that suffices for every text of incoming_length characters (a
// text of only '0's needs all of it).
std::size_t kestro_crypto_encoding_base36_decode_size(std::size_t incoming_length);
