// Base58 decoding of any text at capacities around the need: the library
// agrees with the plain oracle on result, length and every byte of the
// buffer; nothing is written past the capacity, a refusal writes nothing and
// keeps the length, and what decodes encodes back to the same text.

#include "base58_oracle.h"
#include "fuzz_util.h"
#include "kestro/crypto/encoding/base58.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  zavu_fuzz::DecoderInput in;
  if (!zavu_fuzz::split(data, size, &in)) return 0;
  const char* text = reinterpret_cast<const char*>(in.text);
  std::size_t ones = 0;
  while (ones < in.text_len && text[ones] == '1') ++ones;
  const std::size_t estimate = ones + kestro_crypto_encoding_base58_decode_size(in.text_len - ones);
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
