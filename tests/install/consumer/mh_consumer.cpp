// Links the multihash library alone: writes a multihash and reads it back.

#include <cstring>

#include "check.h"
#include "mh/multihash.h"

int main() {
  const unsigned char digest[4] = {0xde, 0xad, 0xbe, 0xef};
  unsigned char multihash[6] = {};
  // One byte of code, one of length and four of digest make 6, the size of the buffer above.
  consumer_check(mh_new_length(MH_H_SHA1, sizeof digest) == 6, "mh_new_length");
  consumer_check(mh_new(multihash, MH_H_SHA1, digest, sizeof digest) == MH_E_NO_ERROR, "mh_new");
  const unsigned char expected[6] = {0x11, 0x04, 0xde, 0xad, 0xbe, 0xef};
  consumer_check(std::memcmp(multihash, expected, sizeof expected) == 0, "multihash bytes");
  consumer_check(mh_multihash_hash(multihash, sizeof multihash) == MH_H_SHA1, "mh_multihash_hash");
  const unsigned char* read_digest = nullptr;
  std::size_t read_len = 0;
  // The digest comes back as a pointer into multihash, just past the two header bytes, so it is
  // valid only as long as that buffer and must not be freed.
  consumer_check(
      mh_multihash_digest(multihash, sizeof multihash, &read_digest, &read_len) == MH_E_NO_ERROR &&
          read_digest == multihash + 2 && read_len == sizeof digest,
      "mh_multihash_digest");
  // 0x80 is the smallest code whose varint takes two bytes.
  consumer_check(mh_new(multihash, 0x80, digest, sizeof digest) == MH_E_VARINT_NOT_SUPPORTED,
                 "mh_new refuses a two-byte code");
  return consumer_failures == 0 ? 0 : 1;
}
