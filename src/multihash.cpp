#include "mh/multihash.h"

#include <cstring>

namespace {

// Validity of a digest length.
int check_len(std::size_t len) {
  if (len == 0) return MH_E_TOO_SHORT;
  if (len > MH_MAX_DIGEST_LENGTH) return MH_E_TOO_LONG;
  return MH_E_NO_ERROR;
}

// Validity of the `len` bytes at `mh` as a multihash. The tests run in a fixed
// order and the first failure decides; no byte is read before the length is
// known to cover both header bytes and at least one digest byte, and a
// digest that would run past the `len` bytes is refused.
int check_multihash(const unsigned char* mh, std::size_t len) {
  if (len <= MH_HEADER_SIZE) return MH_E_TOO_SHORT;
  if (mh[0] & MH_VARINT_BIT) return MH_E_VARINT_NOT_SUPPORTED;
  if (mh[1] & MH_VARINT_BIT) return MH_E_VARINT_NOT_SUPPORTED;
  const int err = check_len(mh[1]);
  if (err < 0) return err;
  if (mh[1] > len - MH_HEADER_SIZE) return MH_E_TOO_SHORT;
  return MH_E_NO_ERROR;
}

}  // namespace

int mh_new_length(int /*code*/, std::size_t hash_len) {
  return static_cast<int>(hash_len + MH_HEADER_SIZE);
}

int mh_new(unsigned char* buffer, int code, const unsigned char* digest, std::size_t digest_len) {
  // Any code outside 0x00-0x7f needs more than the one code byte; writing
  // its low bits would name another function (0x112 as 0x12).
  if (code < 0 || code > static_cast<int>(MH_MAX_CODE)) return MH_E_VARINT_NOT_SUPPORTED;
  if (digest_len > MH_MAX_DIGEST_LENGTH) return MH_E_DIGSET_TOO_LONG;

  buffer[0] = static_cast<unsigned char>(code & 0xff);
  buffer[1] = static_cast<unsigned char>(digest_len);
  if (digest_len > 0) std::memcpy(buffer + MH_HEADER_SIZE, digest, digest_len);
  return MH_E_NO_ERROR;
}

int mh_multihash_hash(const unsigned char* mh, std::size_t len) {
  const int err = check_multihash(mh, len);
  return err < 0 ? err : mh[0];
}

int mh_multihash_length(const unsigned char* mh, std::size_t len) {
  const int err = check_multihash(mh, len);
  return err < 0 ? err : mh[1];
}

int mh_multihash_digest(const unsigned char* multihash, std::size_t len,
                        const unsigned char** digest, std::size_t* digest_len) {
  const int length = mh_multihash_length(multihash, len);
  if (length < 0) return length;

  *digest_len = static_cast<std::size_t>(length);
  *digest = multihash + MH_HEADER_SIZE;
  return MH_E_NO_ERROR;
}
