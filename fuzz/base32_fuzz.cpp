// Base32, both ways from one input: byte 0 moves the decode capacity away
// from the decode size (see fuzz_util.h), bit 0 of byte 1 picks upper case,
// and the rest is read once as text and once as bytes.
//   - Decoding the text: the library agrees with the bit-at-a-time oracle on
//     result, length and every byte of the capacity; nothing is written past
//     it; a refusal writes nothing, keeps the length and gives a reason whose
//     offset lies in the text, never the capacity at the decode size or
//     more; what decodes encodes back to the same text.
//   - Encoding the bytes: one byte short of the encode size is refused with
//     nothing written, the encode size gives the oracle's text, and the text
//     decodes back to the bytes.

#include "base32_oracle.h"
#include "fuzz_util.h"
#include "kestro/crypto/encoding/base32.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const int offset = static_cast<std::int8_t>(data[0]);
  const int upper = data[1] & 1;
  const unsigned char* p = data + 2;
  const std::size_t n = size - 2;

  {
    const std::size_t estimate = kestro_crypto_encoding_base32_decode_size(n);
    const std::size_t capacity = zavu_fuzz::capacity_near(estimate, offset);
    zavu_fuzz::OutputBuffer out(capacity);
    std::size_t len = capacity;
    KestroDecodeError error{-1, 0};
    const int ok = kestro_crypto_encoding_base32_decode(p, n, upper, out.data(), &len, &error);
    FUZZ_CHECK(out.guard_intact());
    std::vector<unsigned char> expected(capacity, zavu_fuzz::kFill);
    std::size_t expected_len = capacity;
    const int expected_ok = base32_oracle_decode(p, n, upper, expected.data(), &expected_len);
    zavu_fuzz::check_same_outcome(out, ok, len, expected_ok, expected_len, expected);
    if (ok == 0) {
      zavu_fuzz::check_decode_refusal(out, len, error, n, capacity >= estimate);
    } else {
      FUZZ_CHECK(error.reason == -1);
      std::vector<unsigned char> again(kestro_crypto_encoding_base32_encode_size(len));
      std::size_t again_len = again.size();
      FUZZ_CHECK(kestro_crypto_encoding_base32_encode(out.data(), len, upper, again.data(),
                                                      &again_len) == 1);
      FUZZ_CHECK(again_len == n && (n == 0 || std::memcmp(again.data(), p, n) == 0));
    }
  }

  const std::size_t need = kestro_crypto_encoding_base32_encode_size(n);
  std::vector<unsigned char> expected(need);
  std::size_t expected_len = need;
  FUZZ_CHECK(base32_oracle_encode(p, n, upper, expected.data(), &expected_len) == 1);
  FUZZ_CHECK(expected_len == need);
  zavu_fuzz::check_encoder(
      p, n, expected, need,
      [upper](const unsigned char* src, std::size_t src_len, unsigned char* dst,
              std::size_t* dst_len) {
        return kestro_crypto_encoding_base32_encode(src, src_len, upper, dst, dst_len);
      },
      [upper](const unsigned char* src, std::size_t src_len, unsigned char* dst,
              std::size_t* dst_len) {
        return kestro_crypto_encoding_base32_decode(src, src_len, upper, dst, dst_len, nullptr);
      });
  return 0;
}
