#include "mh/varint.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

struct Vector {
  std::uint64_t value;
  Bytes bytes;
};

// The first rows are the examples of the published unsigned-varint format
// description; the others were derived with Python's standard library:
//   def uvarint(n):
//       out = bytearray()
//       while True:
//           b, n = n & 0x7f, n >> 7
//           out.append(b | (0x80 if n else 0))
//           if not n: return bytes(out)
//   uvarint(2**63 - 1).hex(), uvarint(0x0200).hex(), uvarint(0xb220).hex(), ...
const Vector kVectors[] = {
    {1, {0x01}},
    {127, {0x7f}},
    {128, {0x80, 0x01}},
    {255, {0xff, 0x01}},
    {300, {0xac, 0x02}},
    {16384, {0x80, 0x80, 0x01}},
    {0, {0x00}},
    {0x70, {0x70}},
    {0x0200, {0x80, 0x04}},
    {0x1012, {0x92, 0x20}},
    {0xb220, {0xa0, 0xe4, 0x02}},
    {0x3fff, {0xff, 0x7f}},
    {0x1fffff, {0xff, 0xff, 0x7f}},
    {0x200000, {0x80, 0x80, 0x80, 0x01}},
    {0xffffffff, {0xff, 0xff, 0xff, 0xff, 0x0f}},
    {std::uint64_t{1} << 56, {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}},
    {MH_VARINT_MAX, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f}},
};

TEST(VarintTest, PublishedAndDerivedVectors) {
  for (const Vector& v : kVectors) {
    EXPECT_EQ(mh_varint_size(v.value), v.bytes.size()) << v.value;

    Bytes out(v.bytes.size(), 0xcc);
    EXPECT_EQ(mh_varint_encode(v.value, out.data(), out.size()), static_cast<int>(v.bytes.size()))
        << v.value;
    EXPECT_EQ(out, v.bytes) << v.value;

    std::uint64_t value = 12345;
    EXPECT_EQ(mh_varint_decode(v.bytes.data(), v.bytes.size(), &value),
              static_cast<int>(v.bytes.size()))
        << v.value;
    EXPECT_EQ(value, v.value);
  }
}

// Each size boundary: 2^(7k) - 1 is the largest value of k bytes.
TEST(VarintTest, SizeChangesAtEverySevenBits) {
  for (std::size_t k = 1; k <= 9; ++k) {
    const std::uint64_t largest = (std::uint64_t{1} << (7 * k)) - 1;
    EXPECT_EQ(mh_varint_size(largest), k) << k;
    if (k < 9) {
      EXPECT_EQ(mh_varint_size(largest + 1), k + 1) << k;
    }
  }
  EXPECT_EQ(mh_varint_size(MH_VARINT_MAX + 1), 0u) << "2^63 has no varint";
  EXPECT_EQ(mh_varint_size(UINT64_MAX), 0u);
}

TEST(VarintTest, EncodeRefusalsLeaveTheBufferUntouched) {
  struct Case {
    const char* reason;
    std::uint64_t value;
    std::size_t capacity;
    int expected;
  };
  const Case cases[] = {
      {"2^63 does not fit 63 bits", MH_VARINT_MAX + 1, 16, MH_E_VARINT_TOO_LARGE},
      {"largest 64-bit value", UINT64_MAX, 16, MH_E_VARINT_TOO_LARGE},
      {"no room at all", 1, 0, MH_E_BUFFER_TOO_SMALL},
      {"two bytes into one", 128, 1, MH_E_BUFFER_TOO_SMALL},
      {"nine bytes into eight", MH_VARINT_MAX, 8, MH_E_BUFFER_TOO_SMALL},
  };
  for (const Case& c : cases) {
    Bytes out(c.capacity + 4, 0xcc);
    EXPECT_EQ(mh_varint_encode(c.value, out.data(), c.capacity), c.expected) << c.reason;
    EXPECT_EQ(out, Bytes(c.capacity + 4, 0xcc)) << c.reason;
  }
}

// Every capacity from 0 to the need + 1, on a heap buffer of exactly that
// size: below the need nothing is written, from it on exactly the varint.
TEST(VarintTest, EncodeCapacitySweep) {
  for (const Vector& v : kVectors) {
    for (std::size_t capacity = 0; capacity <= v.bytes.size() + 1; ++capacity) {
      Bytes out(capacity, 0xcc);
      const int written = mh_varint_encode(v.value, out.data(), capacity);
      if (capacity < v.bytes.size()) {
        EXPECT_EQ(written, MH_E_BUFFER_TOO_SMALL);
        EXPECT_EQ(out, Bytes(capacity, 0xcc));
      } else {
        ASSERT_EQ(written, static_cast<int>(v.bytes.size()));
        EXPECT_EQ(Bytes(out.begin(), out.begin() + written), v.bytes);
        for (std::size_t i = v.bytes.size(); i < capacity; ++i) EXPECT_EQ(out[i], 0xcc);
      }
    }
  }
}

TEST(VarintTest, DecodeRefusals) {
  struct Case {
    const char* reason;
    Bytes bytes;
    int expected;
  };
  const Case cases[] = {
      {"no bytes", {}, MH_E_TRUNCATED},
      {"a lone continuation byte", {0x80}, MH_E_TRUNCATED},
      {"ends after two continuation bytes", {0xff, 0xff}, MH_E_TRUNCATED},
      {"eight continuation bytes", Bytes(8, 0x80), MH_E_TRUNCATED},
      {"nine continuation bytes: a tenth would be needed", Bytes(9, 0x80), MH_E_VARINT_TOO_LONG},
      {"ten bytes for 2^63",
       {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01},
       MH_E_VARINT_TOO_LONG},
      {"zero written in two bytes", {0x80, 0x00}, MH_E_VARINT_NOT_MINIMAL},
      {"127 written in two bytes", {0xff, 0x00}, MH_E_VARINT_NOT_MINIMAL},
      {"1 written in three bytes", {0x81, 0x80, 0x00}, MH_E_VARINT_NOT_MINIMAL},
      {"a zero group in nine bytes",
       {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x00},
       MH_E_VARINT_NOT_MINIMAL},
  };
  for (const Case& c : cases) {
    std::uint64_t value = 12345;
    // A null pointer for no bytes: the reader must not touch it.
    const unsigned char* in = c.bytes.empty() ? nullptr : c.bytes.data();
    EXPECT_EQ(mh_varint_decode(in, c.bytes.size(), &value), c.expected) << c.reason;
    EXPECT_EQ(value, 12345u) << c.reason << ": the output is untouched";
  }
}

// The reader stops at the varint's last byte: what follows is not read and
// not checked, and a shorter length than the buffer's is obeyed.
TEST(VarintTest, DecodeReadsOnlyTheVarint) {
  const Bytes bytes = {0xac, 0x02, 0x80, 0xff};
  std::uint64_t value = 0;
  EXPECT_EQ(mh_varint_decode(bytes.data(), bytes.size(), &value), 2);
  EXPECT_EQ(value, 300u);
  EXPECT_EQ(mh_varint_decode(bytes.data(), 1, &value), MH_E_TRUNCATED);
}

// Encode and decode are inverse for values of every size, and only the one
// encoding decodes to each value.
TEST(VarintTest, RandomRoundTrips) {
  std::mt19937_64 rng(63);
  for (int i = 0; i < 2000; ++i) {
    const unsigned bits = static_cast<unsigned>(rng() % 63) + 1;
    const std::uint64_t value = rng() >> (64 - bits);
    unsigned char out[MH_VARINT_MAX_SIZE];
    const int size = mh_varint_encode(value, out, sizeof out);
    ASSERT_GT(size, 0) << value;
    ASSERT_EQ(static_cast<std::size_t>(size), mh_varint_size(value));
    EXPECT_EQ(out[size - 1] & 0x80, 0);
    std::uint64_t back = 0;
    ASSERT_EQ(mh_varint_decode(out, static_cast<std::size_t>(size), &back), size);
    EXPECT_EQ(back, value);

    // The same value with a zero group added is refused.
    if (size < static_cast<int>(MH_VARINT_MAX_SIZE)) {
      unsigned char padded[MH_VARINT_MAX_SIZE];
      std::copy(out, out + size, padded);
      padded[size - 1] |= 0x80;
      padded[size] = 0x00;
      EXPECT_EQ(mh_varint_decode(padded, static_cast<std::size_t>(size) + 1, &back),
                MH_E_VARINT_NOT_MINIMAL);
    }
  }
}

}  // namespace
