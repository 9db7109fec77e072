/*
 * Converts bytes to and from multibase text, in which the first character names the base of the
 * rest. Encoding runs the codec of the base into the caller's buffer, then shifts the result by
 * one place to put the prefix in front; decoding picks the codec by the prefix and hands it the
 * remaining characters. One constant table of prefixes and names serves the lookups, tells an
 * unsupported base from an unknown prefix and names the base in messages. Decode failures come
 * back as a code with an offset into the whole text, prefix included, and the message function
 * needs that same text to quote from it.
 */
#include "zavu/multibase/multibase.h"

#include <climits>
#include <cstdio>
#include <cstring>

#include "kestro/crypto/encoding/base16.h"
#include "kestro/crypto/encoding/base32.h"
#include "kestro/crypto/encoding/base36.h"
#include "kestro/crypto/encoding/base58.h"
#include "kestro/crypto/encoding/base64_unpadded.h"

// Texts of the longest length decode without heap scratch.
static_assert(MULTIBASE_MAX_TEXT_LENGTH - 1 <= KESTRO_CRYPTO_ENCODING_BASE58_STACK_CHARS);
// The prefix is taken off before a codec sees the text, hence the limit less one.
static_assert(MULTIBASE_MAX_TEXT_LENGTH - 1 <= KESTRO_CRYPTO_ENCODING_BASE36_STACK_CHARS);

namespace {

// The multibase table: the supported bases first, then the others.
constexpr MultibaseBase kBases[] = {
    {MULTIBASE_BASE16, "base16", 1},
    {MULTIBASE_BASE16_UPPER, "base16upper", 1},
    {MULTIBASE_BASE32, "base32", 1},
    {MULTIBASE_BASE32_UPPER, "base32upper", 1},
    {MULTIBASE_BASE36, "base36", 1},
    {MULTIBASE_BASE58_BTC, "base58btc", 1},
    {MULTIBASE_BASE64, "base64", 1},
    {MULTIBASE_BASE64_URL, "base64url", 1},
    {'\0', "identity", 0},
    {MULTIBASE_BASE1, "base1", 0},
    {MULTIBASE_BASE2, "base2", 0},
    {MULTIBASE_BASE8, "base8", 0},
    {MULTIBASE_BASE10, "base10", 0},
    {'v', "base32hex", 0},
    {'V', "base32hexupper", 0},
    {'t', "base32hexpad", 0},
    {'T', "base32hexpadupper", 0},
    {'c', "base32pad", 0},
    {'C', "base32padupper", 0},
    {'h', "base32z", 0},
    {'K', "base36upper", 0},
    {'R', "base45", 0},
    {MULTIBASE_BASE58_FLICKR, "base58flickr", 0},
    {'M', "base64pad", 0},
    {'U', "base64urlpad", 0},
    {'p', "proquint", 0},
};

// The size functions return int but are given size_t lengths; a value beyond INT_MAX becomes
// INT_MAX instead of wrapping to a negative or small number.
int clamp_to_int(std::size_t n) { return n > INT_MAX ? INT_MAX : static_cast<int>(n); }

// a + b, or INT_MAX when the sum does not fit an int.
int add_clamped(std::size_t a, std::size_t b) {
  // INT_MAX - a is evaluated only once a is known to be at most INT_MAX, so it cannot wrap, and
  // the sum is formed only when it fits. With a = INT_MAX - 1 and b = 2, b exceeds the 1 that is
  // left and the result is INT_MAX.
  return a > INT_MAX || b > INT_MAX - a ? INT_MAX : static_cast<int>(a + b);
}

// Returns 0 so that a caller can store the reason and leave in one statement; with a null
// opt_error the reason is dropped.
int fail(MultibaseError* opt_error, int code, std::size_t offset) {
  if (opt_error != nullptr) *opt_error = {code, offset};
  return 0;
}

// A codec's reason for refusing the text after the prefix, as the multibase
// code with the offset counted from the prefix.
int codec_failure(MultibaseError* opt_error, const KestroDecodeError& e) {
  // Kept for a reason that has no case of its own below.
  int code = MULTIBASE_E_BAD_CHARACTER;
  switch (e.reason) {
    case KESTRO_DECODE_E_WRONG_CASE:
      code = MULTIBASE_E_WRONG_CASE;
      break;
    case KESTRO_DECODE_E_PADDING:
      code = MULTIBASE_E_PADDING;
      break;
    case KESTRO_DECODE_E_BAD_LENGTH:
      code = MULTIBASE_E_BAD_LENGTH;
      break;
    case KESTRO_DECODE_E_TRAILING_BITS:
      code = MULTIBASE_E_TRAILING_BITS;
      break;
    case KESTRO_DECODE_E_CAPACITY:
    case KESTRO_DECODE_E_NO_MEMORY:  // not met: the longest text needs no heap
      // Too little room is not the fault of one character, so the offset is a plain 0 and the
      // prefix is not added to it.
      return fail(opt_error, MULTIBASE_E_CAPACITY, 0);
    default:
      break;
  }
  // Codecs count from the character after the prefix: the fourth character of their text has
  // offset 3 there and 4 in the whole text.
  return fail(opt_error, code, e.offset + 1);
}

// The offset of the first of the len characters at text that is not a
// hexadecimal digit in the case asked for, or len when there is none.
std::size_t first_not_in_case(const unsigned char* text, std::size_t len, bool upper) {
  const unsigned char letter = upper ? 'A' : 'a';
  for (std::size_t i = 0; i < len; ++i) {
    // The casts let one comparison check both ends of a range, because a character below its start
    // wraps to a large value: '/' - '0' is -1, which becomes 255 and is not below 10.
    const bool digit = static_cast<unsigned char>(text[i] - '0') < 10 ||
                       static_cast<unsigned char>(text[i] - letter) < 6;
    if (!digit) return i;
  }
  return len;
}

// The character c for a message, quoted: itself when printable ASCII, else
// \xNN.
struct Shown {
  // The longer form, a quoted \xNN, takes six characters and the NUL, so eight bytes hold either
  // form.
  char text[8];
};
Shown show(unsigned char c) {
  Shown s{};
  // The quote and the backslash go as \xNN too, since within quotes they would read as the closing
  // quote or the start of an escape.
  if (c >= 0x20 && c < 0x7f && c != '\'' && c != '\\') {
    std::snprintf(s.text, sizeof s.text, "'%c'", c);
  } else {
    std::snprintf(s.text, sizeof s.text, "'\\x%02x'", c);
  }
  return s;
}

}  // namespace

// Takes the code and offset from error and the characters it quotes from text, which must
// therefore be the text that was refused. A null text is allowed: the wording then does without
// the character and the base's name. Messages are written with snprintf, so a long one is cut to
// capacity and still ends in a NUL.
const char* multibase_error_message(const MultibaseError* error, const unsigned char* text,
                                    const std::size_t text_len, char* out,
                                    const std::size_t capacity) {
  if (capacity == 0) return out;
  const std::size_t at = error->offset;
  const bool have_prefix = text != nullptr && text_len > 0;
  // An offset at or past the end has no character to quote; an odd count of hexadecimal digits is
  // reported that way.
  const bool have_char = text != nullptr && at < text_len;
  const Shown prefix = show(have_prefix ? text[0] : 0);
  const Shown c = show(have_char ? text[at] : 0);
  // The search also finds bases that cannot be decoded here, so an unsupported one can still be
  // named.
  const MultibaseBase* row =
      have_prefix ? multibase_base_by_prefix(static_cast<char>(text[0])) : nullptr;
  const char* name = row != nullptr ? row->name : "the base";
  switch (error->code) {
    case MULTIBASE_E_NONE:
      std::snprintf(out, capacity, "no error");
      break;
    case MULTIBASE_E_EMPTY:
      std::snprintf(out, capacity, "empty text");
      break;
    case MULTIBASE_E_TOO_LONG:
      // The count is printed only when text_len itself is over the limit; a smaller one would
      // contradict the message.
      if (text_len > MULTIBASE_MAX_TEXT_LENGTH) {
        std::snprintf(out, capacity, "text too long: %zu characters, at most %zu", text_len,
                      MULTIBASE_MAX_TEXT_LENGTH);
      } else {
        std::snprintf(out, capacity, "text too long: more than %zu characters",
                      MULTIBASE_MAX_TEXT_LENGTH);
      }
      break;
    case MULTIBASE_E_UNKNOWN_PREFIX:
      std::snprintf(out, capacity, "unknown multibase prefix%s%s", have_prefix ? " " : "",
                    have_prefix ? prefix.text : "");
      break;
    case MULTIBASE_E_UNSUPPORTED_BASE:
      if (row != nullptr) {
        std::snprintf(out, capacity, "unsupported base %s (%s)", prefix.text, row->name);
      } else {
        std::snprintf(out, capacity, "unsupported base");
      }
      break;
    case MULTIBASE_E_BAD_CHARACTER:
      if (have_char) {
        std::snprintf(out, capacity, "bad character %s at offset %zu", c.text, at);
      } else {
        std::snprintf(out, capacity, "bad character at offset %zu", at);
      }
      break;
    case MULTIBASE_E_WRONG_CASE: {
      // The letter tells the direction: an upper-case one was refused by a lower-case base, and
      // the other way round. For "faB" the offset is 2 and the message reads "upper-case 'B' at
      // offset 2 in base16, which is lower case".
      const bool upper = have_char && text[at] >= 'A' && text[at] <= 'Z';
      if (have_char) {
        std::snprintf(out, capacity, "%s-case %s at offset %zu in %s, which is %s case",
                      upper ? "upper" : "lower", c.text, at, name, upper ? "lower" : "upper");
      } else {
        std::snprintf(out, capacity, "letter of the wrong case at offset %zu in %s", at, name);
      }
      break;
    }
    case MULTIBASE_E_PADDING:
      std::snprintf(out, capacity, "padding '=' at offset %zu: %s has none", at, name);
      break;
    case MULTIBASE_E_BAD_LENGTH:
      // For this code the offset is one more than the number of characters after the prefix:
      // "fabc" has three digits, the offset is 4 and the message says 3. The test for 0 keeps the
      // unsigned subtraction from wrapping.
      std::snprintf(out, capacity, "bad length: no %s text has %zu characters after the prefix",
                    name, at > 0 ? at - 1 : 0);
      break;
    case MULTIBASE_E_TRAILING_BITS:
      if (have_char) {
        std::snprintf(out, capacity, "non-zero unused bits in the last character, %s at offset %zu",
                      c.text, at);
      } else {
        std::snprintf(out, capacity, "non-zero unused bits in the last character, at offset %zu",
                      at);
      }
      break;
    case MULTIBASE_E_CAPACITY:
      std::snprintf(out, capacity, "output buffer too small");
      break;
    default:
      std::snprintf(out, capacity, "unknown multibase error %d", error->code);
      break;
  }
  return out;
}

// Hands out the static table itself, which stays valid for the whole run and must not be freed.
const MultibaseBase* multibase_bases(std::size_t* count) {
  *count = sizeof kBases / sizeof kBases[0];
  return kBases;
}

// Searches the rows marked 0 as well, so a hit does not mean that the base can be encoded or
// decoded here. A NUL prefix finds identity; null means that no row matches.
const MultibaseBase* multibase_base_by_prefix(const char prefix) {
  for (const MultibaseBase& row : kBases) {
    if (row.prefix == prefix) return &row;
  }
  return nullptr;
}

// Compares whole names, case included: "base16" is found, "BASE16" is not. The name must be
// NUL-terminated, as it goes to strcmp.
const MultibaseBase* multibase_base_by_name(const char* name) {
  for (const MultibaseBase& row : kBases) {
    if (std::strcmp(row.name, name) == 0) return &row;
  }
  return nullptr;
}

// On success *results_length counts the prefix and the encoded characters. The codec writes from
// the start of results and the shift comes afterwards, so the buffer may have been changed even
// when 0 is returned.
int multibase_encode(const char base, const unsigned char* incoming,
                     const std::size_t incoming_length, unsigned char* results,
                     const std::size_t results_max_length, std::size_t* results_length) {
  *results_length = results_max_length;
  int ok = 0;
  switch (base) {
    case MULTIBASE_BASE16:
      ok = kestro_crypto_encoding_base16_encode(incoming, incoming_length, results, results_length);
      break;
    case MULTIBASE_BASE16_UPPER:
      ok = kestro_crypto_encoding_base16_encode(incoming, incoming_length, results, results_length);
      if (ok != 0) {
        // Turns a to f into capitals in place; the digits have codes below 'a' and pass unchanged.
        for (std::size_t i = 0; i < *results_length; ++i) {
          if (results[i] >= 'a') results[i] = static_cast<unsigned char>(results[i] - 'a' + 'A');
        }
      }
      break;
    case MULTIBASE_BASE32:
    case MULTIBASE_BASE32_UPPER:
      ok = kestro_crypto_encoding_base32_encode(
          incoming, incoming_length, base == MULTIBASE_BASE32_UPPER, results, results_length);
      break;
    case MULTIBASE_BASE36:
      ok = kestro_crypto_encoding_base36_encode(incoming, incoming_length, results, results_length);
      break;
    case MULTIBASE_BASE58_BTC:
      // The codec takes the address of the buffer pointer; this is the function's own copy, so the
      // caller's pointer stays as it is.
      ok =
          kestro_crypto_encoding_base58_encode(incoming, incoming_length, &results, results_length);
      break;
    case MULTIBASE_BASE64:
    case MULTIBASE_BASE64_URL:
      ok = kestro_crypto_encoding_base64_unpadded_encode(
          incoming, incoming_length, base == MULTIBASE_BASE64_URL, results, results_length);
      break;
    default:
      return 0;
  }
  if (ok == 0) return 0;
  // The codec was offered the full capacity and may have used it all. With 8 bytes of room, 8
  // characters leave no place for the shift, while 7 become 8 with the prefix.
  if (*results_length >= results_max_length) return 0;  // no room for the prefix

  // Source and target overlap, which memmove allows and memcpy does not. Exactly the counted
  // characters move, so the end of the text is given by *results_length.
  std::memmove(results + 1, results, *results_length);
  results[0] = static_cast<unsigned char>(base);
  ++*results_length;
  return 1;
}

// Works from the length alone and does not read the bytes. The 2 added to a codec's size includes
// the prefix; 0 means that the base has no codec here, and INT_MAX stands for sizes too large for
// an int.
int multibase_encode_size(const char base, const unsigned char* /*incoming*/,
                          const std::size_t incoming_length) {
  switch (base) {
    case MULTIBASE_BASE16:
    case MULTIBASE_BASE16_UPPER:
      // The bound is tested before multiplying, so the arithmetic cannot overflow. With a 32-bit
      // int, 1073741822 bytes still give 2147483646, and one byte more would pass INT_MAX.
      return incoming_length > (INT_MAX - 2) / 2 ? INT_MAX
                                                 : static_cast<int>(2 * incoming_length + 2);
    case MULTIBASE_BASE32:
    case MULTIBASE_BASE32_UPPER:
      return add_clamped(kestro_crypto_encoding_base32_encode_size(incoming_length), 2);
    case MULTIBASE_BASE36:
      return add_clamped(kestro_crypto_encoding_base36_encode_size(incoming_length), 2);
    case MULTIBASE_BASE58_BTC:
      return add_clamped(kestro_crypto_encoding_base58_encode_size(incoming_length), 2);
    case MULTIBASE_BASE64:
    case MULTIBASE_BASE64_URL:
      return add_clamped(kestro_crypto_encoding_base64_unpadded_encode_size(incoming_length), 2);
    default:
      return 0;
  }
}

// Checks the length, then the prefix, then lets the codec judge the characters. *results_length
// holds the capacity until a codec changes it, so read it as a byte count only after a return of
// 1. opt_error may be null and is left untouched on success.
int multibase_decode(const unsigned char* incoming, const std::size_t incoming_length,
                     unsigned char* results, const std::size_t results_max_length,
                     std::size_t* results_length, MultibaseError* opt_error) {
  *results_length = results_max_length;
  if (incoming_length == 0) return fail(opt_error, MULTIBASE_E_EMPTY, 0);
  // The limit counts the prefix, and the offset reported is that of the first character beyond it.
  if (incoming_length > MULTIBASE_MAX_TEXT_LENGTH) {
    return fail(opt_error, MULTIBASE_E_TOO_LONG, MULTIBASE_MAX_TEXT_LENGTH);
  }

  const auto base = static_cast<char>(incoming[0]);
  const unsigned char* text = incoming + 1;
  const std::size_t text_length = incoming_length - 1;
  KestroDecodeError e{KESTRO_DECODE_E_NONE, 0};
  int ok = 0;
  switch (base) {
    case MULTIBASE_BASE16:
    case MULTIBASE_BASE16_UPPER: {
      // The Base16 codec takes both cases; the prefix names one.
      const std::size_t bad = first_not_in_case(text, text_length, base == MULTIBASE_BASE16_UPPER);
      if (bad < text_length) {
        // Setting the bit 0x20 folds A to F onto a to f, so a hexadecimal letter that failed the
        // check must be in the other case. "fabC" gives a wrong case at offset 3, "fabG" a bad
        // character at offset 3.
        const bool hex_letter = static_cast<unsigned char>((text[bad] | 0x20) - 'a') < 6;
        return fail(opt_error, hex_letter ? MULTIBASE_E_WRONG_CASE : MULTIBASE_E_BAD_CHARACTER,
                    bad + 1);
      }
      ok = kestro_crypto_encoding_base16_decode(text, text_length, results, results_length);
      if (ok == 0) {
        // The digits are checked: an odd count, else the capacity.
        e = text_length % 2 != 0 ? KestroDecodeError{KESTRO_DECODE_E_BAD_LENGTH, text_length}
                                 : KestroDecodeError{KESTRO_DECODE_E_CAPACITY, 0};
      }
      break;
    }
    case MULTIBASE_BASE32:
    case MULTIBASE_BASE32_UPPER:
      ok = kestro_crypto_encoding_base32_decode(text, text_length, base == MULTIBASE_BASE32_UPPER,
                                                results, results_length, &e);
      break;
    case MULTIBASE_BASE36:
      ok = kestro_crypto_encoding_base36_decode(text, text_length, results, results_length, &e);
      break;
    case MULTIBASE_BASE58_BTC:
      ok = kestro_crypto_encoding_base58_decode(reinterpret_cast<const char*>(text), text_length,
                                                &results, results_length, &e);
      break;
    case MULTIBASE_BASE64:
    case MULTIBASE_BASE64_URL:
      ok = kestro_crypto_encoding_base64_unpadded_decode(
          text, text_length, base == MULTIBASE_BASE64_URL, results, results_length, &e);
      break;
    default:
      // A prefix found in the table names a known base without a codec here. The offset is 0
      // either way, the place of the prefix itself.
      return fail(opt_error,
                  multibase_base_by_prefix(base) != nullptr ? MULTIBASE_E_UNSUPPORTED_BASE
                                                            : MULTIBASE_E_UNKNOWN_PREFIX,
                  0);
  }
  if (ok == 0) return codec_failure(opt_error, e);
  return 1;
}

// An estimate from the length alone; the text is neither read nor checked, and a base without a
// codec here gives 0.
int multibase_decode_size(const char base, const unsigned char* /*incoming*/,
                          const std::size_t incoming_length) {
  switch (base) {
    case MULTIBASE_BASE16:
    case MULTIBASE_BASE16_UPPER:
      // Two digits make a byte and the division drops an odd character: 7 characters, a prefix and
      // six digits, give 3.
      return clamp_to_int(incoming_length / 2);
    case MULTIBASE_BASE32:
    case MULTIBASE_BASE32_UPPER:
      return clamp_to_int(kestro_crypto_encoding_base32_decode_size(incoming_length));
    case MULTIBASE_BASE36:
      return clamp_to_int(kestro_crypto_encoding_base36_decode_size(incoming_length));
    case MULTIBASE_BASE58_BTC:
      return clamp_to_int(kestro_crypto_encoding_base58_decode_size(incoming_length));
    case MULTIBASE_BASE64:
    case MULTIBASE_BASE64_URL:
      return clamp_to_int(kestro_crypto_encoding_base64_unpadded_decode_size(incoming_length));
    default:
      return 0;
  }
}
