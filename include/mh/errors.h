#pragma once

// Result codes of the multihash library. Its operations return 0 (or a
// non-negative answer) on success and one of the negative codes below on
// failure; they never use the 1/0 convention of the rest of the node.
// mh_error_text (multihash.h) names every code.

inline constexpr int MH_E_NO_ERROR = 0;
// A function code that is not in the library's table, or not one the caller
// can compute. The readers never return it: they accept and report any code.
inline constexpr int MH_E_UNKNOWN_CODE = -1;
// Fewer than 3 bytes, a digest length of 0, or fewer digest bytes than the
// length byte announces.
inline constexpr int MH_E_TOO_SHORT = -2;
// A digest length above 127.
inline constexpr int MH_E_TOO_LONG = -3;
// A hash code or digest-length byte with its top bit set (a multi-byte
// varint, which the single-byte operations do not read or write), or a code
// outside 0x00-0x7f given to the single-byte writer.
inline constexpr int MH_E_VARINT_NOT_SUPPORTED = -4;
// The writer was given a digest longer than 127 bytes.
inline constexpr int MH_E_DIGSET_TOO_LONG = -5;

// The last (lowest) code of the single-byte operations. The codes below it
// belong to the varint operations (varint.h, the mh_encode/mh_decode family
// of multihash.h) and end at MH_E_VARINT_LAST.
inline constexpr int MH_E_LAST = -5;

// The bytes end inside a varint or inside the digest.
inline constexpr int MH_E_TRUNCATED = -6;
// A varint of more than 9 bytes (more than 63 bits).
inline constexpr int MH_E_VARINT_TOO_LONG = -7;
// A varint not in its shortest form (a last byte of 0x00 after another byte).
inline constexpr int MH_E_VARINT_NOT_MINIMAL = -8;
// A value above 2^63 - 1 given to a writer: no varint holds it.
inline constexpr int MH_E_VARINT_TOO_LARGE = -9;
// The output buffer is smaller than what the writer needs.
inline constexpr int MH_E_BUFFER_TOO_SMALL = -10;
// Bytes follow a whole multihash where nothing may follow.
inline constexpr int MH_E_TRAILING_BYTES = -11;
// An identity "digest" (the data itself) longer than MH_IDENTITY_MAX bytes.
inline constexpr int MH_E_IDENTITY_TOO_LONG = -12;

// The last (lowest) code of the library.
inline constexpr int MH_E_VARINT_LAST = -12;
