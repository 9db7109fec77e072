// mh_multihash_length on any bytes: the digest length, or the reference error.

#include "fuzz_util.h"
#include "multihash_reference.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const int status = zavu_fuzz::multihash_status(data, size);
  const int length = mh_multihash_length(data, size);
  FUZZ_CHECK(length == (status < 0 ? status : data[1]));
  return 0;
}
