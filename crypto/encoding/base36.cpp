/*
 * Converts byte strings to lowercase base-36 text and back by treating the input as one large
 * number. Leading zero bytes add nothing to a number, so both directions count them apart and pair
 * each with one leading '0' character, which keeps the length recoverable. The number itself
 * passes through scratch limbs. The exact result size is then compared with the capacity passed in
 * through the length pointer, before any output is written.
 */
#include "kestro/crypto/encoding/base36.h"

#include <cstdint>
#include <cstring>
#include <limits>

#include "big_number.h"

// Six base-36 digits make one limb of base 36^6 on the text side
// (big_number.h). Identifiers are short, so the plain quadratic conversion
// is enough.

namespace {

using kestro_big_number::ceil_div;
using kestro_big_number::kBytesPerLimb;
using kestro_big_number::kNotDigit;
using kestro_big_number::kStackLimbs;
using kestro_big_number::Limbs;

constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
constexpr unsigned kRadix = 36;
// 36^6 is 2176782336, which still fits a 32-bit limb; a seventh digit would not.
constexpr std::size_t kDigitsPerLimb = 6;

// Enough base-36 digits for n bytes: 1.548 per byte is above log(256)/log(36).
constexpr std::size_t digits_for_bytes(std::size_t n) { return (n * 1548 + 999) / 1000; }
// Enough bytes for n base-36 digits: 0.647 per digit is above log(36)/log(256).
constexpr std::size_t bytes_for_digits(std::size_t n) { return (n * 647 + 999) / 1000; }

// Rounds up twice, to digits and then to limbs: 32 bytes allow for 50 digits, hence 9 limbs.
constexpr std::size_t encode_limbs(std::size_t m) {
  return ceil_div(digits_for_bytes(m), kDigitsPerLimb);
}
constexpr std::size_t decode_limbs(std::size_t nd) {
  return ceil_div(bytes_for_digits(nd), kBytesPerLimb);
}
// Pins the header's constant to the exact last size that fits kStackLimbs, so changing one without
// the other breaks the build.
static_assert(encode_limbs(KESTRO_CRYPTO_ENCODING_BASE36_STACK_BYTES) <= kStackLimbs &&
              encode_limbs(KESTRO_CRYPTO_ENCODING_BASE36_STACK_BYTES + 1) > kStackLimbs);
static_assert(decode_limbs(KESTRO_CRYPTO_ENCODING_BASE36_STACK_CHARS) <= kStackLimbs &&
              decode_limbs(KESTRO_CRYPTO_ENCODING_BASE36_STACK_CHARS + 1) > kStackLimbs);

// The digit value of every byte, kNotDigit for a non-digit.
constexpr auto kDigitValue = [] {
  kestro_big_number::DigitValues value{};
  for (auto& v : value) v = kNotDigit;
  // Capital letters keep kNotDigit, so the decoder takes lowercase only.
  for (unsigned char d = 0; d < kRadix; ++d) value[static_cast<unsigned char>(kDigits[d])] = d;
  return value;
}();

}  // namespace

// The bytes 00 00 ff give zeros = 2 and the number 255 = 7 * 36 + 3, so the text is "0073". On
// failure *results_length keeps the caller's value.
int kestro_crypto_encoding_base36_encode(const unsigned char* incoming,
                                         const std::size_t incoming_length, unsigned char* results,
                                         std::size_t* results_length) {
  std::size_t zeros = 0;
  while (zeros < incoming_length && incoming[zeros] == 0) ++zeros;
  const std::size_t m = incoming_length - zeros;

  const Limbs scratch(encode_limbs(m));
  std::uint32_t* limbs = scratch.get();
  if (limbs == nullptr) return 0;
  const std::size_t n =
      kestro_big_number::bytes_to_digit_limbs<kRadix, kDigitsPerLimb>(incoming + zeros, m, limbs);
  const std::size_t digits = kestro_big_number::digit_count<kRadix, kDigitsPerLimb>(limbs, n);

  const std::size_t text_len = zeros + digits;
  const std::size_t capacity = *results_length;
  if (capacity < text_len) return 0;
  if (zeros > 0) std::memset(results, '0', zeros);
  kestro_big_number::write_digits<kRadix, kDigitsPerLimb>(limbs, digits, kDigits, results + zeros);
  // A capacity equal to text_len leaves no zero after the text, so callers must go by the length.
  if (capacity > text_len) std::memset(results + text_len, 0, capacity - text_len);
  *results_length = text_len;
  return 1;
}

std::size_t kestro_crypto_encoding_base36_encode_size(const std::size_t incoming_length) {
  constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
  // Past this bound n * 1548 + 999 would wrap, so the size saturates instead.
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
      // Each capital letter has a lowercase form that is a digit, so it gets its own reason, apart
      // from characters that are wrong in either case.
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
  std::size_t n = 0;
  // The digits are checked above.
  (void)kestro_big_number::digits_to_byte_limbs<kRadix, kDigitsPerLimb>(incoming + zeros, nd,
                                                                        kDigitValue, limbs, &n);
  const std::size_t number_len = kestro_big_number::byte_length(limbs, n);

  const std::size_t capacity = *results_length;
  // The second test subtracts only once number_len is known to fit, so nothing wraps in either
  // direction.
  if (number_len > capacity || zeros > capacity - number_len) {
    return fail(KESTRO_DECODE_E_CAPACITY, 0);
  }
  const std::size_t out_len = zeros + number_len;
  if (zeros > 0) std::memset(results, 0, zeros);
  // The pointer passed is the end of the number, which places its first byte right after the
  // zeros.
  kestro_big_number::store_bytes(limbs, number_len, results + out_len);
  if (capacity > out_len) std::memset(results + out_len, 0, capacity - out_len);
  *results_length = out_len;
  return 1;
}

std::size_t kestro_crypto_encoding_base36_decode_size(const std::size_t incoming_length) {
  // An upper bound that all-'0' text reaches: "000" decodes to three bytes.
  return incoming_length;
}
