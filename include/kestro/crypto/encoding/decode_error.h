#pragma once

// Why a decoder of this directory refused its text, for callers that tell
// the user (multibase text, CID text). A decoder that takes a
// `KestroDecodeError* opt_error` (last, may be null) fills it when it returns
// 0 and leaves it as it was when it returns 1. The record holds a reason code
// and the character offset in the decoder's text where the fault lies; it
// owns nothing.

#include <cstddef>

inline constexpr int KESTRO_DECODE_E_NONE = 0;
// A character outside the alphabet; offset: the first one.
inline constexpr int KESTRO_DECODE_E_BAD_CHARACTER = 1;
// A letter of the alphabet in the other case (the alphabet has only one);
// offset: the first one.
inline constexpr int KESTRO_DECODE_E_WRONG_CASE = 2;
// '=' in a text without padding; offset: the first one.
inline constexpr int KESTRO_DECODE_E_PADDING = 3;
// A length that no text of the base has (Base32: 1, 3 or 6 characters past
// a multiple of 8; Base64: 1 past a multiple of 4); offset: the length,
// where a character is missing.
inline constexpr int KESTRO_DECODE_E_BAD_LENGTH = 4;
// Set bits in the part of the last character that no byte uses: another text
// of the same bytes exists with them clear; offset: that character.
inline constexpr int KESTRO_DECODE_E_TRAILING_BITS = 5;
// The bytes do not fit the capacity; offset 0.
inline constexpr int KESTRO_DECODE_E_CAPACITY = 6;
// Heap scratch for a large text could not be had; offset 0.
inline constexpr int KESTRO_DECODE_E_NO_MEMORY = 7;

struct KestroDecodeError {
  int reason;          // a KESTRO_DECODE_E_ code
  std::size_t offset;  // character offset in the decoder's text
};
