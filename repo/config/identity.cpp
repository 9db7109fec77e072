#include "zavu/repo/config/identity.h"

int repo_config_identity_new(Identity* identity, unsigned long num_bits_for_keypair) {
  if (num_bits_for_keypair < REPO_CONFIG_IDENTITY_MIN_BITS) return 0;
  return kestro_crypto_rsa_generate_keypair(&identity->private_key, num_bits_for_keypair) != 0 ? 1
                                                                                               : 0;
}

int repo_config_identity_free(Identity* identity) {
  return kestro_crypto_rsa_rsa_private_key_free(&identity->private_key);
}
