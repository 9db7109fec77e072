/*
 * Converts between bytes and unpadded Base32 through a small bit accumulator, where count says how
 * many low bits are still pending. The capacity comes in through results_length and the length
 * written goes out through it. Both directions finish their checks before the first write, so a
 * refusal leaves the buffer and the length as they were, while success zeroes the rest of the
 * capacity.
 */
#include "base32_oracle.h"

#include <cstdint>
#include <cstring>

namespace {

const char* alphabet(int upper) {
  return upper != 0 ? "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567" : "abcdefghijklmnopqrstuvwxyz234567";
}

// The digit value of every byte in the alphabet, or -1.
struct Digits {
  explicit Digits(const char* digits) {
    for (int& v : value) v = -1;
    for (int d = 0; d < 32; ++d) value[static_cast<unsigned char>(digits[d])] = d;
  }
  int value[256];
};

// Picks the table by comparing pointers, not text, so digits must come from alphabet.
int digit(const char* digits, unsigned char c) {
  static const Digits lower(alphabet(0));
  static const Digits upper(alphabet(1));
  return (digits == alphabet(1) ? upper : lower).value[c];
}

}  // namespace

int base32_oracle_encode(const unsigned char* incoming, std::size_t incoming_length, int upper,
                         unsigned char* results, std::size_t* results_length) {
  const std::size_t text_len = (incoming_length * 8 + 4) / 5;
  const std::size_t capacity = *results_length;
  if (capacity < text_len) return 0;
  const char* digits = alphabet(upper);
  std::uint32_t bits = 0;
  int count = 0;
  std::size_t out = 0;
  for (std::size_t i = 0; i < incoming_length; ++i) {
    bits = bits << 8 | incoming[i];
    count += 8;
    while (count >= 5) {
      count -= 5;
      results[out++] = static_cast<unsigned char>(digits[(bits >> count) & 31]);
    }
  }
  // Fills the last digit with zero bits on the right: "f" leaves 110, which becomes 11000, digit
  // 24, 'y'.
  if (count > 0) results[out++] = static_cast<unsigned char>(digits[(bits << (5 - count)) & 31]);
  for (std::size_t i = out; i < capacity; ++i) results[i] = 0;
  *results_length = out;
  return 1;
}

int base32_oracle_decode(const unsigned char* incoming, std::size_t incoming_length, int upper,
                         unsigned char* results, std::size_t* results_length) {
  const char* digits = alphabet(upper);
  // First pass: every character a digit, the leftover bits few and zero.
  std::uint32_t bits = 0;
  int count = 0;
  std::size_t out_len = 0;
  for (std::size_t i = 0; i < incoming_length; ++i) {
    const int d = digit(digits, incoming[i]);
    if (d < 0) return 0;
    // At most 7 bits are pending when 5 more arrive, so 16 are enough.
    bits = (bits << 5 | static_cast<std::uint32_t>(d)) & 0xffff;
    count += 5;
    if (count >= 8) {
      count -= 8;
      ++out_len;
    }
  }
  // "mz" leaves the two bits 01 and is refused; "m" leaves 5 bits, a character that completes no
  // byte.
  if (count >= 5 || (bits & ((1u << count) - 1)) != 0) return 0;
  const std::size_t capacity = *results_length;
  if (capacity < out_len) return 0;

  // Second pass: the bytes.
  bits = 0;
  count = 0;
  std::size_t out = 0;
  for (std::size_t i = 0; i < incoming_length; ++i) {
    bits = (bits << 5 | static_cast<std::uint32_t>(digit(digits, incoming[i]))) & 0xffff;
    count += 5;
    if (count >= 8) {
      count -= 8;
      results[out++] = static_cast<unsigned char>(bits >> count);
    }
  }
  for (std::size_t i = out; i < capacity; ++i) results[i] = 0;
  *results_length = out;
  return 1;
}
