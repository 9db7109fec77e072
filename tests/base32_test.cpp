/*
 * Checks the library's Base32 encoder, decoder and size functions against fixed vectors, refusal
 * cases and the bit-at-a-time oracle. The helpers at the top bind the letter case into a callable,
 * and the shared harness runs it at a chosen capacity and hands back a Result with the return
 * value, the length and the whole buffer. The tests compare those three, so a stray write or a
 * changed length on a refusal counts as a failure too. The random tests use fixed seeds, which
 * makes a failing round repeatable.
 */
#include "kestro/crypto/encoding/base32.h"

#include <gtest/gtest.h>

#include <cctype>
#include <random>
#include <string>
#include <vector>

#include "base32_oracle.h"
#include "converter_harness.h"

namespace {

using converter_harness::as_bytes;
using converter_harness::Bytes;
using converter_harness::kFill;
using converter_harness::Result;
using converter_harness::text_of;

// The digits 2 to 7 have no case and pass through unchanged. The inner cast matters because
// toupper is undefined for negative values other than EOF.
std::string upper_of(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// The harness calls an encoder without a case argument, so the lambda carries upper by value and
// stays valid after this function returns.
converter_harness::Encoder encoder(int upper) {
  return [upper](const unsigned char* in, std::size_t n, unsigned char* out, std::size_t* len) {
    return kestro_crypto_encoding_base32_encode(in, n, upper, out, len);
  };
}
converter_harness::Decoder decoder(int upper) {
  return [upper](const unsigned char* in, std::size_t n, unsigned char* out, std::size_t* len,
                 KestroDecodeError* error) {
    return kestro_crypto_encoding_base32_decode(in, n, upper, out, len, error);
  };
}

Result encode(const Bytes& data, int upper, std::size_t capacity) {
  return converter_harness::run_encode(encoder(upper), data, capacity);
}
Result decode(const std::string& text, int upper, std::size_t capacity) {
  return converter_harness::run_decode(decoder(upper), text, capacity);
}

// RFC 4648, section 10, with the padding left out, in lower case as the
// multibase prefix "b" writes it.
struct Vector {
  std::string decoded;
  std::string encoded;
};
const Vector kRfc4648[] = {
    {"", ""},
    {"f", "my"},
    {"fo", "mzxq"},
    {"foo", "mzxw6"},
    {"foob", "mzxw6yq"},
    {"fooba", "mzxw6ytb"},
    {"foobar", "mzxw6ytboi"},
};

TEST(Base32Test, SizeEstimates) {
  // Encoding rounds up to whole characters: 36 bytes are 288 bits, 57.6 digits, hence 58.
  const std::pair<std::size_t, std::size_t> encode_sizes[] = {{0, 0}, {1, 2}, {2, 4},  {3, 5},
                                                              {4, 7}, {5, 8}, {6, 10}, {36, 58}};
  for (const auto& [in, out] : encode_sizes) {
    EXPECT_EQ(kestro_crypto_encoding_base32_encode_size(in), out) << in;
  }
  // Decoding rounds down to whole bytes: 58 characters carry 290 bits, which hold 36 bytes and 2
  // spare bits. A single character holds no byte at all.
  const std::pair<std::size_t, std::size_t> decode_sizes[] = {
      {0, 0}, {1, 0}, {2, 1}, {3, 1}, {4, 2}, {5, 3}, {7, 4}, {8, 5}, {58, 36}};
  for (const auto& [in, out] : decode_sizes) {
    EXPECT_EQ(kestro_crypto_encoding_base32_decode_size(in), out) << in;
  }
  const std::size_t max = static_cast<std::size_t>(-1);
  EXPECT_EQ(kestro_crypto_encoding_base32_encode_size(max), max) << "saturates";
  // The maximum is 8q + 7 with q = max / 8. The q groups give 5q bytes and the 7 characters left
  // give 35 / 8 = 4, so the result fits although 5 * max would not.
  EXPECT_EQ(kestro_crypto_encoding_base32_decode_size(max), max / 8 * 5 + 4) << "never wraps";
}

TEST(Base32Test, EncodesAndDecodesTheRfcVectorsInBothCases) {
  for (const Vector& v : kRfc4648) {
    for (const int upper : {0, 1}) {
      const std::string text = upper != 0 ? upper_of(v.encoded) : v.encoded;
      converter_harness::expect_converts(encoder(upper), decoder(upper), as_bytes(v.decoded), text,
                                         text);
    }
  }
}

// Every capacity from 0 to the need + 2 on a buffer with guard bytes, in
// both cases, over a whole group and a short one.
TEST(Base32Test, CapacitySweeps) {
  // Seven bytes are one group of five and two more: 56 bits in 12 characters, the last with 4
  // unused bits.
  const Bytes data = as_bytes("foobar!");
  converter_harness::expect_capacity_sweeps(encoder(0), decoder(0), data, "mzxw6ytboiqq");
  converter_harness::expect_capacity_sweeps(encoder(1), decoder(1), data, "MZXW6YTBOIQQ");

  // Nothing into nothing, from a null pointer.
  std::size_t len = 0;
  // len goes in as a capacity of 0, so neither pointer has anything to point at. The decode call
  // below also passes null for the error record.
  EXPECT_EQ(kestro_crypto_encoding_base32_encode(nullptr, 0, 0, nullptr, &len), 1);
  EXPECT_EQ(len, 0u);
  EXPECT_EQ(kestro_crypto_encoding_base32_decode(nullptr, 0, 0, nullptr, &len, nullptr), 1);
  EXPECT_EQ(len, 0u);
}

TEST(Base32Test, DecodeRefusals) {
  struct Case {
    const char* reason;
    // A std::string, not a C string, because one case has a NUL in the middle and needs its
    // explicit length of 4.
    std::string text;
    int upper;
    int code;
    // What the offset means depends on the code: the index of the offending character, the text
    // length for a bad length, the last character for trailing bits, and 0 for capacity.
    std::size_t offset;
  };
  const Case cases[] = {
      {"upper case for lower", "mzXw6", 0, KESTRO_DECODE_E_WRONG_CASE, 2},
      {"lower case for upper", "MZxW6", 1, KESTRO_DECODE_E_WRONG_CASE, 2},
      {"digit 1", "mzxw1", 0, KESTRO_DECODE_E_BAD_CHARACTER, 4},
      {"digit 8", "8zxw6", 0, KESTRO_DECODE_E_BAD_CHARACTER, 0},
      {"digit 0", "mzx0", 0, KESTRO_DECODE_E_BAD_CHARACTER, 3},
      {"padding", "my======", 0, KESTRO_DECODE_E_PADDING, 2},
      {"a blank", "mzxw 6yq", 0, KESTRO_DECODE_E_BAD_CHARACTER, 4},
      {"a line break", "mzxw6ytb\nmzxw6ytb", 0, KESTRO_DECODE_E_BAD_CHARACTER, 8},
      {"a NUL", std::string("mz\0q", 4), 0, KESTRO_DECODE_E_BAD_CHARACTER, 2},
      {"a byte of 0xff", "mzxq\xff", 0, KESTRO_DECODE_E_BAD_CHARACTER, 4},
      {"a bad character past 64", std::string(70, 'a') + "!", 0, KESTRO_DECODE_E_BAD_CHARACTER, 70},
      {"a bad character in the first 64", std::string(30, 'a').append("1").append(97, 'a'), 0,
       KESTRO_DECODE_E_BAD_CHARACTER, 30},
      {"the first fault counts", "mZ=1", 0, KESTRO_DECODE_E_WRONG_CASE, 1},
      {"1 character", "m", 0, KESTRO_DECODE_E_BAD_LENGTH, 1},
      {"3 characters", "mzx", 0, KESTRO_DECODE_E_BAD_LENGTH, 3},
      {"6 characters", "mzxw6y", 0, KESTRO_DECODE_E_BAD_LENGTH, 6},
      {"9 characters", "mzxw6ytbo", 0, KESTRO_DECODE_E_BAD_LENGTH, 9},
      {"unused bits after one byte", "mz", 0, KESTRO_DECODE_E_TRAILING_BITS, 1},
      {"unused bits after two bytes", "mzxr", 0, KESTRO_DECODE_E_TRAILING_BITS, 3},
      {"unused bits after three bytes", "mzxw7", 0, KESTRO_DECODE_E_TRAILING_BITS, 4},
      {"unused bits after four bytes", "mzxw6yr", 0, KESTRO_DECODE_E_TRAILING_BITS, 6},
      {"unused bits in upper case", "MZ", 1, KESTRO_DECODE_E_TRAILING_BITS, 1},
      {"capacity one short", "mzxw6ytboi", 0, KESTRO_DECODE_E_CAPACITY, 0},
  };
  for (const Case& c : cases) {
    // Only the capacity case gets a tight buffer: 10 characters decode to 6 bytes, so it is given
    // 5. The others get more room than they could need, so that capacity can't be the reason for
    // the refusal.
    const std::size_t capacity = c.code == KESTRO_DECODE_E_CAPACITY
                                     ? kestro_crypto_encoding_base32_decode_size(c.text.size()) - 1
                                     : 16 + c.text.size();
    converter_harness::expect_refused(decode(c.text, c.upper, capacity), capacity, c.code, c.offset,
                                      c.reason);
  }
}

// Over every byte in the last place of texts of every length past a whole
// group, the decoder accepts exactly the texts the encoder writes: 32 / 2^u
// characters where the last carries u unused bits.
TEST(Base32Test, DecodeAcceptsOnlyTheEncodersLastCharacters) {
  // With the byte added, the lengths are 2, 4, 5, 7 and 8. Lengths 1, 3 and 6 are absent because
  // no text of those lengths is valid.
  for (const std::string head : {"m", "mzx", "mzxw", "mzxw6y", "mzxw6yt"}) {
    int accepted = 0;
    for (int c = 0; c < 256; ++c) {
      const std::string text = head + static_cast<char>(c);
      const Result d = decode(text, 0, 8);
      if (d.ok == 0) continue;
      ++accepted;
      // Only the first d.len bytes are the decoded data; the buffer is longer than that.
      const Result e = encode(Bytes(d.buffer.begin(), d.buffer.begin() + d.len), 0, 16);
      ASSERT_EQ(e.ok, 1);
      EXPECT_EQ(text_of(e), text);
    }
    const std::size_t len = head.size() + 1;
    // Bits carried less the bits of whole bytes: 4 characters carry 20, two bytes use 16, and 4
    // unused bits leave 32 >> 4 = 2 valid last characters, 'a' and 'q' among the digits.
    const std::size_t unused = 5 * len - 8 * (5 * len / 8);
    EXPECT_EQ(accepted, 32 >> unused) << head;
  }
}

// Random bytes of every length up to 80 encoded, and random texts (digits of
// either case with now and then another byte, every length up to 40)
// decoded, at capacities below, at and above the need: the library and the
// bit-at-a-time oracle agree on result, length and the whole buffer, guard
// bytes included.
TEST(Base32Test, LibraryMatchesTheOracle) {
  std::mt19937 rng(3232);
  // The order matters: the first 32 entries are the complete lower-case alphabet, and the 26 after
  // them are the upper-case letters. An index below 32 therefore stays in one case, and one below
  // 58 mixes both.
  const std::string digits = "abcdefghijklmnopqrstuvwxyz234567ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  // An ASSERT here ends only the lambda, not the test, so the loops go on after a mismatch.
  const auto same = [](const Result& lib, int ok, std::size_t len, const Bytes& buffer,
                       const std::string& what) {
    ASSERT_EQ(lib.ok, ok) << what;
    ASSERT_EQ(lib.len, len) << what;
    ASSERT_EQ(lib.buffer, buffer) << what;
  };
  for (int round = 0; round < 40; ++round) {
    for (std::size_t n = 0; n <= 80; ++n) {
      Bytes data(n);
      // Every seventh round, starting with round 0, uses all ones in place of random bytes.
      for (auto& b : data) b = static_cast<unsigned char>(round % 7 == 0 ? 0xff : rng());
      const int upper = static_cast<int>(rng() % 2);
      const std::size_t need = kestro_crypto_encoding_base32_encode_size(n);
      // The exact need, 1 to 4 bytes more, and one byte less. For n = 0 there is nothing below the
      // need, so the last is 0 again.
      for (const std::size_t cap : {need, need + 1 + rng() % 4, need > 0 ? need - 1 : 0}) {
        // The 4 extra bytes stand for the harness's guard bytes. Since the buffers are compared
        // whole, their number and fill must match what the harness allocates past cap.
        Bytes ref(cap + 4, kFill);
        std::size_t ref_len = cap;
        const int ref_ok = base32_oracle_encode(data.data(), n, upper, ref.data(), &ref_len);
        same(encode(data, upper, cap), ref_ok, ref_len, ref, "encode");
      }

      std::string text(n / 2, 'a');
      for (auto& c : text) {
        // About one character in 50 is an arbitrary byte. Even rounds otherwise draw lower-case
        // digits only, so that longer texts have a chance of being accepted.
        c = rng() % 50 == 0 ? static_cast<char>(rng()) : digits[rng() % (round % 2 == 0 ? 32 : 58)];
      }
      const std::size_t out = kestro_crypto_encoding_base32_decode_size(text.size());
      for (const std::size_t cap : {out, out + 1 + rng() % 4, out > 0 ? out - 1 : 0}) {
        Bytes ref(cap + 4, kFill);
        std::size_t ref_len = cap;
        // A copy as unsigned bytes, the type the oracle reads, without the terminator that a
        // std::string keeps after its text.
        const Bytes exact(text.begin(), text.end());
        const int ref_ok =
            base32_oracle_decode(exact.data(), exact.size(), upper, ref.data(), &ref_len);
        same(decode(text, upper, cap), ref_ok, ref_len, ref, "decode " + text);
      }
    }
  }
}

TEST(Base32Test, RandomRoundTrips) {
  std::mt19937 rng(32);
  for (int round = 0; round < 2000; ++round) {
    Bytes data(rng() % 200);
    for (auto& b : data) b = static_cast<unsigned char>(rng());
    const int upper = round % 2;
    // A fatal failure inside the harness returns only from the harness function; this wrapper
    // makes it end the test at the first bad round.
    ASSERT_NO_FATAL_FAILURE(converter_harness::expect_round_trip(
        encoder(upper), decoder(upper), kestro_crypto_encoding_base32_encode_size,
        kestro_crypto_encoding_base32_decode_size, data));
  }
}

}  // namespace
