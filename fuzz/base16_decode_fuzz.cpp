// Base16 decoding of any text at capacities around the exact need: accepted
// exactly for an even number of hexadecimal digits that fit; nothing is
// written past the capacity, a refusal writes nothing and keeps the length,
// and what decodes encodes back to the text in lower case.

#include <cctype>

#include "fuzz_util.h"
#include "kestro/crypto/encoding/base16.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  zavu_fuzz::DecoderInput in;
  if (!zavu_fuzz::split(data, size, &in)) return 0;
  const auto need =
      static_cast<std::size_t>(kestro_crypto_encoding_base16_decode_size(in.text_len));
  const std::size_t capacity = zavu_fuzz::capacity_near(need, in.offset);

  bool valid = in.text_len % 2 == 0 && capacity >= need;
  for (std::size_t i = 0; valid && i < in.text_len; ++i) valid = std::isxdigit(in.text[i]) != 0;

  zavu_fuzz::OutputBuffer out(capacity);
  std::size_t len = capacity;
  const int ok = kestro_crypto_encoding_base16_decode(in.text, in.text_len, out.data(), &len);
  FUZZ_CHECK(out.guard_intact());
  FUZZ_CHECK(ok == (valid ? 1 : 0));
  if (ok == 0) {
    zavu_fuzz::check_refusal(out, len);
    return 0;
  }
  FUZZ_CHECK(len == need);
  for (std::size_t i = len; i < capacity; ++i) FUZZ_CHECK(out[i] == 0);

  std::vector<unsigned char> text(2 * len);
  std::size_t text_len = text.size();
  FUZZ_CHECK(kestro_crypto_encoding_base16_encode(out.data(), len, text.data(), &text_len) == 1);
  for (std::size_t i = 0; i < in.text_len; ++i) {
    FUZZ_CHECK(text[i] == std::tolower(in.text[i]));
  }
  return 0;
}
