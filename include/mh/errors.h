#pragma once

// Result codes of the multihash library. Its operations return 0 (or a
// non-negative answer) on success and one of the negative codes below on
// failure; they never use the 1/0 convention of the rest of the node.

inline constexpr int MH_E_NO_ERROR = 0;
// Unknown hash function code. Defined for completeness: codes are never
// looked up, so no operation returns it.
inline constexpr int MH_E_UNKNOWN_CODE = -1;
// Fewer than 3 bytes, a digest length of 0, or fewer digest bytes than the
// length byte announces.
inline constexpr int MH_E_TOO_SHORT = -2;
// A digest length above 127.
inline constexpr int MH_E_TOO_LONG = -3;
// A hash code or digest-length byte with its top bit set (a multi-byte
// varint, which this library does not read or write).
inline constexpr int MH_E_VARINT_NOT_SUPPORTED = -4;
// The writer was given a digest longer than 127 bytes.
inline constexpr int MH_E_DIGSET_TOO_LONG = -5;

// The last (lowest) code of the list.
inline constexpr int MH_E_LAST = -5;
