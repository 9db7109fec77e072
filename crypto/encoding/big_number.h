#pragma once

// The big-number arithmetic of the Base36 and Base58 converters, which write
// a byte string as one number in another base. Numbers live in 32-bit limbs,
// least significant first: on the text side each limb holds kDigitsPerLimb
// digits (a limb of base kRadix^kDigitsPerLimb, below 2^32), on the binary
// side four bytes. The plain conversions here multiply the result so far by
// the input base and add the next input limb (Horner's rule), so their time
// grows with the square of the length. Internal to the crypto library (not
// installed); its functions are local to each converter that includes it,
// so that the compiler inlines them there as it would the converter's own.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>

namespace kestro_big_number {
namespace {

inline constexpr std::size_t ceil_div(std::size_t a, std::size_t b) { return (a + b - 1) / b; }

// Bytes per limb on the binary side.
inline constexpr std::size_t kBytesPerLimb = 4;

// The value of each character in a digit table, kNotDigit for a non-digit.
inline constexpr unsigned char kNotDigit = 0xff;
using DigitValues = std::array<unsigned char, 256>;

// kRadix^kDigitsPerLimb, the base of a text-side limb.
template <unsigned kRadix, std::size_t kDigitsPerLimb>
inline constexpr std::uint64_t kLimbBase = [] {
  std::uint64_t base = 1;
  for (std::size_t i = 0; i < kDigitsPerLimb; ++i) base *= kRadix;
  return base;
}();

// The limbs of scratch that a converter keeps on its stack.
inline constexpr std::size_t kStackLimbs = 1024;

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

// The m bytes at p (big-endian) as limbs of kRadix^kDigitsPerLimb, 32 input
// bits at a time (the first word may be short). Returns the limb count,
// without leading zero limbs.
template <unsigned kRadix, std::size_t kDigitsPerLimb>
std::size_t bytes_to_digit_limbs(const unsigned char* p, std::size_t m, std::uint32_t* limbs) {
  constexpr std::uint64_t kBase = kLimbBase<kRadix, kDigitsPerLimb>;
  static_assert(kBase < (std::uint64_t{1} << 32));
  std::size_t n = 0;
  for (std::size_t i = 0; i < m;) {
    const std::size_t take = i == 0 && m % kBytesPerLimb != 0 ? m % kBytesPerLimb : kBytesPerLimb;
    std::uint64_t carry = 0;
    for (std::size_t k = 0; k < take; ++k) carry = carry << 8 | p[i + k];
    i += take;
    // limb < kBase < 2^32 and carry < 2^32, so limb * 2^32 + carry < 2^64.
    for (std::size_t j = 0; j < n; ++j) {
      const std::uint64_t t = (std::uint64_t{limbs[j]} << (8 * take)) + carry;
      limbs[j] = static_cast<std::uint32_t>(t % kBase);
      carry = t / kBase;
    }
    for (; carry != 0; carry /= kBase) limbs[n++] = static_cast<std::uint32_t>(carry % kBase);
  }
  return n;
}

// The nd digits at text, of the values `value` gives, as 32-bit limbs,
// kDigitsPerLimb digits at a time (the first chunk may be short); *n gets
// the limb count, without leading zero limbs. False, with *n untouched, when
// a character is not a digit.
template <unsigned kRadix, std::size_t kDigitsPerLimb>
bool digits_to_byte_limbs(const unsigned char* text, std::size_t nd, const DigitValues& value,
                          std::uint32_t* limbs, std::size_t* n) {
  static_assert(kLimbBase<kRadix, kDigitsPerLimb> < (std::uint64_t{1} << 32));
  std::size_t count = 0;
  for (std::size_t i = 0; i < nd;) {
    const std::size_t take =
        i == 0 && nd % kDigitsPerLimb != 0 ? nd % kDigitsPerLimb : kDigitsPerLimb;
    std::uint64_t carry = 0;
    std::uint64_t mult = 1;
    for (std::size_t k = 0; k < take; ++k, ++i) {
      const unsigned char d = value[text[i]];
      if (d == kNotDigit) return false;
      carry = carry * kRadix + d;
      mult *= kRadix;
    }
    // limb < 2^32 and mult < 2^32, so limb * mult + carry < 2^64.
    for (std::size_t j = 0; j < count; ++j) {
      const std::uint64_t t = limbs[j] * mult + carry;
      limbs[j] = static_cast<std::uint32_t>(t);
      carry = t >> 32;
    }
    if (carry != 0) limbs[count++] = static_cast<std::uint32_t>(carry);
  }
  *n = count;
  return true;
}

// The digit count of the number in n text-side limbs, without leading zeros.
template <unsigned kRadix, std::size_t kDigitsPerLimb>
std::size_t digit_count(const std::uint32_t* limbs, std::size_t n) {
  while (n > 0 && limbs[n - 1] == 0) --n;
  if (n == 0) return 0;
  std::size_t digits = (n - 1) * kDigitsPerLimb;
  for (std::uint32_t top = limbs[n - 1]; top != 0; top /= kRadix) ++digits;
  return digits;
}

// Writes the `digits` low digits of the number in text-side limbs, most
// significant first, as characters of `alphabet` at out.
template <unsigned kRadix, std::size_t kDigitsPerLimb>
void write_digits(const std::uint32_t* limbs, std::size_t digits, const char* alphabet,
                  unsigned char* out) {
  unsigned char* end = out + digits;  // one past the current limb's last digit
  for (std::size_t j = 0; end > out; ++j) {
    std::uint32_t limb = limbs[j];
    for (std::size_t d = 0; d < kDigitsPerLimb && end > out; ++d) {
      *--end = static_cast<unsigned char>(alphabet[limb % kRadix]);
      limb /= kRadix;
    }
  }
}

// The byte length of the number in n 32-bit limbs, without leading zeros.
inline std::size_t byte_length(const std::uint32_t* limbs, std::size_t n) {
  while (n > 0 && limbs[n - 1] == 0) --n;
  if (n == 0) return 0;
  std::size_t bytes = (n - 1) * kBytesPerLimb;
  for (std::uint32_t top = limbs[n - 1]; top != 0; top >>= 8) ++bytes;
  return bytes;
}

// Writes the number in 32-bit limbs, `len` bytes long without leading zeros
// (byte_length), big-endian as the len bytes that end at `end`: whole limbs
// four bytes at a time from the end, then the top limb's bytes.
inline void store_bytes(const std::uint32_t* limbs, std::size_t len, unsigned char* end) {
  const std::size_t whole = len / kBytesPerLimb;
  for (std::size_t j = 0; j < whole; ++j) {
    end -= kBytesPerLimb;
    const std::uint32_t limb = limbs[j];
    end[0] = static_cast<unsigned char>(limb >> 24);
    end[1] = static_cast<unsigned char>(limb >> 16);
    end[2] = static_cast<unsigned char>(limb >> 8);
    end[3] = static_cast<unsigned char>(limb);
  }
  if (len % kBytesPerLimb == 0) return;
  std::uint32_t top = limbs[whole];
  for (std::size_t b = len % kBytesPerLimb; b > 0; --b, top >>= 8) {
    *--end = static_cast<unsigned char>(top);
  }
}

}  // namespace
}  // namespace kestro_big_number
