#include "kestro/crypto/encoding/base58.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "big_number.h"

// The converters work in wide limbs (big_number.h): 32 bits per limb on the
// binary side and four base-58 digits per limb of base 58^4 (below 2^24) on
// the text side.
// Numbers of up to kTableBytes bytes or kTableDigits digits, CIDs among them,
// go through tables of the powers of one base written in the other: every
// input limb times its table row, summed into independent 64-bit
// accumulators, then one carry pass. Larger numbers are converted one input
// limb at a time, multiplying the result by the input base and adding the
// limb (Horner's rule). Both give the one canonical result, so only speed
// tells them apart.

namespace {

using kestro_big_number::ceil_div;
using kestro_big_number::kBytesPerLimb;
using kestro_big_number::kNotDigit;
using kestro_big_number::kStackLimbs;
using kestro_big_number::Limbs;

constexpr unsigned kRadix = 58;
constexpr std::size_t kDigitsPerLimb = 4;
constexpr std::uint64_t kB58Limb = kestro_big_number::kLimbBase<kRadix, kDigitsPerLimb>;
// Enough base-58 digits for n bytes: 1.38 per byte is above log(256)/log(58).
constexpr std::size_t digits_for_bytes(std::size_t n) { return n * 138 / 100 + 1; }
// Enough bytes for n base-58 digits: 0.75 per digit is above log(58)/log(256).
constexpr std::size_t bytes_for_digits(std::size_t n) { return n / 4 * 3 + n % 4 + 1; }

constexpr std::size_t kTableBytes = 64;
constexpr std::size_t kTableDigits = 88;  // ceil(64 * log(256) / log(58))
constexpr std::size_t kTableWords = ceil_div(kTableBytes, kBytesPerLimb);
constexpr std::size_t kTableChunks = ceil_div(kTableDigits, kDigitsPerLimb);
constexpr std::size_t kEncodeLimbs = ceil_div(digits_for_bytes(kTableBytes), kDigitsPerLimb);
constexpr std::size_t kDecodeLimbs = ceil_div(bytes_for_digits(kTableDigits), kBytesPerLimb);

// rows[k] = base^k written in limbs of `limb`, least significant first.
template <std::size_t Rows, std::size_t Cols>
constexpr auto powers(std::uint64_t base, std::uint64_t limb) {
  std::array<std::array<std::uint32_t, Cols>, Rows> rows{};
  rows[0][0] = 1;
  for (std::size_t k = 1; k < Rows; ++k) {
    std::uint64_t carry = 0;
    for (std::size_t j = 0; j < Cols; ++j) {
      const std::uint64_t t = rows[k - 1][j] * base + carry;
      rows[k][j] = static_cast<std::uint32_t>(t % limb);
      carry = t / limb;
    }
    if (carry != 0) throw "table too narrow";
  }
  return rows;
}

// For each row, one past its last non-zero limb.
template <typename Rows>
constexpr auto used_limbs(const Rows& rows) {
  std::array<std::size_t, std::tuple_size_v<Rows>> used{};
  for (std::size_t k = 0; k < rows.size(); ++k) {
    for (std::size_t j = 0; j < rows[k].size(); ++j) {
      if (rows[k][j] != 0) used[k] = j + 1;
    }
  }
  return used;
}

// kPow2[k] = 2^(32k) in base-58^4 limbs; kPow58[k] = 58^(4k) in 32-bit limbs.
constexpr auto kPow2 = powers<kTableWords, kEncodeLimbs>(1ull << 32, kB58Limb);
constexpr auto kPow2Used = used_limbs(kPow2);
constexpr auto kPow58 = powers<kTableChunks, kDecodeLimbs>(kB58Limb, 1ull << 32);
constexpr auto kPow58Used = used_limbs(kPow58);

// The digit value of every byte, kNotDigit for a non-digit (codes of 0x80
// and above included).
constexpr auto kDigitValue = [] {
  kestro_big_number::DigitValues value{};
  for (std::size_t c = 0; c < value.size(); ++c) {
    value[c] =
        c < 128 && b58digits_map[c] >= 0 ? static_cast<unsigned char>(b58digits_map[c]) : kNotDigit;
  }
  return value;
}();

// The limbs each converter needs, and the input sizes that the header names
// as the last ones on the stack.
constexpr std::size_t encode_limbs(std::size_t m) {
  return ceil_div(digits_for_bytes(m), kDigitsPerLimb);
}
constexpr std::size_t decode_limbs(std::size_t nd) {
  return ceil_div(bytes_for_digits(nd), kBytesPerLimb);
}
static_assert(encode_limbs(KESTRO_CRYPTO_ENCODING_BASE58_STACK_BYTES) <= kStackLimbs &&
              encode_limbs(KESTRO_CRYPTO_ENCODING_BASE58_STACK_BYTES + 1) > kStackLimbs);
static_assert(decode_limbs(KESTRO_CRYPTO_ENCODING_BASE58_STACK_CHARS) <= kStackLimbs &&
              decode_limbs(KESTRO_CRYPTO_ENCODING_BASE58_STACK_CHARS + 1) > kStackLimbs);

std::uint32_t load_be32(const unsigned char* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

// ---- Encoding ----

// The m bytes at p (big-endian, m <= kTableBytes) as base-58^4 limbs, least
// significant first. Returns the number of limbs written. Inlined where m is
// a constant, so that the loops unroll into straight code.
[[gnu::always_inline]] inline std::size_t to_base58_table(const unsigned char* p, std::size_t m,
                                                          std::uint32_t* limbs) {
  const std::size_t words = ceil_div(m, kBytesPerLimb);
  const std::size_t n = ceil_div(digits_for_bytes(m), kDigitsPerLimb);
  unsigned char padded[kTableBytes] = {};  // zeros in front up to whole words
  std::memcpy(padded + (words * kBytesPerLimb - m), p, m);

  // Each sum is below kTableWords * 2^32 * 58^4 < 2^60.
  std::uint64_t acc[kEncodeLimbs];
  std::fill_n(acc, n, 0);
#pragma GCC unroll 16
  for (std::size_t k = 0; k < words; ++k) {
    const std::uint64_t w = load_be32(padded + (words - 1 - k) * kBytesPerLimb);
    const std::size_t used = std::min(kPow2Used[k], n);
#pragma GCC unroll 24
    for (std::size_t j = 0; j < used; ++j) acc[j] += w * kPow2[k][j];
  }
  std::uint64_t carry = 0;
#pragma GCC unroll 24
  for (std::size_t j = 0; j < n; ++j) {
    const std::uint64_t t = acc[j] + carry;
    limbs[j] = static_cast<std::uint32_t>(t % kB58Limb);
    carry = t / kB58Limb;
  }
  return n;
}

std::size_t to_base58_any(const unsigned char* p, std::size_t m, std::uint32_t* limbs) {
  return to_base58_table(p, m, limbs);
}

template <std::size_t M>
std::size_t to_base58_fixed(const unsigned char* p, std::uint32_t* limbs) {
  return to_base58_table(p, M, limbs);
}

std::size_t to_base58(const unsigned char* p, std::size_t m, std::uint32_t* limbs) {
  if (m == 0) return 0;
  if (m > kTableBytes) {
    return kestro_big_number::bytes_to_digit_limbs<kRadix, kDigitsPerLimb>(p, m, limbs);
  }
  // 32-byte digests and 34-byte multihashes.
  if (m == 34) return to_base58_fixed<34>(p, limbs);
  if (m == 32) return to_base58_fixed<32>(p, limbs);
  return to_base58_any(p, m, limbs);
}

}  // namespace

int kestro_crypto_encoding_base58_encode(const unsigned char* data, const std::size_t binsz,
                                         unsigned char* const* b58, std::size_t* b58sz) {
  std::size_t zcount = 0;
  while (zcount < binsz && data[zcount] == 0) ++zcount;
  const std::size_t m = binsz - zcount;

  const Limbs scratch(encode_limbs(m));
  std::uint32_t* limbs = scratch.get();
  if (limbs == nullptr) return 0;
  const std::size_t digits = kestro_big_number::digit_count<kRadix, kDigitsPerLimb>(
      limbs, to_base58(data + zcount, m, limbs));

  const std::size_t chars = zcount + digits;
  if (*b58sz <= chars) {
    *b58sz = chars + 1;
    return 0;
  }
  unsigned char* out = *b58;
  if (zcount > 0) std::memset(out, '1', zcount);
  kestro_big_number::write_digits<kRadix, kDigitsPerLimb>(limbs, digits, b58digits_ordered,
                                                          out + zcount);
  out[chars] = '\0';
  *b58sz = chars + 1;
  return 1;
}

namespace {

// ---- Decoding ----

// The nd digits at text (nd <= kTableDigits) as 32-bit limbs, least
// significant first, into limbs[0, *n). False for a non-digit. Inlined where
// nd is a constant, so that the loops unroll into straight code.
[[gnu::always_inline]] inline bool to_binary_table(const unsigned char* text, std::size_t nd,
                                                   std::uint32_t* limbs, std::size_t* n) {
  const std::size_t chunks = ceil_div(nd, kDigitsPerLimb);
  const std::size_t limb_count = ceil_div(bytes_for_digits(nd), kBytesPerLimb);
  // The text is read in chunks of four digits aligned to its end; the top
  // chunk takes zeros in place of the `pad` digits it lacks.
  const std::size_t pad = chunks * kDigitsPerLimb - nd;
  constexpr std::uint32_t kWeight[kDigitsPerLimb] = {58 * 58 * 58, 58 * 58, 58, 1};

  // Each sum is below kTableChunks * 2^26 * 2^32 < 2^63, even with the values
  // of non-digits, whose result is thrown away. Any non-digit sets the top
  // bit of `seen`.
  std::uint64_t acc[kDecodeLimbs];
  std::fill_n(acc, limb_count, 0);
  unsigned char seen = 0;
#pragma GCC unroll 24
  for (std::size_t t = 0; t < chunks; ++t) {
    std::uint32_t c = 0;
#pragma GCC unroll 4
    for (std::size_t i = 0; i < kDigitsPerLimb; ++i) {
      if (t * kDigitsPerLimb + i < pad) continue;
      const unsigned char v = kDigitValue[text[t * kDigitsPerLimb + i - pad]];
      seen |= v;
      c += v * kWeight[i];
    }
    const std::size_t k = chunks - 1 - t;  // counted from the least significant end
    const std::size_t used = std::min(kPow58Used[k], limb_count);
#pragma GCC unroll 24
    for (std::size_t j = 0; j < used; ++j) acc[j] += std::uint64_t{c} * kPow58[k][j];
  }
  if (seen & 0x80) return false;

  std::uint64_t carry = 0;
#pragma GCC unroll 24
  for (std::size_t j = 0; j < limb_count; ++j) {
    const std::uint64_t t = acc[j] + carry;
    limbs[j] = static_cast<std::uint32_t>(t);
    carry = t >> 32;
  }
  *n = limb_count;
  return true;
}

bool to_binary_any(const unsigned char* text, std::size_t nd, std::uint32_t* limbs,
                   std::size_t* n) {
  return to_binary_table(text, nd, limbs, n);
}

template <std::size_t ND>
bool to_binary_fixed(const unsigned char* text, std::uint32_t* limbs, std::size_t* n) {
  return to_binary_table(text, ND, limbs, n);
}

bool to_binary(const unsigned char* text, std::size_t nd, std::uint32_t* limbs, std::size_t* n) {
  if (nd > kTableDigits) {
    return kestro_big_number::digits_to_byte_limbs<kRadix, kDigitsPerLimb>(text, nd, kDigitValue,
                                                                           limbs, n);
  }
  // The texts of 34-byte multihashes and 32-byte digests.
  if (nd == 46) return to_binary_fixed<46>(text, limbs, n);
  if (nd == 44) return to_binary_fixed<44>(text, limbs, n);
  return to_binary_any(text, nd, limbs, n);
}

}  // namespace

int kestro_crypto_encoding_base58_decode(const char* b58, const std::size_t base58_size,
                                         unsigned char* const* bin, std::size_t* binszp,
                                         KestroDecodeError* opt_error) {
  const auto fail = [opt_error](int reason, std::size_t offset) {
    if (opt_error != nullptr) *opt_error = {reason, offset};
    return 0;
  };
  const auto* text = reinterpret_cast<const unsigned char*>(b58);
  std::size_t zerocount = 0;
  while (zerocount < base58_size && text[zerocount] == '1') ++zerocount;
  const std::size_t nd = base58_size - zerocount;

  const Limbs scratch(decode_limbs(nd));
  std::uint32_t* limbs = scratch.get();
  if (limbs == nullptr) return fail(KESTRO_DECODE_E_NO_MEMORY, 0);
  std::size_t n = 0;
  if (!to_binary(text + zerocount, nd, limbs, &n)) {
    // The conversion only tells that the text holds a non-digit.
    std::size_t i = zerocount;
    while (kDigitValue[text[i]] != kNotDigit) ++i;
    return fail(KESTRO_DECODE_E_BAD_CHARACTER, i);
  }

  // The number's length in bytes without leading zeros.
  const std::size_t number_len = kestro_big_number::byte_length(limbs, n);

  const std::size_t capacity = *binszp;
  if (number_len > capacity || zerocount > capacity - number_len) {
    return fail(KESTRO_DECODE_E_CAPACITY, 0);
  }

  unsigned char* out = *bin;
  if (capacity > number_len) std::memset(out, 0, capacity - number_len);
  kestro_big_number::store_bytes(limbs, number_len, out + capacity);
  *binszp = zerocount + number_len;
  return 1;
}

std::size_t kestro_crypto_encoding_base58_encode_size(const std::size_t decoded_size) {
  const double chars = std::ceil((8 / std::log2(58.0)) * static_cast<double>(decoded_size));
  // 2^64, the first double above every size_t.
  constexpr double kLimit = 18446744073709551616.0;
  return chars >= kLimit ? std::numeric_limits<std::size_t>::max()
                         : static_cast<std::size_t>(chars);
}

std::size_t kestro_crypto_encoding_base58_decode_size(const std::size_t encoded_size) {
  return encoded_size;
}
