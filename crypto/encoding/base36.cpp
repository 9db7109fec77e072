#include "kestro/crypto/encoding/base36.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <new>

// The converters work in 32-bit limbs, least significant first: six base-36
// digits per limb of base 36^6 (below 2^32) on the text side, four bytes per
// limb on the binary side. Each input limb multiplies the result so far by
// the input base and is added to it (Horner's rule); every product fits 64
// bits. Identifiers are short, so this plain quadratic method is enough.

namespace {

constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
constexpr std::size_t kDigitsPerLimb = 6;
constexpr std::uint64_t kB36Limb = 36ull * 36 * 36 * 36 * 36 * 36;
constexpr std::size_t kBytesPerLimb = 4;
static_assert(kB36Limb < (1ull << 32));

constexpr std::size_t ceil_div(std::size_t a, std::size_t b) { return (a + b - 1) / b; }
// Enough base-36 digits for n bytes: 1.548 per byte is above log(256)/log(36).
constexpr std::size_t digits_for_bytes(std::size_t n) { return (n * 1548 + 999) / 1000; }
// Enough bytes for n base-36 digits: 0.647 per digit is above log(36)/log(256).
constexpr std::size_t bytes_for_digits(std::size_t n) { return (n * 647 + 999) / 1000; }

constexpr std::size_t kStackLimbs = 1024;
constexpr std::size_t encode_limbs(std::size_t m) {
  return ceil_div(digits_for_bytes(m), kDigitsPerLimb);
}
constexpr std::size_t decode_limbs(std::size_t nd) {
  return ceil_div(bytes_for_digits(nd), kBytesPerLimb);
}
static_assert(encode_limbs(KESTRO_CRYPTO_ENCODING_BASE36_STACK_BYTES) <= kStackLimbs &&
              encode_limbs(KESTRO_CRYPTO_ENCODING_BASE36_STACK_BYTES + 1) > kStackLimbs);
static_assert(decode_limbs(KESTRO_CRYPTO_ENCODING_BASE36_STACK_CHARS) <= kStackLimbs &&
              decode_limbs(KESTRO_CRYPTO_ENCODING_BASE36_STACK_CHARS + 1) > kStackLimbs);

// The digit value of every byte, kNotDigit for a non-digit.
constexpr unsigned char kNotDigit = 0xff;
constexpr auto kDigitValue = [] {
  std::array<unsigned char, 256> value{};
  for (auto& v : value) v = kNotDigit;
  for (unsigned char d = 0; d < 36; ++d) value[static_cast<unsigned char>(kDigits[d])] = d;
  return value;
}();

// 32-bit limbs: on the stack up to kStackLimbs, from the heap above it; null
// when the heap has none to give.
class Limbs {
 public:
  explicit Limbs(std::size_t n)
      : heap_(n > kStackLimbs ? new (std::nothrow) std::uint32_t[n] : nullptr),
        data_(n > kStackLimbs ? heap_.get() : local_) {}
  std::uint32_t* get() const { return data_; }

 private:
  std::uint32_t local_[kStackLimbs];
  std::unique_ptr<std::uint32_t[]> heap_;
  std::uint32_t* data_;
};

// The m bytes at p (big-endian) as base-36^6 limbs; returns their count,
// without leading zero limbs.
std::size_t to_base36(const unsigned char* p, std::size_t m, std::uint32_t* limbs) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < m;) {
    const std::size_t take = i == 0 && m % kBytesPerLimb != 0 ? m % kBytesPerLimb : kBytesPerLimb;
    std::uint64_t carry = 0;
    for (std::size_t k = 0; k < take; ++k) carry = carry << 8 | p[i + k];
    i += take;
    // limb < 36^6 < 2^31.1, so limb * 2^32 + carry < 2^64.
    for (std::size_t j = 0; j < n; ++j) {
      const std::uint64_t t = (std::uint64_t{limbs[j]} << (8 * take)) + carry;
      limbs[j] = static_cast<std::uint32_t>(t % kB36Limb);
      carry = t / kB36Limb;
    }
    for (; carry != 0; carry /= kB36Limb) limbs[n++] = static_cast<std::uint32_t>(carry % kB36Limb);
  }
  return n;
}

// The nd checked digits at text as 32-bit limbs; returns their count,
// without leading zero limbs.
std::size_t to_binary(const unsigned char* text, std::size_t nd, std::uint32_t* limbs) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < nd;) {
    const std::size_t take =
        i == 0 && nd % kDigitsPerLimb != 0 ? nd % kDigitsPerLimb : kDigitsPerLimb;
    std::uint64_t carry = 0;
    std::uint64_t mult = 1;
    for (std::size_t k = 0; k < take; ++k, ++i) {
      carry = carry * 36 + kDigitValue[text[i]];
      mult *= 36;
    }
    // limb < 2^32 and mult <= 36^6 < 2^31.1, so limb * mult + carry < 2^64.
    for (std::size_t j = 0; j < n; ++j) {
      const std::uint64_t t = limbs[j] * mult + carry;
      limbs[j] = static_cast<std::uint32_t>(t);
      carry = t >> 32;
    }
    if (carry != 0) limbs[n++] = static_cast<std::uint32_t>(carry);
  }
  return n;
}

}  // namespace

int kestro_crypto_encoding_base36_encode(const unsigned char* incoming,
                                         const std::size_t incoming_length, unsigned char* results,
                                         std::size_t* results_length) {
  std::size_t zeros = 0;
  while (zeros < incoming_length && incoming[zeros] == 0) ++zeros;
  const std::size_t m = incoming_length - zeros;

  const Limbs scratch(encode_limbs(m));
  std::uint32_t* limbs = scratch.get();
  if (limbs == nullptr) return 0;
  const std::size_t n = to_base36(incoming + zeros, m, limbs);
  std::size_t digits = 0;
  if (n > 0) {
    digits = (n - 1) * kDigitsPerLimb;
    for (std::uint32_t top = limbs[n - 1]; top != 0; top /= 36) ++digits;
  }

  const std::size_t text_len = zeros + digits;
  const std::size_t capacity = *results_length;
  if (capacity < text_len) return 0;
  if (zeros > 0) std::memset(results, '0', zeros);
  // The digits from the least significant end, limb by limb.
  unsigned char* end = results + text_len;
  for (std::size_t j = 0; end > results + zeros; ++j) {
    std::uint32_t limb = limbs[j];
    for (std::size_t d = 0; d < kDigitsPerLimb && end > results + zeros; ++d) {
      *--end = static_cast<unsigned char>(kDigits[limb % 36]);
      limb /= 36;
    }
  }
  if (capacity > text_len) std::memset(results + text_len, 0, capacity - text_len);
  *results_length = text_len;
  return 1;
}

std::size_t kestro_crypto_encoding_base36_encode_size(const std::size_t incoming_length) {
  constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
  if (incoming_length > (kMax - 999) / 1548) return kMax;
  return digits_for_bytes(incoming_length);
}

int kestro_crypto_encoding_base36_decode(const unsigned char* incoming,
                                         const std::size_t incoming_length, unsigned char* results,
                                         std::size_t* results_length,
                                         KestroDecodeError* opt_error) {
  const auto fail = [opt_error](int reason, std::size_t offset) {
    if (opt_error != nullptr) *opt_error = {reason, offset};
    return 0;
  };
  for (std::size_t i = 0; i < incoming_length; ++i) {
    if (kDigitValue[incoming[i]] == kNotDigit) {
      const bool upper = incoming[i] >= 'A' && incoming[i] <= 'Z';
      return fail(upper ? KESTRO_DECODE_E_WRONG_CASE : KESTRO_DECODE_E_BAD_CHARACTER, i);
    }
  }
  std::size_t zeros = 0;
  while (zeros < incoming_length && incoming[zeros] == '0') ++zeros;
  const std::size_t nd = incoming_length - zeros;

  const Limbs scratch(decode_limbs(nd));
  std::uint32_t* limbs = scratch.get();
  if (limbs == nullptr) return fail(KESTRO_DECODE_E_NO_MEMORY, 0);
  const std::size_t n = to_binary(incoming + zeros, nd, limbs);
  std::size_t number_len = 0;
  if (n > 0) {
    number_len = (n - 1) * kBytesPerLimb;
    for (std::uint32_t top = limbs[n - 1]; top != 0; top >>= 8) ++number_len;
  }

  const std::size_t capacity = *results_length;
  if (number_len > capacity || zeros > capacity - number_len) {
    return fail(KESTRO_DECODE_E_CAPACITY, 0);
  }
  const std::size_t out_len = zeros + number_len;
  if (zeros > 0) std::memset(results, 0, zeros);
  // The bytes from the least significant end, limb by limb.
  unsigned char* end = results + out_len;
  for (std::size_t j = 0; end > results + zeros; ++j) {
    std::uint32_t limb = limbs[j];
    for (std::size_t b = 0; b < kBytesPerLimb && end > results + zeros; ++b) {
      *--end = static_cast<unsigned char>(limb);
      limb >>= 8;
    }
  }
  if (capacity > out_len) std::memset(results + out_len, 0, capacity - out_len);
  *results_length = out_len;
  return 1;
}

std::size_t kestro_crypto_encoding_base36_decode_size(const std::size_t incoming_length) {
  return incoming_length;
}
