/*
 * Exercises a multihash library through its C interface, in two layouts: one with a one-byte code
 * and a one-byte length, written by mh_new and read by the mh_multihash_ functions, and one with
 * both numbers as varints, written by mh_encode and read by mh_decode and mh_decode_prefix. Tests
 * mostly write into a buffer and read it back, or feed a table of byte strings to the readers and
 * compare status, outputs and offsets. Outputs are filled with marker values beforehand, so a
 * refusal that still writes something is noticed. The tests share constant vectors but no mutable
 * state, so they can run in any order.
 */
#include "mh/multihash.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "hex.h"

namespace {

using Bytes = std::vector<unsigned char>;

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
  // The count is asserted first, so a changed table stops the test here. The identity code 0x00 is
  // known to the library but is not among these eleven.
  ASSERT_EQ(MH_H_COUNT, 11);
  EXPECT_EQ(std::vector<int>(std::begin(mh_all_hashes), std::end(mh_all_hashes)), expected);
  EXPECT_EQ(MH_H_SHA2_256, 0x12);
  EXPECT_EQ(MH_H_IDENTITY, 0x00);
}

// The length is plain arithmetic, with no check of the code: even -1 with an empty digest gives 0
// + 2 = 2. A result from here therefore doesn't mean that mh_new will accept the same arguments.
TEST(MultihashTest, NewLengthIsDigestPlusTwoWhateverTheCode) {
  EXPECT_EQ(mh_new_length(MH_H_SHA2_256, 32), 34);
  EXPECT_EQ(mh_new_length(0x7f, 32), 34);
  EXPECT_EQ(mh_new_length(-1, 0), 2);
  EXPECT_EQ(mh_new_length(MH_H_SHA1, 127), 129);
}

TEST(MultihashTest, NewWritesHeaderAndDigestThatTheReadersReadBack) {
  std::array<unsigned char, 32> digest{};
  // The bytes run from 0xa0 to 0xbf, all different, so a digest written shifted or in the wrong
  // order fails the comparison below.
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
  // The reader hands back a pointer into the caller's buffer, two bytes in, so the result is valid
  // only as long as that buffer lives and stays unchanged.
  ASSERT_EQ(mh_multihash_digest(buffer.data(), buffer.size(), &found, &found_length),
            MH_E_NO_ERROR);
  EXPECT_EQ(found, buffer.data() + 2) << "the digest is not copied";
  EXPECT_EQ(found_length, 32u);
}

TEST(MultihashTest, NewAcceptsEveryOneByteCodeUnlookedUp) {
  const unsigned char digest[1] = {0x55};
  unsigned char buffer[3] = {};
  // 0x7f is the largest code that fits without bit 7, and the function table has no entry for it.
  // Writer and readers judge a code here by its range alone.
  ASSERT_EQ(mh_new(buffer, 0x7f, digest, 1), MH_E_NO_ERROR);
  EXPECT_EQ(mh_multihash_hash(buffer, sizeof buffer), 0x7f) << "codes are never looked up";
  ASSERT_EQ(mh_new(buffer, 0x00, digest, 1), MH_E_NO_ERROR);
  EXPECT_EQ(mh_multihash_hash(buffer, sizeof buffer), 0x00);
}

TEST(MultihashTest, NewAcceptsAnEmptyDigestThatNoReaderAccepts) {
  // The 0xee fill shows that the zero length byte is really written. A null digest is fine because
  // its length is 0. The readers want at least three bytes, so they refuse this two-byte result.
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
  // A code must lie in 0x00-0x7f as a whole number. Testing bit 7 alone would not do: 0x112 has
  // that bit clear, and cutting it to a byte leaves 0x12, which would label the digest as
  // SHA2-256. The second row breaks both rules, with code 0x80 and length 200, and fixes which
  // error wins.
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
  // 200 bytes covers the longest digest_len in the table, so the source stays large enough for
  // each row.
  const std::vector<unsigned char> digest(200, 0x11);
  for (const Case& c : cases) {
    // The buffer has room for the header and the whole digest, so a refusal can't be put down to
    // lack of space, and any stray write changes the 0xcc fill.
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
  // The order shows in rows that break two rules. {0x92, 0x20} has a top bit set but only two
  // bytes, and answers too short, so the size test comes first. {0x12, 0xa0, 0xaa} announces more
  // than the one byte present, yet answers with the varint error, so the top bits are tested
  // before the length is compared with the input. For the same reason 0x80 is not taken for a
  // length of 0.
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

    // The address of a local and the value 99 are results no reader could produce from these
    // inputs, so finding them again proves that a failed call leaves both outputs alone.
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
    // Doubles as the switch between the outcomes: a negative value is the error each of the three
    // readers must return, a positive one is the digest length.
    int expected;     // of mh_multihash_length
  };
  // A digest fits when its length byte is at most len - 2. With 0x20 and 33 bytes, 31 remain for
  // 32 announced, so it is refused; with 34 bytes it fits exactly. With 0x1e and 34 bytes, two are
  // left over and the reported length stays 30.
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
    // The code reader applies the length check too, though it returns only the first byte. A code
    // is thus never reported for a multihash whose digest is cut off.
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

// 127 is the largest value a length byte can hold with its top bit clear, which makes 2 + 127 =
// 129 bytes the largest multihash of this layout.
TEST(MultihashTest, LongestReadableDigest) {
  std::vector<unsigned char> buffer(129, 0x01);
  std::vector<unsigned char> digest(127, 0x42);
  ASSERT_EQ(mh_new(buffer.data(), MH_H_SHA2_512, digest.data(), digest.size()), MH_E_NO_ERROR);
  EXPECT_EQ(mh_multihash_length(buffer.data(), buffer.size()), 127);
}

}  // namespace

namespace {

// ---- The varint layout ----

struct MhVector {
  // Printed when a check fails, to tell which vector it was.
  const char* what;
  std::uint64_t code;
  std::string digest_hex;
  std::string prefix_hex;  // the two varints in front of the digest
};

// Digests and multihashes derived with Python's standard library:
//   uvarint(code) + uvarint(len(d)) + d, with uvarint as in varint_test.cpp
//   and d = hashlib.sha256(b'Hello, World!').digest(), hashlib.sha512(b'').digest(),
//   b'hello', b'', hashlib.blake2b(b'abc', digest_size=32).digest(),
//   hashlib.blake2s(b'abc').digest(), hashlib.sha3_256(b'abc').digest(), b'Z' * 128
const MhVector kMhVectors[] = {
    {"sha2-256 of 'Hello, World!'", MH_H_SHA2_256,
     "dffd6021bb2bd5b0af676290809ec3a53191dd81c7f70a4b28688a362182986f", "1220"},
    {"sha2-512 of nothing", MH_H_SHA2_512,
     "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce47d0d13c5d85f2b0ff8318d287"
     "7eec2f63b931bd47417a81a538327af927da3e",
     "1340"},
    {"identity of 'hello'", MH_H_IDENTITY, "68656c6c6f", "0005"},
    {"identity of nothing", MH_H_IDENTITY, "", "0000"},
    {"blake2b-256 of 'abc': a three-byte code", 0xb220,
     "bddd813c634239723171ef3fee98579b94964e3bb1cb3e427262c8c068d52319", "a0e40220"},
    {"blake2s-256 of 'abc'", MH_H_BLAKE2S,
     "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982", "e0e40220"},
    {"sha3-256 of 'abc'", MH_H_SHA3_256,
     "3a985da74fe225b2045c172d6bd390bd855f086e3e9d525b46bfe24511431532", "1620"},
    {"identity of 128 bytes: a two-byte length", MH_H_IDENTITY, std::string(256, 'a'), "008001"},
};

// The expected bytes are joined from the hand-derived prefix and the digest, so encoder and
// decoders are both held to an outside answer and not merely to each other. For code 0xb220 the
// varint takes seven bits at a time, lowest first: 0x20 with the continuation bit is a0, 0x64 with
// it is e4, and the remaining 2 is 02. The length 32 then follows as 20.
TEST(MultihashVarintTest, EncodeAndDecodeVectors) {
  for (const MhVector& v : kMhVectors) {
    const Bytes digest = from_hex(v.digest_hex);
    Bytes expected = from_hex(v.prefix_hex);
    expected.insert(expected.end(), digest.begin(), digest.end());

    EXPECT_EQ(mh_encode_size(v.code, digest.size()), expected.size()) << v.what;
    // The capacity is exactly the size needed, so an encoder that asked for a spare byte would
    // fail here.
    Bytes out(expected.size(), 0xcc);
    std::size_t out_size = 0;
    ASSERT_EQ(mh_encode(v.code, digest.data(), digest.size(), out.data(), out.size(), &out_size),
              MH_E_NO_ERROR)
        << v.what;
    EXPECT_EQ(out_size, expected.size()) << v.what;
    EXPECT_EQ(out, expected) << v.what;

    // With nothing after the digest, the strict reader and the prefix reader must agree in every
    // field.
    for (const bool whole : {true, false}) {
      Multihash mh{};
      const int status = whole ? mh_decode(expected.data(), expected.size(), &mh, nullptr)
                               : mh_decode_prefix(expected.data(), expected.size(), &mh, nullptr);
      ASSERT_EQ(status, MH_E_NO_ERROR) << v.what;
      EXPECT_EQ(mh.code, v.code) << v.what;
      EXPECT_EQ(mh.digest_size, digest.size()) << v.what;
      // The position is counted back from the end, so it also holds for the empty digest, where
      // the pointer lands one past the last byte and must not be read.
      EXPECT_EQ(mh.digest, expected.data() + (expected.size() - digest.size()))
          << v.what << ": the digest is not copied";
      EXPECT_EQ(mh.size, expected.size()) << v.what;
    }
  }
}

// For codes of 0x00-0x7f and digests of 1-127 bytes the two layouts are the
// same bytes, and each layout's reader reads the other's writing.
TEST(MultihashVarintTest, SingleByteLayoutIsTheVarintLayoutForSmallCodes) {
  const Bytes digest(127, 0x3c);
  for (int code = 0; code <= 0x7f; code += 7) {
    // Steps of 9 from 1 end exactly on 127, so both the shortest and the longest shared length are
    // covered.
    for (std::size_t len = 1; len <= 127; len += 9) {
      Bytes single(len + 2, 0);
      ASSERT_EQ(mh_new(single.data(), code, digest.data(), len), MH_E_NO_ERROR);
      Bytes varint(len + 2, 0);
      std::size_t size = 0;
      ASSERT_EQ(mh_encode(static_cast<std::uint64_t>(code), digest.data(), len, varint.data(),
                          varint.size(), &size),
                MH_E_NO_ERROR);
      ASSERT_EQ(size, len + 2);
      EXPECT_EQ(single, varint) << code << " " << len;
      Multihash mh{};
      ASSERT_EQ(mh_decode(single.data(), single.size(), &mh, nullptr), MH_E_NO_ERROR);
      EXPECT_EQ(mh.code, static_cast<std::uint64_t>(code));
      // The two cross-readings use the opposite buffers: mh_decode reads what mh_new wrote, and
      // the one-byte reader gets what mh_encode wrote.
      EXPECT_EQ(mh_multihash_length(varint.data(), varint.size()), static_cast<int>(len));
    }
  }
}

TEST(MultihashVarintTest, ReadersAcceptAndReportAnyCode) {
  // The codes cross varint sizes: 0x7f takes one byte, 0x80 two, 0xb220 three, 0x300000 four and
  // MH_VARINT_MAX, which is 2^63 - 1, nine. Several have no entry in the function table, and the
  // readers still report them as they are.
  const std::uint64_t codes[] = {0x7f, 0x80, 0x1012, 0xb220, 0x300000, MH_VARINT_MAX};
  const Bytes digest = {1, 2, 3};
  for (const std::uint64_t code : codes) {
    Bytes out(mh_encode_size(code, digest.size()));
    std::size_t size = 0;
    ASSERT_EQ(mh_encode(code, digest.data(), digest.size(), out.data(), out.size(), &size),
              MH_E_NO_ERROR);
    Multihash mh{};
    ASSERT_EQ(mh_decode(out.data(), out.size(), &mh, nullptr), MH_E_NO_ERROR) << code;
    EXPECT_EQ(mh.code, code);
    EXPECT_EQ(Bytes(mh.digest, mh.digest + mh.digest_size), digest);
  }
}

TEST(MultihashVarintTest, DecodeRefusalsWithTheirOffsets) {
  struct Case {
    const char* reason;
    std::string hex;
    int whole;           // of mh_decode
    int prefix;          // of mh_decode_prefix
    std::size_t offset;  // where mh_decode says the fault lies
  };
  // The offset depends on the kind of fault. Truncation points at the end of the input: 2 header
  // bytes and 31 digest bytes give 33. A malformed varint is reported at its first byte, 0 for the
  // code and 1 for the length behind a one-byte code. Trailing bytes are reported where they
  // begin, 3 after 1201aa. 9200 is non-minimal because its last byte adds nothing to 0x12, and the
  // ten-byte form exceeds the nine bytes allowed.
  const Case cases[] = {
      {"no bytes", "", MH_E_TRUNCATED, MH_E_TRUNCATED, 0},
      {"the code's varint ends with the bytes", "92", MH_E_TRUNCATED, MH_E_TRUNCATED, 1},
      {"no length", "12", MH_E_TRUNCATED, MH_E_TRUNCATED, 1},
      {"the length's varint ends with the bytes", "1280", MH_E_TRUNCATED, MH_E_TRUNCATED, 2},
      {"31 of 32 digest bytes", "1220" + std::string(62, '0'), MH_E_TRUNCATED, MH_E_TRUNCATED, 33},
      {"a length of 2^63 - 1", "12ffffffffffffffff7f00", MH_E_TRUNCATED, MH_E_TRUNCATED, 11},
      {"non-minimal code",
       "9200"
       "01"
       "aa",
       MH_E_VARINT_NOT_MINIMAL, MH_E_VARINT_NOT_MINIMAL, 0},
      {"non-minimal length",
       "12"
       "8100"
       "aa",
       MH_E_VARINT_NOT_MINIMAL, MH_E_VARINT_NOT_MINIMAL, 1},
      {"code of ten bytes",
       "80808080808080808001"
       "01aa",
       MH_E_VARINT_TOO_LONG, MH_E_VARINT_TOO_LONG, 0},
      {"length of ten bytes",
       "12"
       "80808080808080808001",
       MH_E_VARINT_TOO_LONG, MH_E_VARINT_TOO_LONG, 1},
      {"a byte after the digest",
       "1201aa"
       "00",
       MH_E_TRAILING_BYTES, MH_E_NO_ERROR, 3},
      {"a second multihash after the first",
       "1201aa"
       "1201bb",
       MH_E_TRAILING_BYTES, MH_E_NO_ERROR, 3},
  };
  for (const Case& c : cases) {
    const Bytes bytes = from_hex(c.hex);
    const unsigned char* data = bytes.empty() ? nullptr : bytes.data();
    const Multihash untouched{99, nullptr, 98, 97};

    Multihash mh = untouched;
    // 12345 lies far beyond any input in the table, so it can't be confused with a reported
    // offset.
    std::size_t offset = 12345;
    EXPECT_EQ(mh_decode(data, bytes.size(), &mh, &offset), c.whole) << c.reason;
    EXPECT_EQ(offset, c.offset) << c.reason;
    EXPECT_EQ(mh.code, 99u) << c.reason << ": the output is untouched";
    EXPECT_EQ(mh.size, 97u) << c.reason;

    // Both outputs are reset so that the prefix reader is judged on its own writes and not on what
    // mh_decode left.
    mh = untouched;
    offset = 12345;
    EXPECT_EQ(mh_decode_prefix(data, bytes.size(), &mh, &offset), c.prefix) << c.reason;
    if (c.prefix == MH_E_NO_ERROR) {
      EXPECT_EQ(offset, 12345u) << c.reason << ": untouched on success";
      // The table's offset serves twice: where mh_decode objects to extra bytes is also where the
      // prefix reader ends the first multihash. A caller can step forward by size to read the next
      // one.
      EXPECT_EQ(mh.size, c.offset) << c.reason << ": the multihash ends where the rest begins";
    } else {
      EXPECT_EQ(offset, c.offset) << c.reason;
      EXPECT_EQ(mh.code, 99u) << c.reason;
    }
    EXPECT_EQ(mh_decode(data, bytes.size(), &mh, nullptr), c.whole)
        << c.reason << ": the offset is optional";
  }
}

TEST(MultihashVarintTest, EncodeRefusalsLeaveTheOutputsUntouched) {
  struct Case {
    const char* reason;
    std::uint64_t code;
    std::size_t digest_size;
    std::size_t capacity;
    int expected;
  };
  // Rows with two faults fix the order: the code's range is tested first, then the identity limit
  // of 128 bytes, then the capacity. The exact need for a 32-byte SHA2-256 digest is 1 + 1 + 32 =
  // 34, so 33 is one short, and even an empty digest needs two bytes.
  const Case cases[] = {
      {"code 2^63", MH_VARINT_MAX + 1, 4, 64, MH_E_VARINT_TOO_LARGE},
      {"code 2^64 - 1 with a long identity digest as well", UINT64_MAX, 200, 300,
       MH_E_VARINT_TOO_LARGE},
      {"identity of 129 bytes", MH_H_IDENTITY, 129, 300, MH_E_IDENTITY_TOO_LONG},
      {"identity of 129 bytes, also too small a buffer", MH_H_IDENTITY, 129, 3,
       MH_E_IDENTITY_TOO_LONG},
      {"one byte short", MH_H_SHA2_256, 32, 33, MH_E_BUFFER_TOO_SMALL},
      {"no room", MH_H_SHA2_256, 0, 0, MH_E_BUFFER_TOO_SMALL},
  };
  const Bytes digest(200, 0x77);
  for (const Case& c : cases) {
    Bytes out(c.capacity, 0xcc);
    std::size_t out_size = 4242;
    EXPECT_EQ(mh_encode(c.code, digest.data(), c.digest_size, out.data(), c.capacity, &out_size),
              c.expected)
        << c.reason;
    EXPECT_EQ(out, Bytes(c.capacity, 0xcc)) << c.reason;
    EXPECT_EQ(out_size, 4242u) << c.reason;
  }
  // 0 can serve as the refusal value because a real multihash takes at least two bytes. A caller
  // must test for it before allocating.
  EXPECT_EQ(mh_encode_size(MH_VARINT_MAX + 1, 1), 0u);
  EXPECT_EQ(mh_encode_size(MH_H_SHA2_256, SIZE_MAX), 0u) << "a length no varint holds";
  // One byte for the code 0x12 and nine for the length's varint are added to the digest itself.
  // The sum is above MH_VARINT_MAX, so only the length has to fit a varint, not the total.
  EXPECT_EQ(mh_encode_size(MH_H_SHA2_256, MH_VARINT_MAX), MH_VARINT_MAX + 1 + 9)
      << "the longest length a varint holds";
}

// Every capacity from 0 to the need + 1 on a heap buffer of exactly that
// size, for a one-byte and a three-byte code.
TEST(MultihashVarintTest, EncodeCapacitySweep) {
  const Bytes digest(32, 0x42);
  for (const std::uint64_t code : {std::uint64_t{MH_H_SHA2_256}, std::uint64_t{0xb220}}) {
    // The need is 34 for the one-byte code and 36 for the three-byte one, so the boundary moves
    // with the size of the code's varint.
    const std::size_t need = mh_encode_size(code, digest.size());
    for (std::size_t capacity = 0; capacity <= need + 1; ++capacity) {
      Bytes out(capacity, 0xcc);
      std::size_t out_size = 0;
      const int status =
          mh_encode(code, digest.data(), digest.size(), out.data(), capacity, &out_size);
      if (capacity < need) {
        EXPECT_EQ(status, MH_E_BUFFER_TOO_SMALL) << capacity;
        // The size is settled before the first byte goes out: a short buffer gets no header and no
        // partial digest.
        EXPECT_EQ(out, Bytes(capacity, 0xcc)) << capacity;
      } else {
        ASSERT_EQ(status, MH_E_NO_ERROR) << capacity;
        EXPECT_EQ(out_size, need);
        // With one byte to spare, the encoder must leave it alone and report the need, not the
        // capacity.
        for (std::size_t i = need; i < capacity; ++i) EXPECT_EQ(out[i], 0xcc) << capacity;
      }
    }
  }
}

TEST(MultihashVarintTest, FunctionTable) {
  struct Row {
    std::uint64_t code;
    const char* name;
    int digest_size;
    // 1 or 0. A function can have a name and a digest size in the table and still be 0 here, as
    // sha1 is.
    int computed;
  };
  // In the BLAKE2 ranges the code itself carries the digest size in bytes: 0xb201 is 1 byte and
  // 0xb220 is 0x20 = 32, counted from 0xb200, while BLAKE2s counts from 0xb240, so 0xb241 is 1
  // again. The names give the same size in bits. Identity has no fixed size and reports 0.
  const Row rows[] = {
      {MH_H_IDENTITY, "identity", 0, 1},    {MH_H_SHA1, "sha1", 20, 0},
      {MH_H_SHA2_256, "sha2-256", 32, 1},   {MH_H_SHA2_512, "sha2-512", 64, 1},
      {MH_H_SHA3_224, "sha3-224", 28, 0},   {MH_H_SHA3_512, "sha3-512", 64, 0},
      {0xb201, "blake2b-8", 1, 0},          {0xb220, "blake2b-256", 32, 0},
      {MH_H_BLAKE2B, "blake2b-512", 64, 0}, {0xb241, "blake2s-8", 1, 0},
      {MH_H_BLAKE2S, "blake2s-256", 32, 0},
  };
  for (const Row& r : rows) {
    ASSERT_NE(mh_function_name(r.code), nullptr) << r.code;
    EXPECT_STREQ(mh_function_name(r.code), r.name);
    EXPECT_EQ(mh_function_digest_size(r.code), r.digest_size) << r.name;
    EXPECT_EQ(mh_function_computed(r.code), r.computed) << r.name;
  }
  // Just outside the BLAKE2 ranges, and codes no table row holds.
  for (const std::uint64_t code : {std::uint64_t{0xb200}, std::uint64_t{0xb261},
                                   std::uint64_t{0x7f}, std::uint64_t{0x40}, MH_VARINT_MAX}) {
    // Each function has its own answer for an unknown code. The size can't use 0, which identity
    // already takes, so it returns a negative error. A 0 from mh_function_computed doesn't tell an
    // unknown code from a known one that isn't computed.
    EXPECT_EQ(mh_function_name(code), nullptr) << code;
    EXPECT_EQ(mh_function_digest_size(code), MH_E_UNKNOWN_CODE) << code;
    EXPECT_EQ(mh_function_computed(code), 0) << code;
  }
}

TEST(MultihashVarintTest, EveryErrorHasItsOwnText) {
  std::set<std::string> texts;
  // Errors count down from 0 without gaps to MH_E_VARINT_LAST, so a new code at the end needs both
  // a moved MH_E_VARINT_LAST and a text of its own.
  for (int code = MH_E_NO_ERROR; code >= MH_E_VARINT_LAST; --code) {
    // Building a std::string from a null pointer is undefined, so mh_error_text has to return a
    // real string for each code.
    const std::string text = mh_error_text(code);
    EXPECT_NE(text, "unknown error") << code;
    // insert reports false when the text is already in the set, which catches two errors sharing
    // one message.
    EXPECT_TRUE(texts.insert(text).second) << code << ": " << text;
  }
  // One step past either end of the range, below the last error and above 0, falls back to the
  // generic text.
  EXPECT_STREQ(mh_error_text(MH_E_VARINT_LAST - 1), "unknown error");
  EXPECT_STREQ(mh_error_text(1), "unknown error");
}

}  // namespace
