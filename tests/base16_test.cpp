/*
 * Exercises a base16 encoder and decoder that share one calling convention: the length argument
 * holds the output capacity going in and the number of bytes written coming out, and the result is
 * 1 for success and 0 for refusal. Expected values come from the C library or from literals, and
 * the last test checks that decoding undoes encoding. The boundary tests fill their buffers with
 * kFill and often make them larger than the stated capacity, so a stray write shows up as a
 * changed byte.
 */
#include "kestro/crypto/encoding/base16.h"

#include <gtest/gtest.h>

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace {

const unsigned char* bytes(const std::string& s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// Keeps the low eight bits of each draw. The generator is passed by reference, so successive calls
// continue one sequence and a fixed seed repeats the whole run.
std::vector<unsigned char> random_bytes(std::mt19937& rng, std::size_t n) {
  std::vector<unsigned char> v(n);
  for (auto& b : v) b = static_cast<unsigned char>(rng());
  return v;
}

// The digits that printf gives, as the reference for the encoder.
std::string printf_hex(const std::vector<unsigned char>& data) {
  std::string text;
  char pair[3];
  for (const unsigned char b : data) {
    std::snprintf(pair, sizeof pair, "%02x", b);
    text += pair;
  }
  return text;
}

// Non-zero, so that a byte left alone can be told from one cleared to 0.
constexpr unsigned char kFill = 0xcc;

TEST(Base16Test, SizeEstimates) {
  // INT_MAX is odd, so INT_MAX / 2 rounds down and doubles to INT_MAX - 1, the largest exact
  // answer. One byte more would need INT_MAX + 1, and the estimate stays at INT_MAX instead.
  const std::pair<std::size_t, int> encode[] = {
      {0, 0}, {1, 2}, {3, 6}, {INT_MAX / 2, INT_MAX - 1}, {INT_MAX / 2 + 1, INT_MAX}};
  for (const auto& [in, out] : encode) {
    EXPECT_EQ(kestro_crypto_encoding_base16_encode_size(in), out) << in;
  }
  EXPECT_EQ(kestro_crypto_encoding_base16_encode_size(static_cast<std::size_t>(-1)), INT_MAX)
      << "never wraps to a negative or small value";

  // Halving rounds down, so 7 characters give 3. INT_MAX * 2 + 1 halves to exactly INT_MAX, the
  // upper end of the result.
  const std::pair<std::size_t, int> decode[] = {
      {0, 0}, {1, 0}, {6, 3}, {7, 3}, {std::size_t{INT_MAX} * 2 + 1, INT_MAX}};
  for (const auto& [in, out] : decode) {
    EXPECT_EQ(kestro_crypto_encoding_base16_decode_size(in), out) << in;
  }
  EXPECT_EQ(kestro_crypto_encoding_base16_decode_size(static_cast<std::size_t>(-1)), INT_MAX);
}

TEST(Base16Test, EncodeMatchesPrintfForEveryByteAndLength) {
  for (int b = 0; b < 256; ++b) {
    const std::vector<unsigned char> one = {static_cast<unsigned char>(b)};
    unsigned char out[2];
    std::size_t len = sizeof out;
    ASSERT_EQ(kestro_crypto_encoding_base16_encode(one.data(), 1, out, &len), 1);
    EXPECT_EQ(std::string(out, out + len), printf_hex(one)) << b;
  }
  // Lengths around the four-byte words the encoder writes at a time.
  std::mt19937 rng(16);
  // The capacity is exactly 2 * n, so success also shows that no room for a terminator is
  // demanded. At n = 0 the vectors are empty and their data() may be null.
  for (std::size_t n = 0; n <= 40; ++n) {
    const std::vector<unsigned char> data = random_bytes(rng, n);
    std::vector<unsigned char> out(2 * n);
    std::size_t len = out.size();
    ASSERT_EQ(kestro_crypto_encoding_base16_encode(data.data(), n, out.data(), &len), 1);
    EXPECT_EQ(std::string(out.begin(), out.end()), printf_hex(data)) << n;
  }
}

// Every capacity from 0 to need + 2 on a buffer with spare bytes after the
// capacity: refusals touch nothing, successes clear the capacity past the
// text and nothing beyond it.
TEST(Base16Test, EncodeCapacities) {
  const std::vector<unsigned char> data = {0x00, 0xab, 0xff};
  const std::size_t need = 6;
  for (std::size_t capacity = 0; capacity <= need + 2; ++capacity) {
    // Capacities go up to 8 and the buffer has 10 bytes, so at least two guard bytes lie past the
    // capacity in every round.
    std::vector<unsigned char> out(need + 4, kFill);
    std::size_t len = capacity;
    const int ok = kestro_crypto_encoding_base16_encode(data.data(), data.size(), out.data(), &len);
    if (capacity < need) {
      EXPECT_EQ(ok, 0) << capacity;
      EXPECT_EQ(len, capacity) << "length untouched";
      EXPECT_EQ(out, std::vector<unsigned char>(need + 4, kFill)) << "buffer untouched";
      continue;
    }
    ASSERT_EQ(ok, 1) << capacity;
    EXPECT_EQ(len, need);
    EXPECT_EQ(std::string(out.begin(), out.begin() + need), "00abff");
    // At capacity 8 this expects zeros at 6 and 7, and the next loop expects the fill at 8 and 9.
    for (std::size_t i = need; i < capacity; ++i) EXPECT_EQ(out[i], 0) << capacity << " at " << i;
    for (std::size_t i = capacity; i < out.size(); ++i) {
      EXPECT_EQ(out[i], kFill) << capacity << " at " << i;
    }
  }
}

// Both converters on no input succeed with length 0, clear the capacity
// and nothing past it, and accept null pointers with a capacity of 0.
TEST(Base16Test, NothingClearsTheCapacity) {
  using Convert = int (*)(const unsigned char*, std::size_t, unsigned char*, std::size_t*);
  // The two functions have the same signature, so one loop can hold both to the same rules.
  const std::pair<const char*, Convert> converters[] = {
      {"encode", kestro_crypto_encoding_base16_encode},
      {"decode", kestro_crypto_encoding_base16_decode},
  };
  for (const auto& [name, convert] : converters) {
    unsigned char out[4] = {kFill, kFill, kFill, kFill};
    // One less than the array's size, which leaves out[3] as the guard byte.
    std::size_t len = 3;
    ASSERT_EQ(convert(nullptr, 0, out, &len), 1) << name;
    EXPECT_EQ(len, 0u) << name;
    EXPECT_EQ(out[0], 0) << name;
    EXPECT_EQ(out[2], 0) << name;
    EXPECT_EQ(out[3], kFill) << name;

    len = 0;
    EXPECT_EQ(convert(nullptr, 0, nullptr, &len), 1) << name;
    EXPECT_EQ(len, 0u) << name;
  }
}

TEST(Base16Test, EncodeRefusesALengthWhoseTextCannotBeCounted) {
  const unsigned char data[1] = {0};
  unsigned char out[1] = {kFill};
  // The largest capacity there is, so the refusal cannot come from a lack of room. The input
  // length is half the range plus one, whose double wraps to 0, and data holds a single byte, so
  // the refusal has to come before the input is read.
  std::size_t len = static_cast<std::size_t>(-1);
  EXPECT_EQ(
      kestro_crypto_encoding_base16_encode(data, static_cast<std::size_t>(-1) / 2 + 1, out, &len),
      0)
      << "2 * n wraps; no capacity suffices";
  EXPECT_EQ(out[0], kFill);
}

TEST(Base16Test, DecodesEitherCase) {
  struct Case {
    std::string text;
    std::vector<unsigned char> bytes;
  };
  const Case cases[] = {
      {"", {}},
      {"00abff", {0x00, 0xab, 0xff}},
      {"00ABFF", {0x00, 0xab, 0xff}},
      {"00aBfF", {0x00, 0xab, 0xff}},
      {"0123456789abcdefABCDEF",
       {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0xab, 0xcd, 0xef}},
  };
  for (const Case& c : cases) {
    // Sized to the exact result, so the comparison below covers the whole buffer; the empty text
    // runs with a capacity of 0.
    std::vector<unsigned char> out(c.bytes.size(), kFill);
    std::size_t len = out.size();
    ASSERT_EQ(kestro_crypto_encoding_base16_decode(bytes(c.text), c.text.size(), out.data(), &len),
              1)
        << c.text;
    EXPECT_EQ(len, c.bytes.size());
    EXPECT_EQ(out, c.bytes) << c.text;
  }
}

// Every pair of characters: accepted exactly when both are hexadecimal
// digits, with the value strtoul gives.
TEST(Base16Test, DecodeOfEveryPairOfCharacters) {
  for (int hi = 0; hi < 256; ++hi) {
    for (int lo = 0; lo < 256; ++lo) {
      // The trailing 0 ends the string for strtoul; the decoder is told of 2 characters and is not
      // given it.
      const unsigned char text[3] = {static_cast<unsigned char>(hi), static_cast<unsigned char>(lo),
                                     0};
      unsigned char out = kFill;
      std::size_t len = 1;
      const int ok = kestro_crypto_encoding_base16_decode(text, 2, &out, &len);
      // isxdigit needs a value that fits an unsigned char, which the loop bounds guarantee. A
      // single bad character of the two is enough for a refusal.
      if (std::isxdigit(hi) && std::isxdigit(lo)) {
        ASSERT_EQ(ok, 1) << hi << " " << lo;
        ASSERT_EQ(out, std::strtoul(reinterpret_cast<const char*>(text), nullptr, 16));
      } else {
        ASSERT_EQ(ok, 0) << hi << " " << lo;
        ASSERT_EQ(out, kFill);
        ASSERT_EQ(len, 1u);
      }
    }
  }
}

// Long texts are checked in blocks of 64 characters by arithmetic instead of
// the table: every character inside such a block, against the C library.
TEST(Base16Test, DecodeOfEveryCharacterInALongText) {
  for (int c = 0; c < 256; ++c) {
    // Two full blocks of 64, with the tested character once in each: at an even index, a high
    // nibble, and at an odd one, a low nibble.
    std::string text(128, '0');
    text[36] = static_cast<char>(c);       // high nibble of byte 18
    text[64 + 37] = static_cast<char>(c);  // low nibble of byte 50
    std::vector<unsigned char> out(64, kFill);
    std::size_t len = out.size();
    const int ok = kestro_crypto_encoding_base16_decode(bytes(text), text.size(), out.data(), &len);
    ASSERT_EQ(ok, std::isxdigit(c) ? 1 : 0) << c;
    if (ok == 1) {
      const unsigned long value =
          std::strtoul(std::string(1, static_cast<char>(c)).c_str(), nullptr, 16);
      // The neighbouring digit is '0' in both places, so 'a' gives 0xa0 at 18 and 0x0a at 50.
      EXPECT_EQ(out[18], value << 4) << c;
      EXPECT_EQ(out[50], value) << c;
    } else {
      EXPECT_EQ(out, std::vector<unsigned char>(64, kFill)) << c;
    }
  }
}

TEST(Base16Test, DecodeRefusalsLeaveBufferAndLengthUntouched) {
  struct Case {
    const char* reason;
    std::string text;
    std::size_t capacity;
  };
  std::string long_text(200, 'a');
  // Works on a copy, so each row has exactly one bad digit. 'g' is the first letter past the
  // hexadecimal ones, which catches a range check that is off by one.
  const auto with_bad_at = [&](std::size_t pos) {
    std::string t = long_text;
    t[pos] = 'g';
    return t;
  };
  // Apart from the two capacity rows, there is room enough for the result, so only the text can
  // cause the refusal. The 200 characters make three blocks of 64 and a rest of 8, so position 199
  // tests the code after the last full block. The text with a NUL is given its length explicitly,
  // as it would otherwise end at the NUL.
  const Case cases[] = {
      {"odd count of 7", "00abff0", 10},
      {"odd count of 1", "0", 10},
      {"a pair that is no number", "zz", 10},
      {"a prefix", "0x00ab", 10},
      {"a blank", "00 abf", 10},
      {"a NUL among the digits", std::string("00\0abf", 6), 10},
      {"a byte of 0x80 and above", "00\xc3\xa9", 10},
      {"capacity one short", "00abff", 2},
      {"capacity zero", "00", 0},
      {"bad digit first in a long text", with_bad_at(0), 100},
      {"bad digit at the end of the first block", with_bad_at(63), 100},
      {"bad digit at the start of the second block", with_bad_at(64), 100},
      {"bad digit last in a long text", with_bad_at(199), 100},
  };
  for (const Case& c : cases) {
    // Two extra bytes keep the buffer non-empty at capacity 0 and reveal a write just past the
    // capacity.
    std::vector<unsigned char> out(c.capacity + 2, kFill);
    std::size_t len = c.capacity;
    EXPECT_EQ(kestro_crypto_encoding_base16_decode(bytes(c.text), c.text.size(), out.data(), &len),
              0)
        << c.reason;
    EXPECT_EQ(len, c.capacity) << c.reason;
    EXPECT_EQ(out, std::vector<unsigned char>(c.capacity + 2, kFill)) << c.reason;
  }
}

TEST(Base16Test, DecodeCapacities) {
  const std::string text = "00abff";
  for (std::size_t capacity = 0; capacity <= 10; ++capacity) {
    std::vector<unsigned char> out(12, kFill);
    std::size_t len = capacity;
    const int ok = kestro_crypto_encoding_base16_decode(bytes(text), text.size(), out.data(), &len);
    // Six digits make 3 bytes, so capacities 0 to 2 are refused whole: no partial result is
    // written, and the length still holds the capacity.
    if (capacity < 3) {
      EXPECT_EQ(ok, 0) << capacity;
      EXPECT_EQ(len, capacity);
      EXPECT_EQ(out, std::vector<unsigned char>(12, kFill));
      continue;
    }
    ASSERT_EQ(ok, 1) << capacity;
    EXPECT_EQ(len, 3u);
    EXPECT_EQ(out[0], 0x00);
    EXPECT_EQ(out[1], 0xab);
    EXPECT_EQ(out[2], 0xff);
    for (std::size_t i = 3; i < capacity; ++i) EXPECT_EQ(out[i], 0) << capacity << " at " << i;
    for (std::size_t i = capacity; i < out.size(); ++i) {
      EXPECT_EQ(out[i], kFill) << capacity << " at " << i;
    }
  }
}

TEST(Base16Test, RandomRoundTripsInBothCases) {
  std::mt19937 rng(20261223);
  for (int round = 0; round < 2000; ++round) {
    // The length is drawn before random_bytes starts, since arguments are evaluated before the
    // call. It runs from 0 to 299, so there are empty inputs as well as texts several blocks long.
    const std::vector<unsigned char> data = random_bytes(rng, rng() % 300);
    // For lengths this small the estimate is exact, so the encoder gets no spare room, and neither
    // does the decoder below.
    std::vector<unsigned char> text(kestro_crypto_encoding_base16_encode_size(data.size()));
    std::size_t text_len = text.size();
    ASSERT_EQ(
        kestro_crypto_encoding_base16_encode(data.data(), data.size(), text.data(), &text_len), 1);
    ASSERT_EQ(text_len, 2 * data.size());
    // Odd rounds decode upper case, even rounds the encoder's own lower case; toupper leaves the
    // digits 0 to 9 as they are.
    if (round % 2 == 1) {
      for (auto& c : text) c = static_cast<unsigned char>(std::toupper(c));
    }
    std::vector<unsigned char> back(kestro_crypto_encoding_base16_decode_size(text_len));
    std::size_t back_len = back.size();
    ASSERT_EQ(kestro_crypto_encoding_base16_decode(text.data(), text_len, back.data(), &back_len),
              1);
    ASSERT_EQ(back, data);
  }
}

}  // namespace
