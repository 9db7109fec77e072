// mh_multihash_digest on any bytes: a pointer to byte 2 of the caller's bytes
// and the digest length, or the reference error with both outputs untouched.

#include "fuzz_util.h"
#include "multihash_reference.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const unsigned char kMarker = 0;
  const unsigned char* digest = &kMarker;
  std::size_t digest_len = 12345;
  const int status = zavu_fuzz::multihash_status(data, size);
  FUZZ_CHECK(mh_multihash_digest(data, size, &digest, &digest_len) == status);
  if (status < 0) {
    FUZZ_CHECK(digest == &kMarker);
    FUZZ_CHECK(digest_len == 12345);
  } else {
    FUZZ_CHECK(digest == data + 2);
    FUZZ_CHECK(digest_len == data[1]);
  }
  return 0;
}
