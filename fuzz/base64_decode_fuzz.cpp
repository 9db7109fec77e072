// Base64 decoding of any text at capacities around the estimate: nothing is
// written past the capacity, a refusal writes nothing and keeps the length,
// and what decodes is exactly the text that its bytes encode to, so no
// character was skipped and no byte string has a second text.

#include "fuzz_util.h"
#include "kestro/crypto/encoding/base64.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  zavu_fuzz::DecoderInput in;
  if (!zavu_fuzz::split(data, size, &in)) return 0;
  const std::size_t estimate = kestro_crypto_encoding_base64_decode_size(in.text_len);
  const std::size_t capacity = zavu_fuzz::capacity_near(estimate, in.offset);

  zavu_fuzz::OutputBuffer out(capacity);
  std::size_t written = 12345;
  const int ok =
      kestro_crypto_encoding_base64_decode(in.text, in.text_len, out.data(), capacity, &written);
  FUZZ_CHECK(out.guard_intact());
  if (ok == 0) {
    FUZZ_CHECK(out.untouched());
    FUZZ_CHECK(written == 12345);
    return 0;
  }
  FUZZ_CHECK(written <= capacity);
  FUZZ_CHECK(written <= estimate);

  std::vector<unsigned char> text(kestro_crypto_encoding_base64_encode_size(written));
  std::size_t text_len = 0;
  FUZZ_CHECK(kestro_crypto_encoding_base64_encode(out.data(), written, text.data(), text.size(),
                                                  &text_len) == 1);
  FUZZ_CHECK(text_len == (written + 2) / 3 * 4);
  FUZZ_CHECK(text_len == in.text_len);
  FUZZ_CHECK(text_len == 0 || std::memcmp(text.data(), in.text, text_len) == 0);
  return 0;
}
