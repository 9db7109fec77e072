/*
 * Checks Base64 without padding in two alphabets, chosen by a `url` flag: 0 for the standard one,
 * 1 for the URL-safe one. Two factories bind the flag and hand the converters to a shared harness,
 * which runs them and checks conversions, capacities and refusals. Lengths here are exact
 * character and byte counts with no room for a terminator. Refusals are compared by reason and
 * offset, and a sweep over short texts checks that only the encoder's own texts are accepted.
 */
#include "kestro/crypto/encoding/base64_unpadded.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "converter_harness.h"

namespace {

using converter_harness::as_bytes;
using converter_harness::Bytes;
using converter_harness::Result;
using converter_harness::text_of;

// Captures the flag by value, so the callable stays valid after this function returns. It also
// moves `url` to its place between the input length and the output.
converter_harness::Encoder encoder(int url) {
  return [url](const unsigned char* in, std::size_t n, unsigned char* out, std::size_t* len) {
    return kestro_crypto_encoding_base64_unpadded_encode(in, n, url, out, len);
  };
}
converter_harness::Decoder decoder(int url) {
  return [url](const unsigned char* in, std::size_t n, unsigned char* out, std::size_t* len,
               KestroDecodeError* error) {
    return kestro_crypto_encoding_base64_unpadded_decode(in, n, url, out, len, error);
  };
}

Result encode(const Bytes& data, int url, std::size_t capacity) {
  return converter_harness::run_encode(encoder(url), data, capacity);
}
Result decode(const std::string& text, int url, std::size_t capacity) {
  return converter_harness::run_decode(decoder(url), text, capacity);
}

// RFC 4648, section 10, with the padding left out; the same in both
// alphabets, which differ only in the last two digits (tested below).
struct Vector {
  std::string decoded;
  std::string encoded;
};
// Without padding the length alone shows how the data ends: a last group of 2 characters holds one
// byte, one of 3 holds two.
const Vector kRfc4648[] = {
    {"", ""},           {"f", "Zg"},          {"fo", "Zm8"},          {"foo", "Zm9v"},
    {"foob", "Zm9vYg"}, {"fooba", "Zm9vYmE"}, {"foobar", "Zm9vYmFy"},
};

TEST(Base64UnpaddedTest, SizeEstimates) {
  // This is 4n / 3 rounded up: 4 bytes are 32 bits and need 6 characters of 6 bits.
  const std::pair<std::size_t, std::size_t> encode_sizes[] = {{0, 0}, {1, 2}, {2, 3},
                                                              {3, 4}, {4, 6}, {36, 48}};
  for (const auto& [in, out] : encode_sizes) {
    EXPECT_EQ(kestro_crypto_encoding_base64_unpadded_encode_size(in), out) << in;
  }
  // This is 3m / 4 rounded down, as a lone character carries 6 bits and no whole byte. With max =
  // 4q + 3 the last check below expects 3q + 2.
  const std::pair<std::size_t, std::size_t> decode_sizes[] = {{0, 0}, {1, 0}, {2, 1},  {3, 2},
                                                              {4, 3}, {6, 4}, {48, 36}};
  for (const auto& [in, out] : decode_sizes) {
    EXPECT_EQ(kestro_crypto_encoding_base64_unpadded_decode_size(in), out) << in;
  }
  const std::size_t max = static_cast<std::size_t>(-1);
  EXPECT_EQ(kestro_crypto_encoding_base64_unpadded_encode_size(max), max) << "saturates";
  EXPECT_EQ(kestro_crypto_encoding_base64_unpadded_decode_size(max), max / 4 * 3 + 2);
}

TEST(Base64UnpaddedTest, EncodesAndDecodesTheRfcVectorsInBothAlphabets) {
  for (const Vector& v : kRfc4648) {
    // One expected text serves both flags because none of the vectors contains digit 62 or 63.
    for (const int url : {0, 1}) {
      converter_harness::expect_converts(encoder(url), decoder(url), as_bytes(v.decoded), v.encoded,
                                         v.encoded);
    }
  }
}

// The bytes fb ff bf use digits 62 and 63 in every place.
TEST(Base64UnpaddedTest, TheAlphabetsDifferInTheirLastTwoDigits) {
  // Split into groups of six bits they read 111110 111111 111110 111111, which is 62, 63, 62, 63.
  const Bytes data = {0xfb, 0xff, 0xbf};
  const std::pair<int, std::string> texts[] = {{0, "+/+/"}, {1, "-_-_"}};
  for (const auto& [url, text] : texts) {
    EXPECT_EQ(text_of(encode(data, url, 4)), text);
    const Result d = decode(text, url, 3);
    ASSERT_EQ(d.ok, 1) << text;
    EXPECT_EQ(Bytes(d.buffer.begin(), d.buffer.begin() + 3), data);
    // `1 - url` picks the other alphabet, which must not take these digits as aliases of its own.
    EXPECT_EQ(decode(text, 1 - url, 3).error.reason, KESTRO_DECODE_E_BAD_CHARACTER) << text;
  }
}

// Every capacity from 0 to the need + 2 on a buffer with guard bytes, in
// both alphabets.
TEST(Base64UnpaddedTest, CapacitySweeps) {
  // Seven bytes give two full groups and a tail of two characters, so the sweep also covers a
  // partial group.
  const Bytes data = as_bytes("foobar!");
  converter_harness::expect_capacity_sweeps(encoder(0), decoder(0), data, "Zm9vYmFyIQ");
  converter_harness::expect_capacity_sweeps(encoder(1), decoder(1), data, "Zm9vYmFyIQ");

  // With nothing to convert, null buffers and capacity 0 are enough for success, since no
  // terminator needs room. The decoder also takes a null error pointer.
  std::size_t len = 0;
  EXPECT_EQ(kestro_crypto_encoding_base64_unpadded_encode(nullptr, 0, 0, nullptr, &len), 1);
  EXPECT_EQ(kestro_crypto_encoding_base64_unpadded_decode(nullptr, 0, 1, nullptr, &len, nullptr),
            1);
  EXPECT_EQ(len, 0u);
}

TEST(Base64UnpaddedTest, DecodeRefusals) {
  struct Case {
    const char* reason;
    std::string text;
    int url;
    int code;
    std::size_t offset;
  };
  // The offset depends on the reason: the index of the offending character for padding and bad
  // characters, the text's length for a bad length, the last character for unused bits, and 0 for
  // a short capacity.
  const Case cases[] = {
      {"padding", "Zg==", 0, KESTRO_DECODE_E_PADDING, 2},
      {"padding in the URL-safe alphabet", "Zm8=", 1, KESTRO_DECODE_E_PADDING, 3},
      {"URL-safe digit in the standard alphabet", "Zm-v", 0, KESTRO_DECODE_E_BAD_CHARACTER, 2},
      {"standard digit in the URL-safe alphabet", "Zm9/", 1, KESTRO_DECODE_E_BAD_CHARACTER, 3},
      {"a line break", "Zm9v\nYmFy", 0, KESTRO_DECODE_E_BAD_CHARACTER, 4},
      {"a blank", "Zm9v Zg", 0, KESTRO_DECODE_E_BAD_CHARACTER, 4},
      {"a NUL", std::string("Zm\0v", 4), 0, KESTRO_DECODE_E_BAD_CHARACTER, 2},
      {"a byte of 0x80", "\x80m9v", 0, KESTRO_DECODE_E_BAD_CHARACTER, 0},
      {"1 character", "Z", 0, KESTRO_DECODE_E_BAD_LENGTH, 1},
      {"5 characters", "Zm9vY", 0, KESTRO_DECODE_E_BAD_LENGTH, 5},
      {"unused bits after one byte", "Zh", 0, KESTRO_DECODE_E_TRAILING_BITS, 1},
      {"the top unused bit after one byte", "ZI", 1, KESTRO_DECODE_E_TRAILING_BITS, 1},
      {"unused bits after two bytes", "Zm9", 0, KESTRO_DECODE_E_TRAILING_BITS, 2},
      {"unused bits after a group", "Zm9vYmF", 1, KESTRO_DECODE_E_TRAILING_BITS, 6},
      {"capacity one short", "Zm9vYmFy", 0, KESTRO_DECODE_E_CAPACITY, 0},
  };
  for (const Case& c : cases) {
    // Only the capacity case gets a tight buffer, 6 - 1 = 5 bytes for "Zm9vYmFy". The others have
    // room to spare, so the text must cause the refusal.
    const std::size_t capacity =
        c.code == KESTRO_DECODE_E_CAPACITY
            ? kestro_crypto_encoding_base64_unpadded_decode_size(c.text.size()) - 1
            : 16;
    converter_harness::expect_refused(decode(c.text, c.url, capacity), capacity, c.code, c.offset,
                                      c.reason);
  }
}

// Over every pair of bytes in the last two places of "Zm??" and every byte
// in the last place of "Zm?" and "Z?", the decoder accepts exactly the
// texts the encoder writes: 64 * 64, 16 and 4 of them.
TEST(Base64UnpaddedTest, DecodeAcceptsOnlyTheEncodersTexts) {
  // Appends one or two bytes of any value to `head` and counts the texts that decode. With two
  // places the high byte of `pair` comes first. Each accepted text must come back unchanged from
  // the encoder.
  const auto accepted_texts = [](const std::string& head, int places) {
    int accepted = 0;
    for (int pair = 0; pair < (places == 2 ? 65536 : 256); ++pair) {
      std::string text = head;
      if (places == 2) text += static_cast<char>(pair >> 8);
      text += static_cast<char>(pair & 0xff);
      const Result d = decode(text, 0, 3);
      if (d.ok == 0) continue;
      ++accepted;
      const Result e = encode(Bytes(d.buffer.begin(), d.buffer.begin() + d.len), 0, 4);
      EXPECT_EQ(text_of(e), text);
    }
    return accepted;
  };
  EXPECT_EQ(accepted_texts("Zm", 2), 64 * 64);
  // The third digit has two unused bits that must be zero, which leaves 64 / 4 = 16 digits. In
  // "Z?" four bits are unused, which leaves 64 / 16 = 4.
  EXPECT_EQ(accepted_texts("Zm", 1), 16);
  EXPECT_EQ(accepted_texts("Z", 1), 4);
}

TEST(Base64UnpaddedTest, RandomRoundTrips) {
  std::mt19937 rng(64);
  for (int round = 0; round < 2000; ++round) {
    Bytes data(rng() % 200);
    for (auto& b : data) b = static_cast<unsigned char>(rng());
    // Alternates between the alphabets, so each gets 1000 rounds.
    const int url = round % 2;
    // A fatal failure inside the helper ends only the helper; this wrapper carries it to the test,
    // which then stops at the first bad round.
    ASSERT_NO_FATAL_FAILURE(converter_harness::expect_round_trip(
        encoder(url), decoder(url), kestro_crypto_encoding_base64_unpadded_encode_size,
        kestro_crypto_encoding_base64_unpadded_decode_size, data));
  }
}

}  // namespace
