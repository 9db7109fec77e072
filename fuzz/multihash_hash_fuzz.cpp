// mh_multihash_hash on any bytes: the function code, or the reference error.

#include "fuzz_util.h"
#include "multihash_reference.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const int status = zavu_fuzz::multihash_status(data, size);
  const int code = mh_multihash_hash(data, size);
  FUZZ_CHECK(code == (status < 0 ? status : data[0]));
  return 0;
}
