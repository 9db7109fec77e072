#pragma once

// What the multihash readers must answer for the `size` bytes at `data`:
// MH_E_TOO_SHORT for 2 bytes or fewer, MH_E_VARINT_NOT_SUPPORTED for a header
// byte with its top bit set, MH_E_TOO_SHORT for a digest length of 0 or one
// beyond the bytes given (in that order), otherwise MH_E_NO_ERROR.

#include <cstddef>
#include <cstdint>

#include "mh/multihash.h"

namespace zavu_fuzz {

inline int multihash_status(const std::uint8_t* data, std::size_t size) {
  if (size <= 2) return MH_E_TOO_SHORT;
  if ((data[0] & 0x80) != 0 || (data[1] & 0x80) != 0) return MH_E_VARINT_NOT_SUPPORTED;
  if (data[1] == 0 || data[1] > size - 2) return MH_E_TOO_SHORT;
  return MH_E_NO_ERROR;
}

}  // namespace zavu_fuzz
