// The text form of CIDs, and both forms against an independent reference.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "hex.h"
#include "zavu/cid/cid.h"
#include "zavu/multibase/multibase.h"

namespace {

using Bytes = std::vector<unsigned char>;

// a followed by b. (g++ 12 at -O3 misreports "literal" + temporary string
// as overlapping copies, -Wrestrict.)
std::string cat(std::string a, const std::string& b) {
  // The parameter a is the function's own string, so appending to it leaves the caller's argument
  // as it was. The refusal table relies on this: cat(v1, "=") must not change v1, which later rows
  // use again.
  a.append(b);
  return a;
}

// The bases of the reference texts, in the order of their columns.
constexpr char kBases[] = "bBzkfFmu";
// sizeof counts the closing NUL as well, so 9 - 1 gives 8 columns. This count also sizes
// CidVector::texts, so a new base needs a new column in each row of cid_vectors.inc.
constexpr std::size_t kBaseCount = sizeof kBases - 1;

// One CID in each of its written forms. The version decides which text is compared: v0_text for
// version 0, the texts array otherwise.
struct CidVector {
  int version;
  std::uint64_t codec;
  std::uint64_t mh_code;
  const char* digest_hex;
  const char* binary_hex;
  const char* v0_text;
  // texts[i] is the form in base kBases[i], and texts[0] doubles as the expected default form.
  // Reordering kBases without the columns would compare texts of different bases.
  const char* texts[kBaseCount];
};

// CIDs drawn from a fixed seed and written by tests/cid_reference.py, which
// computes every form with Python's standard library alone.
const CidVector kVectors[] = {
#include "cid_vectors.inc"
};

// Decodes a text held in a heap buffer of exactly its length, so that the
// sanitizers see any read past it.
int decode(const std::string& text, Cid* cid, CidError* error) {
  const std::vector<char> exact(text.begin(), text.end());
  // An empty text is passed as a null pointer with size 0, so the "empty" refusal row also covers
  // a null text. No NUL follows the characters, which leaves the size as the one way to find the
  // end.
  return cid_decode_text(exact.empty() ? nullptr : exact.data(), exact.size(), cid, error);
}

// Writes the CID into a buffer of the size cid_text_capacity reports and returns the text. The
// checks are EXPECTs because an ASSERT cannot leave a function that returns a value. The early
// returns therefore give placeholder strings that no expected text matches, and the caller's
// comparison fails too.
std::string encode(const Cid& cid, char base) {
  const std::size_t capacity = cid_text_capacity(&cid, base);
  EXPECT_GT(capacity, 0u) << base;
  if (capacity == 0) return "(no capacity)";
  std::vector<char> out(capacity);
  std::size_t len = 0;
  CidError error{};
  EXPECT_EQ(cid_encode_text(&cid, base, out.data(), out.size(), &len, &error), 1)
      << base << ": reason " << error.reason;
  // This has to come before out[len] is read: a len equal to the buffer size would index one past
  // its end.
  if (len >= out.size()) return "(no text)";
  // The capacity includes the NUL: the 46 characters of a version 0 text need 47.
  EXPECT_EQ(len + 1, capacity) << "the capacity is exact";
  EXPECT_EQ(out[len], '\0');
  return std::string(out.data(), len);
}

TEST(CidTextTest, ReferenceVectors) {
  for (const CidVector& v : kVectors) {
    const Bytes binary = from_hex(v.binary_hex);
    Cid cid{};
    CidError error{};
    ASSERT_EQ(cid_decode_bytes(binary.data(), binary.size(), &cid, &error), 1)
        << v.binary_hex << ": reason " << error.reason;
    EXPECT_EQ(cid.version, v.version);
    EXPECT_EQ(cid.codec, v.codec);
    Multihash mh{};
    ASSERT_EQ(cid_multihash(&cid, &mh, nullptr), 1);
    EXPECT_EQ(mh.code, v.mh_code);
    EXPECT_EQ(hex_of(mh.digest, mh.digest_size), v.digest_hex);

    // The buffer has the size cid_bytes_size gives, so comparing whole vectors checks that size
    // together with the bytes.
    Bytes again(cid_bytes_size(&cid));
    std::size_t size = 0;
    ASSERT_EQ(cid_encode_bytes(&cid, again.data(), again.size(), &size, nullptr), 1);
    EXPECT_EQ(again, binary);

    // Version 0 has a single text form, bare Base58 without a multibase prefix. The default and an
    // explicit Base58 request must therefore give the same "Qm..." text; EncodeRefusals covers two
    // bases it rejects.
    if (v.version == 0) {
      EXPECT_EQ(encode(cid, CID_BASE_DEFAULT), v.v0_text);
      EXPECT_EQ(encode(cid, MULTIBASE_BASE58_BTC), v.v0_text);
      Cid from_text{};
      ASSERT_EQ(decode(v.v0_text, &from_text, &error), 1) << v.v0_text;
      EXPECT_EQ(cid_equal(&from_text, &cid), 1) << v.v0_text;
      cid_free(&from_text);
    } else {
      EXPECT_EQ(encode(cid, CID_BASE_DEFAULT), v.texts[0]) << "lower-case base32 by default";
      // Each base is checked in both directions. Decoding has to lead back to an equal CID, so an
      // encoder and a decoder that disagree show up even if one of them matches the reference.
      for (std::size_t b = 0; b < kBaseCount; ++b) {
        EXPECT_EQ(encode(cid, kBases[b]), v.texts[b]) << kBases[b];
        Cid from_text{};
        ASSERT_EQ(decode(v.texts[b], &from_text, &error), 1)
            << v.texts[b] << ": reason " << error.reason << " at " << error.offset;
        EXPECT_EQ(cid_equal(&from_text, &cid), 1) << v.texts[b];
        cid_free(&from_text);
      }
    }
    cid_free(&cid);
  }
}

// The empty directory's well-known CIDs in both versions (its digest is
// checked in cid_test.cpp), and the identity CID of no raw bytes, 01 55 00 00.
TEST(CidTextTest, WellKnownCids) {
  const std::string v0 = "QmUNLLsPACCz1vLxQVkXqqLX5R1X345qqfHbsf67hvA3Nn";
  const std::string v1 = "bafybeiczsscdsbs7ffqz55asqdf3smv6klcw3gofszvwlyarci47bgf354";
  Cid cid0{};
  ASSERT_EQ(decode(v0, &cid0, nullptr), 1);
  Cid cid1{};
  ASSERT_EQ(cid_to_version(&cid0, 1, &cid1, nullptr), 1);
  EXPECT_EQ(encode(cid1, CID_BASE_DEFAULT), v1);
  Cid parsed{};
  ASSERT_EQ(decode(v1, &parsed, nullptr), 1);
  EXPECT_EQ(cid_equal(&parsed, &cid1), 1);
  Cid back{};
  ASSERT_EQ(cid_to_version(&parsed, 0, &back, nullptr), 1);
  EXPECT_EQ(encode(back, CID_BASE_DEFAULT), v0);

  Cid empty{};
  // After the prefix 'b', the digits a f k q a a a are 0 5 10 16 0 0 0. Their 35 bits give the
  // bytes 01 55 00 00 and three unused zero bits.
  ASSERT_EQ(decode("bafkqaaa", &empty, nullptr), 1);
  EXPECT_EQ(empty.codec, std::uint64_t{CID_RAW});
  Multihash mh{};
  ASSERT_EQ(cid_multihash(&empty, &mh, nullptr), 1);
  EXPECT_EQ(mh.code, std::uint64_t{MH_H_IDENTITY});
  EXPECT_EQ(mh.digest_size, 0u);
  // Each conversion filled a separate Cid, so all five are released one by one.
  for (Cid* c : {&cid0, &cid1, &parsed, &back, &empty}) cid_free(c);
}

TEST(CidTextTest, DecodeRefusalsCarryReasonAndOffset) {
  const std::string v0 = "QmUNLLsPACCz1vLxQVkXqqLX5R1X345qqfHbsf67hvA3Nn";
  const std::string v1 = "bafybeiczsscdsbs7ffqz55asqdf3smv6klcw3gofszvwlyarci47bgf354";
  const std::string v1_hex =
      "f01701220"
      "59948439065f29619ef41280cbb932be52c56d99c5966b65e0111239f098bbef";
  // Replaces one character in a copy. In the rows that use it, the index given here is also the
  // offset the decoder must report.
  const auto with = [](std::string text, std::size_t at, char c) {
    text[at] = c;
    return text;
  };
  // 3 + (CID_TEXT_MAX - 2) characters are exactly one more than the limit. The characters are all
  // valid base16, so the length is what gets the text refused.
  std::string too_long = "f01";
  too_long.append(CID_TEXT_MAX - 2, '0');
  struct Case {
    const char* reason;
    std::string text;
    int expected;
    // Faults in the text count characters, prefix included; faults in the decoded bytes count
    // bytes. A byte after the digest is thus at 36, behind 4 header bytes and 32 of digest,
    // although the text has 75 characters.
    std::size_t offset;
  };
  // Some offsets, worked out: "bab" holds the digits 0 and 1, ten bits, of which eight make a byte
  // and the last two are 01 instead of 00, so the fault is at character 2. "mAXASIA==" has its
  // first '=' at character 7. "f0170" ends after two bytes, where the multihash should begin. In
  // "f01f000..." the codec 0x70 is spelled in two bytes, f0 00, starting at byte 1.
  const Case cases[] = {
      {"empty", "", CID_E_EMPTY, 0},
      {"one character over the limit", too_long, CID_E_TEXT_TOO_LONG, 0},
      {"a '0' in version 0 text", with(v0, 20, '0'), CID_E_BAD_CHARACTER, 20},
      {"a blank at the end of version 0 text", with(v0, 45, ' '), CID_E_BAD_CHARACTER, 45},
      {"Qm and 44 'z': a length byte of 0x22", cat("Qm", std::string(44, 'z')), CID_E_NOT_V0, 0},
      {"version 0 text one character short: prefix 'Q' is no base", v0.substr(0, 45),
       CID_E_UNKNOWN_PREFIX, 0},
      {"an unknown prefix", cat("q", v1.substr(1)), CID_E_UNKNOWN_PREFIX, 0},
      {"a control character as prefix",
       "\x1b"
       "afy",
       CID_E_UNKNOWN_PREFIX, 0},
      {"a base of the table not implemented", cat("Z", v1.substr(1)), CID_E_UNSUPPORTED_BASE, 0},
      {"version 0 bytes in Base58 multibase text", cat("z", v0), CID_E_V0_AS_V1, 0},
      {"version 0 bytes in base16",
       "f1220"
       "59948439065f29619ef41280cbb932be52c56d99c5966b65e0111239f098bbef",
       CID_E_V0_AS_V1, 0},
      {"an upper-case letter in lower-case base32", with(v1, 10, 'Q'), CID_E_WRONG_CASE, 10},
      {"a lower-case digit in base16upper", "F0170122059948439065f", CID_E_WRONG_CASE, 20},
      {"a digit base32 lacks", with(v1, 5, '1'), CID_E_BAD_CHARACTER, 5},
      {"padding in base32", cat(v1, "="), CID_E_PADDING, v1.size()},
      {"padding in base64", "mAXASIA==", CID_E_PADDING, 7},
      {"an odd number of base16 digits", v1_hex.substr(0, v1_hex.size() - 1), CID_E_BAD_LENGTH,
       v1_hex.size() - 1},
      {"base32 of one byte and unused bits set", "bab", CID_E_TRAILING_BITS, 2},
      {"base64url of one byte and unused bits set", "uAR", CID_E_TRAILING_BITS, 2},
      {"version 2", cat("f0270", v1_hex.substr(5)), CID_E_UNSUPPORTED_VERSION, 0},
      {"no multihash", "f0170", CID_E_TRUNCATED, 2},
      {"a non-minimal codec", cat("f01f000", v1_hex.substr(5)), CID_E_VARINT_NOT_MINIMAL, 1},
      {"a digest one byte short", v1_hex.substr(0, v1_hex.size() - 2), CID_E_TRUNCATED, 35},
      {"a byte after the digest", cat(v1_hex, "00"), CID_E_TRAILING_BYTES, 36},
  };
  for (const Case& c : cases) {
    unsigned char marker = 0;
    // The record starts with values no decoding would give, so a partial write before the refusal
    // is noticed. It must not go to cid_free, because its hash is the address of a local variable.
    // The error starts with odd values too, so that a reason or offset left unset fails the
    // comparison.
    Cid cid{7, 0x1234, &marker, 99};
    CidError error{-1, 12345, 12345};
    EXPECT_EQ(decode(c.text, &cid, &error), 0) << c.reason;
    EXPECT_EQ(error.reason, c.expected) << c.reason;
    EXPECT_EQ(error.offset, c.offset) << c.reason;
    // The value is the offending byte as an unsigned number; without the cast a character above
    // 0x7f would turn negative where char is signed.
    if (c.expected == CID_E_BAD_CHARACTER) {
      EXPECT_EQ(error.value, static_cast<unsigned char>(c.text[c.offset])) << c.reason;
    }
    // This range depends on the numeric order of the error codes. A code inserted between the two
    // ends is expected to carry the base prefix as its value as well.
    if (c.expected >= CID_E_BAD_LENGTH && c.expected <= CID_E_TRAILING_BITS) {
      EXPECT_EQ(error.value, static_cast<unsigned char>(c.text[0])) << c.reason << ": the base";
    }
    EXPECT_EQ(cid.hash, &marker) << c.reason << ": the record is untouched";
    EXPECT_EQ(cid.version, 7) << c.reason;
  }
}

// The limit is CID_TEXT_MAX characters: a text of exactly that length is
// read (and refused for what it holds), one more is not read at all.
TEST(CidTextTest, TextLengthLimit) {
  // 'z' and 1,023 '1's: as many zero bytes, so a version of 0.
  std::string at_limit = "z";
  at_limit.append(CID_TEXT_MAX - 1, '1');
  Cid cid{};
  CidError error{};
  EXPECT_EQ(decode(at_limit, &cid, &error), 0);
  EXPECT_EQ(error.reason, CID_E_UNSUPPORTED_VERSION) << "read, and refused for its bytes";
  // The null pointer shows that the length is judged before any character is read.
  EXPECT_EQ(cid_decode_text(nullptr, CID_TEXT_MAX + 1, &cid, &error), 0);
  EXPECT_EQ(error.reason, CID_E_TEXT_TOO_LONG);
  EXPECT_EQ(error.value, CID_TEXT_MAX + 1);

  // A CID whose text would pass the limit is not written either.
  const Bytes digest(600, 0x11);
  // With a version and a codec of one byte each, three bytes of hash code and two of length, the
  // 600-byte digest makes a CID of 607 bytes. In base16 that is 1 + 1214 characters, over the
  // limit of 1,024.
  Bytes mh(mh_encode_size(0xb220, digest.size()));
  std::size_t size = 0;
  ASSERT_EQ(mh_encode(0xb220, digest.data(), digest.size(), mh.data(), mh.size(), &size),
            MH_E_NO_ERROR);
  Cid big{};
  ASSERT_EQ(cid_make(1, CID_RAW, mh.data(), mh.size(), &big, nullptr), 1);
  char out[4096];
  std::size_t len = 0;
  // A capacity of 0 is how cid_text_capacity refuses. The 4,096 bytes of out would hold the text,
  // so the encoder's refusal below cannot be for lack of room.
  EXPECT_EQ(cid_text_capacity(&big, 'f'), 0u);
  EXPECT_EQ(cid_encode_text(&big, 'f', out, sizeof out, &len, &error), 0);
  EXPECT_EQ(error.reason, CID_E_TEXT_TOO_LONG);
  cid_free(&big);
}

TEST(CidTextTest, EncodeRefusals) {
  Cid v0{};
  ASSERT_EQ(decode("QmUNLLsPACCz1vLxQVkXqqLX5R1X345qqfHbsf67hvA3Nn", &v0, nullptr), 1);
  Cid v1{};
  ASSERT_EQ(cid_to_version(&v0, 1, &v1, nullptr), 1);
  struct Case {
    const char* reason;
    // The rows point at v0 and v1, which therefore stay alive until the loop has ended.
    const Cid* cid;
    char base;
    int expected;
  };
  const Case cases[] = {
      {"version 0 in base32", &v0, 'b', CID_E_NOT_V0},
      {"version 0 in base16", &v0, 'f', CID_E_NOT_V0},
      {"an unsupported base", &v1, 'Z', CID_E_UNSUPPORTED_BASE},
      {"no base has this prefix", &v1, 'q', CID_E_UNSUPPORTED_BASE},
  };
  for (const Case& c : cases) {
    char out[128] = {};
    // 4242 is no length the encoder could give here, so finding it afterwards shows that a refused
    // call leaves len alone.
    std::size_t len = 4242;
    CidError error{};
    EXPECT_EQ(cid_encode_text(c.cid, c.base, out, sizeof out, &len, &error), 0) << c.reason;
    EXPECT_EQ(error.reason, c.expected) << c.reason;
    EXPECT_EQ(len, 4242u) << c.reason;
    EXPECT_EQ(cid_text_capacity(c.cid, c.base), 0u) << c.reason;
  }
  cid_free(&v0);
  cid_free(&v1);
}

// Every capacity from 0 to the need + 1 on an exact heap buffer, in every
// base: below the need the call fails with the need as its value and
// nothing past the capacity is touched; from it on the text and its NUL.
TEST(CidTextTest, EncodeCapacitySweep) {
  for (const CidVector* v : {&kVectors[0], &kVectors[1]}) {
    const Bytes binary = from_hex(v->binary_hex);
    Cid cid{};
    ASSERT_EQ(cid_decode_bytes(binary.data(), binary.size(), &cid, nullptr), 1);
    // Version 0 can be written in 'z' alone, so a sweep over the other bases would meet refusals
    // that have nothing to do with capacity.
    const std::string bases = cid.version == 0 ? std::string("z") : std::string(kBases);
    for (const char base : bases) {
      // bases equals kBases when the version is not 0, so the position of a base in it is also its
      // column in texts.
      const std::string expected = v->version == 0 ? v->v0_text : v->texts[bases.find(base)];
      const std::size_t need = expected.size() + 1;
      ASSERT_GE(cid_text_capacity(&cid, base), need) << base;
      for (std::size_t capacity = 0; capacity <= need + 1; ++capacity) {
        // The eight extra bytes lie behind the capacity the encoder is told about, and they keep
        // their 0x5a unless it writes too far. They also give data() real storage when the
        // capacity is 0.
        std::vector<char> out(capacity + 8, '\x5a');
        std::size_t len = 4242;
        CidError error{};
        const int ok = cid_encode_text(&cid, base, out.data(), capacity, &len, &error);
        for (std::size_t i = capacity; i < out.size(); ++i) {
          ASSERT_EQ(out[i], '\x5a') << base << " " << capacity << ": written past the capacity";
        }
        if (capacity < need) {
          EXPECT_EQ(ok, 0) << base << " " << capacity;
          EXPECT_EQ(error.reason, CID_E_CAPACITY) << base << " " << capacity;
          EXPECT_EQ(len, 4242u);
        } else {
          ASSERT_EQ(ok, 1) << base << " " << capacity;
          EXPECT_EQ(std::string(out.data(), len), expected);
          EXPECT_EQ(out[len], '\0');
        }
      }
    }
    cid_free(&cid);
  }
}

}  // namespace
