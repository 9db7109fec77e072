#pragma once

// Base64 without padding, in either alphabet of RFC 4648: the standard one
// (section 4: A-Z a-z 0-9 + /) or the URL- and file-name-safe one (section
// 5: A-Z a-z 0-9 - _). Every 3 bytes give 4 characters, most significant bit
// first; a last group of 1 or 2 bytes gives 2 or 3 characters whose unused
// low bits are 0, and no '=' follows. (The padded text of the standard
// alphabet is base64.h's, through Mbed TLS.)
//
// Both converters take the capacity of `results` in through *results_length
// and write the length produced back through it. They return 1 on success
// and 0 on failure; a failure leaves `results` and *results_length untouched.
// On success the whole capacity has been written: the output first, zero
// bytes after it. The decoder accepts exactly the texts the encoder writes in
// the chosen alphabet, so every byte string has one text. The library keeps
// no state and allocates nothing.

#include <cstddef>

#include "kestro/crypto/encoding/decode_error.h"

// kestro_crypto_encoding_base64_unpadded_encode writes the text of the
// incoming_length bytes at `incoming`, in the URL-safe alphabet when `url` is
// not 0, into `results`, whose capacity is *results_length, clears the rest
// of the capacity to 0 and sets *results_length to the text's length,
// kestro_crypto_encoding_base64_unpadded_encode_size(incoming_length). No
// terminator is written as such: the byte after the text is 0 only when the
// capacity exceeds the text. Returns 1; 0 when the capacity is below the
// text's length.
[[nodiscard]] int kestro_crypto_encoding_base64_unpadded_encode(const unsigned char* incoming,
                                                                std::size_t incoming_length,
                                                                int url, unsigned char* results,
                                                                std::size_t* results_length);

// kestro_crypto_encoding_base64_unpadded_encode_size returns ceil(4 *
// incoming_length / 3), the exact capacity the encoder needs, with no room
// for a terminator; SIZE_MAX when that does not fit a size_t.
std::size_t kestro_crypto_encoding_base64_unpadded_encode_size(std::size_t incoming_length);

// kestro_crypto_encoding_base64_unpadded_decode converts the incoming_length
// characters at `incoming` (nothing past them is read), in the URL-safe
// alphabet when `url` is not 0 and in the standard one otherwise, into
// floor(3 * incoming_length / 4) bytes at the start of `results`, whose
// capacity is *results_length, clears the rest of the capacity to 0 and sets
// *results_length to that count. Returns 1; 0, with opt_error (may be null) filled, when
//   - a character is outside the alphabet (KESTRO_DECODE_E_BAD_CHARACTER:
//     also '+' and '/' in the URL-safe alphabet, '-' and '_' in the
//     standard one, line breaks and blanks) or '=' (KESTRO_DECODE_E_PADDING),
//     at the first such character;
//   - incoming_length is 1 past a multiple of 4 (KESTRO_DECODE_E_BAD_LENGTH);
//   - the last character has a set bit that no byte uses
//     (KESTRO_DECODE_E_TRAILING_BITS): "Zh" is refused, only "Zg" gives "f";
//   - the capacity is below the byte count (KESTRO_DECODE_E_CAPACITY).
// The whole text is checked before anything is written.
[[nodiscard]] int kestro_crypto_encoding_base64_unpadded_decode(const unsigned char* incoming,
                                                                std::size_t incoming_length,
                                                                int url, unsigned char* results,
                                                                std::size_t* results_length,
                                                                KestroDecodeError* opt_error);

// kestro_crypto_encoding_base64_unpadded_decode_size returns floor(3 *
// incoming_length / 4), a capacity that suffices for every text of
// incoming_length characters (exact for those the decoder accepts).
std::size_t kestro_crypto_encoding_base64_unpadded_decode_size(std::size_t incoming_length);
