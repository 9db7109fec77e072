#include "kestro/crypto/encoding/base64.h"

#include <mbedtls/base64.h>

#include <limits>

int kestro_crypto_encoding_base64_encode(const unsigned char* input_data, std::size_t input_length,
                                         unsigned char* output_data, std::size_t max_output_length,
                                         std::size_t* bytes_written) {
  return mbedtls_base64_encode(output_data, max_output_length, bytes_written, input_data,
                               input_length) == 0
             ? 1
             : 0;
}

int kestro_crypto_encoding_base64_decode(const unsigned char* input_data, std::size_t input_length,
                                         unsigned char* output_data, std::size_t max_output_length,
                                         std::size_t* bytes_written) {
  return mbedtls_base64_decode(output_data, max_output_length, bytes_written, input_data,
                               input_length) == 0
             ? 1
             : 0;
}

std::size_t kestro_crypto_encoding_base64_encode_size(std::size_t decoded_size) {
  constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
  const std::size_t groups = decoded_size / 3 + (decoded_size % 3 != 0 ? 1 : 0);
  // Saturate rather than wrap: no buffer of that size can be allocated, so an
  // oversized input fails at the allocation instead of overflowing a buffer.
  if (groups > (kMax - 1) / 4) return kMax;
  return groups * 4 + 1;
}

std::size_t kestro_crypto_encoding_base64_decode_size(std::size_t encoded_size) {
  // ceil(3n / 4) without forming 3n, which could wrap.
  return encoded_size / 4 * 3 + (encoded_size % 4 * 3 + 3) / 4;
}
