// Base58 decoding of any text at capacities around the need: the library
// agrees with the plain oracle on result, length and every byte of the
// buffer; nothing is written past the capacity, a refusal writes nothing and
// keeps the length, only a non-digit is refused at the decode size or more,
// and what decodes encodes back to the same text.

#include <cmath>

#include "base58_oracle.h"
#include "fuzz_util.h"
#include "kestro/crypto/encoding/base58.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  zavu_fuzz::DecoderInput in;
  if (!zavu_fuzz::split(data, size, &in)) return 0;
  const char* text = reinterpret_cast<const char*>(in.text);
  std::size_t ones = 0;
  while (ones < in.text_len && text[ones] == '1') ++ones;
  // Capacities vary around the most that this text's digits can need: a
  // byte per leading '1' and 0.73 per digit after them.
  const auto estimate = ones + static_cast<std::size_t>(std::ceil(
                                   static_cast<double>(in.text_len - ones) * std::log2(58.0) / 8));
  const std::size_t capacity = zavu_fuzz::capacity_near(estimate, in.offset);

  zavu_fuzz::OutputBuffer out(capacity);
  unsigned char* p = out.data();
  std::size_t len = capacity;
  const int ok = kestro_crypto_encoding_base58_decode(text, in.text_len, &p, &len);
  FUZZ_CHECK(out.guard_intact());

  std::vector<unsigned char> expected(capacity, zavu_fuzz::kFill);
  std::size_t expected_len = capacity;
  const int expected_ok = base58_oracle_decode(text, in.text_len, expected.data(), &expected_len);
  zavu_fuzz::check_same_outcome(out, ok, len, expected_ok, expected_len, expected);
  if (ok == 0) {
    zavu_fuzz::check_refusal(out, len);
    if (capacity >= kestro_crypto_encoding_base58_decode_size(in.text_len)) {
      bool non_digit = false;
      for (std::size_t i = 0; i < in.text_len; ++i) {
        non_digit |= in.text[i] >= 128 || b58digits_map[in.text[i]] < 0;
      }
      FUZZ_CHECK(non_digit);
    }
    return 0;
  }

  FUZZ_CHECK(len <= capacity);
  std::vector<unsigned char> again(in.text_len + 1);
  unsigned char* q = again.data();
  std::size_t again_len = again.size();
  FUZZ_CHECK(kestro_crypto_encoding_base58_encode(out.data() + (capacity - len), len, &q,
                                                  &again_len) == 1);
  FUZZ_CHECK(again_len == in.text_len + 1);
  FUZZ_CHECK(std::memcmp(again.data(), in.text, in.text_len) == 0);
  return 0;
}
