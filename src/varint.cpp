/*
 * Converts integers to and from varints: seven-bit groups, lowest first, with the top bit set on
 * all bytes but the last. The encoder takes its length from mh_varint_size, and the decoder
 * refuses longer forms of the same value.
 */
#include "mh/varint.h"

namespace {

constexpr unsigned char kContinue = 0x80;
constexpr unsigned char kGroup = 0x7f;

}  // namespace

std::size_t mh_varint_size(std::uint64_t value) {
  if (value > MH_VARINT_MAX) return 0;
  std::size_t size = 1;
  while (value > kGroup) {
    value >>= 7;
    ++size;
  }
  return size;
}

int mh_varint_encode(std::uint64_t value, unsigned char* out, std::size_t capacity) {
  const std::size_t size = mh_varint_size(value);
  if (size == 0) return MH_E_VARINT_TOO_LARGE;
  if (capacity < size) return MH_E_BUFFER_TOO_SMALL;
  // For 300 the size is 2: this loop writes 0xac (0x2c with the top bit), and the remaining 2
  // becomes the last byte.
  for (std::size_t i = 0; i + 1 < size; ++i) {
    out[i] = static_cast<unsigned char>((value & kGroup) | kContinue);
    value >>= 7;
  }
  out[size - 1] = static_cast<unsigned char>(value);
  return static_cast<int>(size);
}

int mh_varint_decode(const unsigned char* in, std::size_t len, std::uint64_t* value) {
  std::uint64_t result = 0;
  for (std::size_t i = 0; i < MH_VARINT_MAX_SIZE; ++i) {
    // Must precede the read, or in[len] would be touched.
    if (i == len) return MH_E_TRUNCATED;
    const unsigned char byte = in[i];
    result |= static_cast<std::uint64_t>(byte & kGroup) << (7 * i);
    if ((byte & kContinue) == 0) {
      // A zero last group after another byte adds nothing: a shorter
      // encoding of the same value exists.
      if (byte == 0 && i > 0) return MH_E_VARINT_NOT_MINIMAL;
      *value = result;
      return static_cast<int>(i + 1);
    }
  }
  return MH_E_VARINT_TOO_LONG;
}
