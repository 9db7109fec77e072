#pragma once

// Multibase: self-describing text for bytes, one prefix character naming the
// base followed by the text of that base. Eight bases are implemented:
//   'f' base16       lower-case hexadecimal
//   'F' base16upper  upper-case hexadecimal
//   'b' base32       RFC 4648 Base32, lower case, no padding
//   'B' base32upper  RFC 4648 Base32, upper case, no padding
//   'k' base36       0-9 a-z, leading zero bytes as leading '0's
//   'z' base58btc    Base58, Bitcoin alphabet, leading zero bytes as '1's
//   'm' base64       RFC 4648 Base64, standard alphabet, no padding
//   'u' base64url    RFC 4648 Base64, URL-safe alphabet, no padding
// Decoding is strict: each text above is the only text of its bytes in its
// base, so a character outside the base's alphabet, a letter in the other
// case than the prefix's, '=' padding, an impossible length and set bits in
// the unused part of the last character are all refused. The other bases of
// the multibase table (multibase_bases) are unsupported: the converters
// refuse them and the size estimates give 0.
//
// The converters return 1 on success and 0 on failure, write into the
// caller's buffer and report a length through `results_length`, an output
// only. Every base but 'z' reports the text's length without a terminator and
// leaves its decoded bytes at the start of the buffer; 'z' counts a NUL in its
// text's length and leaves its bytes at the end of the buffer, as the Base58
// codec does. No state is kept, and decoding allocates nothing (the longest
// text it reads needs no heap scratch); encoding more bytes, leading zero
// bytes not counted, than KESTRO_CRYPTO_ENCODING_BASE58_STACK_BYTES in 'z' or
// KESTRO_CRYPTO_ENCODING_BASE36_STACK_BYTES in 'k' takes heap scratch that
// the converter releases before it returns, and fails when there is none.
//
// Multibase text usually comes from outside (a command's argument, a peer),
// and the Base58 and Base36 conversions take time that grows with the square
// of the length, so the decoder refuses texts longer than
// MULTIBASE_MAX_TEXT_LENGTH. It tells why it refused a text through an
// optional MultibaseError record; multibase_error_message turns that into a
// line for the user.

#include <cstddef>

// MULTIBASE_MAX_TEXT_LENGTH is the longest text, prefix included, that
// multibase_decode reads: 4,096 characters, 2,047 bytes in Base16 and about
// 3,000 in Base58. The longest identifiers are a small part of that (a CID of
// a 128-byte identity digest is under 300 characters in Base16), and the
// slowest text of that length (Base58) decodes in a fraction of a
// millisecond (bench/multibase_bench), on stack scratch alone.
inline constexpr std::size_t MULTIBASE_MAX_TEXT_LENGTH = 4096;

inline constexpr char MULTIBASE_BASE1 = '1';
inline constexpr char MULTIBASE_BASE2 = '0';
inline constexpr char MULTIBASE_BASE8 = '7';
inline constexpr char MULTIBASE_BASE10 = '9';
inline constexpr char MULTIBASE_BASE16 = 'f';
inline constexpr char MULTIBASE_BASE16_UPPER = 'F';
inline constexpr char MULTIBASE_BASE32 = 'b';
inline constexpr char MULTIBASE_BASE32_UPPER = 'B';
inline constexpr char MULTIBASE_BASE36 = 'k';
inline constexpr char MULTIBASE_BASE58_FLICKR = 'Z';
inline constexpr char MULTIBASE_BASE58_BTC = 'z';
inline constexpr char MULTIBASE_BASE64 = 'm';
inline constexpr char MULTIBASE_BASE64_URL = 'u';

// ---- Why a text was refused ----

inline constexpr int MULTIBASE_E_NONE = 0;
inline constexpr int MULTIBASE_E_EMPTY = 1;     // no prefix; offset 0
inline constexpr int MULTIBASE_E_TOO_LONG = 2;  // offset: MULTIBASE_MAX_TEXT_LENGTH, the first
                                                // character past it
inline constexpr int MULTIBASE_E_UNKNOWN_PREFIX = 3;    // no base has it; offset 0
inline constexpr int MULTIBASE_E_UNSUPPORTED_BASE = 4;  // a base of the table that is not
                                                        // implemented; offset 0
inline constexpr int MULTIBASE_E_BAD_CHARACTER = 5;     // outside the alphabet; offset: the first
inline constexpr int MULTIBASE_E_WRONG_CASE = 6;  // a letter in the other case; offset: the first
inline constexpr int MULTIBASE_E_PADDING = 7;     // '=' in a base without it; offset: the first
inline constexpr int MULTIBASE_E_BAD_LENGTH = 8;  // no text of the base is this long; offset:
                                                  // the text's length
inline constexpr int MULTIBASE_E_TRAILING_BITS = 9;  // the last character's unused bits are
                                                     // not 0; offset: that character
inline constexpr int MULTIBASE_E_CAPACITY = 10;      // the bytes do not fit; offset 0

// MultibaseError says why multibase_decode refused a text. `offset` counts
// characters of the whole text, the prefix being 0.
struct MultibaseError {
  int code;            // a MULTIBASE_E_ code
  std::size_t offset;  // where the fault lies, as each code says
};

// multibase_error_message writes one line (no line break, no final period)
// describing `error` into out[capacity], cut to fit and NUL-terminated when
// capacity is not 0, and returns out. `text` may be null, the refused text,
// or its start (at least the prefix); the line names the prefix's base when
// text_len is at least 1 and the offending character when it lies within
// the text_len characters, escaped when it is not printable ASCII:
// "unsupported base 'Z' (base58flickr)", "unknown multibase prefix 'q'",
// "bad character '\x80' at offset 7", "upper-case 'A' at offset 3 in base32,
// which is lower case" (with the prefix alone: "letter of the wrong case at
// offset 3 in base32"), "text too long: 5000 characters, at most 4096".
const char* multibase_error_message(const MultibaseError* error, const unsigned char* text,
                                    std::size_t text_len, char* out, std::size_t capacity);

// ---- The bases ----

// MultibaseBase is one row of the multibase table: the prefix character, the
// base's name ("base32", "base58btc", ...) and whether this library encodes
// and decodes it (1) or refuses it as unsupported (0). The rows and their
// names are the library's constants.
struct MultibaseBase {
  char prefix;
  const char* name;
  int supported;
};

// multibase_bases returns the rows of the multibase table, the supported
// bases first in the order of this header's opening list, and sets *count to
// their number.
const MultibaseBase* multibase_bases(std::size_t* count);

// multibase_base_by_prefix returns the row whose prefix is `prefix`, or null
// when no base has that prefix.
const MultibaseBase* multibase_base_by_prefix(char prefix);

// multibase_base_by_name returns the row whose name is the NUL-terminated
// `name` (exact, case-sensitive: "base32upper"), or null when no base has
// that name.
const MultibaseBase* multibase_base_by_name(const char* name);

// ---- Converters ----

// multibase_encode writes `base` followed by the text of the incoming_length
// bytes at `incoming` in that base into `results`, whose capacity is
// results_max_length. Returns 1 with *results_length set to:
//   'z': the number of Base58 characters plus 2, prefix and NUL counted;
//   any other base: the prefix and the base's characters (2n + 1 for n bytes
//        in 'f' and 'F'), no terminator counted; the byte after the text is
//        0 when the capacity exceeds the text, and with a capacity of exactly
//        the text's length the text is not terminated.
// Returns 0 for an unsupported base or too small a capacity; then
// *results_length holds the capacity (unsupported base, or a capacity below
// the base's own text), the capacity the Base58 encoder asked for, or the
// codec's length with the unprefixed text left in `results` (no room for the
// prefix).
[[nodiscard]] int multibase_encode(const char base, const unsigned char* incoming,
                                   std::size_t incoming_length, unsigned char* results,
                                   std::size_t results_max_length, std::size_t* results_length);

// multibase_encode_size is a capacity that always suffices for
// multibase_encode of incoming_length bytes, a terminator included: the
// base's encode size plus 2 (the prefix and a NUL), so 2n + 2 for 'f' and
// 'F'; 0 for any other base. `incoming` is not read. Values that do not fit
// an int give INT_MAX.
int multibase_encode_size(const char base, const unsigned char* incoming,
                          std::size_t incoming_length);

// multibase_decode decodes the incoming_length characters at `incoming`,
// prefix included, into `results`, whose capacity is results_max_length, and
// reads nothing past them. Returns 1 with:
//   'z': the decoded bytes at the end of the capacity, zero bytes before
//        them, and their number in *results_length (one zero byte per leading
//        '1', then the number's bytes);
//   any other base: the decoded bytes at the start of `results`, zero bytes
//        in the rest of the capacity, and their number in *results_length
//        ((incoming_length - 1) / 2 for 'f' and 'F').
// Returns 0, with `results` untouched, *results_length holding the capacity
// and opt_error (may be null) filled, for the empty text (MULTIBASE_E_EMPTY,
// not read), a text longer than MULTIBASE_MAX_TEXT_LENGTH
// (MULTIBASE_E_TOO_LONG, not read), a prefix of no base or of an unsupported
// one (MULTIBASE_E_UNKNOWN_PREFIX, MULTIBASE_E_UNSUPPORTED_BASE), and every
// refusal of the base's text (the codes above, offsets counted from the
// prefix). On success opt_error is left as it was.
[[nodiscard]] int multibase_decode(const unsigned char* incoming, std::size_t incoming_length,
                                   unsigned char* results, std::size_t results_max_length,
                                   std::size_t* results_length,
                                   MultibaseError* opt_error = nullptr);

// multibase_decode_size is a capacity that suffices for decoding every text
// of incoming_length characters in `base`, whether or not the length counts
// the prefix (the caller reads the prefix itself): incoming_length / 2 for
// 'f' and 'F' (exact), floor(5n / 8) for 'b' and 'B', floor(3n / 4) for 'm'
// and 'u', and incoming_length for 'z' and 'k' (a text of only '1's or '0's,
// each a zero byte, needs that many); 0 for any other base. `incoming` is not
// read. Values that do not fit an int give INT_MAX.
int multibase_decode_size(const char base, const unsigned char* incoming,
                          std::size_t incoming_length);
