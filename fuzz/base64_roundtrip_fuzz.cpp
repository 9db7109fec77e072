// Base64 encoding of any bytes: refused one byte short of the encode size
// with nothing written; at the encode size it writes 4 * ceil(n / 3)
// characters, padded as n mod 3 calls for, and a NUL (nothing at all for no
// bytes); the text decodes back to the bytes into exactly n bytes.

#include "fuzz_util.h"
#include "kestro/crypto/encoding/base64.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::size_t need = kestro_crypto_encoding_base64_encode_size(size);
  const std::size_t text_len = (size + 2) / 3 * 4;
  FUZZ_CHECK(need == text_len + 1);
  std::size_t written = 0;
  if (size > 0) {
    zavu_fuzz::OutputBuffer short_out(need - 1);
    FUZZ_CHECK(kestro_crypto_encoding_base64_encode(data, size, short_out.data(), need - 1,
                                                    &written) == 0);
    FUZZ_CHECK(short_out.untouched() && short_out.guard_intact());
  }

  zavu_fuzz::OutputBuffer text(need);
  FUZZ_CHECK(kestro_crypto_encoding_base64_encode(data, size, text.data(), need, &written) == 1);
  FUZZ_CHECK(text.guard_intact());
  FUZZ_CHECK(written == text_len);
  if (size == 0) {
    FUZZ_CHECK(text.untouched());
    return 0;
  }
  FUZZ_CHECK(text[text_len] == 0);
  const std::size_t padding = (3 - size % 3) % 3;
  for (std::size_t i = 0; i < text_len; ++i)
    FUZZ_CHECK((text[i] == '=') == (i >= text_len - padding));

  zavu_fuzz::OutputBuffer back(size);
  std::size_t back_len = 0;
  FUZZ_CHECK(kestro_crypto_encoding_base64_decode(text.data(), text_len, back.data(), size,
                                                  &back_len) == 1);
  FUZZ_CHECK(back.guard_intact());
  FUZZ_CHECK(back_len == size);
  FUZZ_CHECK(std::memcmp(back.data(), data, size) == 0);
  return 0;
}
