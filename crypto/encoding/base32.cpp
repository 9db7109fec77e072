#include "kestro/crypto/encoding/base32.h"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>

// Five bytes make one 40-bit group and eight characters of 5 bits. The
// encoder looks up the characters two at a time, by 10-bit value; the
// decoder checks the whole text with range tests that the compiler
// vectorises, then converts each group with one table look-up per character.

namespace {

constexpr char kLower[] = "abcdefghijklmnopqrstuvwxyz234567";
constexpr char kUpper[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

// The two characters of each 10-bit value, as they lie in memory, as one
// 16-bit word in the machine's byte order.
constexpr std::array<std::uint16_t, 1024> pair_table(const char* alphabet) {
  std::array<std::uint16_t, 1024> pairs{};
  for (std::size_t v = 0; v < pairs.size(); ++v) {
    const std::array<unsigned char, 2> two = {static_cast<unsigned char>(alphabet[v >> 5]),
                                              static_cast<unsigned char>(alphabet[v & 31])};
    pairs[v] = std::bit_cast<std::uint16_t>(two);
  }
  return pairs;
}
constexpr auto kLowerPairs = pair_table(kLower);
constexpr auto kUpperPairs = pair_table(kUpper);

// The value of each character of one case, kNotDigit for every other byte.
constexpr unsigned char kNotDigit = 0xff;
constexpr std::array<unsigned char, 256> value_table(const char* alphabet) {
  std::array<unsigned char, 256> value{};
  for (auto& v : value) v = kNotDigit;
  for (unsigned char d = 0; d < 32; ++d) value[static_cast<unsigned char>(alphabet[d])] = d;
  return value;
}
constexpr auto kLowerValue = value_table(kLower);
constexpr auto kUpperValue = value_table(kUpper);

// Characters per length of the last group, 0 to 4 bytes, and back; a text
// length past a multiple of 8 that no group gives maps to kNoGroup.
constexpr std::size_t kCharsForBytes[5] = {0, 2, 4, 5, 7};
constexpr std::size_t kNoGroup = 99;
constexpr std::size_t kBytesForChars[8] = {0, kNoGroup, 1, kNoGroup, 2, 3, kNoGroup, 4};

// The eight characters of the 40-bit group w, stored at out.
inline void encode_group(std::uint64_t w, const std::array<std::uint16_t, 1024>& pairs,
                         unsigned char* out) {
  const std::uint16_t p[4] = {pairs[(w >> 30) & 1023], pairs[(w >> 20) & 1023],
                              pairs[(w >> 10) & 1023], pairs[w & 1023]};
  std::memcpy(out, p, sizeof p);
}

inline std::uint64_t load_group(const unsigned char* in) {
  return std::uint64_t{in[0]} << 32 | std::uint64_t{in[1]} << 24 | std::uint64_t{in[2]} << 16 |
         std::uint64_t{in[3]} << 8 | in[4];
}

void encode(const unsigned char* in, std::size_t n, int upper, unsigned char* out) {
  const auto& pairs = upper != 0 ? kUpperPairs : kLowerPairs;
  std::size_t i = 0;
  for (; i + 5 <= n; i += 5, out += 8) encode_group(load_group(in + i), pairs, out);
  const std::size_t rest = n - i;
  if (rest == 0) return;
  unsigned char last_in[5] = {};
  std::memcpy(last_in, in + i, rest);
  unsigned char last_out[8];
  encode_group(load_group(last_in), pairs, last_out);
  std::memcpy(out, last_out, kCharsForBytes[rest]);
}

// Whether c is not a character of the alphabet in the case asked for, as 0
// or 1, computed without a branch.
inline unsigned char not_digit(unsigned char c, unsigned char letter_base) {
  const bool not_letter = static_cast<unsigned char>(c - letter_base) > 25;
  const bool not_number = static_cast<unsigned char>(c - '2') > 5;
  return static_cast<unsigned char>(not_letter & not_number);
}

// Whether the kBlock characters at text hold a non-digit, without a branch
// per character, so that the test vectorises.
template <std::size_t kBlock>
inline bool block_has_non_digit(const unsigned char* text, unsigned char letter_base) {
  unsigned char bad = 0;
  for (std::size_t k = 0; k < kBlock; ++k) bad |= not_digit(text[k], letter_base);
  return bad != 0;
}

// Whether every one of the len characters at text is a digit: long blocks
// for long texts, short ones for what is left, then one at a time.
bool all_digits(const unsigned char* text, std::size_t len, int upper) {
  const unsigned char letter_base = upper != 0 ? 'A' : 'a';
  std::size_t i = 0;
  for (; i + 64 <= len; i += 64) {
    if (block_has_non_digit<64>(text + i, letter_base)) return false;
  }
  for (; i + 16 <= len; i += 16) {
    if (block_has_non_digit<16>(text + i, letter_base)) return false;
  }
  unsigned char bad = 0;
  for (; i < len; ++i) bad |= not_digit(text[i], letter_base);
  return bad == 0;
}

// The 40-bit group of eight checked characters, of either case, computed on
// the eight of them at once in one 64-bit word (first character in the low
// byte). A letter (bit 6 set) is worth its low five bits less 1, a digit
// '2'-'7' its code less 0x18; neither borrows from the next byte. Then
// neighbouring values are joined, 5 + 5, 10 + 10 and 20 + 20 bits, first
// character highest.
inline std::uint64_t decode_group(const unsigned char* t) {
  constexpr std::uint64_t kOnes = 0x0101010101010101;
  std::uint64_t w;
  std::memcpy(&w, t, sizeof w);
  if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);
  const std::uint64_t letter = ((w >> 6) & kOnes) * 0xff;
  const std::uint64_t v =
      (((w & (0x1f * kOnes)) - kOnes) & letter) | ((w - 0x18 * kOnes) & ~letter);
  const std::uint64_t pairs = (v & 0x00ff00ff00ff00ff) << 5 | ((v >> 8) & 0x00ff00ff00ff00ff);
  const std::uint64_t quads =
      (pairs & 0x0000ffff0000ffff) << 10 | ((pairs >> 16) & 0x0000ffff0000ffff);
  return (quads & 0xffffffff) << 20 | quads >> 32;
}

// The 40-bit group w as 5 big-endian bytes at out; store_group_wide writes 8
// bytes, the last 3 of them to be overwritten by the next group.
inline std::uint64_t big_endian_bytes(std::uint64_t w) {
  w <<= 24;
  return std::endian::native == std::endian::little ? __builtin_bswap64(w) : w;
}
inline void store_group(std::uint64_t w, unsigned char* out) {
  const std::uint64_t be = big_endian_bytes(w);
  std::memcpy(out, &be, 5);
}
inline void store_group_wide(std::uint64_t w, unsigned char* out) {
  const std::uint64_t be = big_endian_bytes(w);
  std::memcpy(out, &be, sizeof be);
}

}  // namespace

int kestro_crypto_encoding_base32_encode(const unsigned char* incoming,
                                         const std::size_t incoming_length, const int upper,
                                         unsigned char* results, std::size_t* results_length) {
  const std::size_t capacity = *results_length;
  const std::size_t text_len = kestro_crypto_encoding_base32_encode_size(incoming_length);
  if (capacity < text_len) return 0;

  encode(incoming, incoming_length, upper, results);
  if (capacity > text_len) std::memset(results + text_len, 0, capacity - text_len);
  *results_length = text_len;
  return 1;
}

std::size_t kestro_crypto_encoding_base32_encode_size(const std::size_t incoming_length) {
  constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
  if (incoming_length / 5 > (kMax - 8) / 8) return kMax;
  return incoming_length / 5 * 8 + kCharsForBytes[incoming_length % 5];
}

int kestro_crypto_encoding_base32_decode(const unsigned char* incoming,
                                         const std::size_t incoming_length, const int upper,
                                         unsigned char* results, std::size_t* results_length,
                                         KestroDecodeError* opt_error) {
  const auto fail = [opt_error](int reason, std::size_t offset) {
    if (opt_error != nullptr) *opt_error = {reason, offset};
    return 0;
  };
  const auto& value = upper != 0 ? kUpperValue : kLowerValue;
  if (!all_digits(incoming, incoming_length, upper)) {
    const auto& other = upper != 0 ? kLowerValue : kUpperValue;
    std::size_t i = 0;
    while (value[incoming[i]] != kNotDigit) ++i;
    const int reason = incoming[i] == '='                ? KESTRO_DECODE_E_PADDING
                       : other[incoming[i]] != kNotDigit ? KESTRO_DECODE_E_WRONG_CASE
                                                         : KESTRO_DECODE_E_BAD_CHARACTER;
    return fail(reason, i);
  }
  const std::size_t rest = incoming_length % 8;
  if (kBytesForChars[rest] == kNoGroup) return fail(KESTRO_DECODE_E_BAD_LENGTH, incoming_length);
  // The last character carries 5 * rest - 8 * bytes bits that no byte uses.
  if (rest != 0) {
    const std::size_t unused = 5 * rest - 8 * kBytesForChars[rest];
    if ((value[incoming[incoming_length - 1]] & ((1u << unused) - 1)) != 0) {
      return fail(KESTRO_DECODE_E_TRAILING_BITS, incoming_length - 1);
    }
  }
  const std::size_t out_len = kestro_crypto_encoding_base32_decode_size(incoming_length);
  const std::size_t capacity = *results_length;
  if (capacity < out_len) return fail(KESTRO_DECODE_E_CAPACITY, 0);

  const std::size_t groups = incoming_length / 8;
  std::size_t g = 0;
  // Up to the last two groups, 8 bytes at a time stay within the output.
  for (; g + 2 <= groups; ++g) store_group_wide(decode_group(incoming + 8 * g), results + 5 * g);
  for (; g < groups; ++g) store_group(decode_group(incoming + 8 * g), results + 5 * g);
  if (rest != 0) {
    unsigned char last[8];
    std::memset(last, upper != 0 ? 'A' : 'a', sizeof last);  // digit 0
    std::memcpy(last, incoming + 8 * groups, rest);
    unsigned char bytes[5];
    store_group(decode_group(last), bytes);
    std::memcpy(results + 5 * groups, bytes, kBytesForChars[rest]);
  }
  if (capacity > out_len) std::memset(results + out_len, 0, capacity - out_len);
  *results_length = out_len;
  return 1;
}

std::size_t kestro_crypto_encoding_base32_decode_size(const std::size_t incoming_length) {
  return incoming_length / 8 * 5 + incoming_length % 8 * 5 / 8;
}
