/*
 * Checks the multibase encoder, decoder, size estimates, base table and error messages against
 * fixed texts, a vector file and random bytes. Most tests go through two helpers that run one call
 * on a buffer followed by guard bytes and hand back the status, the length and the whole buffer,
 * so that a test can see what was written and what was left alone. Base58 differs from the other
 * bases in two ways that recur throughout: its encoded length counts the terminating NUL, and its
 * decoded bytes sit at the end of the capacity instead of the start.
 */
#include "zavu/multibase/multibase.h"

#include <gtest/gtest.h>

#include <climits>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// The value that buffers hold before a call, so that a byte still equal to it is taken as not
// written.
constexpr unsigned char kFill = 0xcc;
// The prefixes of the bases that can be encoded and decoded; tests that must hold for each such
// base loop over these.
constexpr char kSupported[] = {'f', 'F', 'b', 'B', 'k', 'z', 'm', 'u'};
// The Base58 text, without a multibase prefix, of the bytes that zero_multihash returns.
const std::string kZeroCid = "QmNLei78zWmzUdbeRB3CiUfAizWUrbeeZh5K1rhAQKCh51";

// Built at its full size: growing a two-byte vector makes g++ 12 at -O3 warn
// of a copy out of bounds (-Warray-bounds) that cannot happen.
Bytes zero_multihash() {
  // 0x12 is the code of SHA2-256 and 0x20 the digest length of 32; the digest itself stays all
  // zero.
  Bytes mh(34, 0);
  mh[0] = 0x12;
  mh[1] = 0x20;
  return mh;
}

// The text `body` after the base prefix. Not "z" + body: g++ 12 at -O3 warns
// of an overlapping copy (-Wrestrict) in that operator+ that cannot happen.
std::string prefixed(char base, std::string body) {
  // body is taken by value, so the insertion changes this function's copy and not the caller's
  // string.
  body.insert(body.begin(), base);
  return body;
}

// The outcome of one encode or decode call, kept whole so that a test can also look at the bytes a
// refused call left behind.
struct Result {
  int ok;
  std::size_t len;
  Bytes buffer;  // the capacity and 4 guard bytes, pre-filled with kFill
};

Result encode(char base, const Bytes& data, std::size_t capacity) {
  // The length starts at 12345, a value no test expects, so a call that fails to set it is
  // noticed. The codec is told only the capacity, not the 4 guard bytes after it.
  Result r{0, 12345, Bytes(capacity + 4, kFill)};
  r.ok = multibase_encode(base, data.data(), data.size(), r.buffer.data(), capacity, &r.len);
  return r;
}

// The text is held in a buffer of exactly its length, so that the
// sanitizers see any read past it.
Result decode(const std::string& text, std::size_t capacity) {
  // The vector holds no terminator, unlike the string's own storage, so a decoder that relies on a
  // NUL would read out of bounds.
  const Bytes exact(text.begin(), text.end());
  Result r{0, 12345, Bytes(capacity + 4, kFill)};
  r.ok = multibase_decode(exact.data(), exact.size(), r.buffer.data(), capacity, &r.len);
  return r;
}

// n counts from the start of the buffer and must not exceed its size, guard bytes included.
std::string prefix_of(const Result& r, std::size_t n) {
  return std::string(r.buffer.begin(), r.buffer.begin() + static_cast<std::ptrdiff_t>(n));
}

// These characters are part of the encoded text itself, so changing a constant would change what
// is written and which texts are understood. Bases that the codec does not support are pinned too.
TEST(MultibaseTest, PrefixCharacters) {
  EXPECT_EQ(MULTIBASE_BASE1, '1');
  EXPECT_EQ(MULTIBASE_BASE2, '0');
  EXPECT_EQ(MULTIBASE_BASE8, '7');
  EXPECT_EQ(MULTIBASE_BASE10, '9');
  EXPECT_EQ(MULTIBASE_BASE16, 'f');
  EXPECT_EQ(MULTIBASE_BASE16_UPPER, 'F');
  EXPECT_EQ(MULTIBASE_BASE32, 'b');
  EXPECT_EQ(MULTIBASE_BASE32_UPPER, 'B');
  EXPECT_EQ(MULTIBASE_BASE36, 'k');
  EXPECT_EQ(MULTIBASE_BASE58_FLICKR, 'Z');
  EXPECT_EQ(MULTIBASE_BASE58_BTC, 'z');
  EXPECT_EQ(MULTIBASE_BASE64, 'm');
  EXPECT_EQ(MULTIBASE_BASE64_URL, 'u');
}

// Three bytes give a prefix and six digits. The terminator is optional, so 7 bytes are enough for
// success. With 6 the digits are written but the prefix does not fit, and the call fails with the
// digits left at the start of the buffer; with 5 nothing is written.
TEST(MultibaseTest, EncodeBase16AtEachCapacity) {
  const Bytes data = {0x00, 0xab, 0xff};
  struct Case {
    const char* reason;
    std::size_t capacity;
    int ok;
    std::size_t len;
    std::string text;  // the leading bytes of the buffer afterwards
    int after;         // the byte after them, or -1 for the guard byte
  };
  const Case cases[] = {
      {"room for the terminator", 8, 1, 7, "f00abff", 0},
      {"no room for the terminator", 7, 1, 7, "f00abff", kFill},
      {"no room for the prefix", 6, 0, 6, "00abff", kFill},
      {"no room for the digits", 5, 0, 5, "", kFill},
  };
  // In a failed case the length equals the capacity, while in a successful one it is the 7
  // characters of text without the terminator.
  for (const Case& c : cases) {
    const Result r = encode('f', data, c.capacity);
    EXPECT_EQ(r.ok, c.ok) << c.reason;
    EXPECT_EQ(r.len, c.len) << c.reason;
    // An empty text means that nothing may have been written, so the whole buffer is compared,
    // guard bytes included.
    if (c.text.empty()) {
      EXPECT_EQ(r.buffer, Bytes(c.capacity + 4, kFill)) << c.reason;
      continue;
    }
    EXPECT_EQ(prefix_of(r, c.text.size()), c.text) << c.reason;
    EXPECT_EQ(r.buffer[c.text.size()], c.after) << c.reason;
  }
}

// The terminator is not optional in Base58: 46 digits, the NUL and the prefix need 48 bytes. With
// 47 the digits and NUL fit but the prefix does not, so the call fails and leaves the unprefixed
// text behind. With 46 the buffer is untouched, yet the length still says 47, which is more than
// the capacity.
TEST(MultibaseTest, EncodeBase58AtEachCapacity) {
  const Bytes mh = zero_multihash();
  const Result fits = encode('z', mh, 48);
  ASSERT_EQ(fits.ok, 1);
  EXPECT_EQ(fits.len, 48u) << "prefix, 46 characters and the NUL";
  EXPECT_EQ(prefix_of(fits, 48), "z" + kZeroCid + std::string(1, '\0'));
  EXPECT_EQ(fits.buffer[48], kFill);

  const Result no_prefix = encode('z', mh, 47);
  EXPECT_EQ(no_prefix.ok, 0);
  EXPECT_EQ(no_prefix.len, 47u) << "the codec's length";
  EXPECT_EQ(prefix_of(no_prefix, 47), kZeroCid + std::string(1, '\0'));

  const Result short_text = encode('z', mh, 46);
  EXPECT_EQ(short_text.ok, 0);
  EXPECT_EQ(short_text.len, 47u) << "what the Base58 encoder asked for";
  EXPECT_EQ(short_text.buffer, Bytes(50, kFill));
}

// Covers bases that are known but not supported, such as 'Z' and '9', as well as 'q', which
// belongs to no base. All are refused alike: the length is set to the capacity and no byte is
// written.
TEST(MultibaseTest, EncodeRefusesOtherBases) {
  for (const char base : {'Z', '9', '1', '0', '7', 'K', 'c', 'M', 'U', 'v', 'h', '\0', 'q'}) {
    const Result r = encode(base, {0x01, 0x02}, 16);
    EXPECT_EQ(r.ok, 0) << base;
    EXPECT_EQ(r.len, 16u) << base << ": the capacity is reported";
    EXPECT_EQ(r.buffer, Bytes(20, kFill)) << base;
  }
}

TEST(MultibaseTest, SizeEstimates) {
  // n is read in two ways: as a number of bytes to encode and as a number of characters to decode.
  // For 'b' and 36, 288 bits need 58 digits, and the prefix and terminator make 60; as a text, 36
  // characters of 5 bits hold 22 whole bytes. An unsupported base gives 0 both ways.
  struct Case {
    char base;
    std::size_t n;
    int encode;
    int decode;
  };
  const Case cases[] = {
      {'f', 3, 8, 1},  {'f', 7, 16, 3},   {'z', 34, 49, 34}, {'z', 47, 67, 47}, {'z', 1, 4, 1},
      {'9', 34, 0, 0}, {'Z', 47, 0, 0},   {'K', 7, 0, 0},    {'f', 0, 2, 0},    {'z', 0, 2, 0},
      {'F', 7, 16, 3}, {'b', 36, 60, 22}, {'B', 5, 10, 3},   {'k', 36, 58, 36}, {'m', 36, 50, 27},
      {'u', 2, 5, 1},  {'b', 0, 2, 0},    {'k', 0, 2, 0},    {'m', 0, 2, 0},
  };
  for (const Case& c : cases) {
    // The data pointer is null because the estimate must come from the base and the count alone.
    EXPECT_EQ(multibase_encode_size(c.base, nullptr, c.n), c.encode) << c.base << " " << c.n;
    EXPECT_EQ(multibase_decode_size(c.base, nullptr, c.n), c.decode) << c.base << " " << c.n;
  }
  // The sizes are returned as int, so a count whose size does not fit must stop at INT_MAX rather
  // than wrap to a small or negative number.
  const std::size_t huge = static_cast<std::size_t>(-1);
  for (const char base : kSupported) {
    EXPECT_EQ(multibase_encode_size(base, nullptr, huge), INT_MAX) << base;
    EXPECT_EQ(multibase_decode_size(base, nullptr, huge), INT_MAX) << base;
  }
}

// The encode size always suffices, with room for the terminator: the
// largest bytes, zero bytes (one '0' or '1' each in Base36 and Base58) and
// random ones.
TEST(MultibaseTest, EncodeSizeAlwaysSuffices) {
  // The fixed seed makes each run use the same bytes, so a failure can be repeated.
  std::mt19937 rng(3);
  for (std::size_t n = 0; n <= 80; ++n) {
    for (int round = 0; round < 20; ++round) {
      Bytes data(n);
      for (auto& b : data) {
        // Round 0 uses the largest bytes and round 1 only zero bytes; the other 18 rounds are
        // random.
        b = static_cast<unsigned char>(round == 0 ? 0xff : round == 1 ? 0 : rng());
      }
      for (const char base : kSupported) {
        const auto capacity = static_cast<std::size_t>(multibase_encode_size(base, nullptr, n));
        const Result r = encode(base, data, capacity);
        ASSERT_EQ(r.ok, 1) << base << " " << n;
        // Base58 counts the NUL in its length, so the NUL is the last byte counted; for the other
        // bases it is the byte after the counted text.
        EXPECT_EQ(r.buffer[base == 'z' ? r.len - 1 : r.len], 0) << base << n << ": terminated";
      }
    }
  }
}

// The decode size suffices for every text of its length, counted with or
// without the prefix: every length up to 100, every run of leading '1's (each
// a zero byte) before the largest digits; Base16 texts of the largest digits.
// "z" and 20 '1's, 20 zero bytes, is the text a size computed from the digits
// alone got wrong.
TEST(MultibaseTest, DecodeSizeSufficesForEveryText) {
  for (std::size_t n = 1; n <= 100; ++n) {
    std::vector<std::string> texts;
    for (std::size_t ones = 0; ones < n; ++ones) {
      // The prefix, the '1's and the 'z's add up to n characters. 'z' is the largest Base58 digit,
      // so the part after the '1's is the largest number that so many digits can hold.
      texts.push_back(prefixed('z', std::string(ones, '1') + std::string(n - 1 - ones, 'z')));
    }
    // Base16 needs an even number of digits, so with the prefix only odd lengths are valid texts.
    if (n % 2 == 1) texts.push_back(prefixed('f', std::string(n - 1, 'f')));
    for (const std::string& text : texts) {
      const char base = text[0];
      // A caller may size the buffer from the whole text or from the digits alone. For "fff" that
      // means 3 or 2 characters, and both must give room for the one byte.
      for (const std::size_t counted : {n, n - 1}) {
        const auto capacity =
            static_cast<std::size_t>(multibase_decode_size(base, nullptr, counted));
        const Result r = decode(text, capacity);
        ASSERT_EQ(r.ok, 1) << text << " sized for " << counted << " characters";
      }
    }
  }
}

// Texts up to MULTIBASE_MAX_TEXT_LENGTH characters, prefix included, are
// decoded; one character more is refused unread, whatever the base.
TEST(MultibaseTest, DecodeRefusesTextsAboveTheLongestLength) {
  // The limit counts the prefix, so max - 1 digits is the longest accepted body. The accepted
  // Base16 case has max - 2 digits because max - 1 would be odd and refused for that reason
  // instead. The refused one has max digits, an even number, so only its length can be at fault.
  const std::size_t max = MULTIBASE_MAX_TEXT_LENGTH;
  struct Case {
    const char* reason;
    std::string text;
    int ok;
  };
  const Case cases[] = {
      {"Base58 at the longest length", prefixed('z', std::string(max - 1, 'z')), 1},
      {"Base58 one longer", prefixed('z', std::string(max, 'z')), 0},
      {"leading 1s at the longest length", prefixed('z', std::string(max - 1, '1')), 1},
      {"leading 1s one longer", prefixed('z', std::string(max, '1')), 0},
      {"Base16 just below the longest length", prefixed('f', std::string(max - 2, 'a')), 1},
      {"Base16 past the longest length", prefixed('f', std::string(max, 'a')), 0},
  };
  for (const Case& c : cases) {
    // A decoded text has no more bytes than characters, so room is never the reason for a refusal
    // here.
    const std::size_t capacity = c.text.size();
    const Result r = decode(c.text, capacity);
    EXPECT_EQ(r.ok, c.ok) << c.reason;
    if (c.ok == 0) {
      EXPECT_EQ(r.len, capacity) << c.reason;
      EXPECT_EQ(r.buffer, Bytes(capacity + 4, kFill)) << c.reason;
    }
  }
}

// The vectors that the multibase table's test files publish for "yes mani !"
// and its forms with one and two leading zero bytes, one row per base.
struct YesMani {
  char base;
  std::string texts[3];  // of "yes mani !", "\0yes mani !", "\0\0yes mani !"
};
// The index into texts is the number of leading zero bytes. Each one adds two '0's in Base16, one
// '0' in Base36 and one '1' in Base58, with the rest of the text unchanged. In Base32 and Base64 a
// zero byte shifts the bits into other groups, so the whole text changes.
const YesMani kYesMani[] = {
    {'f', {"f796573206d616e692021", "f00796573206d616e692021", "f0000796573206d616e692021"}},
    {'F', {"F796573206D616E692021", "F00796573206D616E692021", "F0000796573206D616E692021"}},
    {'b', {"bpfsxgidnmfxgsibb", "bab4wk4zanvqw42jaee", "baaahszltebwwc3tjeaqq"}},
    {'B', {"BPFSXGIDNMFXGSIBB", "BAB4WK4ZANVQW42JAEE", "BAAAHSZLTEBWWC3TJEAQQ"}},
    {'k', {"k2lcpzo5yikidynfl", "k02lcpzo5yikidynfl", "k002lcpzo5yikidynfl"}},
    {'z', {"z7paNL19xttacUY", "z17paNL19xttacUY", "z117paNL19xttacUY"}},
    {'m', {"meWVzIG1hbmkgIQ", "mAHllcyBtYW5pICE", "mAAB5ZXMgbWFuaSAh"}},
    {'u', {"ueWVzIG1hbmkgIQ", "uAHllcyBtYW5pICE", "uAAB5ZXMgbWFuaSAh"}},
};

Bytes yes_mani(std::size_t zeros) {
  const std::string text = "yes mani !";
  Bytes data(zeros, 0);
  data.insert(data.end(), text.begin(), text.end());
  return data;
}

// The decoded bytes of a successful decode: at the end of the capacity for
// Base58, at its start for the others.
Bytes decoded_of(char base, const Result& r, std::size_t capacity) {
  const auto start = static_cast<std::ptrdiff_t>(base == 'z' ? capacity - r.len : 0);
  return Bytes(r.buffer.begin() + start,
               r.buffer.begin() + start + static_cast<std::ptrdiff_t>(r.len));
}

TEST(MultibaseTest, PublishedVectorsOfEveryBase) {
  for (const YesMani& row : kYesMani) {
    for (std::size_t zeros = 0; zeros < 3; ++zeros) {
      const Bytes data = yes_mani(zeros);
      const std::string& text = row.texts[zeros];
      // One byte more than the text is exactly what Base58 needs for its NUL, and lets the other
      // bases write theirs.
      const Result e = encode(row.base, data, text.size() + 1);
      ASSERT_EQ(e.ok, 1) << text;
      EXPECT_EQ(prefix_of(e, text.size()), text);
      EXPECT_EQ(e.buffer[text.size()], 0) << text << ": terminated";

      // The estimate may exceed the decoded length, so the bytes are located through decoded_of
      // and the guard is looked for at the capacity, not at the length.
      const auto capacity =
          static_cast<std::size_t>(multibase_decode_size(row.base, nullptr, text.size()));
      const Result d = decode(text, capacity);
      ASSERT_EQ(d.ok, 1) << text;
      EXPECT_EQ(d.len, data.size()) << text;
      EXPECT_EQ(decoded_of(row.base, d, capacity), data) << text;
      EXPECT_EQ(d.buffer[capacity], kFill) << text;
    }
  }
}

// Every capacity from 0 to the need + 1, encoding and decoding, in every
// base: below the need the buffer is untouched; from it on the text or the
// bytes come out and nothing past the capacity changes.
TEST(MultibaseTest, CapacitySweepsInEveryBase) {
  // One leading zero byte brings in the special handling of leading zeros in Base36 and Base58;
  // the data is 11 bytes long.
  const Bytes data = yes_mani(1);
  for (const YesMani& row : kYesMani) {
    const std::string& text = row.texts[1];
    // Base58 fails without room for its NUL, while the other bases succeed without one.
    const std::size_t need = row.base == 'z' ? text.size() + 1 : text.size();
    for (std::size_t capacity = 0; capacity <= need + 1; ++capacity) {
      const Result e = encode(row.base, data, capacity);
      EXPECT_EQ(e.ok, capacity >= need ? 1 : 0) << text << " " << capacity;
      if (e.ok == 1) {
        EXPECT_EQ(prefix_of(e, text.size()), text);
      } else if (capacity + 1 < text.size()) {
        EXPECT_EQ(Bytes(e.buffer.begin(), e.buffer.begin() + static_cast<std::ptrdiff_t>(capacity)),
                  Bytes(capacity, kFill))
            << text << " " << capacity;
      }
      EXPECT_EQ(Bytes(e.buffer.end() - 4, e.buffer.end()), Bytes(4, kFill))
          << text << " " << capacity;
    }
    for (std::size_t capacity = 0; capacity <= data.size() + 1; ++capacity) {
      // The code starts at -1, which is not expected of any refusal, so the check after a success
      // can tell that the record was not touched.
      MultibaseError error{-1, 0};
      const Bytes exact(text.begin(), text.end());
      Result d{0, 12345, Bytes(capacity + 4, kFill)};
      d.ok =
          multibase_decode(exact.data(), exact.size(), d.buffer.data(), capacity, &d.len, &error);
      // Decoding has no such in-between state: one byte too few leaves the buffer as it was and
      // names the capacity as the reason.
      if (capacity < data.size()) {
        EXPECT_EQ(d.ok, 0) << text << " " << capacity;
        EXPECT_EQ(d.len, capacity);
        EXPECT_EQ(d.buffer, Bytes(capacity + 4, kFill)) << text << " " << capacity;
        EXPECT_EQ(error.code, MULTIBASE_E_CAPACITY) << text << " " << capacity;
        continue;
      }
      ASSERT_EQ(d.ok, 1) << text << " " << capacity;
      EXPECT_EQ(decoded_of(row.base, d, capacity), data) << text;
      EXPECT_EQ(Bytes(d.buffer.end() - 4, d.buffer.end()), Bytes(4, kFill)) << text;
      EXPECT_EQ(error.code, -1) << text << ": a success leaves the record alone";
    }
  }
}

// Texts from Python's base64 module (and Python's integers for Base36 and
// Base58) for random bytes, some led by zero bytes: each base's encoder
// writes them, its decoder reads them back.
TEST(MultibaseTest, MatchesPythonOnRandomBytes) {
  std::ifstream file(ZAVU_MULTIBASE_VECTORS);
  ASSERT_TRUE(file) << ZAVU_MULTIBASE_VECTORS;
  // The order must match the columns of the file: each line holds the bytes in hex and then one
  // text per base, without its prefix.
  const char bases[] = {'f', 'b', 'k', 'z', 'm', 'u'};
  std::string line;
  int lines = 0;
  while (std::getline(file, line)) {
    std::istringstream fields(line);
    std::string hex;
    fields >> hex;
    Bytes data;
    // A lone "." stands for no bytes, since reading with >> skips blanks and could not return an
    // empty field. The same mark is used for an empty text below.
    for (std::size_t i = 0; hex != "." && i < hex.size(); i += 2) {
      data.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    for (const char base : bases) {
      std::string body;
      ASSERT_TRUE(fields >> body) << line;
      const std::string text = base + (body == "." ? "" : body);
      const auto capacity =
          static_cast<std::size_t>(multibase_encode_size(base, nullptr, data.size()));
      const Result e = encode(base, data, capacity);
      ASSERT_EQ(e.ok, 1) << text;
      EXPECT_EQ(prefix_of(e, text.size()), text) << hex;
      // The capacity is the exact number of bytes, so the decoder has to manage without any spare
      // room.
      const Result d = decode(text, data.size());
      ASSERT_EQ(d.ok, 1) << text;
      EXPECT_EQ(decoded_of(base, d, data.size()), data) << text;
    }
    ++lines;
  }
  // Without this an empty file would pass, as the loop would check nothing.
  EXPECT_GT(lines, 0) << "the file holds vectors";
}

// Why each text is refused, with the offset of the fault in the whole text.
TEST(MultibaseTest, DecodeTellsWhyItRefused) {
  // Offsets count the prefix as position 0, so the 'A' in "f79657A" is at 6. A fault in the length
  // is placed at the end of the text, as with "f796" at 4, and a text that is too long at the
  // limit.
  struct Case {
    const char* reason;
    std::string text;
    int code;
    std::size_t offset;
  };
  const std::size_t max = MULTIBASE_MAX_TEXT_LENGTH;
  // The literal with \x80 is split because the letters abc would otherwise be read as more hex
  // digits; texts with a NUL are built with their length for a similar reason. In the
  // trailing-bits cases only the last digit differs from a valid text: 11 bytes are 88 bits in 18
  // Base32 digits of 90, so the two lowest bits must be zero, and 'f' is 00101 where 'e' is 00100.
  const Case cases[] = {
      {"empty text", "", MULTIBASE_E_EMPTY, 0},
      {"longer than the longest text", prefixed('b', std::string(max, 'a')), MULTIBASE_E_TOO_LONG,
       max},
      {"no base has the prefix", "q123", MULTIBASE_E_UNKNOWN_PREFIX, 0},
      {"a prefix of 0x80",
       "\x80"
       "abc",
       MULTIBASE_E_UNKNOWN_PREFIX, 0},
      {"Base58 Flickr", "Z7Pznk19XTTzBtx", MULTIBASE_E_UNSUPPORTED_BASE, 0},
      {"Base36 upper case", "K2LCPZO5YIKIDYNFL", MULTIBASE_E_UNSUPPORTED_BASE, 0},
      {"padded Base32", "cpfsxgidnmfxgsibb", MULTIBASE_E_UNSUPPORTED_BASE, 0},
      {"padded Base64", "MeWVzIG1hbmkgIQ==", MULTIBASE_E_UNSUPPORTED_BASE, 0},
      {"Base32 hex", "vf5in683dc5n6i811", MULTIBASE_E_UNSUPPORTED_BASE, 0},
      {"identity", std::string("\0yes", 4), MULTIBASE_E_UNSUPPORTED_BASE, 0},
      {"Base16: upper case under f", "f79657A", MULTIBASE_E_WRONG_CASE, 6},
      {"Base16: lower case under F", "F79657a", MULTIBASE_E_WRONG_CASE, 6},
      {"Base16: a non-digit", "f7g", MULTIBASE_E_BAD_CHARACTER, 2},
      {"Base16: the first fault counts", "f7gA", MULTIBASE_E_BAD_CHARACTER, 2},
      {"Base16: an odd digit count", "f796", MULTIBASE_E_BAD_LENGTH, 4},
      {"Base32: upper case under b", "bpfsXgidnmfxgsibb", MULTIBASE_E_WRONG_CASE, 4},
      {"Base32: lower case under B", "BPFSXGIDNMFxGSIBB", MULTIBASE_E_WRONG_CASE, 11},
      {"Base32: padding", "bpfsxgidnmfxgsibb======", MULTIBASE_E_PADDING, 17},
      {"Base32: digit 1", "bpfsxgidnmfxgsib1", MULTIBASE_E_BAD_CHARACTER, 16},
      {"Base32: an impossible length", "bpfsxgidnmfxgsi", MULTIBASE_E_BAD_LENGTH, 15},
      {"Base32: unused bits set", "bab4wk4zanvqw42jaef", MULTIBASE_E_TRAILING_BITS, 18},
      {"Base36: upper case under k", "k2lcPzo5yikidynfl", MULTIBASE_E_WRONG_CASE, 4},
      {"Base36: a blank", "k2lcp zo5", MULTIBASE_E_BAD_CHARACTER, 5},
      {"Base58: letter l", "z7paNl19xttacUY", MULTIBASE_E_BAD_CHARACTER, 5},
      {"Base58: a byte of 0x80", "z7pa\x80", MULTIBASE_E_BAD_CHARACTER, 4},
      {"Base64: padding", "meWVzIG1hbmkgIQ==", MULTIBASE_E_PADDING, 15},
      {"Base64: URL-safe digit under m", "meWVz-G1hbmkgIQ", MULTIBASE_E_BAD_CHARACTER, 5},
      {"Base64url: standard digit under u", "ueWVz/G1hbmkgIQ", MULTIBASE_E_BAD_CHARACTER, 5},
      {"Base64: an impossible length", "meWVzI", MULTIBASE_E_BAD_LENGTH, 6},
      {"Base64url: unused bits set", "ueWVzIG1hbmkgIR", MULTIBASE_E_TRAILING_BITS, 14},
  };
  for (const Case& c : cases) {
    const Bytes exact(c.text.begin(), c.text.end());
    // 64 bytes are more than any of the short texts could need, so a refusal cannot come from the
    // capacity.
    const std::size_t capacity = 64;
    Bytes out(capacity, kFill);
    std::size_t len = 12345;
    MultibaseError error{-1, 12345};
    EXPECT_EQ(multibase_decode(exact.data(), exact.size(), out.data(), capacity, &len, &error), 0)
        << c.reason;
    EXPECT_EQ(len, capacity) << c.reason;
    EXPECT_EQ(out, Bytes(capacity, kFill)) << c.reason;
    EXPECT_EQ(error.code, c.code) << c.reason;
    EXPECT_EQ(error.offset, c.offset) << c.reason;
  }
}

TEST(MultibaseTest, ErrorMessages) {
  struct Case {
    std::string text;  // refused
    std::string message;
  };
  // Bytes that cannot be printed appear as \x and two hex digits, so a message never carries a raw
  // control byte from the text. The length in the first long case is 5001 because the prefix is
  // counted, while the "bad length" messages count only the characters after it.
  const Case cases[] = {
      {"", "empty text"},
      {prefixed('z', std::string(5000, 'z')), "text too long: 5001 characters, at most 4096"},
      {"q123", "unknown multibase prefix 'q'"},
      {"\x1b[31m", "unknown multibase prefix '\\x1b'"},
      {"Z7Pznk19XTTzBtx", "unsupported base 'Z' (base58flickr)"},
      {std::string("\0yes", 4), "unsupported base '\\x00' (identity)"},
      {"z7paNl19xttacUY", "bad character 'l' at offset 5"},
      {"z7pa\x80", "bad character '\\x80' at offset 4"},
      {"bpfsXgidnmfxgsibb", "upper-case 'X' at offset 4 in base32, which is lower case"},
      {"F79657a", "lower-case 'a' at offset 6 in base16upper, which is upper case"},
      {"meWVzIG1hbmkgIQ==", "padding '=' at offset 15: base64 has none"},
      {"bpfsxgidnmfxgsi", "bad length: no base32 text has 14 characters after the prefix"},
      {"ueWVzIG1hbmkgIR", "non-zero unused bits in the last character, 'R' at offset 14"},
      {"f796", "bad length: no base16 text has 3 characters after the prefix"},
  };
  for (const Case& c : cases) {
    const auto* text = reinterpret_cast<const unsigned char*>(c.text.data());
    Bytes out(64);
    std::size_t len = 0;
    MultibaseError error{-1, 0};
    ASSERT_EQ(multibase_decode(text, c.text.size(), out.data(), out.size(), &len, &error), 0)
        << c.message;
    char message[128];
    EXPECT_EQ(
        std::string(multibase_error_message(&error, text, c.text.size(), message, sizeof message)),
        c.message);
  }

  // With only the prefix of the text, the base is named, the character not.
  const unsigned char prefix[] = {'b'};
  // Each offset lies beyond the one character passed in, so the message must leave the character
  // out instead of reading past the text. The prefix is still enough to name the base.
  const std::pair<MultibaseError, std::string> prefix_only[] = {
      {{MULTIBASE_E_WRONG_CASE, 4}, "letter of the wrong case at offset 4 in base32"},
      {{MULTIBASE_E_PADDING, 9}, "padding '=' at offset 9: base32 has none"},
      {{MULTIBASE_E_TRAILING_BITS, 7}, "non-zero unused bits in the last character, at offset 7"},
  };
  for (const auto& [error, text] : prefix_only) {
    char message[128];
    EXPECT_EQ(std::string(multibase_error_message(&error, prefix, 1, message, sizeof message)),
              text);
  }

  // Cut to fit, always terminated; nothing written into no room.
  const MultibaseError capacity_error{MULTIBASE_E_CAPACITY, 0};
  // Seven bytes hold six characters and the NUL, which is why the message is cut to "output".
  char small[7];
  EXPECT_EQ(std::string(multibase_error_message(&capacity_error, nullptr, 0, small, sizeof small)),
            "output");
  char none = 'x';
  // With a size of 0 there is no room even for a NUL, so the byte must keep its value.
  multibase_error_message(&capacity_error, nullptr, 0, &none, 0);
  EXPECT_EQ(none, 'x');
}

TEST(MultibaseTest, BasesByPrefixAndByName) {
  const std::pair<const char*, char> supported[] = {
      {"base16", 'f'}, {"base16upper", 'F'}, {"base32", 'b'}, {"base32upper", 'B'},
      {"base36", 'k'}, {"base58btc", 'z'},   {"base64", 'm'}, {"base64url", 'u'},
  };
  std::size_t count = 0;
  const MultibaseBase* rows = multibase_bases(&count);
  // This stops the test before the loop below could index past the end of the table.
  ASSERT_GE(count, std::size(supported));
  for (std::size_t i = 0; i < std::size(supported); ++i) {
    const auto& [name, prefix] = supported[i];
    EXPECT_EQ(std::string(rows[i].name), name) << "supported bases first, in order";
    EXPECT_EQ(rows[i].prefix, prefix) << name;
    EXPECT_EQ(rows[i].supported, 1) << name;
    // The pointers are compared, not the contents: both lookups must return the table's own row.
    EXPECT_EQ(multibase_base_by_name(name), &rows[i]) << name;
    EXPECT_EQ(multibase_base_by_prefix(prefix), &rows[i]) << name;
  }
  for (std::size_t i = std::size(supported); i < count; ++i) {
    EXPECT_EQ(rows[i].supported, 0) << rows[i].name;
    EXPECT_EQ(multibase_encode_size(rows[i].prefix, nullptr, 1), 0) << rows[i].name;
    EXPECT_EQ(multibase_base_by_name(rows[i].name), &rows[i]) << rows[i].name;
    // Comparing each later row with all the rows before it shows that no prefix occurs twice,
    // which a lookup by prefix depends on. The supported rows were already matched to distinct
    // prefixes above.
    for (std::size_t j = 0; j < i; ++j) {
      EXPECT_NE(rows[i].prefix, rows[j].prefix) << rows[i].name << " " << rows[j].name;
    }
  }
  EXPECT_EQ(multibase_base_by_name("base58flickr")->prefix, 'Z');
  EXPECT_EQ(multibase_base_by_name("base58flickr")->supported, 0);
  // Names must match exactly: neither another case, a trailing blank nor a mere beginning of a
  // name is accepted.
  for (const char* unknown : {"", "Base32", "base32 ", "base", "hex"}) {
    EXPECT_EQ(multibase_base_by_name(unknown), nullptr) << unknown;
  }
  EXPECT_EQ(multibase_base_by_prefix('q'), nullptr);
}

// A successful decode writes the whole capacity, with zeros where there is no data: after the
// bytes in general, before them in Base58. "z5Q" is 4 * 58 + 23 = 255, so two bytes of room give
// 0x00 0xff with a length of 1. The length is needed to tell such filling from a decoded zero
// byte, as in "z112", where both leading zeros are data.
TEST(MultibaseTest, DecodeFillsTheCapacity) {
  struct Case {
    const char* reason;
    std::string text;
    std::size_t capacity;
    Bytes buffer;  // the whole capacity afterwards
    std::size_t len;
  };
  Bytes zero_mh = zero_multihash();
  const Case cases[] = {
      {"Base16 exact", "f00abff", 3, {0x00, 0xab, 0xff}, 3},
      {"Base16 with room", "f00abff", 5, {0x00, 0xab, 0xff, 0x00, 0x00}, 3},
      {"Base16 upper case", "F00ABFF", 3, {0x00, 0xab, 0xff}, 3},
      {"Base16 of nothing", "f", 2, {0x00, 0x00}, 0},
      {"Base58 right-aligned", "z5Q", 2, {0x00, 0xff}, 1},
      {"Base58 leading 1s", "z112", 3, {0x00, 0x00, 0x01}, 3},
      {"Base58 of nothing", "z", 1, {0x00}, 0},
      {"Base58 multihash", "z" + kZeroCid, 34, zero_mh, 34},
  };
  for (const Case& c : cases) {
    const Result r = decode(c.text, c.capacity);
    ASSERT_EQ(r.ok, 1) << c.reason;
    EXPECT_EQ(r.len, c.len) << c.reason;
    EXPECT_EQ(Bytes(r.buffer.begin(), r.buffer.begin() + static_cast<std::ptrdiff_t>(c.capacity)),
              c.buffer)
        << c.reason;
    EXPECT_EQ(r.buffer[c.capacity], kFill) << c.reason;
  }
}

TEST(MultibaseTest, DecodeRefusalsLeaveTheBufferAndReportTheCapacity) {
  struct Case {
    const char* reason;
    std::string text;
    std::size_t capacity;
  };
  // The NUL prefix is kept apart from the digits "00" because together they would form a single
  // octal escape. "z5R" is 256, one more than a single byte can hold, and "z112" needs three bytes
  // because each leading '1' takes one.
  const Case cases[] = {
      {"empty text", "", 8},
      {"Flickr Base58", "Z5Q", 8},
      {"upper-case Base16 prefix, lower-case digits", "F00ab", 8},
      {"lower-case Base16 prefix, upper-case digits", "f00AB", 8},
      {"base 10", "9123", 8},
      {"a NUL prefix",
       std::string("\0"
                   "00",
                   3),
       8},
      {"odd Base16 digit count", "f00abf", 8},
      {"Base16 non-digit", "f00zz0", 8},
      {"Base16 capacity short", "f00abff", 2},
      {"Base58 non-digit", "z5Q0", 8},
      {"Base58 NUL inside", std::string("z5\0Q", 4), 8},
      {"Base58 number too large", "z5R", 1},
      {"Base58 leading 1s too many", "z112", 2},
  };
  for (const Case& c : cases) {
    const Result r = decode(c.text, c.capacity);
    EXPECT_EQ(r.ok, 0) << c.reason;
    EXPECT_EQ(r.len, c.capacity) << c.reason;
    EXPECT_EQ(r.buffer, Bytes(c.capacity + 4, kFill)) << c.reason;
  }

  std::size_t len = 1;
  // An empty text may come with null pointers and no capacity. The length starts at 1 so that the
  // 0 seen afterwards must have been written by the call.
  EXPECT_EQ(multibase_decode(nullptr, 0, nullptr, 0, &len), 0) << "the empty text is not read";
  EXPECT_EQ(len, 0u);
}

TEST(MultibaseTest, DecodeReadsOnlyTheGivenLength) {
  // The characters after "z5Q" are not Base58 digits, so the decode can only succeed if it stops
  // at the given length of 3.
  const char text[] = "z5Q0OIl";
  unsigned char out[2] = {kFill, kFill};
  std::size_t len = 0;
  ASSERT_EQ(multibase_decode(reinterpret_cast<const unsigned char*>(text), 3, out, 2, &len), 1);
  EXPECT_EQ(len, 1u);
  // The one decoded byte is in the last place of the two, as Base58 fills from the end.
  EXPECT_EQ(out[1], 0xff);
}

TEST(MultibaseTest, RandomRoundTrips) {
  std::mt19937 rng(2024);
  for (int round = 0; round < 1000; ++round) {
    // Lengths run from 0 to 69, so empty input is among them.
    Bytes data(rng() % 70);
    for (auto& b : data) b = static_cast<unsigned char>(rng());
    // Random data rarely starts with a zero byte, so every fourth round forces one to exercise the
    // leading zeros of Base36 and Base58.
    if (round % 4 == 0 && !data.empty()) data[0] = 0;
    for (const char base : kSupported) {
      const auto capacity =
          static_cast<std::size_t>(multibase_encode_size(base, nullptr, data.size()));
      const Result text = encode(base, data, capacity);
      ASSERT_EQ(text.ok, 1);
      // Base58's length counts a terminator, the others' do not.
      const std::size_t text_len = base == 'z' ? text.len - 1 : text.len;
      // The terminator must not be passed on as a digit. As the capacity is the exact length,
      // Base58 leaves no gap and the bytes can be compared from the start of the buffer in each
      // base.
      const Result back = decode(prefix_of(text, text_len), data.size());
      ASSERT_EQ(back.ok, 1) << base;
      ASSERT_EQ(back.len, data.size()) << base;
      ASSERT_EQ(Bytes(back.buffer.begin(),
                      back.buffer.begin() + static_cast<std::ptrdiff_t>(data.size())),
                data)
          << base;
    }
  }
}

}  // namespace
