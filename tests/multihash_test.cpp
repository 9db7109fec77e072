#include "mh/multihash.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

namespace {

TEST(MultihashTest, ConstantsHaveTheirPublishedValues) {
  EXPECT_EQ(MH_E_NO_ERROR, 0);
  EXPECT_EQ(MH_E_UNKNOWN_CODE, -1);
  EXPECT_EQ(MH_E_TOO_SHORT, -2);
  EXPECT_EQ(MH_E_TOO_LONG, -3);
  EXPECT_EQ(MH_E_VARINT_NOT_SUPPORTED, -4);
  EXPECT_EQ(MH_E_DIGSET_TOO_LONG, -5);
  EXPECT_EQ(MH_E_LAST, -5);

  // BLAKE2b-512 and BLAKE2s-256 in today's table (0x40 and 0x41 belonged to a
  // retired revision of it).
  const std::vector<int> expected = {0x11, 0x12, 0x13, 0x14,   0x15,  0x16,
                                     0x17, 0x18, 0x19, 0xb240, 0xb260};
  ASSERT_EQ(MH_H_COUNT, 11);
  EXPECT_EQ(std::vector<int>(std::begin(mh_all_hashes), std::end(mh_all_hashes)), expected);
  EXPECT_EQ(MH_H_SHA2_256, 0x12);
  EXPECT_EQ(MH_H_IDENTITY, 0x00);
}

TEST(MultihashTest, NewLengthIsDigestPlusTwoWhateverTheCode) {
  EXPECT_EQ(mh_new_length(MH_H_SHA2_256, 32), 34);
  EXPECT_EQ(mh_new_length(0x7f, 32), 34);
  EXPECT_EQ(mh_new_length(-1, 0), 2);
  EXPECT_EQ(mh_new_length(MH_H_SHA1, 127), 129);
}

TEST(MultihashTest, NewWritesHeaderAndDigestThatTheReadersReadBack) {
  std::array<unsigned char, 32> digest{};
  for (std::size_t i = 0; i < digest.size(); ++i) digest[i] = static_cast<unsigned char>(0xa0 + i);
  std::array<unsigned char, 34> buffer{};

  ASSERT_EQ(mh_new(buffer.data(), MH_H_SHA2_256, digest.data(), digest.size()), MH_E_NO_ERROR);
  EXPECT_EQ(buffer[0], 0x12);
  EXPECT_EQ(buffer[1], 0x20);
  EXPECT_EQ(std::memcmp(buffer.data() + 2, digest.data(), digest.size()), 0);

  EXPECT_EQ(mh_multihash_hash(buffer.data(), buffer.size()), 18);
  EXPECT_EQ(mh_multihash_length(buffer.data(), buffer.size()), 32);
  const unsigned char* found = nullptr;
  std::size_t found_length = 0;
  ASSERT_EQ(mh_multihash_digest(buffer.data(), buffer.size(), &found, &found_length),
            MH_E_NO_ERROR);
  EXPECT_EQ(found, buffer.data() + 2) << "the digest is not copied";
  EXPECT_EQ(found_length, 32u);
}

TEST(MultihashTest, NewAcceptsEveryOneByteCodeUnlookedUp) {
  const unsigned char digest[1] = {0x55};
  unsigned char buffer[3] = {};
  ASSERT_EQ(mh_new(buffer, 0x7f, digest, 1), MH_E_NO_ERROR);
  EXPECT_EQ(mh_multihash_hash(buffer, sizeof buffer), 0x7f) << "codes are never looked up";
  ASSERT_EQ(mh_new(buffer, 0x00, digest, 1), MH_E_NO_ERROR);
  EXPECT_EQ(mh_multihash_hash(buffer, sizeof buffer), 0x00);
}

TEST(MultihashTest, NewAcceptsAnEmptyDigestThatNoReaderAccepts) {
  unsigned char buffer[2] = {0xee, 0xee};
  ASSERT_EQ(mh_new(buffer, MH_H_SHA2_256, nullptr, 0), MH_E_NO_ERROR);
  EXPECT_EQ(buffer[0], 0x12);
  EXPECT_EQ(buffer[1], 0x00);
  EXPECT_EQ(mh_multihash_hash(buffer, 2), MH_E_TOO_SHORT);
  EXPECT_EQ(mh_multihash_length(buffer, 2), MH_E_TOO_SHORT);
}

TEST(MultihashTest, NewRefusalsLeaveTheBufferUntouched) {
  struct Case {
    const char* reason;
    int code;
    std::size_t digest_len;
    int expected;
  };
  const Case cases[] = {
      {"digest of 128 bytes", MH_H_SHA2_256, 128, MH_E_DIGSET_TOO_LONG},
      {"code with bit 7 set is tested before the length", 0x80, 200, MH_E_VARINT_NOT_SUPPORTED},
      {"code 0xff", 0xff, 32, MH_E_VARINT_NOT_SUPPORTED},
      {"negative code has bit 7 set", -1, 32, MH_E_VARINT_NOT_SUPPORTED},
      // Codes above 0xff with bit 7 clear: their low byte is another function.
      {"0x112 would be written as 0x12, SHA2-256", 0x112, 32, MH_E_VARINT_NOT_SUPPORTED},
      {"0x1012 would be written as 0x12, SHA2-256", 0x1012, 32, MH_E_VARINT_NOT_SUPPORTED},
      {"0xb220 would be written as 0x20", 0xb220, 32, MH_E_VARINT_NOT_SUPPORTED},
      {"0x100 would be written as 0x00, identity", 0x100, 1, MH_E_VARINT_NOT_SUPPORTED},
  };
  const std::vector<unsigned char> digest(200, 0x11);
  for (const Case& c : cases) {
    std::vector<unsigned char> buffer(c.digest_len + 2, 0xcc);
    EXPECT_EQ(mh_new(buffer.data(), c.code, digest.data(), c.digest_len), c.expected) << c.reason;
    EXPECT_EQ(buffer, std::vector<unsigned char>(c.digest_len + 2, 0xcc)) << c.reason;
  }
}

// Every reader validates in the same order before it reads a byte beyond
// what it needs, and answers the same error.
TEST(MultihashTest, ReadersRefuseMalformedInputInOrder) {
  struct Case {
    const char* reason;
    std::vector<unsigned char> bytes;
    std::size_t len;  // what the caller says it holds
    int expected;
  };
  const Case cases[] = {
      {"no bytes", {}, 0, MH_E_TOO_SHORT},
      {"one byte", {0x12}, 1, MH_E_TOO_SHORT},
      {"two bytes", {0x12, 0x20}, 2, MH_E_TOO_SHORT},
      {"two bytes with a varint code", {0x92, 0x20}, 2, MH_E_TOO_SHORT},
      {"digest length 0", {0x12, 0x00, 0xaa}, 3, MH_E_TOO_SHORT},
      {"code with top bit", {0x92, 0x20, 0xaa}, 3, MH_E_VARINT_NOT_SUPPORTED},
      {"length with top bit", {0x12, 0xa0, 0xaa}, 3, MH_E_VARINT_NOT_SUPPORTED},
      {"both with top bit", {0x80, 0x80, 0xaa}, 3, MH_E_VARINT_NOT_SUPPORTED},
      {"length 0x80", {0x12, 0x80, 0xaa}, 3, MH_E_VARINT_NOT_SUPPORTED},
  };
  for (const Case& c : cases) {
    // Reading stops at what the length allows: a null pointer stands for "no bytes".
    const unsigned char* mh = c.bytes.empty() ? nullptr : c.bytes.data();
    EXPECT_EQ(mh_multihash_hash(mh, c.len), c.expected) << c.reason;
    EXPECT_EQ(mh_multihash_length(mh, c.len), c.expected) << c.reason;

    const unsigned char sentinel = 0;
    const unsigned char* digest = &sentinel;
    std::size_t digest_len = 99;
    EXPECT_EQ(mh_multihash_digest(mh, c.len, &digest, &digest_len), c.expected) << c.reason;
    EXPECT_EQ(digest, &sentinel) << c.reason;
    EXPECT_EQ(digest_len, 99u) << c.reason;
  }
}

// The length byte is checked against the bytes given: a digest that runs past
// them is refused, bytes after the digest are the caller's and allowed.
TEST(MultihashTest, ReadersRefuseADigestLongerThanTheBytesGiven) {
  struct Case {
    const char* reason;
    unsigned char length_byte;
    std::size_t len;  // bytes given, header included
    int expected;     // of mh_multihash_length
  };
  const Case cases[] = {
      {"32 announced, 1 present", 0x20, 3, MH_E_TOO_SHORT},
      {"32 announced, 31 present", 0x20, 33, MH_E_TOO_SHORT},
      {"34 announced, 32 present (Qm and 44 z)", 0x22, 34, MH_E_TOO_SHORT},
      {"127 announced, 126 present", 0x7f, 128, MH_E_TOO_SHORT},
      {"32 announced, 32 present", 0x20, 34, 32},
      {"1 announced, 1 present", 0x01, 3, 1},
      {"30 announced, 32 present: two bytes follow", 0x1e, 34, 30},
      {"127 announced, 127 present", 0x7f, 129, 127},
  };
  for (const Case& c : cases) {
    // Exactly `len` bytes on the heap, so that the sanitizers see any read past them.
    std::vector<unsigned char> bytes(c.len, 0xaa);
    bytes[0] = MH_H_SHA2_256;
    bytes[1] = c.length_byte;
    EXPECT_EQ(mh_multihash_length(bytes.data(), c.len), c.expected) << c.reason;
    EXPECT_EQ(mh_multihash_hash(bytes.data(), c.len), c.expected < 0 ? c.expected : 0x12)
        << c.reason;

    const unsigned char sentinel = 0;
    const unsigned char* digest = &sentinel;
    std::size_t digest_len = 99;
    const int status = mh_multihash_digest(bytes.data(), c.len, &digest, &digest_len);
    if (c.expected < 0) {
      EXPECT_EQ(status, c.expected) << c.reason;
      EXPECT_EQ(digest, &sentinel) << c.reason;
      EXPECT_EQ(digest_len, 99u) << c.reason;
    } else {
      EXPECT_EQ(status, MH_E_NO_ERROR) << c.reason;
      EXPECT_EQ(digest, bytes.data() + 2) << c.reason;
      EXPECT_EQ(digest_len, static_cast<std::size_t>(c.expected)) << c.reason;
    }
  }
}

TEST(MultihashTest, LongestReadableDigest) {
  std::vector<unsigned char> buffer(129, 0x01);
  std::vector<unsigned char> digest(127, 0x42);
  ASSERT_EQ(mh_new(buffer.data(), MH_H_SHA2_512, digest.data(), digest.size()), MH_E_NO_ERROR);
  EXPECT_EQ(mh_multihash_length(buffer.data(), buffer.size()), 127);
}

}  // namespace
