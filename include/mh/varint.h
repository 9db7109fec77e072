#pragma once

// Unsigned varints (LEB128): seven bits of the value per byte, the lowest
// group first, the top bit (0x80) set on every byte but the last. A varint
// here holds at most 63 bits and takes at most MH_VARINT_MAX_SIZE (9) bytes.
//
// The readers are strict: they refuse a varint that the bytes end inside
// (MH_E_TRUNCATED), one that would need a tenth byte (MH_E_VARINT_TOO_LONG),
// and one that is not in its shortest form, i.e. whose last byte is a zero
// group after another byte ("80 00", "ff 00"; MH_E_VARINT_NOT_MINIMAL), so
// that every value has exactly one encoding. Results follow the multihash
// library's convention: a non-negative answer on success, a negative MH_E_
// code (errors.h) on failure, with no output touched. Nothing is allocated
// and no state is kept; every operation may run on any thread.

#include <cstddef>
#include <cstdint>

#include "mh/errors.h"

// Most bytes a varint takes: 9 bytes of 7 bits hold 63 bits.
inline constexpr std::size_t MH_VARINT_MAX_SIZE = 9;
// Largest value a varint holds: 2^63 - 1.
inline constexpr std::uint64_t MH_VARINT_MAX = (std::uint64_t{1} << 63) - 1;

// mh_varint_size returns the number of bytes of the varint of `value`: 1 for
// 0-0x7f, 2 for 0x80-0x3fff, ... 9 up to MH_VARINT_MAX; 0 for a value above
// MH_VARINT_MAX, which has no varint.
[[nodiscard]] std::size_t mh_varint_size(std::uint64_t value);

// mh_varint_encode writes the varint of `value` into out[capacity]. Returns
// the number of bytes written (mh_varint_size(value)); MH_E_VARINT_TOO_LARGE
// for a value above MH_VARINT_MAX; MH_E_BUFFER_TOO_SMALL when capacity is
// below mh_varint_size(value). On failure `out` is untouched.
[[nodiscard]] int mh_varint_encode(std::uint64_t value, unsigned char* out, std::size_t capacity);

// mh_varint_decode reads the varint at the start of the `len` bytes at `in`
// (bytes after it are the caller's and not read). Returns the number of
// bytes it took (1-9) with *value set; MH_E_TRUNCATED when the bytes end
// before a byte without the top bit (len 0 included; `in` is then not read);
// MH_E_VARINT_TOO_LONG when the first 9 bytes all have the top bit set;
// MH_E_VARINT_NOT_MINIMAL when the last byte of a varint of two or more bytes
// is 0x00. The tests run byte by byte, so the first fault decides. On failure
// *value is untouched.
[[nodiscard]] int mh_varint_decode(const unsigned char* in, std::size_t len, std::uint64_t* value);
