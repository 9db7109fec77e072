#pragma once

// Base64 with the standard alphabet of RFC 4648, padded with '=' to a
// multiple of 4 characters, no line breaks. A thin layer over Mbed TLS.
//
// Both converters take the output capacity by value and report the length
// produced through `bytes_written`; they return 1 on success and 0 on
// failure, after which the caller ignores *bytes_written and the output.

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
// input_data into output_data and sets *bytes_written to the number of bytes.
// Returns 1; 0 when the text is not Base64 or the bytes do not fit in
// max_output_length. A text of m characters of which k are '=' needs
// ceil(3m / 4) - k bytes.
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
