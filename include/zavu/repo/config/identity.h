#pragma once

// The node's identity: its peer id and its RSA key pair.
//
// Operations return 1 on success and 0 on failure. The Identity belongs to
// the caller (inside a RepoConfig, for the node); the peer id and the key
// pair's two DER blocks are malloc'd, belong to the record, and
// repo_config_identity_free releases them.

#include "kestro/crypto/rsa.h"
#include "zavu/os/error.h"

// REPO_CONFIG_IDENTITY_MIN_BITS is the smallest key size accepted, for a new
// key and for a key read from a config file.
inline constexpr unsigned long REPO_CONFIG_IDENTITY_MIN_BITS = 1024;

struct Identity {
  char* peer_id;              // malloc'd, or null while the identity has none
  RsaPrivateKey private_key;  // the key pair; its DER blocks belong to the record
};

// repo_config_identity_check_bits returns 1 when num_bits_for_keypair is a
// key size the identity accepts: an even number of bits from
// REPO_CONFIG_IDENTITY_MIN_BITS to KESTRO_CRYPTO_RSA_MAX_BITS, the largest
// whose encoding always fits. Otherwise it returns 0, with the reason "the
// key size must be an even number of bits from 1024 to 2774" in *opt_error
// (may be null).
int repo_config_identity_check_bits(long num_bits_for_keypair, OsError* opt_error = nullptr);

// repo_config_identity_new generates a key pair of num_bits_for_keypair bits
// into identity->private_key (see kestro_crypto_rsa_generate_keypair for what
// a failed generation leaves there). peer_id is not touched: a new key has
// none until repo_config_identity_derive_peer_id. Returns 1, or 0 when
// repo_config_identity_check_bits refuses the size (nothing is changed) or
// generation fails.
int repo_config_identity_new(Identity* identity, unsigned long num_bits_for_keypair);

// repo_config_identity_derive_peer_id sets identity->peer_id to a new text:
// the peer id of the public key in identity->private_key (see
// repo_config_peer_id_from_public_key), releasing the peer id it held, which
// must be null or malloc'd. Returns 1, or 0 when there is no public key or
// the text cannot be allocated; peer_id is then unchanged.
int repo_config_identity_derive_peer_id(Identity* identity);

// repo_config_identity_free releases peer_id and wipes and releases the key
// pair's two DER blocks, and sets the pointers to null and lengths to 0; safe
// on a zeroed record and on one already released. Returns 1.
int repo_config_identity_free(Identity* identity);
