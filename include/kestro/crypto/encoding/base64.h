#pragma once

// Base64 with the standard alphabet of RFC 4648, padded with '=' to a
// multiple of 4 characters, no line breaks. A thin layer over Mbed TLS.
//
// Both converters take the output capacity by value and report the length
// produced through `bytes_written`; they return 1 on success and 0 on
// failure. A failed decode leaves the output and *bytes_written untouched;
// after a failed encode the caller ignores both. The decoder accepts exactly
// the texts that the encoder writes, so every byte string has one text.

#include <cstddef>

// kestro_crypto_encoding_base64_encode writes the Base64 text of the
// input_length bytes at input_data into output_data, followed by a NUL, and
// sets *bytes_written to the text's length, 4 * ceil(input_length / 3),
// without the NUL. Returns 1, or 0 when max_output_length is below
// kestro_crypto_encoding_base64_encode_size(input_length); then nothing is
// written. Zero input bytes succeed with a length of 0 and write nothing, not
// even the NUL.
[[nodiscard]] int kestro_crypto_encoding_base64_encode(const unsigned char* input_data,
                                                       std::size_t input_length,
                                                       unsigned char* output_data,
                                                       std::size_t max_output_length,
                                                       std::size_t* bytes_written);

// kestro_crypto_encoding_base64_decode decodes the input_length characters at
// input_data (nothing past them is read) into output_data and sets
// *bytes_written to the number of bytes, 3m / 4 - k for a text of m
// characters of which k are '='. Returns 1; 0, with output_data and
// *bytes_written untouched, when
//   - input_length is not a multiple of 4 (the empty text is allowed and
//     gives 0 bytes);
//   - a character is outside the alphabet A-Z a-z 0-9 + /, line breaks,
//     blanks, NULs and the URL-safe '-' and '_' included;
//   - '=' stands anywhere but as the one or two last characters;
//   - the last digit before the '=' has a set bit that no byte uses (the low
//     4 bits before "==", the low 2 before "="): "Zh==" is refused, only
//     "Zg==" gives the byte 'f';
//   - the bytes do not fit in max_output_length.
// The whole text is checked before Mbed TLS converts it.
[[nodiscard]] int kestro_crypto_encoding_base64_decode(const unsigned char* input_data,
                                                       std::size_t input_length,
                                                       unsigned char* output_data,
                                                       std::size_t max_output_length,
                                                       std::size_t* bytes_written);

// kestro_crypto_encoding_base64_encode_size is the capacity the encoder needs
// for decoded_size bytes: 4 * ceil(decoded_size / 3) + 1, the padded text and
// its NUL. A buffer of this size always suffices.
std::size_t kestro_crypto_encoding_base64_encode_size(std::size_t decoded_size);

// kestro_crypto_encoding_base64_decode_size is ceil(encoded_size * 6 / 8) =
// ceil(3 * encoded_size / 4), never below the decoder's need for a text of
// encoded_size characters.
std::size_t kestro_crypto_encoding_base64_decode_size(std::size_t encoded_size);
