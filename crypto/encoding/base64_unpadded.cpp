/*
 * Converts bytes to base64 text without '=' and back, in the standard or the URL alphabet as the
 * url flag selects. Whole groups go straight between input and output, while a shorter last group
 * passes through small local buffers so that neither side is overrun. The decoder rejects foreign
 * characters, impossible lengths and stray low bits before it writes anything, so each byte string
 * has just one accepted text per alphabet. The length pointer carries the capacity in and the
 * exact length out, and the size functions supply that length to both converters.
 */
#include "kestro/crypto/encoding/base64_unpadded.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <limits>

// Three bytes make one 24-bit group and four characters of 6 bits, looked up
// one at a time in the alphabet's tables. The decoder checks the whole text
// before it converts any of it.

namespace {

constexpr char kStandard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// The value of each character of an alphabet, kNotDigit for every other byte.
// Digit values lie below 64, so OR-ing entries finds a non-digit in the top
// bits.
constexpr unsigned char kNotDigit = 0xff;
// The alphabet must hold at least 64 characters; the loop stops before the string's terminator, so
// a zero byte stays a non-digit.
constexpr std::array<unsigned char, 256> value_table(const char* alphabet) {
  std::array<unsigned char, 256> value{};
  for (auto& v : value) v = kNotDigit;
  for (unsigned char d = 0; d < 64; ++d) value[static_cast<unsigned char>(alphabet[d])] = d;
  return value;
}
constexpr auto kStandardValue = value_table(kStandard);
constexpr auto kUrlValue = value_table(kUrl);

// Characters per length of the last group, 0 to 2 bytes, and back; a text
// length past a multiple of 4 that no group gives maps to kNoGroup.
constexpr std::size_t kCharsForBytes[3] = {0, 2, 3};
constexpr std::size_t kNoGroup = 99;
// Two characters hold 12 bits, enough for one byte, and three hold 18, enough for two; a single
// one holds 6 and cannot make a byte.
constexpr std::size_t kBytesForChars[4] = {0, kNoGroup, 1, 2};

// The bytes 4d 61 6e form 0x4d616e, which splits into 19, 22, 5 and 46, or "TWFu".
inline void encode_group(std::uint32_t w, const char* alphabet, unsigned char* out) {
  out[0] = static_cast<unsigned char>(alphabet[(w >> 18) & 63]);
  out[1] = static_cast<unsigned char>(alphabet[(w >> 12) & 63]);
  out[2] = static_cast<unsigned char>(alphabet[(w >> 6) & 63]);
  out[3] = static_cast<unsigned char>(alphabet[w & 63]);
}

inline std::uint32_t load_group(const unsigned char* in) {
  return std::uint32_t{in[0]} << 16 | std::uint32_t{in[1]} << 8 | in[2];
}

// All four characters must already be known digits: a kNotDigit entry is wider than 6 bits and
// would spill into its neighbour's place.
inline std::uint32_t decode_group(const unsigned char* t, const std::array<unsigned char, 256>& v) {
  return std::uint32_t{v[t[0]]} << 18 | std::uint32_t{v[t[1]]} << 12 | std::uint32_t{v[t[2]]} << 6 |
         std::uint32_t{v[t[3]]};
}

inline void store_group(std::uint32_t w, unsigned char* out) {
  out[0] = static_cast<unsigned char>(w >> 16);
  out[1] = static_cast<unsigned char>(w >> 8);
  out[2] = static_cast<unsigned char>(w);
}

}  // namespace

int kestro_crypto_encoding_base64_unpadded_encode(const unsigned char* incoming,
                                                  const std::size_t incoming_length, const int url,
                                                  unsigned char* results,
                                                  std::size_t* results_length) {
  const std::size_t capacity = *results_length;
  const std::size_t text_len = kestro_crypto_encoding_base64_unpadded_encode_size(incoming_length);
  // Returns with both results and *results_length untouched.
  if (capacity < text_len) return 0;

  const char* alphabet = url != 0 ? kUrl : kStandard;
  const std::size_t groups = incoming_length / 3;
  for (std::size_t g = 0; g < groups; ++g) {
    encode_group(load_group(incoming + 3 * g), alphabet, results + 4 * g);
  }
  const std::size_t rest = incoming_length % 3;
  if (rest != 0) {
    // The zero fill makes the bits after the last byte zero, as the decoder demands. A lone ff
    // becomes ff 00 00, whose first two digits are 63 and 48, giving "/w" or, in the URL alphabet,
    // "_w".
    unsigned char last_in[3] = {};
    std::memcpy(last_in, incoming + 3 * groups, rest);
    unsigned char last_out[4];
    encode_group(load_group(last_in), alphabet, last_out);
    std::memcpy(results + 4 * groups, last_out, kCharsForBytes[rest]);
  }
  if (capacity > text_len) std::memset(results + text_len, 0, capacity - text_len);
  *results_length = text_len;
  return 1;
}

std::size_t kestro_crypto_encoding_base64_unpadded_encode_size(const std::size_t incoming_length) {
  constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
  // Up to this bound groups * 4 + 3 stays below kMax, so kMax can only mean a saturated size.
  if (incoming_length / 3 > (kMax - 4) / 4) return kMax;
  return incoming_length / 3 * 4 + kCharsForBytes[incoming_length % 3];
}

int kestro_crypto_encoding_base64_unpadded_decode(const unsigned char* incoming,
                                                  const std::size_t incoming_length, const int url,
                                                  unsigned char* results,
                                                  std::size_t* results_length,
                                                  KestroDecodeError* opt_error) {
  const auto fail = [opt_error](int reason, std::size_t offset) {
    if (opt_error != nullptr) *opt_error = {reason, offset};
    return 0;
  };
  const auto& value = url != 0 ? kUrlValue : kStandardValue;
  unsigned char seen = 0;
  for (std::size_t i = 0; i < incoming_length; ++i) seen |= value[incoming[i]];
  // The scan runs over the whole text without stopping and only tells that a non-digit exists; the
  // second loop finds the first one and needs no length test, because it must meet it.
  if ((seen & 0xc0) != 0) {
    std::size_t i = 0;
    while (value[incoming[i]] != kNotDigit) ++i;
    // Padding is reported only if '=' is the first non-digit: "TQ==" fails at offset 2.
    return fail(incoming[i] == '=' ? KESTRO_DECODE_E_PADDING : KESTRO_DECODE_E_BAD_CHARACTER, i);
  }
  const std::size_t rest = incoming_length % 4;
  // No single character is at fault, so the offset is one past the end.
  if (kBytesForChars[rest] == kNoGroup) return fail(KESTRO_DECODE_E_BAD_LENGTH, incoming_length);
  // The last character carries 6 * rest - 8 * bytes bits that no byte uses.
  if (rest != 0) {
    // Two characters leave 12 - 8 = 4 unused bits, three leave 18 - 16 = 2. "TQ" passes since Q is
    // 16, with its low four bits clear; "TR" ends in 17 and fails at offset 1.
    const std::size_t unused = 6 * rest - 8 * kBytesForChars[rest];
    if ((value[incoming[incoming_length - 1]] & ((1u << unused) - 1)) != 0) {
      return fail(KESTRO_DECODE_E_TRAILING_BITS, incoming_length - 1);
    }
  }
  const std::size_t out_len = kestro_crypto_encoding_base64_unpadded_decode_size(incoming_length);
  const std::size_t capacity = *results_length;
  if (capacity < out_len) return fail(KESTRO_DECODE_E_CAPACITY, 0);

  const std::size_t groups = incoming_length / 4;
  for (std::size_t g = 0; g < groups; ++g) {
    store_group(decode_group(incoming + 4 * g, value), results + 3 * g);
  }
  if (rest != 0) {
    unsigned char last[4] = {'A', 'A', 'A', 'A'};  // digit 0 in both alphabets
    std::memcpy(last, incoming + 4 * groups, rest);
    unsigned char bytes[3];
    store_group(decode_group(last, value), bytes);
    // Only the real bytes are copied; those that come from the 'A' filler are dropped.
    std::memcpy(results + 3 * groups, bytes, kBytesForChars[rest]);
  }
  if (capacity > out_len) std::memset(results + out_len, 0, capacity - out_len);
  *results_length = out_len;
  return 1;
}

std::size_t kestro_crypto_encoding_base64_unpadded_decode_size(const std::size_t incoming_length) {
  // Avoids forming 3n, which could wrap. Six characters give 3 + 2 * 3 / 4 = 4 bytes; the result
  // is exact for each length the decoder accepts.
  return incoming_length / 4 * 3 + incoming_length % 4 * 3 / 4;
}
