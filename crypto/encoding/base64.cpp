#include "kestro/crypto/encoding/base64.h"

#include <mbedtls/base64.h>

#include <array>
#include <limits>

namespace {

// The value of each character of the standard alphabet, kNotDigit for every
// other byte ('=' included).
constexpr unsigned char kNotDigit = 0xff;
constexpr std::array<unsigned char, 256> kDigitValue = [] {
  constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::array<unsigned char, 256> value{};
  for (auto& v : value) v = kNotDigit;
  for (unsigned char d = 0; d < 64; ++d) value[static_cast<unsigned char>(kAlphabet[d])] = d;
  return value;
}();

// Whether the len characters at text are a text that the encoder writes:
// one line, padded, and so the only text of its bytes. If so, *size is the
// number of bytes it decodes to. Not so for a length that is not a multiple
// of 4, a character outside the alphabet (line breaks and blanks included),
// '=' anywhere but as one or two last characters, or set bits in the part of
// the last digit that no byte uses.
bool canonical_text(const unsigned char* text, std::size_t len, std::size_t* size) {
  if (len % 4 != 0) return false;
  if (len == 0) {
    *size = 0;
    return true;
  }
  std::size_t pad = 0;
  if (text[len - 1] == '=') pad = text[len - 2] == '=' ? 2 : 1;
  const std::size_t digits = len - pad;
  // Digit values lie below 64, so any non-digit sets the top bits of `seen`.
  unsigned char seen = 0;
  for (std::size_t i = 0; i < digits; ++i) seen |= kDigitValue[text[i]];
  if ((seen & 0xc0) != 0) return false;
  // The last digit carries 4 (two '=') or 2 (one '=') bits that no byte uses.
  const unsigned char unused_mask = pad == 2 ? 0x0f : pad == 1 ? 0x03 : 0x00;
  if ((kDigitValue[text[digits - 1]] & unused_mask) != 0) return false;
  *size = len / 4 * 3 - pad;
  return true;
}

}  // namespace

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
  // The whole text is checked here first: Mbed TLS skips line breaks and
  // blanks, accepts unpadded tails and ignores unused bits, so on its own it
  // would turn several texts into the same bytes.
  std::size_t need = 0;
  if (!canonical_text(input_data, input_length, &need) || need > max_output_length) return 0;
  std::size_t written = 0;
  if (mbedtls_base64_decode(output_data, max_output_length, &written, input_data, input_length) !=
      0) {
    return 0;
  }
  *bytes_written = written;
  return 1;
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
