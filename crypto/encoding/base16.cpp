#include "kestro/crypto/encoding/base16.h"

#include <array>
#include <bit>
#include <climits>
#include <cstdint>
#include <cstring>

namespace {

constexpr char kDigits[] = "0123456789abcdef";

// The two digits of each byte value, high nibble first, as they lie in memory.
constexpr std::array<std::array<unsigned char, 2>, 256> kEncodePairs = [] {
  std::array<std::array<unsigned char, 2>, 256> pairs{};
  for (std::size_t b = 0; b < 256; ++b) {
    pairs[b] = {static_cast<unsigned char>(kDigits[b >> 4]),
                static_cast<unsigned char>(kDigits[b & 0xf])};
  }
  return pairs;
}();

// The same pairs as 16-bit words in the machine's byte order.
constexpr std::array<std::uint16_t, 256> kEncodePairs16 = [] {
  std::array<std::uint16_t, 256> words{};
  for (std::size_t b = 0; b < 256; ++b) {
    words[b] = std::bit_cast<std::uint16_t>(kEncodePairs[b]);
  }
  return words;
}();

// The value of each character as a digit, or kNotDigit. Valid values lie in
// 0-15, so OR-ing entries together and testing the top bits finds any
// non-digit in a run without a branch per character.
constexpr unsigned char kNotDigit = 0xff;
constexpr std::array<unsigned char, 256> kDigitValue = [] {
  std::array<unsigned char, 256> value{};
  for (auto& v : value) v = kNotDigit;
  for (unsigned char d = 0; d < 10; ++d) value['0' + d] = d;
  for (unsigned char d = 0; d < 6; ++d) {
    value['a' + d] = static_cast<unsigned char>(10 + d);
    value['A' + d] = static_cast<unsigned char>(10 + d);
  }
  return value;
}();

int clamp_to_int(std::size_t n) { return n > INT_MAX ? INT_MAX : static_cast<int>(n); }

// Digits of four bytes per 64-bit store: the pairs lie in memory in input
// order, so the word is assembled in the machine's byte order.
void encode_digits(const unsigned char* in, std::size_t n, unsigned char* out) {
  std::size_t i = 0;
  if constexpr (std::endian::native == std::endian::little) {
    for (; i + 4 <= n; i += 4) {
      const std::uint64_t word = std::uint64_t{kEncodePairs16[in[i]]} |
                                 std::uint64_t{kEncodePairs16[in[i + 1]]} << 16 |
                                 std::uint64_t{kEncodePairs16[in[i + 2]]} << 32 |
                                 std::uint64_t{kEncodePairs16[in[i + 3]]} << 48;
      std::memcpy(out + 2 * i, &word, sizeof word);
    }
  }
  for (; i < n; ++i) std::memcpy(out + 2 * i, kEncodePairs[in[i]].data(), 2);
}

// Whether c is not a digit, as 0 or 1, computed without a branch.
unsigned char not_digit(unsigned char c) {
  const bool not_decimal = static_cast<unsigned char>(c - '0') > 9;
  const bool not_letter = static_cast<unsigned char>((c | 0x20) - 'a') > 5;
  return static_cast<unsigned char>(not_decimal & not_letter);
}

// Whether every one of the len characters at text is a digit. Blocks of a
// fixed size without a branch per character let the compiler vectorise the
// test; the remainder goes through the table.
bool all_digits(const unsigned char* text, std::size_t len) {
  constexpr std::size_t kBlock = 64;
  std::size_t i = 0;
  for (; i + kBlock <= len; i += kBlock) {
    unsigned char bad = 0;
    for (std::size_t k = 0; k < kBlock; ++k) bad |= not_digit(text[i + k]);
    if (bad != 0) return false;
  }
  unsigned char seen = 0;
  for (; i < len; ++i) seen |= kDigitValue[text[i]];
  return (seen & 0xf0) == 0;
}

// Converts 2 * n checked digits into n bytes. Eight digits at a time in one
// 64-bit word: a digit's value is its low nibble, plus 9 for a letter (bit 6
// set in both cases); then each even byte takes its pair's value and the even
// bytes are packed together.
void decode_digits(const unsigned char* text, std::size_t n, unsigned char* out) {
  std::size_t i = 0;
  if constexpr (std::endian::native == std::endian::little) {
    constexpr std::uint64_t kLowNibbles = 0x0f0f0f0f0f0f0f0f;
    constexpr std::uint64_t kOnes = 0x0101010101010101;
    for (; i + 4 <= n; i += 4) {
      std::uint64_t w;
      std::memcpy(&w, text + 2 * i, sizeof w);
      w = (w & kLowNibbles) + 9 * ((w >> 6) & kOnes);
      std::uint64_t v = ((w << 4) | (w >> 8)) & 0x00ff00ff00ff00ff;
      v = (v | v >> 8) & 0x0000ffff0000ffff;
      const auto bytes = static_cast<std::uint32_t>(v | v >> 16);
      std::memcpy(out + i, &bytes, sizeof bytes);
    }
  }
  for (; i < n; ++i) {
    out[i] =
        static_cast<unsigned char>(kDigitValue[text[2 * i]] << 4 | kDigitValue[text[2 * i + 1]]);
  }
}

}  // namespace

int kestro_crypto_encoding_base16_encode(const unsigned char* incoming,
                                         const std::size_t incoming_length, unsigned char* results,
                                         std::size_t* results_length) {
  const std::size_t capacity = *results_length;
  if (incoming_length > capacity / 2) return 0;

  const std::size_t text_len = 2 * incoming_length;
  encode_digits(incoming, incoming_length, results);
  if (capacity > text_len) std::memset(results + text_len, 0, capacity - text_len);
  *results_length = text_len;
  return 1;
}

int kestro_crypto_encoding_base16_encode_size(const std::size_t incoming_length) {
  return incoming_length > INT_MAX / 2 ? INT_MAX : static_cast<int>(2 * incoming_length);
}

int kestro_crypto_encoding_base16_decode(const unsigned char* incoming,
                                         const std::size_t incoming_length, unsigned char* results,
                                         std::size_t* results_length) {
  const std::size_t capacity = *results_length;
  const std::size_t out_len = incoming_length / 2;
  if (capacity < out_len) return 0;
  if (incoming_length % 2 != 0) return 0;
  if (!all_digits(incoming, incoming_length)) return 0;

  decode_digits(incoming, out_len, results);
  if (capacity > out_len) std::memset(results + out_len, 0, capacity - out_len);
  *results_length = out_len;
  return 1;
}

int kestro_crypto_encoding_base16_decode_size(const std::size_t incoming_length) {
  return clamp_to_int(incoming_length / 2);
}
