#include "kestro/crypto/rsa.h"

#include <mbedtls/asn1write.h>
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/oid.h>
#include <mbedtls/platform_util.h>

#include <cstdlib>
#include <cstring>
#include <limits>

namespace {

// Personalization of the random generator: ten bytes, no terminator.
constexpr unsigned char kPersonalization[10] = {'z', 'a', 'v', 'u', '-', 'i', 'd', 'e', 'n', 't'};

// The least significant 64 bits of `x`, assembled from as many limbs as that
// takes (one on 64-bit targets).
std::uint64_t low_word(const mbedtls_mpi& x) {
  constexpr std::size_t kLimbBits = sizeof(mbedtls_mpi_uint) * 8;
  std::uint64_t word = 0;
  for (std::size_t i = 0; i < x.n && i * kLimbBits < 64; ++i) {
    word |= static_cast<std::uint64_t>(x.p[i]) << (i * kLimbBits);
  }
  return word;
}

// Sets the eight words of the record from the numbers of `rsa`.
void set_words(const mbedtls_rsa_context& rsa, RsaPrivateKey* private_key) {
  private_key->D = low_word(rsa.D);
  private_key->DP = low_word(rsa.DP);
  private_key->DQ = low_word(rsa.DQ);
  private_key->E = low_word(rsa.E);
  private_key->N = low_word(rsa.N);
  private_key->P = low_word(rsa.P);
  private_key->Q = low_word(rsa.Q);
  private_key->QP = low_word(rsa.QP);
}

// The DER size of a definite length field for `length` content bytes.
constexpr std::size_t der_length_size(std::size_t length) {
  std::size_t size = 1;
  if (length >= 0x80) {
    for (std::size_t rest = length; rest > 0; rest >>= 8) ++size;
  }
  return size;
}

// The largest DER INTEGER holding a number of at most `bits` bits: the
// magnitude and, when its top bit is set, a leading zero byte.
constexpr std::size_t der_integer_max_size(std::size_t bits) {
  const std::size_t content = bits / 8 + 1;
  return 1 + der_length_size(content) + content;
}

// The largest PKCS#1 private key encoding of a `bits`-bit key: the version,
// the modulus and private exponent (bits each), the public exponent 65537,
// the two primes, the two CRT exponents and the coefficient (bits / 2 each).
constexpr std::size_t private_key_der_max_size(std::size_t bits) {
  const std::size_t content =
      3 + 2 * der_integer_max_size(bits) + 5 + 5 * der_integer_max_size((bits + 1) / 2);
  return 1 + der_length_size(content) + content;
}

static_assert(private_key_der_max_size(KESTRO_CRYPTO_RSA_MAX_BITS) <=
                      KESTRO_CRYPTO_RSA_SCRATCH_SIZE &&
                  private_key_der_max_size(KESTRO_CRYPTO_RSA_MAX_BITS + 2) >
                      KESTRO_CRYPTO_RSA_SCRATCH_SIZE,
              "KESTRO_CRYPTO_RSA_MAX_BITS is the largest even size that always fits the scratch");

// Adds the result of one backwards write to the running length. Returns
// false, keeping the Mbed TLS code in *error, when the write failed.
bool add_written(int ret, std::size_t* len, int* error) {
  if (ret < 0) {
    *error = ret;
    return false;
  }
  *len += static_cast<std::size_t>(ret);
  return true;
}

// Puts the DER header of `tag` for the *len bytes already written in front
// of them, and adds its size to *len.
bool add_header(unsigned char** c, unsigned char* buf, unsigned char tag, std::size_t* len,
                int* error) {
  return add_written(mbedtls_asn1_write_len(c, buf, *len), len, error) &&
         add_written(mbedtls_asn1_write_tag(c, buf, tag), len, error);
}

constexpr unsigned char kSequence = MBEDTLS_ASN1_CONSTRUCTED | MBEDTLS_ASN1_SEQUENCE;

// A block of exactly the encoding's length, copied from the tail of the
// scratch buffer where the writers leave it; null when it cannot be allocated.
char* copy_tail(const unsigned char* scratch, std::size_t length) {
  char* block = static_cast<char*>(std::malloc(length));
  if (block != nullptr) {
    std::memcpy(block, scratch + KESTRO_CRYPTO_RSA_SCRATCH_SIZE - length, length);
  }
  return block;
}

}  // namespace

int kestro_crypto_rsa_write_private_key_der(const mbedtls_rsa_context* rsa, unsigned char* buf,
                                            std::size_t* size) {
  unsigned char* c = buf + *size;
  std::size_t len = 0;
  int error = 0;

  // Backwards, so the last element first: the encoding reads N, E, D, P, Q,
  // DP, DQ, QP.
  const mbedtls_mpi* const numbers[] = {&rsa->QP, &rsa->DQ, &rsa->DP, &rsa->Q,
                                        &rsa->P,  &rsa->D,  &rsa->E,  &rsa->N};
  for (const mbedtls_mpi* number : numbers) {
    if (!add_written(mbedtls_asn1_write_mpi(&c, buf, number), &len, &error)) return error;
  }
  if (!add_written(mbedtls_asn1_write_int(&c, buf, 0), &len, &error)) return error;
  if (!add_header(&c, buf, kSequence, &len, &error)) return error;
  *size = len;
  return 1;
}

int kestro_crypto_rsa_write_public_key_der(const mbedtls_pk_context* key, unsigned char* buf,
                                           std::size_t* size) {
  unsigned char* c = buf + *size;
  std::size_t len = 0;
  int error = 0;

  // RSAPublicKey, then the unused-bits count and the BIT STRING header.
  if (!add_written(mbedtls_pk_write_pubkey(&c, buf, key), &len, &error)) return error;
  if (c - buf < 1) return 0;
  *--c = 0;
  len += 1;
  if (!add_header(&c, buf, MBEDTLS_ASN1_BIT_STRING, &len, &error)) return error;

  // AlgorithmIdentifier with NULL parameters, then the outer SEQUENCE header.
  const char* oid = nullptr;
  std::size_t oid_len = 0;
  if (mbedtls_oid_get_oid_by_pk_alg(mbedtls_pk_get_type(key), &oid, &oid_len) != 0) return 0;
  if (!add_written(mbedtls_asn1_write_algorithm_identifier(&c, buf, oid, oid_len, 0), &len,
                   &error)) {
    return error;
  }
  if (!add_header(&c, buf, kSequence, &len, &error)) return error;
  *size = len;
  return 1;
}

int kestro_crypto_rsa_generate_keypair(RsaPrivateKey* private_key,
                                       unsigned long num_bits_for_keypair) {
  // Mbed TLS takes the size as an unsigned int; a larger request must not
  // wrap around to a small key.
  if (num_bits_for_keypair > std::numeric_limits<unsigned int>::max()) return 0;

  mbedtls_ctr_drbg_context drbg;
  mbedtls_entropy_context entropy;
  mbedtls_rsa_context rsa;
  mbedtls_ctr_drbg_init(&drbg);
  mbedtls_entropy_init(&entropy);
  mbedtls_rsa_init(&rsa, MBEDTLS_RSA_PKCS_V15, MBEDTLS_MD_NONE);
  unsigned char* scratch = nullptr;
  int result = 0;

  do {
    if (mbedtls_ctr_drbg_seed(&drbg, mbedtls_entropy_func, &entropy, kPersonalization,
                              sizeof kPersonalization) != 0) {
      break;
    }
    if (mbedtls_rsa_gen_key(&rsa, mbedtls_ctr_drbg_random, &drbg,
                            static_cast<unsigned int>(num_bits_for_keypair),
                            KESTRO_CRYPTO_RSA_PUBLIC_EXPONENT) != 0) {
      break;
    }

    set_words(rsa, private_key);

    scratch = static_cast<unsigned char*>(std::malloc(KESTRO_CRYPTO_RSA_SCRATCH_SIZE));
    if (scratch == nullptr) break;

    std::size_t size = KESTRO_CRYPTO_RSA_SCRATCH_SIZE;
    if (kestro_crypto_rsa_write_private_key_der(&rsa, scratch, &size) != 1) break;
    char* der = copy_tail(scratch, size);
    if (der == nullptr) break;
    private_key->der = der;
    private_key->der_length = size;

    // A public-key view of the same RSA context: nothing is copied or
    // allocated, so it is not released on its own.
    mbedtls_pk_context pk;
    pk.pk_info = mbedtls_pk_info_from_type(MBEDTLS_PK_RSA);
    pk.pk_ctx = &rsa;

    mbedtls_platform_zeroize(scratch, KESTRO_CRYPTO_RSA_SCRATCH_SIZE);
    size = KESTRO_CRYPTO_RSA_SCRATCH_SIZE;
    if (kestro_crypto_rsa_write_public_key_der(&pk, scratch, &size) != 1) break;
    char* public_key_der = copy_tail(scratch, size);
    if (public_key_der == nullptr) break;
    private_key->public_key_der = public_key_der;
    private_key->public_key_length = size;
    result = 1;
  } while (false);

  if (scratch != nullptr) {
    mbedtls_platform_zeroize(scratch, KESTRO_CRYPTO_RSA_SCRATCH_SIZE);
    std::free(scratch);
  }
  mbedtls_rsa_free(&rsa);
  mbedtls_ctr_drbg_free(&drbg);
  mbedtls_entropy_free(&entropy);
  return result;
}

int kestro_crypto_rsa_rsa_private_key_free(RsaPrivateKey* private_key) {
  if (private_key->der != nullptr) {
    mbedtls_platform_zeroize(private_key->der, private_key->der_length);
    std::free(private_key->der);
  }
  if (private_key->public_key_der != nullptr) {
    mbedtls_platform_zeroize(private_key->public_key_der, private_key->public_key_length);
    std::free(private_key->public_key_der);
  }
  // Every byte of the record: the eight words are parts of the private
  // numbers too.
  mbedtls_platform_zeroize(private_key, sizeof *private_key);
  return 1;
}

int kestro_crypto_rsa_read_private_key_der(const unsigned char* der, std::size_t der_length,
                                           RsaPrivateKey* private_key, std::size_t* opt_bits) {
  if (der == nullptr || der_length == 0 ||
      der_length > private_key_der_max_size(KESTRO_CRYPTO_RSA_READ_MAX_BITS)) {
    return 0;
  }

  mbedtls_pk_context pk;
  mbedtls_pk_init(&pk);
  unsigned char* scratch = nullptr;
  // Room for the re-encoding of the private key, which must have exactly
  // der_length bytes, and for the public encoding, which is shorter than
  // the private one of the same key plus the public wrapping's few bytes.
  const std::size_t scratch_size = der_length + 64;
  char* der_copy = nullptr;
  char* public_key_der = nullptr;
  std::size_t bits = 0;
  std::size_t public_size = 0;
  int result = 0;

  do {
    if (mbedtls_pk_parse_key(&pk, der, der_length, nullptr, 0) != 0) break;
    if (mbedtls_pk_get_type(&pk) != MBEDTLS_PK_RSA) break;
    const mbedtls_rsa_context* rsa = mbedtls_pk_rsa(pk);
    bits = mbedtls_mpi_bitlen(&rsa->N);
    if (bits > KESTRO_CRYPTO_RSA_READ_MAX_BITS) break;
    if (mbedtls_rsa_check_privkey(rsa) != 0) break;

    scratch = static_cast<unsigned char*>(std::malloc(scratch_size));
    if (scratch == nullptr) break;
    // The one encoding of this key: the bytes given and nothing else.
    std::size_t size = scratch_size;
    if (kestro_crypto_rsa_write_private_key_der(rsa, scratch, &size) != 1 || size != der_length ||
        std::memcmp(scratch + scratch_size - size, der, der_length) != 0) {
      break;
    }

    mbedtls_platform_zeroize(scratch, scratch_size);
    public_size = scratch_size;
    if (kestro_crypto_rsa_write_public_key_der(&pk, scratch, &public_size) != 1) break;
    public_key_der = static_cast<char*>(std::malloc(public_size));
    der_copy = static_cast<char*>(std::malloc(der_length));
    if (public_key_der == nullptr || der_copy == nullptr) break;
    std::memcpy(public_key_der, scratch + scratch_size - public_size, public_size);
    std::memcpy(der_copy, der, der_length);

    set_words(*rsa, private_key);
    private_key->der = der_copy;
    private_key->der_length = der_length;
    private_key->public_key_der = public_key_der;
    private_key->public_key_length = public_size;
    der_copy = nullptr;
    public_key_der = nullptr;
    if (opt_bits != nullptr) *opt_bits = bits;
    result = 1;
  } while (false);

  std::free(der_copy);  // only when the call failed, and then it holds nothing yet
  std::free(public_key_der);
  if (scratch != nullptr) {
    mbedtls_platform_zeroize(scratch, scratch_size);
    std::free(scratch);
  }
  mbedtls_pk_free(&pk);
  return result;
}
