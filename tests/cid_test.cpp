/*
 * Exercises the C interface that builds, reads, writes, converts and compares CID records. The
 * first tests take records from cid_new, cid_cast and cid_decode_from_string, which differ in what
 * they store: the bytes given, the bare digest, or the whole multihash. The CidRecordTest cases
 * work on records that hold the whole multihash, carry them through the binary form and back, and
 * check the reason and offset of refusals. A filled record owns a heap buffer and ends with
 * cid_free. Refusal tests instead preload the record with odd values and a pointer to a local
 * byte, so those records must not be freed while they still hold that pointer.
 */
#include "zavu/cid/cid.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "alloc_failure.h"
#include "hex.h"
#include "kestro/crypto/encoding/base58.h"
#include "kestro/crypto/hashing/sha256.h"
#include "mh/multihash.h"

namespace {

// SHA-256 of "Hello, World!", from: printf 'Hello, World!' | sha256sum
constexpr std::array<unsigned char, 32> kHelloDigest = {
    0xdf, 0xfd, 0x60, 0x21, 0xbb, 0x2b, 0xd5, 0xb0, 0xaf, 0x67, 0x62, 0x90, 0x80, 0x9e, 0xc3, 0xa5,
    0x31, 0x91, 0xdd, 0x81, 0xc7, 0xf7, 0x0a, 0x4b, 0x28, 0x68, 0x8a, 0x36, 0x21, 0x82, 0x98, 0x6f};

// Puts the two header bytes before the digest: 0x12 is the SHA2-256 code and 0x20 the digest
// length, 32, which makes 34 bytes in all. It returns a fresh vector each time, so a test can
// damage one copy without affecting another.
std::vector<unsigned char> hello_multihash() {
  std::vector<unsigned char> mh(2 + kHelloDigest.size());
  mh[0] = 0x12;
  mh[1] = 0x20;
  std::copy(kHelloDigest.begin(), kHelloDigest.end(), mh.begin() + 2);
  return mh;
}

// These numbers are part of the binary form of a version 1 CID, so changing one changes the bytes
// written: CID_RAW is the 55 in the "0155" prefixes further down. CID_JSON is the one here that
// does not fit in a byte, which is why several later tests use it.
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
  // The codec parameter is a char here, and 'p' is 0x70, the same value as CID_PROTOBUF.
  ASSERT_EQ(cid_new(0, hash, sizeof hash, 'p', &cid), 1);
  EXPECT_EQ(cid.version, 0);
  EXPECT_EQ(cid.codec, 0x70);
  ASSERT_EQ(cid.hash_length, 6u);
  // A different address alone would not prove that the bytes were copied at the right time, so the
  // source is also changed afterwards and the record compared with the old contents.
  EXPECT_NE(cid.hash, hash);
  hash[0] = 'Z';
  EXPECT_EQ(std::memcmp(cid.hash, "ABC123", 6), 0) << "the record owns its own copy";
  // cid_free clears the hash pointer as well as releasing the buffer, and that null pointer is
  // what lets a second call on the same record succeed.
  EXPECT_EQ(cid_free(&cid), 1);
  EXPECT_EQ(cid.hash, nullptr);
  EXPECT_EQ(cid_free(&cid), 1) << "a second release does nothing";
}

TEST(CidTest, NewKeepsHighCodecsAsTheirBitPattern) {
  const unsigned char hash[] = {1};
  Cid cid{};
  // 0xc1 does not fit a signed char and becomes negative where char is signed. Comparing only the
  // low byte of the stored codec holds whether or not the value was sign-extended when widened.
  ASSERT_EQ(cid_new(1, hash, 1, static_cast<char>(CID_ZCASH_TX), &cid), 1);
  EXPECT_EQ(static_cast<unsigned char>(cid.codec), 0xc1);
  EXPECT_EQ(cid.version, 1);
  cid_free(&cid);
}

TEST(CidTest, NewWithAnEmptyHashStillOwnsABuffer) {
  Cid cid{};
  // A null source is accepted when the length is zero. The record still gets a non-null buffer, so
  // it has to be released like any other.
  ASSERT_EQ(cid_new(0, nullptr, 0, 'p', &cid), 1);
  EXPECT_NE(cid.hash, nullptr);
  EXPECT_EQ(cid.hash_length, 0u);
  cid_free(&cid);
}

TEST(CidTest, FreeOnAClearedRecord) {
  Cid cid{};
  EXPECT_EQ(cid_free(&cid), 1);
}

// The caller passes no version or codec: a SHA2-256 multihash implies version 0 and CID_PROTOBUF.
// Only the 32 digest bytes are stored and the two header bytes are dropped, unlike
// cid_decode_from_string, which keeps all 34.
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

// Each damaged input differs from a good multihash in one respect, either its size or one header
// byte, so a refusal points to a single check. The record is preloaded with values that cid_cast
// would overwrite on success.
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
  // The header now claims 64 digest bytes while 32 are present, so believing it would read past
  // the end of the vector.
  long_digest[1] = 0x40;
  std::vector<unsigned char> short_one = hello_multihash();
  short_one.pop_back();
  std::vector<unsigned char> long_one = hello_multihash();
  long_one.push_back(0);
  std::vector<unsigned char> varint = hello_multihash();
  // 0x92 is 0x12 with the varint continuation bit set. Masking that bit off would mistake it for
  // SHA2-256, while as a varint 92 20 is 18 + 32 * 128 = 4114, a different code.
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
    // The fields are, in order, version, codec, hash and hash_length. The hash points at a stack
    // byte, so this record is never passed to cid_free.
    Cid cid{7, 'x', &marker, 99};
    EXPECT_EQ(cid_cast(c.bytes.data(), c.bytes.size(), &cid), 0) << c.reason;
    EXPECT_EQ(cid.version, 7) << c.reason;
    EXPECT_EQ(cid.codec, 'x') << c.reason;
    EXPECT_EQ(cid.hash, &marker) << c.reason;
    EXPECT_EQ(cid.hash_length, 99u) << c.reason;
  }
}

// The pointer is null, so a read before the size check would crash. Size 33 covers the case where
// only an empty input is tested for first.
TEST(CidTest, CastReadsNoByteWhenTheSizeIsWrong) {
  Cid cid{};
  EXPECT_EQ(cid_cast(nullptr, 0, &cid), 0);
  EXPECT_EQ(cid_cast(nullptr, 33, &cid), 0);
}

// ---- The text form of version 0 CIDs ----

const std::string kZeroCidText = "QmNLei78zWmzUdbeRB3CiUfAizWUrbeeZh5K1rhAQKCh51";

// The buffer is destroyed on return, so tests that later look at cid->hash also depend on the
// record holding its own bytes.
int decode_text(const std::string& text, Cid* cid) {
  // Held in a buffer of exactly its length, so that the sanitizers see any
  // read past it.
  const std::vector<unsigned char> exact(text.begin(), text.end());
  return cid_decode_from_string(exact.data(), exact.size(), cid);
}

// The length goes in as the capacity and comes back counting the terminator, hence the len - 1
// when the string is built. The check is an EXPECT because a fatal ASSERT returns without a value
// and cannot be used in a function that returns a string.
std::string base58_of(const std::vector<unsigned char>& bytes) {
  std::vector<unsigned char> text(kestro_crypto_encoding_base58_encode_size(bytes.size()) + 1);
  unsigned char* out = text.data();
  std::size_t len = text.size();
  EXPECT_EQ(kestro_crypto_encoding_base58_encode(bytes.data(), bytes.size(), &out, &len), 1);
  return std::string(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(len - 1));
}

// kZeroCidText is the text of 12 20 followed by 32 zero bytes. The stored length is 34 and not 32,
// because the header stays in front of the digest.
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
  // Base58 writes the bytes as one big-endian number, so texts of equal length sort as their bytes
  // do. 12 1f ff..ff is the number just below 12 20 00..00, and 12 21 00..00 the one just above 12
  // 20 ff..ff, so the last four cases sit on both edges of the accepted range.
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
    // Confirms that the text has the outward shape of a version 0 CID, so that a refusal can only
    // come from the decoded header and not from the length or the "Qm" prefix.
    ASSERT_EQ(c.text.size(), 46u) << c.reason;
    ASSERT_EQ(c.text.substr(0, 2), "Qm") << c.reason;
    unsigned char marker = 0;
    Cid cid{7, 'x', &marker, 99};
    ASSERT_EQ(decode_text(c.text, &cid), c.expected) << c.reason << ": " << c.text;
    if (c.expected == 0) {
      EXPECT_EQ(cid.hash, &marker) << c.reason << ": the record is left as it was";
      EXPECT_EQ(cid.version, 7) << c.reason;
      // The record still points at the stack marker, so it must not reach the cid_free below.
      continue;
    }
    ASSERT_EQ(cid.hash_length, 34u);
    EXPECT_EQ(cid.hash[0], 0x12) << c.reason;
    EXPECT_EQ(cid.hash[1], 0x20) << c.reason;
    cid_free(&cid);
  }
}

TEST(CidTest, DecodeFromStringRefusalsLeaveTheRecord) {
  // Replaces one character and keeps the length at 46, so these cases get past a length check and
  // test the character itself.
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
  // The fixed seed gives the same 200 multihashes on every run, since the standard defines the
  // output of mt19937, so a failure can be repeated.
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
    // This works because the decoded record holds all 34 bytes of the multihash, which is the only
    // size cid_cast accepts. The cast record itself holds 32 and could not be cast again.
    ASSERT_EQ(cid_cast(from_text.hash, from_text.hash_length, &cast), 1);
    Cid original{};
    ASSERT_EQ(cid_cast(mh.data(), mh.size(), &original), 1);
    EXPECT_EQ(std::vector<unsigned char>(cast.hash, cast.hash + cast.hash_length),
              std::vector<unsigned char>(original.hash, original.hash + original.hash_length));
    cid_free(&from_text);
    cid_free(&cast);
    cid_free(&original);
  }
  // The loop would still pass if encoder and decoder shared the same mistake. A fixed text for a
  // known digest ties the encoding to an outside value.
  EXPECT_EQ(base58_of(hello_multihash()), "QmdR1iHsUocy7pmRHBhNa9znM8eh8Mwqq5g5vcw8MDMXTt");
}

}  // namespace

namespace {

// ---- Records, binary form and versions ----

using Bytes = std::vector<unsigned char>;

// Copies the stored bytes into a vector so that a comparison covers length and contents together.
Bytes hash_of(const Cid& cid) { return Bytes(cid.hash, cid.hash + cid.hash_length); }

// The empty directory, a protobuf node of the four bytes 0a 02 08 01, as
// its well-known CIDs QmUNLLsPACCz1vLxQVkXqqLX5R1X345qqfHbsf67hvA3Nn and
// bafybeiczsscdsbs7ffqz55asqdf3smv6klcw3gofszvwlyarci47bgf354 name it;
// the digest checked with: hashlib.sha256(bytes.fromhex('0a020801')).hexdigest()
const std::string kEmptyDirMh =
    "122059948439065f29619ef41280cbb932be52c56d99c5966b65e0111239f098bbef";

// A record the new operations never hand out, so that a refusal that
// touched it shows.
Cid sentinel(unsigned char* marker) { return Cid{7, 0x1234, marker, 99}; }
// Compares the hash pointer itself, not the byte it points to, so replacing the buffer counts as a
// change even if the contents are the same.
bool is_sentinel(const Cid& cid, const unsigned char* marker) {
  return cid.version == 7 && cid.codec == 0x1234 && cid.hash == marker && cid.hash_length == 99;
}

// Takes each record through all its forms: made from parts, sized, written, read back, compared,
// and opened as a multihash. Both versions store the same 34 bytes, and the version and codec live
// only in the fields until the record is written.
TEST(CidRecordTest, MakeHoldsTheWholeMultihashInBothVersions) {
  const Bytes mh = from_hex(kEmptyDirMh);
  struct Case {
    int version;
    std::uint64_t codec;
    std::string bytes_hex;
  };
  // Version 0 is written as the bare multihash, 34 bytes. Version 1 puts 01 and the codec varint
  // in front: CID_PROTOBUF takes one byte, giving 36. CID_JSON is 512, whose low seven bits are 0
  // and whose rest is 4, so it becomes 80 04 and the total is 37. MH_VARINT_MAX fills the longest
  // varint allowed, nine bytes, for a total of 44.
  const Case cases[] = {
      {0, CID_PROTOBUF, kEmptyDirMh},
      {1, CID_PROTOBUF, "0170" + kEmptyDirMh},
      {1, CID_RAW, "0155" + kEmptyDirMh},
      {1, CID_JSON,
       "01"
       "8004" +
           kEmptyDirMh},
      {1, MH_VARINT_MAX,
       "01"
       "ffffffffffffffff7f" +
           kEmptyDirMh},
  };
  for (const Case& c : cases) {
    Cid cid{};
    CidError error{};
    ASSERT_EQ(cid_make(c.version, c.codec, mh.data(), mh.size(), &cid, &error), 1) << c.bytes_hex;
    EXPECT_EQ(cid.version, c.version);
    EXPECT_EQ(cid.codec, c.codec);
    EXPECT_EQ(hash_of(cid), mh) << "the whole multihash, header included";
    EXPECT_NE(cid.hash, mh.data());

    const Bytes expected = from_hex(c.bytes_hex);
    EXPECT_EQ(cid_bytes_size(&cid), expected.size()) << c.bytes_hex;
    Bytes out(expected.size());
    std::size_t out_size = 0;
    ASSERT_EQ(cid_encode_bytes(&cid, out.data(), out.size(), &out_size, &error), 1);
    EXPECT_EQ(out_size, expected.size());
    EXPECT_EQ(out, expected);

    Cid back{};
    ASSERT_EQ(cid_decode_bytes(expected.data(), expected.size(), &back, &error), 1) << c.bytes_hex;
    EXPECT_EQ(cid_equal(&back, &cid), 1) << c.bytes_hex;
    EXPECT_EQ(back.codec, c.codec);

    Multihash view{};
    ASSERT_EQ(cid_multihash(&back, &view, &error), 1);
    EXPECT_EQ(view.code, std::uint64_t{MH_H_SHA2_256});
    EXPECT_EQ(view.digest_size, 32u);
    // The view points into the record's buffer, just past the two header bytes, and owns nothing.
    // It must not be used after cid_free(&back).
    EXPECT_EQ(view.digest, back.hash + 2);
    cid_free(&cid);
    cid_free(&back);
  }
}

TEST(CidRecordTest, MakeRefusalsCarryTheirReason) {
  const Bytes v0 = from_hex(kEmptyDirMh);
  // A well-formed SHA2-512 multihash: code 0x13, length 0x40 and 64 bytes written as 128 hex
  // digits. Version 0 therefore refuses it for its kind and not for a damaged layout.
  const Bytes sha512 = from_hex("1340" + std::string(128, '1'));
  struct Case {
    const char* reason;
    int version;
    std::uint64_t codec;
    Bytes mh;
    int expected;
    std::size_t offset;
  };
  // Offsets count from the start of the multihash passed in. A short input reports where the bytes
  // end (33), an extra byte reports its own position (34), and a bad varint reports its first
  // byte: 92 00 is 18 spelled in two bytes at offset 0, and the ten-byte length starts at offset
  // 1, after the code.
  const Case cases[] = {
      {"version 2", 2, CID_PROTOBUF, v0, CID_E_UNSUPPORTED_VERSION, 0},
      {"version -1", -1, CID_PROTOBUF, v0, CID_E_UNSUPPORTED_VERSION, 0},
      {"version 0 of raw bytes", 0, CID_RAW, v0, CID_E_NOT_V0, 0},
      {"version 0 of a SHA2-512 digest", 0, CID_PROTOBUF, sha512, CID_E_NOT_V0, 0},
      {"version 0 of a 20-byte SHA2-256 digest", 0, CID_PROTOBUF,
       from_hex("1214" + std::string(40, 'a')), CID_E_NOT_V0, 0},
      {"a codec above 2^63 - 1", 1, MH_VARINT_MAX + 1, v0, CID_E_CODEC_TOO_LARGE, 0},
      {"a multihash one byte short", 1, CID_RAW, Bytes(v0.begin(), v0.end() - 1), CID_E_TRUNCATED,
       33},
      {"a byte after the multihash", 1, CID_RAW, from_hex(kEmptyDirMh + "00"), CID_E_TRAILING_BYTES,
       34},
      {"a non-minimal code", 1, CID_RAW,
       from_hex("9200"
                "01"
                "aa"),
       CID_E_VARINT_NOT_MINIMAL, 0},
      {"a length of ten bytes", 1, CID_RAW,
       from_hex("12"
                "80808080808080808001"),
       CID_E_VARINT_TOO_LONG, 1},
      {"no multihash", 1, CID_RAW, {}, CID_E_TRUNCATED, 0},
  };
  for (const Case& c : cases) {
    unsigned char marker = 0;
    Cid cid = sentinel(&marker);
    CidError error{};
    EXPECT_EQ(cid_make(c.version, c.codec, c.mh.empty() ? nullptr : c.mh.data(), c.mh.size(), &cid,
                       &error),
              0)
        << c.reason;
    EXPECT_EQ(error.reason, c.expected) << c.reason;
    EXPECT_EQ(error.offset, c.offset) << c.reason;
    EXPECT_TRUE(is_sentinel(cid, &marker)) << c.reason;
    EXPECT_EQ(cid_make(c.version, c.codec, c.mh.data(), c.mh.size(), &cid, nullptr), 0)
        << c.reason << ": the reason is optional";
  }
}

// Here the offset counts from the start of the whole CID, prefix included. A version 1 CID missing
// its last byte reports 35, where cid_make reports 33 for the same cut in the multihash alone.
TEST(CidRecordTest, DecodeBytesRefusalsCarryReasonAndOffset) {
  const std::string v1 = "0170" + kEmptyDirMh;
  struct Case {
    const char* reason;
    std::string hex;
    int expected;
    std::size_t offset;
    std::uint64_t value;
  };
  // A first byte of 12 selects version 0, so "1240" is refused at offset 1 with the offending 0x40
  // as the value. Anything else is read as a version varint: 83 01 is 3 + 1 * 128 = 131, an
  // unsupported version, while 81 00 is 1 spelled in two bytes and fails as non-minimal before its
  // value matters.
  const Case cases[] = {
      {"no bytes", "", CID_E_TRUNCATED, 0, 0},
      {"a lone 12", "12", CID_E_TRUNCATED, 1, 0},
      {"version 0 one byte short", kEmptyDirMh.substr(0, 66), CID_E_TRUNCATED, 33, 0},
      {"version 0 and a byte more", kEmptyDirMh + "00", CID_E_TRAILING_BYTES, 34, 0},
      {"12 not followed by 20", "1240" + std::string(128, '0'), CID_E_NOT_V0, 1, 0x40},
      {"version 0 written as a varint", "0070" + kEmptyDirMh, CID_E_UNSUPPORTED_VERSION, 0, 0},
      {"version 2", "0270" + kEmptyDirMh, CID_E_UNSUPPORTED_VERSION, 0, 2},
      {"version 3 in two bytes",
       "8301"
       "70" +
           kEmptyDirMh,
       CID_E_UNSUPPORTED_VERSION, 0, 131},
      {"version 1 in two bytes",
       "8100"
       "70" +
           kEmptyDirMh,
       CID_E_VARINT_NOT_MINIMAL, 0, 0},
      {"a version varint of ten bytes", "81808080808080808000", CID_E_VARINT_TOO_LONG, 0, 0},
      {"a version varint cut short", "81", CID_E_TRUNCATED, 1, 0},
      {"no codec", "01", CID_E_TRUNCATED, 1, 0},
      {"a codec varint cut short", "01f0", CID_E_TRUNCATED, 2, 0},
      {"a non-minimal codec", "01f000" + kEmptyDirMh, CID_E_VARINT_NOT_MINIMAL, 1, 0},
      {"no multihash", "0170", CID_E_TRUNCATED, 2, 0},
      {"a multihash with a non-minimal length",
       "0170"
       "12"
       "a000",
       CID_E_VARINT_NOT_MINIMAL, 3, 0},
      {"a digest one byte short", v1.substr(0, v1.size() - 2), CID_E_TRUNCATED, 35, 0},
      {"a byte after the digest", v1 + "ff", CID_E_TRAILING_BYTES, 36, 0},
  };
  for (const Case& c : cases) {
    const Bytes bytes = from_hex(c.hex);
    unsigned char marker = 0;
    Cid cid = sentinel(&marker);
    // Many cases expect offset 0, so the error starts with values no case expects. A field left
    // unset then shows up instead of passing by chance.
    CidError error{-1, 12345, 12345};
    EXPECT_EQ(cid_decode_bytes(bytes.empty() ? nullptr : bytes.data(), bytes.size(), &cid, &error),
              0)
        << c.reason;
    EXPECT_EQ(error.reason, c.expected) << c.reason;
    EXPECT_EQ(error.offset, c.offset) << c.reason;
    // A zero in the table means that the value is not checked for that case.
    if (c.value != 0) {
      EXPECT_EQ(error.value, c.value) << c.reason;
    }
    EXPECT_TRUE(is_sentinel(cid, &marker)) << c.reason;
  }
}

// A version 1 CID whose multihash is SHA2-256 begins 01 70 12 20: that is
// version 1, not version 0 read wrongly.
TEST(CidRecordTest, Version1OfASha256MultihashIsVersion1) {
  const Bytes bytes = from_hex("0170" + kEmptyDirMh);
  Cid cid{};
  ASSERT_EQ(cid_decode_bytes(bytes.data(), bytes.size(), &cid, nullptr), 1);
  EXPECT_EQ(cid.version, 1);
  // The 01 70 in front is consumed into the version and codec fields, and only the multihash is
  // stored.
  EXPECT_EQ(hash_of(cid), from_hex(kEmptyDirMh));
  cid_free(&cid);
}

// CIDs one after another, as a reader of a stream meets them: each read
// takes exactly one and says how long it was.
TEST(CidRecordTest, ReadBytesTakesOneCidFromTheFront) {
  // Four CIDs back to back: a version 0; a raw one whose identity multihash (code 00, length 3)
  // carries "abc"; a CID_JSON one with a two-byte codec and a one-byte digest; and the version 0
  // again. Each length follows from the bytes alone: the second is 01 55 00 03 plus three bytes, 7
  // in all.
  const Bytes stream = from_hex(kEmptyDirMh +
                                "0155"
                                "0003616263" +
                                "01"
                                "8004"
                                "1201ff" +
                                kEmptyDirMh);
  const std::size_t sizes[] = {34, 7, 6, 34};
  const int versions[] = {0, 1, 1, 0};
  std::size_t at = 0;
  for (int i = 0; i < 4; ++i) {
    Cid cid{};
    std::size_t used = 0;
    // The rest of the stream is passed each time, so the bytes after the first CID are expected
    // and not an error. cid_decode_bytes reports the same situation as CID_E_TRAILING_BYTES.
    ASSERT_EQ(cid_read_bytes(stream.data() + at, stream.size() - at, &cid, &used, nullptr), 1) << i;
    EXPECT_EQ(used, sizes[i]) << i;
    EXPECT_EQ(cid.version, versions[i]) << i;
    at += used;
    cid_free(&cid);
  }
  EXPECT_EQ(at, stream.size());

  Cid cid{};
  std::size_t used = 777;
  CidError error{};
  // One byte less than the 34 of the first CID.
  EXPECT_EQ(cid_read_bytes(stream.data(), 33, &cid, &used, &error), 0);
  EXPECT_EQ(error.reason, CID_E_TRUNCATED);
  EXPECT_EQ(used, 777u) << "untouched on failure";
}

// Every capacity from 0 to the need + 1, on an exact heap buffer: below the
// need nothing is written and the need is reported.
TEST(CidRecordTest, EncodeBytesCapacitySweep) {
  const Bytes mh = from_hex(kEmptyDirMh);
  for (const int version : {0, 1}) {
    Cid cid{};
    ASSERT_EQ(cid_make(version, CID_PROTOBUF, mh.data(), mh.size(), &cid, nullptr), 1);
    // 34 bytes for version 0 and 36 for version 1, the codec being a one-byte varint.
    const std::size_t need = cid_bytes_size(&cid);
    for (std::size_t capacity = 0; capacity <= need + 1; ++capacity) {
      Bytes out(capacity, 0xcc);
      std::size_t out_size = 4242;
      CidError error{};
      const int ok = cid_encode_bytes(&cid, out.data(), capacity, &out_size, &error);
      if (capacity < need) {
        EXPECT_EQ(ok, 0);
        EXPECT_EQ(error.reason, CID_E_CAPACITY);
        EXPECT_EQ(error.value, need);
        // The size has to be checked before the first byte goes out: a partial write would replace
        // some of the 0xcc filler.
        EXPECT_EQ(out, Bytes(capacity, 0xcc));
        EXPECT_EQ(out_size, 4242u);
      } else {
        ASSERT_EQ(ok, 1);
        EXPECT_EQ(out_size, need);
        // Runs only for a capacity of need + 1, where the one spare byte must keep its filler.
        for (std::size_t i = need; i < capacity; ++i) EXPECT_EQ(out[i], 0xcc);
      }
    }
    cid_free(&cid);
  }
}

// Going from 0 to 1 works for the version 0 record here, but the way back needs CID_PROTOBUF and a
// SHA2-256 multihash with its full 32-byte digest, because the version 0 bytes have no room to say
// anything else.
TEST(CidRecordTest, VersionConversions) {
  const Bytes v0mh = from_hex(kEmptyDirMh);
  Cid v0{};
  ASSERT_EQ(cid_make(0, CID_PROTOBUF, v0mh.data(), v0mh.size(), &v0, nullptr), 1);

  Cid v1{};
  ASSERT_EQ(cid_to_version(&v0, 1, &v1, nullptr), 1);
  EXPECT_EQ(v1.version, 1);
  EXPECT_EQ(v1.codec, std::uint64_t{CID_PROTOBUF});
  EXPECT_EQ(hash_of(v1), v0mh) << "0 to 1 keeps codec and multihash";
  EXPECT_EQ(cid_equal(&v0, &v1), 0) << "the two forms are different CIDs";

  Cid again{};
  ASSERT_EQ(cid_to_version(&v1, 0, &again, nullptr), 1);
  EXPECT_EQ(cid_equal(&again, &v0), 1);
  Cid same{};
  // Asking for the version the record already has still makes a separate buffer, so source and
  // result are each released.
  ASSERT_EQ(cid_to_version(&v1, 1, &same, nullptr), 1);
  EXPECT_EQ(cid_equal(&same, &v1), 1);
  EXPECT_NE(same.hash, v1.hash);

  struct Case {
    const char* reason;
    int version;
    std::uint64_t codec;
    std::string mh_hex;
    int target;
    int expected;
  };
  const Case cases[] = {
      {"raw bytes have no version 0", 1, CID_RAW, kEmptyDirMh, 0, CID_E_NOT_V0},
      {"CBOR has no version 0", 1, CID_CBOR, kEmptyDirMh, 0, CID_E_NOT_V0},
      {"a SHA2-512 digest has no version 0", 1, CID_PROTOBUF, "1340" + std::string(128, 'b'), 0,
       CID_E_NOT_V0},
      {"a 31-byte SHA2-256 digest has no version 0", 1, CID_PROTOBUF, "121f" + std::string(62, 'c'),
       0, CID_E_NOT_V0},
      {"an identity multihash has no version 0", 1, CID_PROTOBUF, "0003616263", 0, CID_E_NOT_V0},
      {"no version 2", 0, CID_PROTOBUF, kEmptyDirMh, 2, CID_E_UNSUPPORTED_VERSION},
  };
  for (const Case& c : cases) {
    const Bytes mh = from_hex(c.mh_hex);
    Cid src{};
    // Each source is a valid record in its own right, so the refusal below comes from the
    // conversion and not from the input.
    ASSERT_EQ(cid_make(c.version, c.codec, mh.data(), mh.size(), &src, nullptr), 1) << c.reason;
    unsigned char marker = 0;
    Cid dst = sentinel(&marker);
    CidError error{};
    EXPECT_EQ(cid_to_version(&src, c.target, &dst, &error), 0) << c.reason;
    EXPECT_EQ(error.reason, c.expected) << c.reason;
    EXPECT_TRUE(is_sentinel(dst, &marker)) << c.reason;
    cid_free(&src);
  }
  cid_free(&v0);
  cid_free(&v1);
  cid_free(&again);
  cid_free(&same);
}

// Five records are created in ascending order and compared in all 25 pairings. This checks both
// directions of each pair and each record against itself, and that cid_equal agrees with a
// comparison result of zero.
TEST(CidRecordTest, CopyEqualAndCompare) {
  const Bytes a_mh = from_hex("1201aa");
  const Bytes b_mh = from_hex("1201bb");
  const Bytes long_mh = from_hex("1202aa00");
  Cid cids[5] = {};
  // In the order cid_compare gives: version, codec, multihash bytes.
  ASSERT_EQ(cid_make(1, CID_RAW, a_mh.data(), a_mh.size(), &cids[0], nullptr), 1);
  ASSERT_EQ(cid_make(1, CID_RAW, b_mh.data(), b_mh.size(), &cids[1], nullptr), 1);
  // Sorts after 12 01 bb although its digest starts with the smaller aa: the bytes are compared
  // from the header on, and length 02 against 01 decides first.
  ASSERT_EQ(cid_make(1, CID_RAW, long_mh.data(), long_mh.size(), &cids[2], nullptr), 1);
  ASSERT_EQ(cid_make(1, CID_PROTOBUF, a_mh.data(), a_mh.size(), &cids[3], nullptr), 1);
  ASSERT_EQ(cid_make(1, CID_JSON, a_mh.data(), a_mh.size(), &cids[4], nullptr), 1);
  for (int i = 0; i < 5; ++i) {
    for (int j = 0; j < 5; ++j) {
      const int c = cid_compare(&cids[i], &cids[j]);
      EXPECT_EQ(c < 0, i < j) << i << " " << j;
      EXPECT_EQ(c == 0, i == j) << i << " " << j;
      EXPECT_EQ(cid_equal(&cids[i], &cids[j]), i == j ? 1 : 0) << i << " " << j;
    }
  }
  Cid copy{};
  ASSERT_EQ(cid_copy(&cids[4], &copy, nullptr), 1);
  EXPECT_EQ(cid_equal(&copy, &cids[4]), 1);
  EXPECT_NE(copy.hash, cids[4].hash);
  // Narrowed to eight bits, 0x0200 would become 0.
  EXPECT_EQ(copy.codec, std::uint64_t{CID_JSON}) << "a codec no char holds";
  cid_free(&copy);
  for (Cid& c : cids) cid_free(&c);
}

// Records the older operations fill: cid_decode_from_string's hold the whole
// multihash and serve every operation; cid_cast's hold only the digest and
// cid_new's whatever it was given, and are refused rather than misread.
TEST(CidRecordTest, RecordsOfTheFirstOperations) {
  Cid from_text{};
  ASSERT_EQ(cid_decode_from_string(reinterpret_cast<const unsigned char*>(kZeroCidText.data()), 46,
                                   &from_text),
            1);
  EXPECT_EQ(cid_bytes_size(&from_text), 34u);
  Cid v1{};
  EXPECT_EQ(cid_to_version(&from_text, 1, &v1, nullptr), 1);

  const std::vector<unsigned char> mh = hello_multihash();
  Cid cast{};
  ASSERT_EQ(cid_cast(mh.data(), mh.size(), &cast), 1);
  const unsigned char garbage[] = {'A', 'B', 'C'};
  Cid made{};
  ASSERT_EQ(cid_new(1, garbage, sizeof garbage, 'p', &made), 1);
  Cid zeroed{};

  // None of the three holds a readable multihash. "ABC" would mean code 0x41 with a length of 66
  // and one byte left. The cast digest starts df fd 60 21: a three-byte code, then a length of 33
  // with only 28 bytes left. The zeroed record has no bytes at all. A size of 0 is how
  // cid_bytes_size signals this, since it has no error parameter.
  for (const Cid* record : {&cast, &made, &zeroed}) {
    CidError error{};
    EXPECT_EQ(cid_bytes_size(record), 0u);
    unsigned char out[64];
    std::size_t out_size = 0;
    EXPECT_EQ(cid_encode_bytes(record, out, sizeof out, &out_size, &error), 0);
    EXPECT_EQ(error.reason, CID_E_BAD_RECORD);
    // Needs no cid_free, because both calls that could fill it are expected to fail.
    Cid dst{};
    EXPECT_EQ(cid_copy(record, &dst, &error), 0);
    EXPECT_EQ(cid_to_version(record, 1, &dst, &error), 0);
    EXPECT_EQ(error.reason, CID_E_BAD_RECORD);
  }
  cid_free(&from_text);
  cid_free(&v1);
  cid_free(&cast);
  cid_free(&made);
}

TEST(CidRecordTest, ErrorMessages) {
  struct Case {
    CidError error;
    const char* text;
  };
  // The meaning of offset and value depends on the reason. For the base errors the value is the
  // prefix letter, so 'b' is printed as base32 and 'f' as base16. For a bad length the offset
  // includes the prefix, so 72 is reported as 71 characters after it. An unprintable prefix such
  // as 0x1b is shown as an escape.
  const Case cases[] = {
      {{CID_E_TRUNCATED, 33, 0}, "truncated: the bytes end at byte 33"},
      {{CID_E_TRAILING_BYTES, 34, 0}, "trailing bytes from byte 34"},
      {{CID_E_VARINT_NOT_MINIMAL, 3, 0}, "non-minimal varint at byte 3"},
      {{CID_E_VARINT_TOO_LONG, 0, 0}, "varint longer than 9 bytes at byte 0"},
      {{CID_E_UNSUPPORTED_VERSION, 0, 2}, "unsupported CID version 2"},
      {{CID_E_UNKNOWN_PREFIX, 0, 'q'}, "unknown multibase prefix 'q'"},
      {{CID_E_UNKNOWN_PREFIX, 0, 0x1b}, "unknown multibase prefix \\x1b"},
      {{CID_E_UNSUPPORTED_BASE, 0, 'Z'}, "unsupported base 'Z' (base58flickr)"},
      {{CID_E_UNSUPPORTED_BASE, 0, 'q'}, "unsupported base 'q'"},
      {{CID_E_WRONG_CASE, 10, 'b'}, "letter of the wrong case at offset 10 in base32"},
      {{CID_E_PADDING, 59, 'b'}, "padding '=' at offset 59: base32 has none"},
      {{CID_E_BAD_LENGTH, 72, 'f'},
       "bad length: no base16 text has 71 characters after the prefix"},
      {{CID_E_TRAILING_BITS, 7, 'u'}, "non-zero unused bits in the last character, at offset 7"},
      {{CID_E_BAD_CHARACTER, 7, '0'}, "bad character at offset 7"},
      {{CID_E_TEXT_TOO_LONG, 0, 5000}, "text too long: 5000 characters, at most 1024"},
      {{CID_E_EMPTY, 0, 0}, "empty text"},
      {{CID_E_CAPACITY, 0, 36}, "output buffer too small: 36 bytes needed"},
      {{99, 0, 0}, "unknown reason 99"},
  };
  for (const Case& c : cases) {
    char out[128];
    EXPECT_STREQ(cid_error_message(&c.error, out, sizeof out), c.text);
  }
  // Every reason has a text of its own.
  std::vector<std::string> texts;
  // Relies on the reasons being consecutive from CID_E_NONE to CID_E_BAD_TEXT. A reason added
  // after the last one needs this bound moved. Offset and value are the same for each, so two
  // texts can differ only through the reason.
  for (int reason = CID_E_NONE; reason <= CID_E_BAD_TEXT; ++reason) {
    const CidError error{reason, 1, 1};
    char out[160];
    texts.emplace_back(cid_error_message(&error, out, sizeof out));
    EXPECT_EQ(texts.back().find("unknown reason"), std::string::npos) << reason;
  }
  // Sorting brings equal texts next to each other, which is the only place adjacent_find looks for
  // them.
  std::sort(texts.begin(), texts.end());
  EXPECT_EQ(std::adjacent_find(texts.begin(), texts.end()), texts.end());
  // Truncated to the capacity, always terminated.
  char small[6] = {'x', 'x', 'x', 'x', 'x', 'x'};
  const CidError error{CID_E_EMPTY, 0, 0};
  // The capacity of 5 includes the terminator, leaving four letters of "empty text". The sixth
  // byte lies outside that capacity and must keep its 'x'.
  EXPECT_STREQ(cid_error_message(&error, small, 5), "empt");
  EXPECT_EQ(small[5], 'x');
}

// A code without a name gives a null pointer and not a placeholder text, so a caller has to test
// the result before printing it. The two unknown codes lie right beside known ones, 0x72 and 0x90.
TEST(CidRecordTest, CodecNames) {
  EXPECT_STREQ(cid_codec_name(CID_RAW), "raw");
  EXPECT_STREQ(cid_codec_name(CID_PROTOBUF), "protobuf-node");
  EXPECT_STREQ(cid_codec_name(CID_CBOR), "cbor");
  EXPECT_STREQ(cid_codec_name(CID_JSON), "json");
  EXPECT_STREQ(cid_codec_name(CID_PUBLIC_KEY), "public-key");
  EXPECT_EQ(cid_codec_name(0x73), nullptr);
  EXPECT_EQ(cid_codec_name(0x91), nullptr);
}

}  // namespace

namespace {

// Each operation that fills a record makes one allocation; when it fails the
// reason is CID_E_NO_MEMORY, the record is untouched and nothing is left.
TEST(CidRecordTest, AFailedAllocationIsReportedAndLeavesTheRecord) {
  const Bytes mh = from_hex(kEmptyDirMh);
  const Bytes v1 = from_hex("0170" + kEmptyDirMh);
  // Made before any watch exists, so its own allocation is neither failed nor counted.
  Cid src{};
  ASSERT_EQ(cid_make(0, CID_PROTOBUF, mh.data(), mh.size(), &src, nullptr), 1);
  // The lambdas capture by reference, so mh, v1 and src must outlive the loop, and src is released
  // only after it. The array is also built ahead of the watch, since std::function may allocate
  // when it stores a lambda. cid_decode_bytes appears twice to cover the version 1 and the version
  // 0 input.
  const std::function<int(Cid*, CidError*)> operations[] = {
      [&](Cid* c, CidError* e) { return cid_make(1, CID_RAW, mh.data(), mh.size(), c, e); },
      [&](Cid* c, CidError* e) { return cid_copy(&src, c, e); },
      [&](Cid* c, CidError* e) { return cid_to_version(&src, 1, c, e); },
      [&](Cid* c, CidError* e) { return cid_decode_bytes(v1.data(), v1.size(), c, e); },
      [&](Cid* c, CidError* e) { return cid_decode_bytes(mh.data(), mh.size(), c, e); },
  };
  int index = 0;
  for (const auto& operation : operations) {
    unsigned char marker = 0;
    Cid cid = sentinel(&marker);
    CidError error{};
    {
      // The inner braces destroy the watch before the remaining checks run. One call and nothing
      // live together show that the operation tried once, gave up and kept no memory.
      AllocationWatch watch(1);
      EXPECT_EQ(operation(&cid, &error), 0) << index;
      EXPECT_EQ(watch.calls(), 1) << index;
      EXPECT_EQ(watch.live(), 0) << index;
    }
    EXPECT_EQ(error.reason, CID_E_NO_MEMORY) << index;
    EXPECT_TRUE(is_sentinel(cid, &marker)) << index;
    ++index;
  }
  cid_free(&src);
}

}  // namespace
