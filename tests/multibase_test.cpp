#include "zavu/multibase/multibase.h"

#include <gtest/gtest.h>

#include <climits>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

constexpr unsigned char kFill = 0xcc;
const std::string kZeroCid = "QmNLei78zWmzUdbeRB3CiUfAizWUrbeeZh5K1rhAQKCh51";

// Built at its full size: growing a two-byte vector makes g++ 12 at -O3 warn
// of a copy out of bounds (-Warray-bounds) that cannot happen.
Bytes zero_multihash() {
  Bytes mh(34, 0);
  mh[0] = 0x12;
  mh[1] = 0x20;
  return mh;
}

// The text `body` after the base prefix. Not "z" + body: g++ 12 at -O3 warns
// of an overlapping copy (-Wrestrict) in that operator+ that cannot happen.
std::string prefixed(char base, std::string body) {
  body.insert(body.begin(), base);
  return body;
}

struct Result {
  int ok;
  std::size_t len;
  Bytes buffer;  // the capacity and 4 guard bytes, pre-filled with kFill
};

Result encode(char base, const Bytes& data, std::size_t capacity) {
  Result r{0, 12345, Bytes(capacity + 4, kFill)};
  r.ok = multibase_encode(base, data.data(), data.size(), r.buffer.data(), capacity, &r.len);
  return r;
}

// The text is held in a buffer of exactly its length, so that the
// sanitizers see any read past it.
Result decode(const std::string& text, std::size_t capacity) {
  const Bytes exact(text.begin(), text.end());
  Result r{0, 12345, Bytes(capacity + 4, kFill)};
  r.ok = multibase_decode(exact.data(), exact.size(), r.buffer.data(), capacity, &r.len);
  return r;
}

std::string prefix_of(const Result& r, std::size_t n) {
  return std::string(r.buffer.begin(), r.buffer.begin() + static_cast<std::ptrdiff_t>(n));
}

TEST(MultibaseTest, PrefixCharacters) {
  EXPECT_EQ(MULTIBASE_BASE1, '1');
  EXPECT_EQ(MULTIBASE_BASE2, '0');
  EXPECT_EQ(MULTIBASE_BASE8, '7');
  EXPECT_EQ(MULTIBASE_BASE10, '9');
  EXPECT_EQ(MULTIBASE_BASE16, 'f');
  EXPECT_EQ(MULTIBASE_BASE58_FLICKR, 'Z');
  EXPECT_EQ(MULTIBASE_BASE58_BTC, 'z');
}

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
  for (const Case& c : cases) {
    const Result r = encode('f', data, c.capacity);
    EXPECT_EQ(r.ok, c.ok) << c.reason;
    EXPECT_EQ(r.len, c.len) << c.reason;
    if (c.text.empty()) {
      EXPECT_EQ(r.buffer, Bytes(c.capacity + 4, kFill)) << c.reason;
      continue;
    }
    EXPECT_EQ(prefix_of(r, c.text.size()), c.text) << c.reason;
    EXPECT_EQ(r.buffer[c.text.size()], c.after) << c.reason;
  }
}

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

TEST(MultibaseTest, EncodeRefusesOtherBases) {
  for (const char base : {'Z', '9', '1', '0', '7', 'F', 'b', '\0'}) {
    const Result r = encode(base, {0x01, 0x02}, 16);
    EXPECT_EQ(r.ok, 0) << base;
    EXPECT_EQ(r.len, 16u) << base << ": the capacity is reported";
    EXPECT_EQ(r.buffer, Bytes(20, kFill)) << base;
  }
}

TEST(MultibaseTest, SizeEstimates) {
  struct Case {
    char base;
    std::size_t n;
    int encode;
    int decode;
  };
  const Case cases[] = {
      {'f', 3, 8, 1},  {'f', 7, 16, 3}, {'z', 34, 49, 34}, {'z', 47, 67, 47}, {'z', 1, 4, 1},
      {'9', 34, 0, 0}, {'Z', 47, 0, 0}, {'F', 7, 0, 0},    {'f', 0, 2, 0},    {'z', 0, 2, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(multibase_encode_size(c.base, nullptr, c.n), c.encode) << c.base << " " << c.n;
    EXPECT_EQ(multibase_decode_size(c.base, nullptr, c.n), c.decode) << c.base << " " << c.n;
  }
  const std::size_t huge = static_cast<std::size_t>(-1);
  for (const char base : {'f', 'z'}) {
    EXPECT_EQ(multibase_encode_size(base, nullptr, huge), INT_MAX) << base;
    EXPECT_EQ(multibase_decode_size(base, nullptr, huge), INT_MAX) << base;
  }
}

// The encode size always suffices, for Base16 with room for the terminator.
TEST(MultibaseTest, EncodeSizeAlwaysSuffices) {
  std::mt19937 rng(3);
  for (std::size_t n = 0; n <= 80; ++n) {
    for (int round = 0; round < 20; ++round) {
      Bytes data(n);
      for (auto& b : data) b = static_cast<unsigned char>(round == 0 ? 0xff : rng());
      for (const char base : {'f', 'z'}) {
        const auto capacity = static_cast<std::size_t>(multibase_encode_size(base, nullptr, n));
        const Result r = encode(base, data, capacity);
        ASSERT_EQ(r.ok, 1) << base << " " << n;
        if (base == 'f') {
          EXPECT_EQ(r.buffer[r.len], 0) << n << ": terminated";
        }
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
      texts.push_back(prefixed('z', std::string(ones, '1') + std::string(n - 1 - ones, 'z')));
    }
    if (n % 2 == 1) texts.push_back(prefixed('f', std::string(n - 1, 'f')));
    for (const std::string& text : texts) {
      const char base = text[0];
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
    const std::size_t capacity = c.text.size();
    const Result r = decode(c.text, capacity);
    EXPECT_EQ(r.ok, c.ok) << c.reason;
    if (c.ok == 0) {
      EXPECT_EQ(r.len, capacity) << c.reason;
      EXPECT_EQ(r.buffer, Bytes(capacity + 4, kFill)) << c.reason;
    }
  }
}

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
      {"Base16 upper case", "f00ABFF", 3, {0x00, 0xab, 0xff}, 3},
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
  const Case cases[] = {
      {"empty text", "", 8},
      {"Flickr Base58", "Z5Q", 8},
      {"upper-case Base16 prefix", "F00ab", 8},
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
  EXPECT_EQ(multibase_decode(nullptr, 0, nullptr, 0, &len), 0) << "the empty text is not read";
  EXPECT_EQ(len, 0u);
}

TEST(MultibaseTest, DecodeReadsOnlyTheGivenLength) {
  const char text[] = "z5Q0OIl";
  unsigned char out[2] = {kFill, kFill};
  std::size_t len = 0;
  ASSERT_EQ(multibase_decode(reinterpret_cast<const unsigned char*>(text), 3, out, 2, &len), 1);
  EXPECT_EQ(len, 1u);
  EXPECT_EQ(out[1], 0xff);
}

TEST(MultibaseTest, RandomRoundTrips) {
  std::mt19937 rng(2024);
  for (int round = 0; round < 1000; ++round) {
    Bytes data(rng() % 70);
    for (auto& b : data) b = static_cast<unsigned char>(rng());
    if (round % 4 == 0 && !data.empty()) data[0] = 0;
    for (const char base : {'f', 'z'}) {
      const auto capacity =
          static_cast<std::size_t>(multibase_encode_size(base, nullptr, data.size()));
      const Result text = encode(base, data, capacity);
      ASSERT_EQ(text.ok, 1);
      // Base16's length leaves out a terminator, Base58's counts one.
      const std::size_t text_len = base == 'f' ? text.len : text.len - 1;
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
