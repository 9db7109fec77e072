/*
 * Computes SHA2-256 with OpenSSL's one-shot digest call into a local buffer, and copies it behind
 * the two-byte multihash prefix only after success.
 */
#include "filegraph/hash.h"

#include <openssl/evp.h>

namespace filegraph_hash {

int sha256_multihash(const unsigned char* data, std::size_t sz, unsigned char* out) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_sz = 0;
  if (EVP_Digest(data, sz, digest, &digest_sz, EVP_sha256(), nullptr) != 1 || digest_sz != 32) {
    return 0;
  }
  out[0] = 0x12;
  out[1] = 0x20;
  for (unsigned i = 0; i < 32; ++i) out[2 + i] = digest[i];
  return 1;
}

}  // namespace filegraph_hash
