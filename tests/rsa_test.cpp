#include "kestro/crypto/rsa.h"

#include <gtest/gtest.h>
#include <mbedtls/asn1write.h>
#include <mbedtls/ecp.h>
#include <mbedtls/pk.h>

#include <climits>
#include <cstddef>
#include <cstring>
#include <functional>
#include <vector>

#include "alloc_failure.h"

namespace {

// A parsed copy of a generated key, for checking the encodings with Mbed
// TLS's own parsers.
struct ParsedKey {
  mbedtls_pk_context priv;
  mbedtls_pk_context pub;
  ParsedKey() {
    mbedtls_pk_init(&priv);
    mbedtls_pk_init(&pub);
  }
  ~ParsedKey() {
    mbedtls_pk_free(&priv);
    mbedtls_pk_free(&pub);
  }
  ParsedKey(const ParsedKey&) = delete;
  ParsedKey& operator=(const ParsedKey&) = delete;
  const mbedtls_rsa_context& priv_rsa() const { return *mbedtls_pk_rsa(priv); }
  const mbedtls_rsa_context& pub_rsa() const { return *mbedtls_pk_rsa(pub); }
};

const unsigned char* bytes(const char* p) { return reinterpret_cast<const unsigned char*>(p); }

std::vector<unsigned char> block(const char* p, std::size_t n) {
  return std::vector<unsigned char>(bytes(p), bytes(p) + n);
}

// The least significant 64 bits of a number, read independently of the
// generator through Mbed TLS's big-endian export.
std::uint64_t low64(const mbedtls_mpi& x) {
  unsigned char buf[8] = {};
  // A number shorter than 8 bytes is right-aligned, so this works for E too;
  // longer ones are reduced to their last 8 bytes first.
  mbedtls_mpi low;
  mbedtls_mpi_init(&low);
  mbedtls_mpi_copy(&low, &x);
  mbedtls_mpi mask;
  mbedtls_mpi_init(&mask);
  mbedtls_mpi_lset(&mask, 1);
  mbedtls_mpi_shift_l(&mask, 64);
  mbedtls_mpi_mod_mpi(&low, &low, &mask);
  EXPECT_EQ(mbedtls_mpi_write_binary(&low, buf, sizeof buf), 0);
  mbedtls_mpi_free(&low);
  mbedtls_mpi_free(&mask);
  std::uint64_t word = 0;
  for (unsigned char b : buf) word = word << 8 | b;
  return word;
}

// Fixed SubjectPublicKeyInfo prefix of a 2048-bit key, up to the modulus'
// leading zero byte.
const unsigned char kPublicPrefix2048[] = {0x30, 0x82, 0x01, 0x22, 0x30, 0x0D, 0x06, 0x09, 0x2A,
                                           0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01, 0x05,
                                           0x00, 0x03, 0x82, 0x01, 0x0F, 0x00, 0x30, 0x82, 0x01,
                                           0x0A, 0x02, 0x82, 0x01, 0x01, 0x00};
const unsigned char kExponentInteger[] = {0x02, 0x03, 0x01, 0x00, 0x01};

class RsaKeyTest : public testing::TestWithParam<unsigned long> {
 protected:
  void SetUp() override {
    ASSERT_EQ(kestro_crypto_rsa_generate_keypair(&key_, GetParam()), 1);
    ASSERT_NE(key_.der, nullptr);
    ASSERT_NE(key_.public_key_der, nullptr);
    ASSERT_EQ(mbedtls_pk_parse_key(&parsed_.priv, bytes(key_.der), key_.der_length, nullptr, 0), 0);
    ASSERT_EQ(mbedtls_pk_parse_public_key(&parsed_.pub, bytes(key_.public_key_der),
                                          key_.public_key_length),
              0);
  }
  void TearDown() override { kestro_crypto_rsa_rsa_private_key_free(&key_); }

  RsaPrivateKey key_{};
  ParsedKey parsed_;
};

TEST_P(RsaKeyTest, BothEncodingsParseToOneValidKeyOfTheRequestedSize) {
  const unsigned long bits = GetParam();
  ASSERT_EQ(mbedtls_pk_get_type(&parsed_.priv), MBEDTLS_PK_RSA);
  ASSERT_EQ(mbedtls_pk_get_type(&parsed_.pub), MBEDTLS_PK_RSA);
  const mbedtls_rsa_context& priv = parsed_.priv_rsa();
  const mbedtls_rsa_context& pub = parsed_.pub_rsa();

  EXPECT_EQ(mbedtls_mpi_bitlen(&priv.N), bits);
  EXPECT_EQ(mbedtls_rsa_check_privkey(&priv), 0);
  EXPECT_EQ(mbedtls_rsa_check_pub_priv(&pub, &priv), 0) << "same modulus and exponent";
  EXPECT_EQ(mbedtls_mpi_cmp_int(&priv.E, 65537), 0);
  EXPECT_EQ(key_.E, 65537u);

  // The eight words are the low 64 bits of the key's numbers.
  EXPECT_EQ(key_.N, low64(priv.N));
  EXPECT_EQ(key_.D, low64(priv.D));
  EXPECT_EQ(key_.P, low64(priv.P));
  EXPECT_EQ(key_.Q, low64(priv.Q));
  EXPECT_EQ(key_.DP, low64(priv.DP));
  EXPECT_EQ(key_.DQ, low64(priv.DQ));
  EXPECT_EQ(key_.QP, low64(priv.QP));
}

TEST_P(RsaKeyTest, PrivateEncodingIsPkcs1WithVersionZero) {
  const std::vector<unsigned char> der = block(key_.der, key_.der_length);
  ASSERT_GT(der.size(), 12u);
  EXPECT_EQ(der[0], 0x30);
  EXPECT_EQ(der[1], 0x82);
  EXPECT_EQ(static_cast<std::size_t>(der[2] << 8 | der[3]), der.size() - 4) << "outer length";
  // Version 0, then the modulus INTEGER of 256 bytes: with a leading 00 when
  // its top bit is set (2048 bits), without one for 2046 bits.
  const std::vector<unsigned char> version_and_modulus(der.begin() + 4, der.begin() + 12);
  if (GetParam() == 2048) {
    EXPECT_EQ(version_and_modulus,
              (std::vector<unsigned char>{0x02, 0x01, 0x00, 0x02, 0x82, 0x01, 0x01, 0x00}));
  } else {
    EXPECT_EQ(
        std::vector<unsigned char>(version_and_modulus.begin(), version_and_modulus.begin() + 7),
        (std::vector<unsigned char>{0x02, 0x01, 0x00, 0x02, 0x82, 0x01, 0x00}));
    EXPECT_GE(version_and_modulus[7], 0x20) << "2046 bits: the first byte holds 6 of them";
    EXPECT_LT(version_and_modulus[7], 0x40);
  }
}

TEST_P(RsaKeyTest, PublicEncodingIsSubjectPublicKeyInfo) {
  const std::vector<unsigned char> pub = block(key_.public_key_der, key_.public_key_length);
  ASSERT_GT(pub.size(), sizeof kPublicPrefix2048);
  if (GetParam() == 2048) {
    EXPECT_EQ(pub.size(), 294u);
    EXPECT_EQ(
        std::vector<unsigned char>(pub.begin(), pub.begin() + sizeof kPublicPrefix2048),
        std::vector<unsigned char>(std::begin(kPublicPrefix2048), std::end(kPublicPrefix2048)));
  } else {
    EXPECT_EQ(pub.size(), 293u) << "no leading 00 on the modulus";
  }
  EXPECT_EQ(std::vector<unsigned char>(pub.end() - sizeof kExponentInteger, pub.end()),
            std::vector<unsigned char>(std::begin(kExponentInteger), std::end(kExponentInteger)));
}

// The writers' contract: they fill from the end, need exactly the encoding's
// length, leave *size alone on failure, and never touch bytes in front of
// the encoding. Every capacity from 0 to the need + 1, on exact heap buffers.
// `failure` gives the result expected below the need.
void check_capacities(const std::vector<unsigned char>& expected,
                      const std::function<int(unsigned char*, std::size_t*)>& write,
                      const std::function<int(std::size_t)>& failure) {
  const std::size_t need = expected.size();
  for (std::size_t capacity = 0; capacity <= need + 1; ++capacity) {
    std::vector<unsigned char> buf(capacity, 0xCC);
    std::size_t size = capacity;
    const int ret = write(buf.data(), &size);
    if (capacity < need) {
      ASSERT_EQ(ret, failure(capacity)) << capacity;
      ASSERT_EQ(size, capacity) << "unchanged on failure";
      continue;
    }
    ASSERT_EQ(ret, 1) << capacity;
    ASSERT_EQ(size, need);
    EXPECT_EQ(std::vector<unsigned char>(buf.end() - need, buf.end()), expected);
    for (std::size_t i = 0; i < capacity - need; ++i) EXPECT_EQ(buf[i], 0xCC) << i;
  }
}

TEST_P(RsaKeyTest, PrivateWriterCapacities) {
  check_capacities(
      block(key_.der, key_.der_length),
      [&](unsigned char* buf, std::size_t* size) {
        return kestro_crypto_rsa_write_private_key_der(&parsed_.priv_rsa(), buf, size);
      },
      [](std::size_t) { return MBEDTLS_ERR_ASN1_BUF_TOO_SMALL; });
}

TEST_P(RsaKeyTest, PublicWriterCapacities) {
  const std::vector<unsigned char> expected = block(key_.public_key_der, key_.public_key_length);

  // The RSAPublicKey alone: the public writer needs one byte in front of it.
  std::vector<unsigned char> inner(expected.size());
  unsigned char* c = inner.data() + inner.size();
  const int inner_len = mbedtls_pk_write_pubkey(&c, inner.data(), &parsed_.pub);
  ASSERT_GT(inner_len, 0);
  const std::size_t rsa_public_key_len = static_cast<std::size_t>(inner_len);

  check_capacities(
      expected,
      [&](unsigned char* buf, std::size_t* size) {
        return kestro_crypto_rsa_write_public_key_der(&parsed_.pub, buf, size);
      },
      [&](std::size_t capacity) {
        return capacity == rsa_public_key_len ? 0 : MBEDTLS_ERR_ASN1_BUF_TOO_SMALL;
      });
}

// Reading the generator's encoding gives back the generator's record.
TEST_P(RsaKeyTest, ReaderGivesBackTheGeneratorsRecord) {
  RsaPrivateKey read{};
  std::size_t bits = 0;
  ASSERT_EQ(kestro_crypto_rsa_read_private_key_der(bytes(key_.der), key_.der_length, &read, &bits),
            1);
  EXPECT_EQ(bits, GetParam());
  EXPECT_EQ(block(read.der, read.der_length), block(key_.der, key_.der_length));
  EXPECT_NE(read.der, key_.der) << "a copy";
  EXPECT_EQ(block(read.public_key_der, read.public_key_length),
            block(key_.public_key_der, key_.public_key_length));
  EXPECT_EQ(std::memcmp(&read, &key_, offsetof(RsaPrivateKey, der)), 0) << "the eight words";
  kestro_crypto_rsa_rsa_private_key_free(&read);
}

INSTANTIATE_TEST_SUITE_P(Sizes, RsaKeyTest, testing::Values(2048ul, 2046ul),
                         [](const testing::TestParamInfo<unsigned long>& param_info) {
                           return "Bits" + std::to_string(param_info.param);
                         });

// Refused or failing sizes: the record keeps what it held. The DER fields are
// pre-set to sentinels that the generator must neither free nor replace.
TEST(RsaGenerateTest, FailingSizesLeaveTheEncodingsAlone) {
  struct Case {
    const char* reason;
    unsigned long bits;
    bool words_set;  // whether a key was generated before the failure
  };
  const Case cases[] = {
      {"odd size", 2047, false},
      {"below Mbed TLS's 128-bit minimum", 126, false},
      {"zero bits", 0, false},
      {"above UINT_MAX: would wrap to 2048", static_cast<unsigned long>(UINT_MAX) + 1 + 2048,
       false},
      {"private encoding larger than the scratch buffer", 3072, true},
  };
  for (const Case& c : cases) {
    char der_sentinel[1] = {'d'};
    char pub_sentinel[1] = {'p'};
    RsaPrivateKey key;
    std::memset(&key, 0x5A, sizeof key);
    key.der = der_sentinel;
    key.der_length = 1;
    key.public_key_der = pub_sentinel;
    key.public_key_length = 1;
    RsaPrivateKey before = key;

    EXPECT_EQ(kestro_crypto_rsa_generate_keypair(&key, c.bits), 0) << c.reason;
    EXPECT_EQ(key.der, der_sentinel) << c.reason;
    EXPECT_EQ(key.der_length, 1u) << c.reason;
    EXPECT_EQ(key.public_key_der, pub_sentinel) << c.reason;
    EXPECT_EQ(key.public_key_length, 1u) << c.reason;
    if (c.words_set) {
      EXPECT_EQ(key.E, 65537u) << c.reason;
    } else {
      EXPECT_EQ(std::memcmp(&key, &before, sizeof key), 0) << c.reason << ": record untouched";
    }
  }
}

// The generator's three blocks (scratch, private DER, public DER), each
// failed in turn: 0, nothing of the call left allocated but what the record
// is documented to keep.
TEST(RsaGenerateTest, FailedAllocations) {
  for (int fail_at = 1; fail_at <= 3; ++fail_at) {
    AllocationWatch watch(fail_at);
    RsaPrivateKey key{};
    EXPECT_EQ(kestro_crypto_rsa_generate_keypair(&key, 1024), 0) << fail_at;
    EXPECT_EQ(watch.calls(), fail_at);
    EXPECT_EQ(key.public_key_der, nullptr) << fail_at;
    if (fail_at == 3) {
      EXPECT_TRUE(watch.owns(key.der)) << "the private encoding stays with the record";
      EXPECT_EQ(watch.live(), 1);
    } else {
      EXPECT_EQ(key.der, nullptr) << fail_at;
      EXPECT_EQ(watch.live(), 0) << fail_at;
    }
    EXPECT_EQ(key.E, 65537u) << "the words are set before the first block";
    kestro_crypto_rsa_rsa_private_key_free(&key);
    EXPECT_EQ(watch.live(), 0) << fail_at;
  }
}

// DER writing for the refusal cases, front to back: a tag, a length in the
// shortest form, the content.
std::vector<unsigned char> der_element(unsigned char tag,
                                       const std::vector<unsigned char>& content) {
  std::vector<unsigned char> out = {tag};
  const std::size_t n = content.size();
  if (n < 0x80) {
    out.push_back(static_cast<unsigned char>(n));
  } else if (n < 0x100) {
    out.insert(out.end(), {0x81, static_cast<unsigned char>(n)});
  } else {
    out.insert(out.end(),
               {0x82, static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n)});
  }
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

// Everything but the one PKCS#1 DER encoding of an RSA key is refused, and
// the record is left as it was.
TEST(RsaReadTest, RefusesAnythingButTheOneEncodingOfAConsistentKey) {
  RsaPrivateKey key{};
  ASSERT_EQ(kestro_crypto_rsa_generate_keypair(&key, 1024), 1);
  const std::vector<unsigned char> der = block(key.der, key.der_length);
  ASSERT_EQ(der[1], 0x82) << "a two-byte outer length";

  // The same key as PKCS#8 PrivateKeyInfo: version 0, rsaEncryption, the
  // PKCS#1 encoding in an OCTET STRING.
  const std::vector<unsigned char> rsa_oid = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86,
                                              0xF7, 0x0D, 0x01, 0x01, 0x01};
  std::vector<unsigned char> algorithm = rsa_oid;
  algorithm.insert(algorithm.end(), {0x05, 0x00});
  std::vector<unsigned char> pkcs8_content = {0x02, 0x01, 0x00};
  const std::vector<unsigned char> algorithm_der = der_element(0x30, algorithm);
  const std::vector<unsigned char> octets = der_element(0x04, der);
  pkcs8_content.insert(pkcs8_content.end(), algorithm_der.begin(), algorithm_der.end());
  pkcs8_content.insert(pkcs8_content.end(), octets.begin(), octets.end());
  const std::vector<unsigned char> pkcs8 = der_element(0x30, pkcs8_content);

  mbedtls_pk_context pk;
  mbedtls_pk_init(&pk);
  ASSERT_EQ(mbedtls_pk_parse_key(&pk, der.data(), der.size(), nullptr, 0), 0);
  std::vector<unsigned char> pem(4096);
  ASSERT_EQ(mbedtls_pk_write_key_pem(&pk, pem.data(), pem.size()), 0);
  pem.resize(std::strlen(reinterpret_cast<const char*>(pem.data())) + 1);  // with its NUL
  mbedtls_pk_free(&pk);

  // An elliptic-curve key, in its own DER form.
  mbedtls_pk_context ec;
  mbedtls_pk_init(&ec);
  std::vector<unsigned char> ec_der(512);
  ASSERT_EQ(mbedtls_pk_setup(&ec, mbedtls_pk_info_from_type(MBEDTLS_PK_ECKEY)), 0);
  ASSERT_EQ(mbedtls_ecp_gen_key(
                MBEDTLS_ECP_DP_SECP256R1, mbedtls_pk_ec(ec),
                [](void*, unsigned char* out, std::size_t n) {
                  for (std::size_t i = 0; i < n; ++i)
                    out[i] = static_cast<unsigned char>(i * 7 + 1);
                  return 0;
                },
                nullptr),
            0);
  const int ec_len = mbedtls_pk_write_key_der(&ec, ec_der.data(), ec_der.size());
  ASSERT_GT(ec_len, 0);
  ec_der.erase(ec_der.begin(), ec_der.end() - ec_len);
  mbedtls_pk_free(&ec);

  std::vector<unsigned char> trailing = der;
  trailing.push_back(0x00);
  // The outer length in three bytes where two suffice.
  std::vector<unsigned char> long_length = {0x30, 0x83, 0x00};
  long_length.insert(long_length.end(), der.begin() + 2, der.end());
  // One byte of the private exponent changed: version (3 bytes), modulus
  // (132), exponent (5) after the 4-byte header, then D's header.
  std::vector<unsigned char> wrong_exponent = der;
  wrong_exponent[4 + 3 + 132 + 5 + 10] ^= 0x01;
  std::vector<unsigned char> truncated(der.begin(), der.end() - 1);
  const std::vector<unsigned char> oversized(KESTRO_CRYPTO_RSA_READ_MAX_BITS / 8 * 5,
                                             0x30);  // far above the largest such key

  struct Case {
    const char* reason;
    std::vector<unsigned char> input;
  };
  const Case cases[] = {
      {"no bytes", {}},
      {"PKCS#8 wrapping of the same key", pkcs8},
      {"PEM text of the same key", pem},
      {"an elliptic-curve key", ec_der},
      {"a byte after the encoding", trailing},
      {"a longer length form than needed", long_length},
      {"a private exponent that does not fit the key", wrong_exponent},
      {"one byte short", truncated},
      {"longer than the encoding of any key of the largest size", oversized},
  };
  for (const Case& c : cases) {
    RsaPrivateKey out;
    std::memset(&out, 0x5A, sizeof out);
    const RsaPrivateKey before = out;
    std::size_t bits = 7;
    EXPECT_EQ(kestro_crypto_rsa_read_private_key_der(c.input.data(), c.input.size(), &out, &bits),
              0)
        << c.reason;
    EXPECT_EQ(std::memcmp(&out, &before, sizeof out), 0) << c.reason << ": record untouched";
    EXPECT_EQ(bits, 7u) << c.reason;
  }
  kestro_crypto_rsa_rsa_private_key_free(&key);
}

// The reader's three blocks (scratch, public DER, private copy), each failed
// in turn: 0, the record untouched, nothing left allocated.
TEST(RsaReadTest, FailedAllocations) {
  RsaPrivateKey key{};
  ASSERT_EQ(kestro_crypto_rsa_generate_keypair(&key, 1024), 1);
  for (int fail_at = 1; fail_at <= 3; ++fail_at) {
    AllocationWatch watch(fail_at);
    RsaPrivateKey out{};
    EXPECT_EQ(kestro_crypto_rsa_read_private_key_der(bytes(key.der), key.der_length, &out, nullptr),
              0)
        << fail_at;
    EXPECT_EQ(out.der, nullptr) << fail_at;
    EXPECT_EQ(out.public_key_der, nullptr) << fail_at;
    EXPECT_EQ(watch.live(), 0) << fail_at;
  }
  {
    AllocationWatch watch;
    RsaPrivateKey out{};
    ASSERT_EQ(kestro_crypto_rsa_read_private_key_der(bytes(key.der), key.der_length, &out, nullptr),
              1);
    EXPECT_EQ(watch.calls(), 3) << "no block beyond the three";
    kestro_crypto_rsa_rsa_private_key_free(&out);
  }
  kestro_crypto_rsa_rsa_private_key_free(&key);
}

// The record is wiped whole: the eight words are parts of the private
// numbers (the low 64 bits of each prime and exponent), and neither encoding
// is released holding its bytes.
TEST(RsaFreeTest, WipesEveryByteTheRecordHeld) {
  AllocationWatch watch;
  RsaPrivateKey key{};
  ASSERT_EQ(kestro_crypto_rsa_generate_keypair(&key, 1024), 1);
  ASSERT_NE(key.P, 0u);
  EXPECT_EQ(kestro_crypto_rsa_rsa_private_key_free(&key), 1);
  const RsaPrivateKey zero{};
  EXPECT_EQ(std::memcmp(&key, &zero, sizeof key), 0) << "bytes left in the record";
  EXPECT_EQ(watch.freed_unwiped(), 0) << "blocks released with their bytes";
  EXPECT_EQ(watch.live(), 0);
}

TEST(RsaFreeTest, NullPointersAndRepeatedCallsAreHarmless) {
  RsaPrivateKey key{};
  EXPECT_EQ(kestro_crypto_rsa_rsa_private_key_free(&key), 1);

  key.der = static_cast<char*>(std::malloc(4));
  key.der_length = 4;
  key.public_key_der = static_cast<char*>(std::malloc(2));
  key.public_key_length = 2;
  EXPECT_EQ(kestro_crypto_rsa_rsa_private_key_free(&key), 1);
  EXPECT_EQ(key.der, nullptr);
  EXPECT_EQ(key.der_length, 0u);
  EXPECT_EQ(key.public_key_der, nullptr);
  EXPECT_EQ(key.public_key_length, 0u);
  EXPECT_EQ(kestro_crypto_rsa_rsa_private_key_free(&key), 1) << "second call";
}

}  // namespace
