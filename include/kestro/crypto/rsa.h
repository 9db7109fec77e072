#pragma once

// RSA identity keys: generation of a key pair with public exponent 65537, and
// the DER writers for its two encodings (PKCS#1 RSAPrivateKey for the private
// key, X.509 SubjectPublicKeyInfo for the public key).
//
// kestro_crypto_rsa_generate_keypair returns 1 on success and 0 on failure.
// The two writers return 1 on success or a negative Mbed TLS code (the public
// writer also 0 in two cases); a caller treats every result other than 1 as a
// failure. The RsaPrivateKey record belongs to the caller; the generator
// allocates its two DER blocks with malloc and kestro_crypto_rsa_rsa_private_key_free
// wipes and releases them, never the record.

#include <mbedtls/pk.h>
#include <mbedtls/rsa.h>

#include <cstddef>
#include <cstdint>

// KESTRO_CRYPTO_RSA_SCRATCH_SIZE is the capacity in which the generator
// writes each encoding. The private encoding of a 2048-bit key fits; that of a
// 3072-bit key does not, so generation of 3072 bits and more fails.
inline constexpr std::size_t KESTRO_CRYPTO_RSA_SCRATCH_SIZE = 1600;

// KESTRO_CRYPTO_RSA_MAX_BITS is the largest even key size whose private
// encoding always fits the scratch buffer: the largest PKCS#1 encoding of a
// key of n bits (every INTEGER with a leading zero byte) fits 1600 bytes for
// n <= 2774. Somewhat larger sizes may work for some keys, never reliably.
inline constexpr unsigned long KESTRO_CRYPTO_RSA_MAX_BITS = 2774;

// KESTRO_CRYPTO_RSA_PUBLIC_EXPONENT is the public exponent of every key.
inline constexpr int KESTRO_CRYPTO_RSA_PUBLIC_EXPONENT = 65537;

// A generated key pair. The eight words are the least significant 64 bits of
// each number of the key, not a usable copy of it; the key itself exists only
// as the two encodings.
struct RsaPrivateKey {
  std::uint64_t QP;               // q^-1 mod p
  std::uint64_t DQ;               // d mod (q - 1)
  std::uint64_t DP;               // d mod (p - 1)
  std::uint64_t Q;                // second prime
  std::uint64_t P;                // first prime
  std::uint64_t D;                // private exponent
  std::uint64_t E;                // public exponent (65537)
  std::uint64_t N;                // modulus
  char* der;                      // malloc'd PKCS#1 RSAPrivateKey DER, no terminator
  std::size_t der_length;         // bytes at der
  char* public_key_der;           // malloc'd SubjectPublicKeyInfo DER, no terminator
  std::size_t public_key_length;  // bytes at public_key_der
};

// kestro_crypto_rsa_generate_keypair generates a key of num_bits_for_keypair
// bits (the modulus size) and fills *private_key: the eight words, then `der`
// and `public_key_der` in blocks of exactly their lengths. What the record
// held before is neither read nor released. Returns 1, or 0 on every failure,
// after releasing everything the call set up:
// - a size that is odd, below 128 or above UINT_MAX, or a failing entropy
//   source: the record is untouched;
// - a private encoding larger than KESTRO_CRYPTO_RSA_SCRATCH_SIZE (3072 bits
//   and more): the eight words are set, der and public_key_der untouched;
// - the public encoding or its block fails: der and der_length are filled and
//   belong to the record, public_key_der is untouched.
// Every buffer that held private-key bytes is wiped before it is released.
int kestro_crypto_rsa_generate_keypair(RsaPrivateKey* private_key,
                                       unsigned long num_bits_for_keypair);

// kestro_crypto_rsa_write_private_key_der writes the PKCS#1 RSAPrivateKey DER
// of the complete RSA context `rsa` into `buf`, whose capacity is *size.
// It fills from the end: the encoding occupies the last bytes of the capacity
// and nothing in front of it is touched. Returns 1 and sets *size to the
// encoding's length; on failure returns the negative Mbed TLS code of the
// first step that failed (MBEDTLS_ERR_ASN1_BUF_TOO_SMALL when the capacity
// runs out), leaves *size unchanged, and the tail of `buf` may hold a partial
// encoding. Never writes before `buf`.
[[nodiscard]] int kestro_crypto_rsa_write_private_key_der(const mbedtls_rsa_context* rsa,
                                                          unsigned char* buf, std::size_t* size);

// kestro_crypto_rsa_write_public_key_der writes the SubjectPublicKeyInfo DER
// of the public-key context `key` (of type RSA) into `buf`, whose capacity is
// *size, filling from the end like the private writer. Returns 1 and sets
// *size to the encoding's length. On failure *size is unchanged and the
// result is a negative Mbed TLS code, or 0 when no byte is left in front of
// the RSAPublicKey for the unused-bits count (a capacity exactly its length)
// or when the key's type has no object identifier.
[[nodiscard]] int kestro_crypto_rsa_write_public_key_der(const mbedtls_pk_context* key,
                                                         unsigned char* buf, std::size_t* size);

// KESTRO_CRYPTO_RSA_READ_MAX_BITS is the largest key that
// kestro_crypto_rsa_read_private_key_der accepts. It bounds the work of
// checking a key that comes from outside (a file): the check multiplies and
// divides numbers of the key's size.
inline constexpr unsigned long KESTRO_CRYPTO_RSA_READ_MAX_BITS = 16384;

// kestro_crypto_rsa_read_private_key_der reads the der_length bytes at `der`
// as the PKCS#1 RSAPrivateKey DER of an RSA key and fills *private_key as the
// generator does: the eight words, `der` (a copy of the input) and
// `public_key_der`, in blocks of exactly their lengths; *opt_bits, when not
// null, receives the modulus size in bits. What the record held before is
// neither read nor released. Returns 1, or 0 with the record and *opt_bits
// untouched when:
// - the bytes are not exactly the encoding that
//   kestro_crypto_rsa_write_private_key_der gives for the key they hold:
//   another key format (PKCS#8, PEM text, an elliptic-curve key), bytes after
//   the encoding, lengths or numbers in a longer form than needed;
// - the numbers do not make a consistent RSA private key (the checks of
//   mbedtls_rsa_check_privkey);
// - der_length exceeds the largest encoding of a key of
//   KESTRO_CRYPTO_RSA_READ_MAX_BITS bits (tested before anything is parsed),
//   or the modulus has more bits (tested before the key is checked);
// - a block cannot be allocated.
// Every scratch copy of private-key bytes is wiped before it is released.
[[nodiscard]] int kestro_crypto_rsa_read_private_key_der(const unsigned char* der,
                                                         std::size_t der_length,
                                                         RsaPrivateKey* private_key,
                                                         std::size_t* opt_bits);

// kestro_crypto_rsa_rsa_private_key_free wipes and releases `der` and
// `public_key_der`, each when not null, then wipes every byte of the record:
// the eight words become 0, both pointers null and both lengths 0, so a
// second call does nothing. The record itself is not released. Returns 1.
int kestro_crypto_rsa_rsa_private_key_free(RsaPrivateKey* private_key);
