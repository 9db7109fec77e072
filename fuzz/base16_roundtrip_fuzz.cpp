// Base16 encoding of any bytes: refused one byte short of 2n with nothing
// written; with room to spare it writes the lower-case digits, a 0 after
// them and nothing past the capacity; the text decodes back to the bytes, in
// upper case too.

#include <cctype>

#include "fuzz_util.h"
#include "kestro/crypto/encoding/base16.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const char kDigits[] = "0123456789abcdef";
  const std::size_t need = 2 * size;
  if (size > 0) {
    zavu_fuzz::OutputBuffer short_out(need - 1);
    std::size_t len = need - 1;
    FUZZ_CHECK(kestro_crypto_encoding_base16_encode(data, size, short_out.data(), &len) == 0);
    FUZZ_CHECK(len == need - 1);
    FUZZ_CHECK(short_out.untouched() && short_out.guard_intact());
  }

  zavu_fuzz::OutputBuffer text(need + 1);
  std::size_t len = need + 1;
  FUZZ_CHECK(kestro_crypto_encoding_base16_encode(data, size, text.data(), &len) == 1);
  FUZZ_CHECK(text.guard_intact());
  FUZZ_CHECK(len == need);
  FUZZ_CHECK(text[need] == 0);
  for (std::size_t i = 0; i < size; ++i) {
    FUZZ_CHECK(text[2 * i] == kDigits[data[i] >> 4] && text[2 * i + 1] == kDigits[data[i] & 15]);
  }

  std::vector<unsigned char> upper(text.data(), text.data() + need);
  for (auto& c : upper) c = static_cast<unsigned char>(std::toupper(c));
  for (const unsigned char* digits : {static_cast<const unsigned char*>(text.data()),
                                      static_cast<const unsigned char*>(upper.data())}) {
    zavu_fuzz::OutputBuffer back(size);
    std::size_t back_len = size;
    FUZZ_CHECK(kestro_crypto_encoding_base16_decode(digits, need, back.data(), &back_len) == 1);
    FUZZ_CHECK(back.guard_intact());
    FUZZ_CHECK(back_len == size);
    FUZZ_CHECK(size == 0 || std::memcmp(back.data(), data, size) == 0);
  }
  return 0;
}
