#pragma once

// Multibase: self-describing text for bytes, one prefix character naming the
// base followed by the text of that base. Two bases are implemented: Base16
// ('f', lower-case hexadecimal, no terminator of its own) and Base58 with the
// Bitcoin alphabet ('z', whose reported length counts a NUL). Every other
// base is refused by the converters and gets 0 from the size estimates.
//
// The converters return 1 on success and 0 on failure, write into the
// caller's buffer and report a length through `results_length`, an output
// only. Nothing is allocated and no state is kept.
//
// Multibase text usually comes from outside (a command's argument, a peer),
// and the Base58 conversion takes time that grows with the square of the
// length, so the decoder refuses texts longer than MULTIBASE_MAX_TEXT_LENGTH.

#include <cstddef>

// MULTIBASE_MAX_TEXT_LENGTH is the longest text, prefix included, that
// multibase_decode reads: 4,096 characters, 2,047 bytes in Base16 and about
// 3,000 in Base58. The longest identifiers are a small part of that (a CID of
// a 128-byte identity digest is under 300 characters in Base16), and the
// slowest text of that length decodes in well under a millisecond, on stack
// scratch alone.
inline constexpr std::size_t MULTIBASE_MAX_TEXT_LENGTH = 4096;

inline constexpr char MULTIBASE_BASE1 = '1';
inline constexpr char MULTIBASE_BASE2 = '0';
inline constexpr char MULTIBASE_BASE8 = '7';
inline constexpr char MULTIBASE_BASE10 = '9';
inline constexpr char MULTIBASE_BASE16 = 'f';
inline constexpr char MULTIBASE_BASE58_FLICKR = 'Z';
inline constexpr char MULTIBASE_BASE58_BTC = 'z';

// multibase_encode writes `base` followed by the text of the incoming_length
// bytes at `incoming` in that base into `results`, whose capacity is
// results_max_length. Returns 1 with *results_length set to:
//   'f': 2n + 1 for n bytes, no terminator counted; the byte after the text
//        is 0 when the capacity is at least 2n + 2, and with a capacity of
//        exactly 2n + 1 the text is not terminated;
//   'z': the number of Base58 characters plus 2, prefix and NUL counted.
// Returns 0 for an unimplemented base or too small a capacity; then
// *results_length holds the capacity (unimplemented base, or a Base16
// capacity below 2n), the capacity the Base58 encoder asked for, or the
// codec's length with the unprefixed text left in `results` (no room for the
// prefix).
[[nodiscard]] int multibase_encode(const char base, const unsigned char* incoming,
                                   std::size_t incoming_length, unsigned char* results,
                                   std::size_t results_max_length, std::size_t* results_length);

// multibase_encode_size is a capacity that always suffices for
// multibase_encode of incoming_length bytes: 2n + 2 for 'f' (prefix, digits
// and a terminator), the Base58 encode size of n plus 2 for 'z' (prefix and
// NUL); 0 for any other base. `incoming` is not read. Values that do not fit
// an int give INT_MAX.
int multibase_encode_size(const char base, const unsigned char* incoming,
                          std::size_t incoming_length);

// multibase_decode decodes the incoming_length characters at `incoming`,
// prefix included, into `results`, whose capacity is results_max_length, and
// reads nothing past them. Returns 1 with:
//   'f': (incoming_length - 1) / 2 bytes at the start of `results`, zero
//        bytes in the rest of the capacity, and that count in
//        *results_length;
//   'z': the decoded bytes at the end of the capacity, zero bytes before
//        them, and their number in *results_length (one zero byte per leading
//        '1', then the number's bytes).
// Returns 0 for the empty text (not read), a text longer than
// MULTIBASE_MAX_TEXT_LENGTH (not read), an unimplemented or unknown prefix,
// and every refusal of the base's decoder (a non-digit, an odd number of
// Base16 digits, too small a capacity); then `results` is untouched and
// *results_length holds the capacity.
[[nodiscard]] int multibase_decode(const unsigned char* incoming, std::size_t incoming_length,
                                   unsigned char* results, std::size_t results_max_length,
                                   std::size_t* results_length);

// multibase_decode_size is a capacity that suffices for decoding every text
// of incoming_length characters in `base`, whether or not the length counts
// the prefix (the caller reads the prefix itself): incoming_length / 2 for
// 'f' (exact), incoming_length for 'z' (a text of only '1's, each a zero
// byte, needs that many), 0 for any other base. `incoming` is not read.
// Values that do not fit an int give INT_MAX.
int multibase_decode_size(const char base, const unsigned char* incoming,
                          std::size_t incoming_length);
