#pragma once

// Base58 with the Bitcoin alphabet, by exact big-number base conversion.
//
// Each leading zero byte of the data stands as one leading '1' of the text
// and back; the rest of the data is one big-endian number written in base 58,
// most significant digit first, with no leading '1' of its own. Both
// converters return 1 on success and 0 on failure. They take the address of
// the caller's buffer pointer, write through it and never change it; the
// capacity comes in through a size_t* and a length goes back out through it,
// as each converter says. They keep no state and may run on any thread.
// Their time grows with the square of the length (a text of 400,000
// characters takes seconds): callers that take text from outside bound its
// length first, as multibase decoding does. Scratch lives on their own stack
// up to the two sizes below; larger inputs, whose conversion takes
// milliseconds anyway, get heap scratch, released before the converter
// returns.

#include <array>
#include <cstddef>
#include <cstdint>

#include "kestro/crypto/encoding/decode_error.h"

// KESTRO_CRYPTO_ENCODING_BASE58_STACK_BYTES is the most bytes, not counting
// leading zero bytes, that the encoder converts with stack scratch alone
// (1,024 base-58^4 limbs hold 4,096 digits, 1.38 digits per byte);
// KESTRO_CRYPTO_ENCODING_BASE58_STACK_CHARS the most characters, not counting
// leading '1's, that the decoder converts with stack scratch alone (1,024
// 32-bit limbs hold 4,096 bytes, 0.75 bytes per digit). One more takes heap
// scratch.
inline constexpr std::size_t KESTRO_CRYPTO_ENCODING_BASE58_STACK_BYTES = 2968;
inline constexpr std::size_t KESTRO_CRYPTO_ENCODING_BASE58_STACK_CHARS = 5460;

// b58digits_ordered holds the 58 digits in value order, then a NUL. '0', 'O',
// 'I' and 'l' are not digits.
inline constexpr char b58digits_ordered[59] =
    "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";

// b58digits_map gives the digit value of each character code 0-127, and -1
// for every code that is not a digit (NUL included).
inline constexpr std::array<std::int8_t, 128> b58digits_map = [] {
  std::array<std::int8_t, 128> map{};
  for (auto& v : map) v = -1;
  for (std::int8_t d = 0; d < 58; ++d) map[static_cast<unsigned char>(b58digits_ordered[d])] = d;
  return map;
}();

// kestro_crypto_encoding_base58_encode writes the Base58 text of the binsz
// bytes at `data`, then a NUL, into *b58, whose capacity is *b58sz.
// Returns 1 with *b58sz set to the number of characters plus 1: the reported
// length counts the terminator. Returns 0 when the capacity is smaller than
// that, with *b58sz set to the capacity needed (characters plus 1) and
// nothing written; also 0, with *b58sz unchanged and nothing written, when
// the heap scratch of a large input cannot be had. No bytes give the
// empty text, reported as 1.
[[nodiscard]] int kestro_crypto_encoding_base58_encode(const unsigned char* data, std::size_t binsz,
                                                       unsigned char* const* b58,
                                                       std::size_t* b58sz);

// kestro_crypto_encoding_base58_decode reads exactly the base58_size
// characters at b58 (never past them; no terminator is needed) and writes
// the whole capacity *binszp of *bin: the decoded bytes at its end, zero
// bytes in front of them. Returns 1 with *binszp set to the decoded length,
// one zero byte per leading '1' plus the bytes of the number without leading
// zeros; the decoded bytes are the last *binszp bytes of the buffer (the
// whole buffer when the capacity equals the decoded length). Returns 0 and
// leaves buffer and *binszp untouched, with opt_error (may be null) filled,
// when a character is not a digit (KESTRO_DECODE_E_BAD_CHARACTER at the
// first one: a NUL, a blank, '0', 'O', 'I', 'l', any code of 0x80 and
// above), when the decoded length exceeds the capacity
// (KESTRO_DECODE_E_CAPACITY), or when the heap scratch of a large text
// cannot be had (KESTRO_DECODE_E_NO_MEMORY); on success opt_error is left as
// it was. The empty text decodes to length 0.
[[nodiscard]] int kestro_crypto_encoding_base58_decode(const char* b58, std::size_t base58_size,
                                                       unsigned char* const* bin,
                                                       std::size_t* binszp,
                                                       KestroDecodeError* opt_error = nullptr);

// kestro_crypto_encoding_base58_encode_size is ceil(decoded_size * 8 /
// log2(58)), computed in double precision: the most characters that
// decoded_size bytes can need, a terminator not counted. The encoder needs
// one byte more for its NUL. Results too large for a size_t give SIZE_MAX.
std::size_t kestro_crypto_encoding_base58_encode_size(std::size_t decoded_size);

// kestro_crypto_encoding_base58_decode_size is encoded_size: a capacity that
// suffices for every text of encoded_size characters. A text of z leading
// '1's and d more digits decodes to at most z + ceil(d * log2(58) / 8)
// bytes, never more than z + d, and the text of only '1's reaches it.
std::size_t kestro_crypto_encoding_base58_decode_size(std::size_t encoded_size);
