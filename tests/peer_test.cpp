// Peer ids and key records, against independent derivations: Mbed TLS's own
// public-key writer and SHA-256, the test's own record framing and the plain
// Base58 oracle.

#include "zavu/repo/config/peer.h"

#include <gtest/gtest.h>
#include <mbedtls/pk.h>
#include <mbedtls/sha256.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "base58_oracle.h"
#include "repo/stored_private_key.h"
#include "repo_fixture.h"
#include "zavu/repo/config/identity.h"

namespace {

// The peer id of a parsed key, derived without the library: the public key
// as Mbed TLS writes it, the record, SHA-256, 12 20 and the digest, Base58.
std::string independent_peer_id(mbedtls_pk_context* pk) {
  // Mbed TLS writes DER at the end of the buffer and returns its length, so the key is the last n
  // bytes and not the first.
  std::vector<unsigned char> buf(4096);
  const int n = mbedtls_pk_write_pubkey_der(pk, buf.data(), buf.size());
  EXPECT_GT(n, 0);
  const std::vector<unsigned char> spki(buf.end() - n, buf.end());
  const std::vector<unsigned char> record = key_record(spki);
  // 0x20 is 32, the size of the SHA-256 digest that follows, which makes the multihash 34 bytes
  // long.
  std::vector<unsigned char> multihash = {0x12, 0x20};
  unsigned char digest[32];
  EXPECT_EQ(mbedtls_sha256_ret(record.data(), record.size(), digest, 0), 0);
  multihash.insert(multihash.end(), std::begin(digest), std::end(digest));
  unsigned char text[64];
  // Holds the room on the way in and the size of the text on the way out. That size includes the
  // terminator, hence the - 1 when the string is built.
  std::size_t text_size = sizeof text;
  EXPECT_EQ(base58_oracle_encode(multihash.data(), multihash.size(), text, &text_size), 1);
  return std::string(reinterpret_cast<const char*>(text), text_size - 1);
}

std::string library_peer_id(const char* der, std::size_t length) {
  char id[REPO_CONFIG_PEER_ID_SIZE];
  EXPECT_EQ(repo_config_peer_id_from_public_key(reinterpret_cast<const unsigned char*>(der), length,
                                                id, sizeof id),
            1);
  return id;
}

// The stored private key of the checks, whose peer id is known.
TEST(PeerIdTest, OfTheStoredKey) {
  // The same DER goes down two paths, through Mbed TLS's parser and through the library's own, and
  // both must end in the same literal id. A mistake shared by the two derivations would still
  // differ from the literal.
  const std::vector<unsigned char> record = base64_bytes(CHECKS_STORED_PRIVATE_KEY);
  const std::optional<std::vector<unsigned char>> der = key_of_record(record);
  ASSERT_TRUE(der.has_value());
  mbedtls_pk_context pk;
  mbedtls_pk_init(&pk);
  ASSERT_EQ(mbedtls_pk_parse_key(&pk, der->data(), der->size(), nullptr, 0), 0);
  EXPECT_EQ(independent_peer_id(&pk), "QmTjWFJdgD4DnU4CbdXmUcfWzeAgSNmZY5jJAZDCmfQrTu");

  RsaPrivateKey key{};
  ASSERT_EQ(kestro_crypto_rsa_read_private_key_der(der->data(), der->size(), &key, nullptr), 1);
  // The public key is passed with its length because DER is binary and may hold zero bytes.
  EXPECT_EQ(library_peer_id(key.public_key_der, key.public_key_length),
            "QmTjWFJdgD4DnU4CbdXmUcfWzeAgSNmZY5jJAZDCmfQrTu");
  kestro_crypto_rsa_rsa_private_key_free(&key);
  mbedtls_pk_free(&pk);
}

TEST(PeerIdTest, OfFreshKeysMatchesTheIndependentDerivation) {
  // 1026 bits is 128 whole bytes and 2 bits more, so the modulus does not fill its leading byte,
  // unlike the other two sizes.
  for (const unsigned long bits : {1024ul, 1026ul, 2048ul}) {
    SCOPED_TRACE(bits);
    Identity identity{};
    ASSERT_EQ(repo_config_identity_new(&identity, bits), 1);
    mbedtls_pk_context pk;
    mbedtls_pk_init(&pk);
    ASSERT_EQ(
        mbedtls_pk_parse_key(&pk, reinterpret_cast<const unsigned char*>(identity.private_key.der),
                             identity.private_key.der_length, nullptr, 0),
        0);
    const std::string expected = independent_peer_id(&pk);
    // A multihash that starts with 12 20 and has 34 bytes gives 46 Base58 characters starting with
    // "Qm", whatever the digest. This checks the test's own derivation before the library is
    // measured against it.
    EXPECT_EQ(expected.size(), 46u);
    EXPECT_EQ(expected.rfind("Qm", 0), 0u);
    EXPECT_EQ(library_peer_id(identity.private_key.public_key_der,
                              identity.private_key.public_key_length),
              expected);

    ASSERT_EQ(repo_config_identity_derive_peer_id(&identity), 1);
    EXPECT_STREQ(identity.peer_id, expected.c_str());
    // Kept to show that the second call puts a new text in place: the address must change while
    // the characters stay the same.
    char* first = identity.peer_id;
    ASSERT_EQ(repo_config_identity_derive_peer_id(&identity), 1) << "the old text is released";
    EXPECT_NE(identity.peer_id, first);
    EXPECT_STREQ(identity.peer_id, expected.c_str());
    mbedtls_pk_free(&pk);
    repo_config_identity_free(&identity);
    EXPECT_EQ(identity.peer_id, nullptr);
  }
}

TEST(PeerIdTest, RefusesASmallBufferOrNoKeyAndLeavesTheBufferAlone) {
  // An empty DER sequence, which is no real key. The rows that have room still succeed, so the id
  // is made from the bytes as given, without parsing them.
  const unsigned char spki[] = {0x30, 0x00};
  struct Case {
    const char* reason;
    std::size_t key_length;
    std::size_t capacity;
    int result;
  };
  const Case cases[] = {
      {"exact room", sizeof spki, REPO_CONFIG_PEER_ID_SIZE, 1},
      {"room to spare", sizeof spki, REPO_CONFIG_PEER_ID_SIZE + 5, 1},
      {"no room for the NUL", sizeof spki, REPO_CONFIG_PEER_ID_LEN, 0},
      {"no room", sizeof spki, 0, 0},
      {"no key bytes", 0, REPO_CONFIG_PEER_ID_SIZE, 0},
  };
  for (const Case& c : cases) {
    // Eight marker bytes beyond the full size, so that even the row with 5 bytes to spare has some
    // past its capacity.
    std::vector<char> id(REPO_CONFIG_PEER_ID_SIZE + 8, static_cast<char>(0xCC));
    EXPECT_EQ(repo_config_peer_id_from_public_key(spki, c.key_length, id.data(), c.capacity),
              c.result)
        << c.reason;
    if (c.result == 1) {
      EXPECT_EQ(std::strlen(id.data()), REPO_CONFIG_PEER_ID_LEN) << c.reason;
      for (std::size_t i = REPO_CONFIG_PEER_ID_SIZE; i < id.size(); ++i) {
        EXPECT_EQ(id[i], static_cast<char>(0xCC)) << c.reason << ": nothing past the NUL";
      }
    } else {
      for (char b : id) EXPECT_EQ(b, static_cast<char>(0xCC)) << c.reason << ": untouched";
    }
  }

  // A zeroed identity has no public key, so there is nothing to hash; the refusal must leave
  // peer_id null.
  Identity identity{};
  EXPECT_EQ(repo_config_identity_derive_peer_id(&identity), 0) << "no public key";
  EXPECT_EQ(identity.peer_id, nullptr);
}

// Record headers, the varint worked by hand from LEB128's rule (seven bits a
// byte, low group first, the top bit on every byte but the last).
TEST(KeyRecordTest, Headers) {
  struct Case {
    std::size_t length;
    std::vector<unsigned char> header;
  };
  // For 294, the low seven bits are 38 (0x26), written as a6 with the top bit set, and 294 / 128
  // leaves 2 for the last byte. SIZE_MAX has 64 bits: nine groups of seven and one bit over, so
  // its varint takes ten bytes.
  const Case cases[] = {
      {0, {0x08, 0x00, 0x12, 0x00}},
      {1, {0x08, 0x00, 0x12, 0x01}},
      {127, {0x08, 0x00, 0x12, 0x7f}},
      {128, {0x08, 0x00, 0x12, 0x80, 0x01}},
      {294, {0x08, 0x00, 0x12, 0xa6, 0x02}},   // a 2048-bit public key
      {1191, {0x08, 0x00, 0x12, 0xa7, 0x09}},  // the stored private key
      {16384, {0x08, 0x00, 0x12, 0x80, 0x80, 0x01}},
      {SIZE_MAX, {0x08, 0x00, 0x12, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}},
  };
  for (const Case& c : cases) {
    unsigned char header[REPO_CONFIG_KEY_RECORD_HEADER_MAX + 4];
    std::memset(header, 0xCC, sizeof header);
    const std::size_t size = repo_config_key_record_header(c.length, header);
    EXPECT_EQ(std::vector<unsigned char>(header, header + size), c.header) << c.length;
    // The byte just after the reported size must still be the marker, so the function writes no
    // more than it says.
    EXPECT_EQ(header[size], 0xCC) << c.length;
  }
}

TEST(KeyRecordTest, OpenTakesExactlyOneRecord) {
  const std::vector<unsigned char> key = {0x30, 0x01, 0x02};
  const std::vector<unsigned char> good = {0x08, 0x00, 0x12, 0x03, 0x30, 0x01, 0x02};
  ASSERT_EQ(good, key_record(key));
  const unsigned char* opened = nullptr;
  std::size_t opened_length = 0;
  ASSERT_EQ(repo_config_key_record_open(good.data(), good.size(), &opened, &opened_length), 1);
  // The key starts after 08 00 12 and the one length byte. As nothing is copied, the record must
  // outlive the pointer.
  EXPECT_EQ(opened, good.data() + 4) << "points into the record";
  EXPECT_EQ(opened_length, 3u);

  // A length of 0 is well formed: the record opens and yields an empty key, unlike the record
  // below that stops before its length.
  std::vector<unsigned char> empty_key = {0x08, 0x00, 0x12, 0x00};
  ASSERT_EQ(
      repo_config_key_record_open(empty_key.data(), empty_key.size(), &opened, &opened_length), 1);
  EXPECT_EQ(opened_length, 0u);

  struct Case {
    const char* reason;
    std::vector<unsigned char> record;
  };
  // 83 00 decodes to 3 just as 03 does, but is refused, so a length has a single accepted form. In
  // the 2^64 row nine bytes carry 63 bits, and the 02 in the tenth sets bit 64, one more than a
  // 64-bit size can hold.
  const Case cases[] = {
      {"no bytes", {}},
      {"header only, no length", {0x08, 0x00, 0x12}},
      {"another first field", {0x10, 0x00, 0x12, 0x03, 0x30, 0x01, 0x02}},
      {"key type 1, not RSA", {0x08, 0x01, 0x12, 0x03, 0x30, 0x01, 0x02}},
      {"another second field", {0x08, 0x00, 0x1a, 0x03, 0x30, 0x01, 0x02}},
      {"a byte too many", {0x08, 0x00, 0x12, 0x03, 0x30, 0x01, 0x02, 0x00}},
      {"a byte too few", {0x08, 0x00, 0x12, 0x03, 0x30, 0x01}},
      {"a longer varint than needed", {0x08, 0x00, 0x12, 0x83, 0x00, 0x30, 0x01, 0x02}},
      {"a varint that runs past the end", {0x08, 0x00, 0x12, 0x83}},
      {"a length of 2^64",
       {0x08, 0x00, 0x12, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x02}},
      {"an eleven-byte varint",
       {0x08, 0x00, 0x12, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}},
  };
  for (const Case& c : cases) {
    const unsigned char* key_out = nullptr;
    // An arbitrary value that no row encodes as its length; finding it again shows that a refusal
    // leaves both outputs alone.
    std::size_t length_out = 77;
    EXPECT_EQ(repo_config_key_record_open(c.record.data(), c.record.size(), &key_out, &length_out),
              0)
        << c.reason;
    EXPECT_EQ(key_out, nullptr) << c.reason;
    EXPECT_EQ(length_out, 77u) << c.reason;
  }
}

}  // namespace
