// multibase_decode of any text at capacities around the estimate: the result,
// length and buffer are those of the prefix's own decoder (Base16 in the
// prefix's case only), every other prefix and the empty text are refused;
// nothing is written past the capacity, a refusal writes nothing, reports the
// capacity and a reason whose offset lies in the text, a refusal at the
// decode size or more is never for the capacity, and what decodes encodes
// back to the very same text.

#include "fuzz_util.h"
#include "kestro/crypto/encoding/base16.h"
#include "kestro/crypto/encoding/base32.h"
#include "kestro/crypto/encoding/base36.h"
#include "kestro/crypto/encoding/base58.h"
#include "kestro/crypto/encoding/base64_unpadded.h"
#include "zavu/multibase/multibase.h"

namespace {

// Whether the n characters at t are hexadecimal digits of one case.
bool hex_in_case(const unsigned char* t, std::size_t n, bool upper) {
  const unsigned char letter = upper ? 'A' : 'a';
  for (std::size_t i = 0; i < n; ++i) {
    if (static_cast<unsigned char>(t[i] - '0') >= 10 &&
        static_cast<unsigned char>(t[i] - letter) >= 6) {
      return false;
    }
  }
  return true;
}

// The prefix's own codec on the body, into `out` of capacity *len.
int reference_decode(char base, const unsigned char* body, std::size_t n, unsigned char* out,
                     std::size_t* len) {
  switch (base) {
    case 'f':
    case 'F':
      if (!hex_in_case(body, n, base == 'F')) return 0;
      return kestro_crypto_encoding_base16_decode(body, n, out, len);
    case 'b':
    case 'B':
      return kestro_crypto_encoding_base32_decode(body, n, base == 'B', out, len, nullptr);
    case 'k':
      return kestro_crypto_encoding_base36_decode(body, n, out, len, nullptr);
    case 'z':
      return kestro_crypto_encoding_base58_decode(reinterpret_cast<const char*>(body), n, &out,
                                                  len);
    case 'm':
    case 'u':
      return kestro_crypto_encoding_base64_unpadded_decode(body, n, base == 'u', out, len, nullptr);
    default:
      return 0;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  zavu_fuzz::DecoderInput in;
  if (!zavu_fuzz::split(data, size, &in)) return 0;
  const char base = in.text_len > 0 ? static_cast<char>(in.text[0]) : '\0';
  const std::size_t body_len = in.text_len > 0 ? in.text_len - 1 : 0;
  const auto estimate = static_cast<std::size_t>(multibase_decode_size(base, nullptr, body_len));
  const std::size_t capacity = zavu_fuzz::capacity_near(estimate, in.offset);

  zavu_fuzz::OutputBuffer out(capacity);
  std::size_t len = 12345;
  MultibaseError error{-1, 0};
  const int ok = multibase_decode(in.text_len > 0 ? in.text : nullptr, in.text_len, out.data(),
                                  capacity, &len, &error);
  FUZZ_CHECK(out.guard_intact());

  std::vector<unsigned char> expected(capacity, zavu_fuzz::kFill);
  std::size_t expected_len = capacity;
  const int expected_ok =
      in.text_len > 0 && in.text_len <= MULTIBASE_MAX_TEXT_LENGTH
          ? reference_decode(base, in.text + 1, body_len, expected.data(), &expected_len)
          : 0;
  zavu_fuzz::check_same_outcome(out, ok, len, expected_ok, expected_len, expected);
  if (ok == 0) {
    zavu_fuzz::check_refusal(out, len);
    FUZZ_CHECK(error.code > MULTIBASE_E_NONE && error.code <= MULTIBASE_E_CAPACITY);
    FUZZ_CHECK(error.offset <= in.text_len);
    const MultibaseBase* row = multibase_base_by_prefix(base);
    if (in.text_len > 0 && row != nullptr && row->supported != 0 && capacity >= estimate) {
      FUZZ_CHECK(error.code != MULTIBASE_E_CAPACITY);
    }
    char message[128];
    FUZZ_CHECK(multibase_error_message(&error, in.text, in.text_len, message, sizeof message)[0] !=
               '\0');
    return 0;
  }
  FUZZ_CHECK(error.code == -1);
  FUZZ_CHECK(len <= estimate);

  // The decoded bytes: at the end for Base58, at the start for the others.
  const unsigned char* bytes = base == 'z' ? out.data() + (capacity - len) : out.data();
  const auto again_capacity = static_cast<std::size_t>(multibase_encode_size(base, nullptr, len));
  std::vector<unsigned char> again(again_capacity);
  std::size_t again_len = 0;
  FUZZ_CHECK(multibase_encode(base, bytes, len, again.data(), again.size(), &again_len) == 1);
  // Base58's length counts the terminator, the others' do not.
  FUZZ_CHECK(again_len == (base == 'z' ? in.text_len + 1 : in.text_len));
  FUZZ_CHECK(std::memcmp(again.data(), in.text, in.text_len) == 0);
  return 0;
}
