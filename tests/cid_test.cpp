#include "zavu/cid/cid.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "kestro/crypto/encoding/base58.h"
#include "kestro/crypto/hashing/sha256.h"
#include "mh/multihash.h"

namespace {

// SHA-256 of "Hello, World!", from: printf 'Hello, World!' | sha256sum
constexpr std::array<unsigned char, 32> kHelloDigest = {
    0xdf, 0xfd, 0x60, 0x21, 0xbb, 0x2b, 0xd5, 0xb0, 0xaf, 0x67, 0x62, 0x90, 0x80, 0x9e, 0xc3, 0xa5,
    0x31, 0x91, 0xdd, 0x81, 0xc7, 0xf7, 0x0a, 0x4b, 0x28, 0x68, 0x8a, 0x36, 0x21, 0x82, 0x98, 0x6f};

std::vector<unsigned char> hello_multihash() {
  std::vector<unsigned char> mh(2 + kHelloDigest.size());
  mh[0] = 0x12;
  mh[1] = 0x20;
  std::copy(kHelloDigest.begin(), kHelloDigest.end(), mh.begin() + 2);
  return mh;
}

TEST(CidTest, CodecCodes) {
  // The codes of today's codec table: raw is 0x55 (0x72 is a public key),
  // JSON 0x0200, an Ethereum transaction 0x93.
  EXPECT_EQ(CID_RAW, 0x55);
  EXPECT_EQ(CID_PROTOBUF, 0x70);
  EXPECT_EQ(CID_CBOR, 0x71);
  EXPECT_EQ(CID_PUBLIC_KEY, 0x72);
  EXPECT_EQ(CID_JSON, 0x0200);
  EXPECT_EQ(CID_ETHEREUM_BLOCK, 0x90);
  EXPECT_EQ(CID_ETHEREUM_TX, 0x93);
  EXPECT_EQ(CID_BITCOIN_BLOCK, 0xb0);
  EXPECT_EQ(CID_BITCOIN_TX, 0xb1);
  EXPECT_EQ(CID_ZCASH_BLOCK, 0xc0);
  EXPECT_EQ(CID_ZCASH_TX, 0xc1);
}

TEST(CidTest, Sha256HelperGivesTheStandardDigest) {
  const char* text = "Hello, World!";
  std::array<unsigned char, 32> digest{};
  EXPECT_EQ(kestro_crypto_hashing_sha256(reinterpret_cast<const unsigned char*>(text),
                                         std::strlen(text), digest.data()),
            1);
  EXPECT_EQ(digest, kHelloDigest);
}

TEST(CidTest, NewCopiesTheGivenBytes) {
  unsigned char hash[] = {'A', 'B', 'C', '1', '2', '3'};
  Cid cid{};
  ASSERT_EQ(cid_new(0, hash, sizeof hash, 'p', &cid), 1);
  EXPECT_EQ(cid.version, 0);
  EXPECT_EQ(cid.codec, 0x70);
  ASSERT_EQ(cid.hash_length, 6u);
  EXPECT_NE(cid.hash, hash);
  hash[0] = 'Z';
  EXPECT_EQ(std::memcmp(cid.hash, "ABC123", 6), 0) << "the record owns its own copy";
  EXPECT_EQ(cid_free(&cid), 1);
  EXPECT_EQ(cid.hash, nullptr);
  EXPECT_EQ(cid_free(&cid), 1) << "a second release does nothing";
}

TEST(CidTest, NewKeepsHighCodecsAsTheirBitPattern) {
  const unsigned char hash[] = {1};
  Cid cid{};
  ASSERT_EQ(cid_new(1, hash, 1, static_cast<char>(CID_ZCASH_TX), &cid), 1);
  EXPECT_EQ(static_cast<unsigned char>(cid.codec), 0xc1);
  EXPECT_EQ(cid.version, 1);
  cid_free(&cid);
}

TEST(CidTest, NewWithAnEmptyHashStillOwnsABuffer) {
  Cid cid{};
  ASSERT_EQ(cid_new(0, nullptr, 0, 'p', &cid), 1);
  EXPECT_NE(cid.hash, nullptr);
  EXPECT_EQ(cid.hash_length, 0u);
  cid_free(&cid);
}

TEST(CidTest, FreeOnAClearedRecord) {
  Cid cid{};
  EXPECT_EQ(cid_free(&cid), 1);
}

TEST(CidTest, CastTakesTheDigestOfASha256Multihash) {
  std::vector<unsigned char> mh = hello_multihash();
  Cid cid{};
  ASSERT_EQ(cid_cast(mh.data(), mh.size(), &cid), 1);
  EXPECT_EQ(cid.version, 0);
  EXPECT_EQ(cid.codec, static_cast<char>(CID_PROTOBUF));
  ASSERT_EQ(cid.hash_length, 32u);
  std::fill(mh.begin(), mh.end(), 0);
  EXPECT_EQ(std::memcmp(cid.hash, kHelloDigest.data(), 32), 0)
      << "overwriting the multihash leaves the CID unchanged";
  EXPECT_EQ(cid_free(&cid), 1);
}

TEST(CidTest, CastRefusesAnythingButA34ByteSha256MultihashAndLeavesTheRecord) {
  struct Case {
    const char* reason;
    std::vector<unsigned char> bytes;
  };
  std::vector<unsigned char> sha1 = hello_multihash();
  sha1[0] = 0x11;
  std::vector<unsigned char> sha512 = hello_multihash();
  sha512[0] = 0x13;
  std::vector<unsigned char> long_digest = hello_multihash();
  long_digest[1] = 0x40;
  std::vector<unsigned char> short_one = hello_multihash();
  short_one.pop_back();
  std::vector<unsigned char> long_one = hello_multihash();
  long_one.push_back(0);
  std::vector<unsigned char> varint = hello_multihash();
  varint[0] = 0x92;

  const Case cases[] = {
      {"33 bytes", short_one},
      {"35 bytes", long_one},
      {"SHA-1 code", sha1},
      {"SHA2-512 code", sha512},
      {"64-byte digest", long_digest},
      {"varint code", varint},
      {"empty", {}},
  };
  for (const Case& c : cases) {
    unsigned char marker = 0;
    Cid cid{7, 'x', &marker, 99};
    EXPECT_EQ(cid_cast(c.bytes.data(), c.bytes.size(), &cid), 0) << c.reason;
    EXPECT_EQ(cid.version, 7) << c.reason;
    EXPECT_EQ(cid.codec, 'x') << c.reason;
    EXPECT_EQ(cid.hash, &marker) << c.reason;
    EXPECT_EQ(cid.hash_length, 99u) << c.reason;
  }
}

TEST(CidTest, CastReadsNoByteWhenTheSizeIsWrong) {
  Cid cid{};
  EXPECT_EQ(cid_cast(nullptr, 0, &cid), 0);
  EXPECT_EQ(cid_cast(nullptr, 33, &cid), 0);
}

// ---- The text form of version 0 CIDs ----

const std::string kZeroCidText = "QmNLei78zWmzUdbeRB3CiUfAizWUrbeeZh5K1rhAQKCh51";

int decode_text(const std::string& text, Cid* cid) {
  // Held in a buffer of exactly its length, so that the sanitizers see any
  // read past it.
  const std::vector<unsigned char> exact(text.begin(), text.end());
  return cid_decode_from_string(exact.data(), exact.size(), cid);
}

std::string base58_of(const std::vector<unsigned char>& bytes) {
  std::vector<unsigned char> text(kestro_crypto_encoding_base58_encode_size(bytes.size()) + 1);
  unsigned char* out = text.data();
  std::size_t len = text.size();
  EXPECT_EQ(kestro_crypto_encoding_base58_encode(bytes.data(), bytes.size(), &out, &len), 1);
  return std::string(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(len - 1));
}

TEST(CidTest, DecodeFromStringKeepsTheWholeMultihash) {
  Cid cid{};
  ASSERT_EQ(decode_text(kZeroCidText, &cid), 1);
  EXPECT_EQ(cid.version, 0);
  EXPECT_EQ(cid.codec, static_cast<char>(CID_PROTOBUF));
  ASSERT_EQ(cid.hash_length, 34u);
  std::vector<unsigned char> expected(34, 0);
  expected[0] = 0x12;
  expected[1] = 0x20;
  EXPECT_EQ(std::vector<unsigned char>(cid.hash, cid.hash + 34), expected);
  EXPECT_EQ(cid_free(&cid), 1);
}

// Every "Qm" text of 46 digits decodes to 34 bytes beginning 0x12 and
// 0x1e-0x22; only 0x12 0x20 is a SHA2-256 multihash with its 32-byte digest.
TEST(CidTest, DecodeFromStringTakesOnlyASha256Header) {
  const auto text_of = [](unsigned char second, unsigned char fill) {
    std::vector<unsigned char> mh(34, fill);
    mh[0] = 0x12;
    mh[1] = second;
    return base58_of(mh);
  };
  struct Case {
    const char* reason;
    std::string text;
    int expected;
  };
  const Case cases[] = {
      {"44 '1': length byte 0x1e", "Qm" + std::string(44, '1'), 0},
      {"44 'z': length byte 0x22, a digest past the 32 bytes present", "Qm" + std::string(44, 'z'),
       0},
      {"highest text below 12 20", text_of(0x1f, 0xff), 0},
      {"lowest text above 12 20 ff..ff", text_of(0x21, 0x00), 0},
      {"lowest 12 20 text", text_of(0x20, 0x00), 1},
      {"highest 12 20 text", text_of(0x20, 0xff), 1},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(c.text.size(), 46u) << c.reason;
    ASSERT_EQ(c.text.substr(0, 2), "Qm") << c.reason;
    unsigned char marker = 0;
    Cid cid{7, 'x', &marker, 99};
    ASSERT_EQ(decode_text(c.text, &cid), c.expected) << c.reason << ": " << c.text;
    if (c.expected == 0) {
      EXPECT_EQ(cid.hash, &marker) << c.reason << ": the record is left as it was";
      EXPECT_EQ(cid.version, 7) << c.reason;
      continue;
    }
    ASSERT_EQ(cid.hash_length, 34u);
    EXPECT_EQ(cid.hash[0], 0x12) << c.reason;
    EXPECT_EQ(cid.hash[1], 0x20) << c.reason;
    cid_free(&cid);
  }
}

TEST(CidTest, DecodeFromStringRefusalsLeaveTheRecord) {
  const auto with = [](std::size_t pos, char c) {
    std::string t = kZeroCidText;
    t[pos] = c;
    return t;
  };
  struct Case {
    const char* reason;
    std::string text;
  };
  const Case cases[] = {
      {"45 characters", kZeroCidText.substr(0, 45)},
      {"47 characters", kZeroCidText + "1"},
      {"empty", ""},
      {"Qn", with(1, 'n')},
      {"qm", with(0, 'q')},
      {"multibase prefix", "z" + kZeroCidText},
      {"digit 0", with(20, '0')},
      {"letter O", with(20, 'O')},
      {"letter I", with(20, 'I')},
      {"letter l", with(45, 'l')},
      {"a NUL", with(30, '\0')},
      {"a byte of 0x80 and above", with(30, '\xe9')},
  };
  for (const Case& c : cases) {
    unsigned char marker = 0;
    Cid cid{7, 'x', &marker, 99};
    EXPECT_EQ(decode_text(c.text, &cid), 0) << c.reason;
    EXPECT_EQ(cid.version, 7) << c.reason;
    EXPECT_EQ(cid.codec, 'x') << c.reason;
    EXPECT_EQ(cid.hash, &marker) << c.reason;
    EXPECT_EQ(cid.hash_length, 99u) << c.reason;
  }
}

// A multihash written as text and read back gives the same multihash, and
// casting that gives the digest cid_cast takes from the original.
TEST(CidTest, TextRoundTripsWithCast) {
  std::mt19937 rng(34);
  std::vector<std::vector<unsigned char>> multihashes = {hello_multihash()};
  for (int i = 0; i < 200; ++i) {
    std::vector<unsigned char> mh = {0x12, 0x20};
    for (int b = 0; b < 32; ++b) mh.push_back(static_cast<unsigned char>(rng()));
    multihashes.push_back(mh);
  }
  for (const auto& mh : multihashes) {
    const std::string text = base58_of(mh);
    ASSERT_EQ(text.size(), 46u);
    ASSERT_EQ(text.substr(0, 2), "Qm");
    Cid from_text{};
    ASSERT_EQ(decode_text(text, &from_text), 1) << text;
    ASSERT_EQ(std::vector<unsigned char>(from_text.hash, from_text.hash + from_text.hash_length),
              mh);
    Cid cast{};
    ASSERT_EQ(cid_cast(from_text.hash, from_text.hash_length, &cast), 1);
    Cid original{};
    ASSERT_EQ(cid_cast(mh.data(), mh.size(), &original), 1);
    EXPECT_EQ(std::vector<unsigned char>(cast.hash, cast.hash + cast.hash_length),
              std::vector<unsigned char>(original.hash, original.hash + original.hash_length));
    cid_free(&from_text);
    cid_free(&cast);
    cid_free(&original);
  }
  EXPECT_EQ(base58_of(hello_multihash()), "QmdR1iHsUocy7pmRHBhNa9znM8eh8Mwqq5g5vcw8MDMXTt");
}

}  // namespace
