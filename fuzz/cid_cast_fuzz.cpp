// cid_cast on any bytes: accepted exactly for a 34-byte SHA2-256 multihash
// with a 32-byte digest, giving a record that owns a copy of the digest;
// any other input leaves the record as it was.

#include "cid_record.h"
#include "fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Cid cid = zavu_fuzz::sentinel_cid();
  const bool valid = size == 34 && data[0] == 0x12 && data[1] == 0x20;
  const int ok = cid_cast(data, size, &cid);
  FUZZ_CHECK(ok == (valid ? 1 : 0));
  if (ok == 0) {
    FUZZ_CHECK(zavu_fuzz::is_sentinel(cid));
    return 0;
  }
  FUZZ_CHECK(zavu_fuzz::is_v0_protobuf(cid, 32));
  FUZZ_CHECK(cid.hash != data + 2);
  FUZZ_CHECK(std::memcmp(cid.hash, data + 2, 32) == 0);
  cid_free(&cid);
  return 0;
}
