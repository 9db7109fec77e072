/*
 * Checks the library's Base36 encoder, decoder and size functions, where the input is one big
 * number and each leading zero byte becomes a leading '0'. Fixed vectors and refusal cases pin the
 * exact results, sweeps over lengths and capacities pin the size functions, and random data goes
 * there and back. One test also reads an allocation counter around single calls to find where
 * scratch space moves to the heap.
 */
#include "kestro/crypto/encoding/base36.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "array_new_counter.h"
#include "converter_harness.h"

namespace {

using converter_harness::as_bytes;
using converter_harness::Bytes;
using converter_harness::Result;
using converter_harness::text_of;

// Base36 has no case to choose, so a plain function serves as the encoder where Base32 needs a
// lambda.
int encode_base36(const unsigned char* in, std::size_t n, unsigned char* out, std::size_t* len) {
  return kestro_crypto_encoding_base36_encode(in, n, out, len);
}

Result encode(const Bytes& data, std::size_t capacity) {
  return converter_harness::run_encode(encode_base36, data, capacity);
}
Result decode(const std::string& text, std::size_t capacity) {
  return converter_harness::run_decode(kestro_crypto_encoding_base36_decode, text, capacity);
}

// Vectors from Python's integers:
//   A = '0123456789abcdefghijklmnopqrstuvwxyz'
//   n = int.from_bytes(b, 'big'); digits of n in base 36 over A, one '0' per leading zero byte.
struct Vector {
  const char* name;
  Bytes data;
  std::string text;
};
std::vector<Vector> vectors() {
  Bytes ones64;
  for (int i = 1; i <= 64; ++i) ones64.push_back(static_cast<unsigned char>(i));
  // Three zero bytes, then resize appends 32 bytes of 0xff to reach 35.
  Bytes lead_ff = {0, 0, 0};
  lead_ff.resize(35, 0xff);
  // A version 1 CID of a public key (0x72) with a SHA2-256 multihash of 32 zero bytes.
  Bytes cid = {0x01, 0x72, 0x00, 0x24, 0x08, 0x01, 0x12, 0x20};
  cid.resize(40, 0);
  // Small entries can be checked by hand: 0xff is 255 = 7 * 36 + 3, so "73", and 256 is one more,
  // "74". In {0, 0, 1} the two zero bytes give "00" and the number 1 gives the last digit.
  return {
      {"nothing", {}, ""},
      {"one zero byte", {0}, "0"},
      {"two zero bytes", {0, 0}, "00"},
      {"0xff", {0xff}, "73"},
      {"256", {1, 0}, "74"},
      {"zeros then 1", {0, 0, 1}, "001"},
      {"yes mani !", as_bytes("yes mani !"), "2lcpzo5yikidynfl"},
      {"Hello, World!", as_bytes("Hello, World!"), "fg3h7vqw7een6jwwnzmp"},
      {"bytes 1 to 64", ones64,
       "5rpwhxm8az1kl563jr04863zh3zjrrnzdy28pr9tkhl0cwfw728mtwaocc200rllu7yignc65y39t9fn6iit1neo6"
       "h50guqips"},
      {"three zeros and 32 bytes 0xff", lead_ff,
       "0006dp5qcb22im238nr3wvp0ic7q99w035jmy2iw7i6n43d37jtof"},
      {"a 40-byte CID", cid, "51qzi5uqu5dg6l7sg2ssb5uefnq8g7g1d6n6j2zsio0o0k7snyb11p8myhxxc"},
  };
}

TEST(Base36Test, SizeEstimates) {
  // A byte takes 8 / log2(36), about 1.547 digits, rounded up over the whole input: 64 bytes need
  // 99.03, so 100.
  const std::pair<std::size_t, std::size_t> encode_sizes[] = {{0, 0},   {1, 2},   {2, 4},
                                                              {10, 16}, {36, 56}, {64, 100}};
  for (const auto& [in, out] : encode_sizes) {
    EXPECT_EQ(kestro_crypto_encoding_base36_encode_size(in), out) << in;
  }
  const std::size_t max = static_cast<std::size_t>(-1);
  EXPECT_EQ(kestro_crypto_encoding_base36_encode_size(max), max) << "saturates";
  EXPECT_EQ(kestro_crypto_encoding_base36_decode_size(0), 0u);
  // As many bytes as characters, because a text of 58 '0's decodes to 58 zero bytes. A size based
  // on the digits' value alone would be too small for it.
  EXPECT_EQ(kestro_crypto_encoding_base36_decode_size(58), 58u);
}

TEST(Base36Test, EncodesAndDecodesTheVectors) {
  for (const Vector& v : vectors()) {
    converter_harness::expect_converts(encode_base36, kestro_crypto_encoding_base36_decode, v.data,
                                       v.text, v.name);
  }
}

// The sizes suffice for every input of their length: bytes of every length
// up to 100 that are all 0xff (the longest text) or all zero, and texts of
// every length with every run of leading '0's before the largest digits.
TEST(Base36Test, SizesSufficeForEveryInputOfTheirLength) {
  for (std::size_t n = 0; n <= 100; ++n) {
    for (const unsigned char b : {0x00, 0xff}) {
      const Result e = encode(Bytes(n, b), kestro_crypto_encoding_base36_encode_size(n));
      ASSERT_EQ(e.ok, 1) << n << " bytes of " << int{b};
    }
    // Runs up to and including zeros == n, so the text made only of '0's, which needs a full n
    // bytes, is covered.
    for (std::size_t zeros = 0; zeros <= n; ++zeros) {
      const std::string text = std::string(zeros, '0') + std::string(n - zeros, 'z');
      const Result d = decode(text, kestro_crypto_encoding_base36_decode_size(n));
      ASSERT_EQ(d.ok, 1) << text;
    }
  }
}

// Every capacity from 0 to the need + 2 on a buffer with guard bytes.
TEST(Base36Test, CapacitySweeps) {
  // The two zero bytes give "00", and "yes" is 0x796573 = 7955827, which is 4qir7 in base 36.
  const Bytes data = {0, 0, 'y', 'e', 's'};
  const std::string text = "004qir7";
  ASSERT_EQ(text_of(encode(data, 16)), text);
  converter_harness::expect_capacity_sweeps(encode_base36, kestro_crypto_encoding_base36_decode,
                                            data, text);

  std::size_t len = 0;
  EXPECT_EQ(kestro_crypto_encoding_base36_encode(nullptr, 0, nullptr, &len), 1);
  EXPECT_EQ(kestro_crypto_encoding_base36_decode(nullptr, 0, nullptr, &len, nullptr), 1);
  EXPECT_EQ(len, 0u);
}

TEST(Base36Test, DecodeRefusals) {
  struct Case {
    const char* reason;
    std::string text;
    // Chosen per case, since the last three refusals depend on it: "74" is 256 and needs 2 bytes,
    // "0" needs 1, and "001" needs 3, two for the zeros and one for the number. The other cases
    // have room to spare, so the character is what gets refused. '=' counts as a plain bad
    // character here, with no padding code of its own as in Base32.
    std::size_t capacity;
    int code;
    std::size_t offset;
  };
  const Case cases[] = {
      {"an upper-case letter", "2lcPzo", 16, KESTRO_DECODE_E_WRONG_CASE, 3},
      {"an upper-case letter first", "Z", 16, KESTRO_DECODE_E_WRONG_CASE, 0},
      {"a blank", "2l cp", 16, KESTRO_DECODE_E_BAD_CHARACTER, 2},
      {"a NUL", std::string("2l\0", 3), 16, KESTRO_DECODE_E_BAD_CHARACTER, 2},
      {"padding", "74==", 16, KESTRO_DECODE_E_BAD_CHARACTER, 2},
      {"a byte of 0xff", "\xff", 16, KESTRO_DECODE_E_BAD_CHARACTER, 0},
      {"74 does not fit one byte", "74", 1, KESTRO_DECODE_E_CAPACITY, 0},
      {"a 0 into nothing", "0", 0, KESTRO_DECODE_E_CAPACITY, 0},
      {"leading 0s and number together too long", "001", 2, KESTRO_DECODE_E_CAPACITY, 0},
  };
  for (const Case& c : cases) {
    converter_harness::expect_refused(decode(c.text, c.capacity), c.capacity, c.code, c.offset,
                                      c.reason);
  }
}

// Scratch leaves the stack exactly past the sizes the header names: bytes
// after the leading zero bytes for the encoder, characters after the leading
// '0's for the decoder.
TEST(Base36Test, HeapScratchStartsPastTheHeaderSizes) {
  // extra is both the distance past the limit and the expected number of array allocations: 0 at
  // the limit, 1 just beyond it.
  for (const std::size_t extra : {0, 1}) {
    // With 100 leading zeros the input is far longer than the limit, yet the count must not
    // change, which shows that only the part after them is measured.
    for (const std::size_t zeros : {0, 100}) {
      Bytes data(zeros + KESTRO_CRYPTO_ENCODING_BASE36_STACK_BYTES + extra, 0xff);
      std::fill_n(data.begin(), zeros, 0);
      // Read after data is built, so that only the call below counts. Nothing else inside that
      // call, the harness's own buffers included, may raise the counter.
      const std::size_t before = array_new_count();
      // Two characters per byte is more than the 1.55 or so that Base36 needs, so capacity can't
      // make the call fail.
      const Result e = encode(data, 2 * data.size());
      ASSERT_EQ(e.ok, 1);
      EXPECT_EQ(array_new_count() - before, extra) << "zeros " << zeros;

      const std::string text = std::string(zeros, '0') +
                               std::string(KESTRO_CRYPTO_ENCODING_BASE36_STACK_CHARS + extra, 'z');
      // A fresh reading, because the encode above may have raised the counter.
      const std::size_t before_decode = array_new_count();
      ASSERT_EQ(decode(text, text.size()).ok, 1);
      EXPECT_EQ(array_new_count() - before_decode, extra) << "zeros " << zeros;
    }
  }
}

TEST(Base36Test, RandomRoundTrips) {
  std::mt19937 rng(36);
  for (int round = 0; round < 1000; ++round) {
    Bytes data(rng() % 120);
    for (auto& b : data) b = static_cast<unsigned char>(rng());
    // Every third round starts with a run of zero bytes, as random data seldom would. The + 1 lets
    // the run cover all the data and keeps the modulus from being zero when data is empty.
    if (round % 3 == 0) std::fill_n(data.begin(), rng() % (data.size() + 1), 0);
    ASSERT_NO_FATAL_FAILURE(
        converter_harness::expect_round_trip(encode_base36, kestro_crypto_encoding_base36_decode,
                                             kestro_crypto_encoding_base36_encode_size,
                                             kestro_crypto_encoding_base36_decode_size, data));
  }
}

}  // namespace
