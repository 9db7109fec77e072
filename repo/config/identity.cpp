/*
 * Creates an RSA key pair of a checked size, derives the peer id from its public key, and releases
 * both. Making the key pair does not set peer_id here; repo_config_identity_derive_peer_id does
 * that, once public_key_der is filled in.
 */
#include "zavu/repo/config/identity.h"

#include <cstdlib>

#include "os/copy_text.h"
#include "zavu/repo/config/peer.h"

int repo_config_identity_check_bits(long num_bits_for_keypair, OsError* opt_error) {
  constexpr long kMin = static_cast<long>(REPO_CONFIG_IDENTITY_MIN_BITS);
  constexpr long kMax = static_cast<long>(KESTRO_CRYPTO_RSA_MAX_BITS);
  // An odd end would make the error message name a size that the evenness test refuses.
  static_assert(kMin % 2 == 0 && kMax % 2 == 0, "both ends of the range are accepted");
  if (num_bits_for_keypair >= kMin && num_bits_for_keypair <= kMax &&
      num_bits_for_keypair % 2 == 0) {
    return 1;
  }
  os_error_set(opt_error, 0, "the key size must be an even number of bits from %ld to %ld", kMin,
               kMax);
  return 0;
}

int repo_config_identity_new(Identity* identity, unsigned long num_bits_for_keypair) {
  // Compared while still unsigned, so that the cast to long below cannot change the value.
  if (num_bits_for_keypair > static_cast<unsigned long>(KESTRO_CRYPTO_RSA_MAX_BITS) ||
      repo_config_identity_check_bits(static_cast<long>(num_bits_for_keypair)) == 0) {
    return 0;
  }
  return kestro_crypto_rsa_generate_keypair(&identity->private_key, num_bits_for_keypair) != 0 ? 1
                                                                                               : 0;
}

int repo_config_identity_derive_peer_id(Identity* identity) {
  const RsaPrivateKey& key = identity->private_key;
  if (key.public_key_der == nullptr) return 0;
  char id[REPO_CONFIG_PEER_ID_SIZE];
  if (repo_config_peer_id_from_public_key(
          reinterpret_cast<const unsigned char*>(key.public_key_der), key.public_key_length, id,
          sizeof id) != 1) {
    return 0;
  }
  // Copied before the old id is freed, so a failure keeps the old one. peer_id must already be
  // null or a heap block, because it goes to free.
  char* copy = os_copy_text(id);
  if (copy == nullptr) return 0;
  std::free(identity->peer_id);
  identity->peer_id = copy;
  return 1;
}

int repo_config_identity_free(Identity* identity) {
  std::free(identity->peer_id);
  identity->peer_id = nullptr;
  return kestro_crypto_rsa_rsa_private_key_free(&identity->private_key);
}
