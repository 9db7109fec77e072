// Base58 encoding of any bytes: the library agrees with the plain oracle one
// byte short of the need (refused, need reported, nothing written) and at the
// need (the same text); the text decodes back to the bytes at their exact
// length, and right-aligned behind zero bytes with room to spare.

#include "base58_oracle.h"
#include "fuzz_util.h"
#include "kestro/crypto/encoding/base58.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<unsigned char> expected(2 * size + 2);
  std::size_t need = expected.size();
  FUZZ_CHECK(base58_oracle_encode(data, size, expected.data(), &need) == 1);
  FUZZ_CHECK(need <= kestro_crypto_encoding_base58_encode_size(size) + 1);

  {
    zavu_fuzz::OutputBuffer short_out(need - 1);
    unsigned char* p = short_out.data();
    std::size_t len = need - 1;
    FUZZ_CHECK(kestro_crypto_encoding_base58_encode(data, size, &p, &len) == 0);
    FUZZ_CHECK(len == need);
    FUZZ_CHECK(short_out.untouched() && short_out.guard_intact());
  }

  zavu_fuzz::OutputBuffer text(need);
  unsigned char* p = text.data();
  std::size_t len = need;
  FUZZ_CHECK(kestro_crypto_encoding_base58_encode(data, size, &p, &len) == 1);
  FUZZ_CHECK(text.guard_intact());
  FUZZ_CHECK(len == need);
  FUZZ_CHECK(std::memcmp(text.data(), expected.data(), need) == 0);

  const char* chars = reinterpret_cast<const char*>(text.data());
  for (const std::size_t spare : {std::size_t{0}, std::size_t{3}}) {
    zavu_fuzz::OutputBuffer back(size + spare);
    unsigned char* q = back.data();
    std::size_t back_len = size + spare;
    FUZZ_CHECK(kestro_crypto_encoding_base58_decode(chars, need - 1, &q, &back_len) == 1);
    FUZZ_CHECK(back.guard_intact());
    FUZZ_CHECK(back_len == size);
    for (std::size_t i = 0; i < spare; ++i) FUZZ_CHECK(back[i] == 0);
    FUZZ_CHECK(size == 0 || std::memcmp(back.data() + spare, data, size) == 0);
  }
  return 0;
}
