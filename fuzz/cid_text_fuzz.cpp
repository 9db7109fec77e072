// cid_decode_from_string on any text: accepted exactly for 46 Base58 digits
// beginning "Qm" that the oracle decodes to a SHA2-256 multihash (0x12 0x20
// and 32 bytes); the record then holds those 34 bytes, which encode back to
// the same text. Any other text leaves the record as it was.

#include "base58_oracle.h"
#include "cid_record.h"
#include "fuzz_util.h"
#include "kestro/crypto/encoding/base58.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  bool valid = size == 46 && data[0] == 'Q' && data[1] == 'm';
  for (std::size_t i = 0; valid && i < size; ++i) {
    valid = data[i] < 128 && b58digits_map[data[i]] >= 0;
  }
  unsigned char expected[34];
  std::size_t expected_len = sizeof expected;
  if (valid) {
    // 46 digits beginning "Qm" always give 34 bytes, 0x12 first.
    FUZZ_CHECK(base58_oracle_decode(reinterpret_cast<const char*>(data), size, expected,
                                    &expected_len) == 1);
    FUZZ_CHECK(expected_len == 34 && expected[0] == 0x12);
    valid = expected[1] == 0x20;
  }

  Cid cid = zavu_fuzz::sentinel_cid();
  const int ok = cid_decode_from_string(data, size, &cid);
  FUZZ_CHECK(ok == (valid ? 1 : 0));
  if (ok == 0) {
    FUZZ_CHECK(zavu_fuzz::is_sentinel(cid));
    return 0;
  }
  FUZZ_CHECK(zavu_fuzz::is_v0_protobuf(cid, 34));
  FUZZ_CHECK(std::memcmp(cid.hash, expected, 34) == 0);

  unsigned char text[48];
  unsigned char* out = text;
  std::size_t text_len = sizeof text;
  FUZZ_CHECK(kestro_crypto_encoding_base58_encode(cid.hash, 34, &out, &text_len) == 1);
  FUZZ_CHECK(text_len == 47 && std::memcmp(text, data, 46) == 0);
  cid_free(&cid);
  return 0;
}
