/*
 * Checks the padded Base64 encoder and decoder against the RFC vectors, at their size limits, on
 * malformed text and by round trips. Both take a separate capacity and report the length through
 * `written`. The encoder puts a NUL behind a non-empty text and needs room for it, yet leaves it
 * out of that length. The decoder is held to a strict rule: it accepts just the texts that the
 * encoder writes, and a refusal leaves output and length as they were.
 */
#include "kestro/crypto/encoding/base64.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

// Returns a view into the string, valid only while `s` lives unchanged. The length has to be
// passed beside it, since a text may contain NULs.
const unsigned char* bytes(const std::string& s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// Test vectors of RFC 4648, section 10.
struct Vector {
  std::string decoded;
  std::string encoded;
};
// Lengths 0 to 6 take in each remainder by 3: one byte left over ends in "==", two end in "=",
// none needs padding.
const Vector kRfc4648[] = {
    {"", ""},
    {"f", "Zg=="},
    {"fo", "Zm8="},
    {"foo", "Zm9v"},
    {"foob", "Zm9vYg=="},
    {"fooba", "Zm9vYmE="},
    {"foobar", "Zm9vYmFy"},
};

TEST(Base64Test, SizeEstimates) {
  // Four characters for each started group of three bytes, plus the NUL: 1196 bytes are 399
  // groups, so 1596 + 1 = 1597.
  const std::pair<std::size_t, std::size_t> encode[] = {{0, 1}, {1, 5}, {2, 5},  {3, 5},
                                                        {4, 9}, {6, 9}, {7, 13}, {1196, 1597}};
  for (const auto& [in, out] : encode) {
    EXPECT_EQ(kestro_crypto_encoding_base64_encode_size(in), out) << in;
  }
  // Three quarters of the length, rounded up, so 5 gives 4. Padding is not looked at: "Zg==" is
  // estimated at 3 bytes and decodes to 1.
  const std::pair<std::size_t, std::size_t> decode[] = {
      {0, 0}, {4, 3}, {5, 4}, {8, 6}, {1596, 1197}};
  for (const auto& [in, out] : decode) {
    EXPECT_EQ(kestro_crypto_encoding_base64_decode_size(in), out) << in;
  }
}

TEST(Base64Test, SizeEstimatesNeverWrap) {
  const std::size_t max = static_cast<std::size_t>(-1);
  // Write max as 4q + 3. Then 3q bytes need 4q + 1, which still fits, but one byte more needs 4q +
  // 5, which is above max, so the result saturates. The decode size of max is 3q + 3 and must come
  // out without a wrapped product.
  EXPECT_EQ(kestro_crypto_encoding_base64_encode_size(max), max);
  EXPECT_EQ(kestro_crypto_encoding_base64_encode_size(max / 4 * 3), max / 4 * 4 + 1);
  EXPECT_EQ(kestro_crypto_encoding_base64_encode_size(max / 4 * 3 + 1), max);
  EXPECT_EQ(kestro_crypto_encoding_base64_decode_size(max), max / 4 * 3 + 3);
}

TEST(Base64Test, EncodesAndDecodesTheRfcVectors) {
  for (const Vector& v : kRfc4648) {
    std::vector<unsigned char> text(kestro_crypto_encoding_base64_encode_size(v.decoded.size()));
    // No vector has this length, so a call that forgets to store its result is caught.
    std::size_t written = 99;
    ASSERT_EQ(kestro_crypto_encoding_base64_encode(bytes(v.decoded), v.decoded.size(), text.data(),
                                                   text.size(), &written),
              1)
        << v.encoded;
    ASSERT_EQ(written, v.encoded.size());
    EXPECT_EQ(std::string(text.begin(), text.begin() + written), v.encoded);
    // Empty input is left out because the encoder writes no terminator for it.
    if (!v.decoded.empty()) {
      EXPECT_EQ(text[written], '\0') << "the text is terminated";
    }

    std::vector<unsigned char> back(kestro_crypto_encoding_base64_decode_size(v.encoded.size()));
    written = 99;
    ASSERT_EQ(kestro_crypto_encoding_base64_decode(bytes(v.encoded), v.encoded.size(), back.data(),
                                                   back.size(), &written),
              1)
        << v.encoded;
    EXPECT_EQ(std::string(back.begin(), back.begin() + written), v.decoded);
  }
}

// The input may be null when its length is 0. The output is then no C string, as not even a NUL is
// stored, although the size estimate for 0 bytes is 1.
TEST(Base64Test, EncodeOfNothingWritesNothing) {
  unsigned char out[1] = {0xcc};
  std::size_t written = 99;
  EXPECT_EQ(kestro_crypto_encoding_base64_encode(nullptr, 0, out, sizeof out, &written), 1);
  EXPECT_EQ(written, 0u);
  EXPECT_EQ(out[0], 0xcc);
}

TEST(Base64Test, EncodeNeedsRoomForTheTerminator) {
  // Lengths 1 to 7 meet each remainder by 3 at least twice.
  for (std::size_t n = 1; n <= 7; ++n) {
    const std::string input(n, 'x');
    const std::size_t need = kestro_crypto_encoding_base64_encode_size(n);
    std::vector<unsigned char> out(need, 0xcc);
    std::size_t written = 0;
    EXPECT_EQ(kestro_crypto_encoding_base64_encode(bytes(input), n, out.data(), need - 1, &written),
              0)
        << n;
    EXPECT_EQ(out, std::vector<unsigned char>(need, 0xcc)) << "a refusal writes nothing";
    ASSERT_EQ(kestro_crypto_encoding_base64_encode(bytes(input), n, out.data(), need, &written), 1)
        << n;
    const std::string text(out.begin(), out.begin() + written);
    // Gives 2 for n = 1, 1 for n = 2 and 0 for n = 3, where the outer remainder turns 3 into 0.
    const std::size_t padding = (3 - n % 3) % 3;
    EXPECT_EQ(text.find('='), padding == 0 ? std::string::npos : text.size() - padding) << text;
  }
}

// The decoder needs exactly the bytes it produces, ceil(3m / 4) - k for m
// characters of which k are '=': the private-key check decodes into a buffer
// of that size.
TEST(Base64Test, DecodeFitsExactlyTheBytesItProduces) {
  for (const Vector& v : kRfc4648) {
    // For the empty vector the capacity `size() - 1` below would wrap to a huge value.
    if (v.decoded.empty()) continue;
    // The extra byte is never part of the capacity passed in and serves as a guard.
    std::vector<unsigned char> out(v.decoded.size() + 1, 0xcc);
    std::size_t written = 0;
    EXPECT_EQ(kestro_crypto_encoding_base64_decode(bytes(v.encoded), v.encoded.size(), out.data(),
                                                   v.decoded.size() - 1, &written),
              0)
        << v.encoded << ": one short";
    // "Zm9vYmE=" has 8 characters, one of them '=', so 6 - 1 = 5 bytes must be enough, although
    // the size estimate says 6.
    ASSERT_EQ(kestro_crypto_encoding_base64_decode(bytes(v.encoded), v.encoded.size(), out.data(),
                                                   v.decoded.size(), &written),
              1)
        << v.encoded;
    EXPECT_EQ(std::string(out.begin(), out.begin() + written), v.decoded);
    EXPECT_EQ(out[v.decoded.size()], 0xcc) << v.encoded << ": nothing past the capacity";
  }
}

TEST(Base64Test, DecodeRefusesBadTextAndShortBuffers) {
  struct Case {
    const char* reason;
    std::string text;
    std::size_t capacity;
  };
  // A capacity of 16 is ample for the first four texts, so the text itself must cause the refusal;
  // the last two are valid and need 6 and 5 bytes.
  const Case cases[] = {
      {"character outside the alphabet", "Zm9*", 16},
      {"URL-safe alphabet", "-_-_", 16},
      {"padding in the middle", "Zg==Zm8=", 16},
      {"too much padding", "Z===", 16},
      {"capacity one short", "Zm9vYmFy", 5},
      {"capacity one short with padding", "Zm9vYmE=", 4},
  };
  for (const Case& c : cases) {
    std::vector<unsigned char> out(c.capacity);
    std::size_t written = 0;
    EXPECT_EQ(kestro_crypto_encoding_base64_decode(bytes(c.text), c.text.size(), out.data(),
                                                   out.size(), &written),
              0)
        << c.reason;
  }
}

// Texts that the encoder never writes are refused whole, never decoded in
// part or with characters skipped, and the refusal touches neither the
// output nor the reported length.
TEST(Base64Test, DecodeRefusesWhatItDoesNotFullyDecode) {
  struct Case {
    const char* reason;
    std::string text;
  };
  // Characters before padding may carry bits that belong to no byte, and these must be zero. In
  // "Zh==" the 'h' is digit 33, binary 100001, whose low four bits are unused but not clear; 'g',
  // digit 32, is the valid form. The NUL case gives its length because the string would otherwise
  // end at the NUL.
  const Case cases[] = {
      {"7 characters: the last group is cut", "Zm9vYmE"},
      {"2 characters", "Zg"},
      {"1 character", "Z"},
      {"a lone '='", "="},
      {"a group and a stray '='", "Zm9v="},
      {"padding without its group", "===="},
      {"three '='", "Z==="},
      {"'=' inside the last group", "Zg=a"},
      {"'=' before the last group", "Zg==Zm9v"},
      {"a line break between groups", "Zm9v\nYmFy"},
      {"a line break at the end", "Zm9vYmFy\n"},
      {"a CR LF at the end", "Zm9vYmE=\r\n"},
      {"a blank between groups", "Zm9v YmFy"},
      {"a tab inside a group", "Zm9\tvYmFy"},
      {"a NUL inside a group", std::string("Zm\0v", 4)},
      {"a byte of 0x80", "Zm9\x80"},
      {"unused bits before \"==\"", "Zh=="},
      {"the top unused bit before \"==\"", "Zo=="},
      {"unused bits before \"=\"", "Zm9="},
      {"unused bits before \"=\" in the second group", "Zm9vYmF="},
  };
  for (const Case& c : cases) {
    std::vector<unsigned char> out(16, 0xcc);
    // Larger than the buffer, so it cannot be mistaken for a real length.
    std::size_t written = 12345;
    EXPECT_EQ(kestro_crypto_encoding_base64_decode(bytes(c.text), c.text.size(), out.data(),
                                                   out.size(), &written),
              0)
        << c.reason;
    EXPECT_EQ(written, 12345u) << c.reason;
    EXPECT_EQ(out, std::vector<unsigned char>(16, 0xcc)) << c.reason;
  }
}

// Over every pair of bytes in the last two places of "Zm??", the decoder
// accepts exactly the texts the encoder writes: the 64 * 64 texts of three
// bytes and the 16 "Zm?=" whose third digit has its low two bits clear
// ("Zm==" leaves set bits of 'm' unused and is refused).
TEST(Base64Test, DecodeAcceptsOnlyTheEncodersTexts) {
  int accepted = 0;
  for (int c3 = 0; c3 < 256; ++c3) {
    for (int c4 = 0; c4 < 256; ++c4) {
      const std::string text = {'Z', 'm', static_cast<char>(c3), static_cast<char>(c4)};
      // Four characters yield at most three bytes, so the capacity never causes a refusal.
      unsigned char out[3];
      std::size_t written = 0;
      if (kestro_crypto_encoding_base64_decode(bytes(text), text.size(), out, sizeof out,
                                               &written) == 0) {
        continue;
      }
      ++accepted;
      unsigned char again[5];
      std::size_t again_len = 0;
      ASSERT_EQ(kestro_crypto_encoding_base64_encode(out, written, again, sizeof again, &again_len),
                1);
      // Equality after encoding again shows that an accepted text is the one form the encoder
      // gives its bytes; the count below shows that no such text was refused.
      ASSERT_EQ(std::string(again, again + again_len), text) << c3 << " " << c4;
    }
  }
  EXPECT_EQ(accepted, 64 * 64 + 16);
}

TEST(Base64Test, RandomRoundTrips) {
  std::mt19937 rng(20261222);
  for (int round = 0; round < 2000; ++round) {
    std::vector<unsigned char> input(rng() % 300);
    for (auto& b : input) b = static_cast<unsigned char>(rng());
    std::vector<unsigned char> text(kestro_crypto_encoding_base64_encode_size(input.size()));
    std::size_t text_len = 0;
    ASSERT_EQ(kestro_crypto_encoding_base64_encode(input.data(), input.size(), text.data(),
                                                   text.size(), &text_len),
              1);
    // The division rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8, and 0 bytes give
    // 0.
    ASSERT_EQ(text_len, (input.size() + 2) / 3 * 4);
    std::vector<unsigned char> back(kestro_crypto_encoding_base64_decode_size(text_len));
    std::size_t back_len = 0;
    ASSERT_EQ(kestro_crypto_encoding_base64_decode(text.data(), text_len, back.data(), back.size(),
                                                   &back_len),
              1);
    // The estimate ignores padding and can exceed the real length by one or two bytes, which must
    // go before the comparison.
    back.resize(back_len);
    ASSERT_EQ(back, input);
  }
}

}  // namespace
