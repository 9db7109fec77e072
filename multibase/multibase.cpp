#include "zavu/multibase/multibase.h"

#include <climits>
#include <cstring>

#include "kestro/crypto/encoding/base16.h"
#include "kestro/crypto/encoding/base58.h"

// Texts of the longest length decode without heap scratch.
static_assert(MULTIBASE_MAX_TEXT_LENGTH - 1 <= KESTRO_CRYPTO_ENCODING_BASE58_STACK_CHARS);

namespace {

int clamp_to_int(std::size_t n) { return n > INT_MAX ? INT_MAX : static_cast<int>(n); }

// a + b, or INT_MAX when the sum does not fit an int.
int add_clamped(std::size_t a, std::size_t b) {
  return a > INT_MAX || b > INT_MAX - a ? INT_MAX : static_cast<int>(a + b);
}

}  // namespace

int multibase_encode(const char base, const unsigned char* incoming,
                     const std::size_t incoming_length, unsigned char* results,
                     const std::size_t results_max_length, std::size_t* results_length) {
  *results_length = results_max_length;
  int ok = 0;
  switch (base) {
    case MULTIBASE_BASE16:
      ok = kestro_crypto_encoding_base16_encode(incoming, incoming_length, results, results_length);
      break;
    case MULTIBASE_BASE58_BTC:
      ok =
          kestro_crypto_encoding_base58_encode(incoming, incoming_length, &results, results_length);
      break;
    default:
      return 0;
  }
  if (ok == 0) return 0;
  if (*results_length >= results_max_length) return 0;  // no room for the prefix

  std::memmove(results + 1, results, *results_length);
  results[0] = static_cast<unsigned char>(base);
  ++*results_length;
  return 1;
}

int multibase_encode_size(const char base, const unsigned char* /*incoming*/,
                          const std::size_t incoming_length) {
  switch (base) {
    case MULTIBASE_BASE16:
      return incoming_length > (INT_MAX - 2) / 2 ? INT_MAX
                                                 : static_cast<int>(2 * incoming_length + 2);
    case MULTIBASE_BASE58_BTC:
      return add_clamped(kestro_crypto_encoding_base58_encode_size(incoming_length), 2);
    default:
      return 0;
  }
}

int multibase_decode(const unsigned char* incoming, const std::size_t incoming_length,
                     unsigned char* results, const std::size_t results_max_length,
                     std::size_t* results_length) {
  *results_length = results_max_length;
  if (incoming_length == 0 || incoming_length > MULTIBASE_MAX_TEXT_LENGTH) return 0;

  const unsigned char* text = incoming + 1;
  const std::size_t text_length = incoming_length - 1;
  switch (incoming[0]) {
    case MULTIBASE_BASE16:
      return kestro_crypto_encoding_base16_decode(text, text_length, results, results_length) != 0
                 ? 1
                 : 0;
    case MULTIBASE_BASE58_BTC:
      return kestro_crypto_encoding_base58_decode(reinterpret_cast<const char*>(text), text_length,
                                                  &results, results_length) != 0
                 ? 1
                 : 0;
    default:
      return 0;
  }
}

int multibase_decode_size(const char base, const unsigned char* /*incoming*/,
                          const std::size_t incoming_length) {
  switch (base) {
    case MULTIBASE_BASE16:
      return clamp_to_int(incoming_length / 2);
    case MULTIBASE_BASE58_BTC:
      return clamp_to_int(kestro_crypto_encoding_base58_decode_size(incoming_length));
    default:
      return 0;
  }
}
