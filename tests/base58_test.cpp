/*
 * Holds the Base58 encoder and decoder to fixed vectors, to the limits of their output buffers
 * and, on random data, to a second implementation called the oracle. Small wrappers run either
 * implementation into a pre-filled buffer with guard bytes behind its capacity and return an
 * Encoded, so one comparison covers result, length and stray writes. The encoder's length counts a
 * closing NUL, the decoder's counts bytes only. The oracle is itself checked against the vectors,
 * since agreement on random data alone would not show that either side is right.
 */
#include "kestro/crypto/encoding/base58.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "array_new_counter.h"
#include "base58_oracle.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Lies outside ASCII, so no Base58 character and no NUL can be mistaken for an untouched byte.
constexpr unsigned char kFill = 0xcc;

Bytes as_bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Library encode into a buffer of `capacity` bytes followed by guard bytes.
struct Encoded {
  int ok;
  // Goes in as the capacity and comes back as the length. After a refused encode it holds the size
  // needed; after a refused decode it still holds the capacity.
  std::size_t len;
  Bytes buffer;                        // capacity + 4 bytes, pre-filled with kFill
  KestroDecodeError error{-1, 12345};  // a decoder's reason, as it was unless it filled it
};
// The call takes the address of the output pointer, so it gets a local copy and `e.buffer` stays
// the owner of the memory. The guard bytes also give capacity 0 a real address to pass.
Encoded library_encode(const Bytes& data, std::size_t capacity) {
  Encoded e{0, capacity, Bytes(capacity + 4, kFill)};
  unsigned char* out = e.buffer.data();
  e.ok = kestro_crypto_encoding_base58_encode(data.data(), data.size(), &out, &e.len);
  return e;
}
Encoded oracle_encode(const Bytes& data, std::size_t capacity) {
  Encoded e{0, capacity, Bytes(capacity + 4, kFill)};
  e.ok = base58_oracle_encode(data.data(), data.size(), e.buffer.data(), &e.len);
  return e;
}

// Library decode of a text held in a buffer of exactly its own length, so
// that the sanitizers see any read past it.
Encoded library_decode(const std::string& text, std::size_t capacity) {
  // A std::string keeps a NUL behind its text, so reading one character too far there would go
  // unnoticed; this vector ends with the last character.
  const Bytes exact(text.begin(), text.end());
  Encoded d{0, capacity, Bytes(capacity + 4, kFill)};
  unsigned char* out = d.buffer.data();
  d.ok = kestro_crypto_encoding_base58_decode(reinterpret_cast<const char*>(exact.data()),
                                              exact.size(), &out, &d.len, &d.error);
  return d;
}
// The oracle gives no reason for a refusal, so `error` keeps its initial values here.
Encoded oracle_decode(const std::string& text, std::size_t capacity) {
  Encoded d{0, capacity, Bytes(capacity + 4, kFill)};
  d.ok = base58_oracle_decode(text.data(), text.size(), d.buffer.data(), &d.len);
  return d;
}

// Drops the terminator that the encoder counts: "5Q" has a len of 3 and yields 2 characters. Only
// for encoder results, whose len is at least 1; with 0 the subtraction would wrap.
std::string text_of(const Encoded& e) {
  return std::string(e.buffer.begin(), e.buffer.begin() + (e.len - 1));
}

// Each code that maps to a digit must be the character at that place of the alphabet, so two codes
// cannot share a digit. Together with the count of 58 this makes the two tables exact inverses.
TEST(Base58Test, AlphabetAndReverseTable) {
  EXPECT_EQ(std::string(b58digits_ordered),
            "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz");
  int digits = 0;
  for (int c = 0; c < 128; ++c) {
    const std::int8_t v = b58digits_map[static_cast<std::size_t>(c)];
    if (v == -1) continue;
    ++digits;
    // The range is asserted first because v indexes the alphabet two lines below.
    ASSERT_GE(v, 0);
    ASSERT_LT(v, 58);
    EXPECT_EQ(b58digits_ordered[v], c) << c;
  }
  EXPECT_EQ(digits, 58);
  for (const char c : {'0', 'O', 'I', 'l', ' ', '\0', '+', '/'}) {
    EXPECT_EQ(b58digits_map[static_cast<unsigned char>(c)], -1) << c;
  }
}

TEST(Base58Test, SizeEstimates) {
  // The estimate leaves out the terminator: one byte of 0xff becomes "5Q", which is 2 characters,
  // while the encoder itself asks for 3.
  const std::pair<std::size_t, std::size_t> encode[] = {{0, 0}, {1, 2}, {32, 44}, {34, 47}};
  for (const auto& [in, out] : encode) {
    EXPECT_EQ(kestro_crypto_encoding_base58_encode_size(in), out) << in;
  }
  EXPECT_EQ(kestro_crypto_encoding_base58_encode_size(static_cast<std::size_t>(-1)),
            static_cast<std::size_t>(-1))
      << "saturates instead of converting an out-of-range double";
  const std::pair<std::size_t, std::size_t> decode[] = {{0, 0}, {4, 4}, {46, 46}};
  for (const auto& [in, out] : decode) {
    EXPECT_EQ(kestro_crypto_encoding_base58_decode_size(in), out) << in;
  }
}

// The decode size of a length suffices for every text of that length: texts
// of every length up to 100 with every run of leading '1's, the rest the
// largest digit, decode into a buffer of exactly that size (20 '1's decode to
// 20 bytes, which a size computed from the digits alone, 15, cannot hold).
// The text of only '1's needs all of it.
TEST(Base58Test, DecodeSizeSufficesForEveryRunOfLeadingOnes) {
  for (std::size_t n = 0; n <= 100; ++n) {
    const std::size_t capacity = kestro_crypto_encoding_base58_decode_size(n);
    for (std::size_t ones = 0; ones <= n; ++ones) {
      const std::string text = std::string(ones, '1') + std::string(n - ones, 'z');
      const Encoded d = library_decode(text, capacity);
      ASSERT_EQ(d.ok, 1) << n << " characters, " << ones << " leading 1s";
      if (ones == n) {
        EXPECT_EQ(d.len, capacity) << n;
      }
    }
  }
}

// Vectors from Python's integers:
//   A = '123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz'
//   n = int.from_bytes(b, 'big'); digits of n in base 58 over A, one '1' per leading zero byte.
struct Vector {
  const char* name;
  Bytes data;
  std::string text;
};
std::vector<Vector> vectors() {
  Bytes zero_mh = {0x12, 0x20};
  zero_mh.resize(34, 0);
  // SHA-256 of "Hello, World!" as a multihash.
  const Bytes hello_mh = {0x12, 0x20, 0xdf, 0xfd, 0x60, 0x21, 0xbb, 0x2b, 0xd5, 0xb0, 0xaf, 0x67,
                          0x62, 0x90, 0x80, 0x9e, 0xc3, 0xa5, 0x31, 0x91, 0xdd, 0x81, 0xc7, 0xf7,
                          0x0a, 0x4b, 0x28, 0x68, 0x8a, 0x36, 0x21, 0x82, 0x98, 0x6f};
  Bytes ones64;
  for (int i = 1; i <= 64; ++i) ones64.push_back(static_cast<unsigned char>(i));
  // The new size counts the three zeros already there, so 32 bytes of 0xff are added.
  Bytes lead_ff = {0, 0, 0};
  lead_ff.resize(35, 0xff);
  // For example, 0xff is 255 = 4 * 58 + 23, and places 4 and 23 of the alphabet, counted from 0,
  // are '5' and 'Q'. 256 leaves 24 instead, which gives 'R'.
  return {
      {"nothing", {}, ""},
      {"two zero bytes", {0, 0}, "11"},
      {"zeros then 1", {0, 0, 1}, "112"},
      {"0xff", {0xff}, "5Q"},
      {"256", {1, 0}, "5R"},
      {"Hello, World!", as_bytes("Hello, World!"), "72k1xXWG59fYdzSNoA"},
      {"zero-digest multihash", zero_mh, "QmNLei78zWmzUdbeRB3CiUfAizWUrbeeZh5K1rhAQKCh51"},
      {"Hello, World! multihash", hello_mh, "QmdR1iHsUocy7pmRHBhNa9znM8eh8Mwqq5g5vcw8MDMXTt"},
      {"32 bytes 0xff", Bytes(32, 0xff), "JEKNVnkbo3jma5nREBBJCDoXFVeKkD56V3xKrvRmWxFG"},
      {"three zeros and 32 bytes 0xff", lead_ff, "111JEKNVnkbo3jma5nREBBJCDoXFVeKkD56V3xKrvRmWxFG"},
      {"bytes 1 to 64", ones64,
       "2Ana1pUpv2ZbMVkwF5FXapYeBEjdxDatLn7nvJkhgTSXbs59SyZSx866bXirPgj8QQVB57uxHJBG1YFvkRbFj4T"},
  };
}

TEST(Base58Test, EncodesTheVectors) {
  for (const Vector& v : vectors()) {
    // With exactly the needed capacity the first guard byte sits right behind the NUL, so a write
    // one byte too far shows.
    const Encoded e = library_encode(v.data, v.text.size() + 1);
    ASSERT_EQ(e.ok, 1) << v.name;
    EXPECT_EQ(e.len, v.text.size() + 1) << v.name << ": the length counts the terminator";
    EXPECT_EQ(text_of(e), v.text) << v.name;
    EXPECT_EQ(e.buffer[v.text.size()], '\0') << v.name;
    EXPECT_EQ(e.buffer[v.text.size() + 1], kFill) << v.name;
  }
}

TEST(Base58Test, DecodesTheVectorsIntoTheirExactLength) {
  for (const Vector& v : vectors()) {
    const Encoded d = library_decode(v.text, v.data.size());
    ASSERT_EQ(d.ok, 1) << v.name;
    EXPECT_EQ(d.len, v.data.size()) << v.name;
    // The decoder aligns its output to the right; only because the capacity equals the length does
    // the data start at index 0.
    EXPECT_EQ(Bytes(d.buffer.begin(), d.buffer.begin() + v.data.size()), v.data) << v.name;
    EXPECT_EQ(d.buffer[v.data.size()], kFill) << v.name;
    EXPECT_EQ(d.error.reason, -1) << v.name << ": a success leaves the reason alone";
  }
}

// Every capacity from 0 to need + 2: below the need the encoder writes
// nothing and asks for the need; from the need on it writes text and NUL
// and nothing after them.
TEST(Base58Test, EncodeCapacities) {
  const Bytes hello = as_bytes("Hello, World!");
  for (std::size_t capacity = 0; capacity <= 21; ++capacity) {
    const Encoded e = library_encode(hello, capacity);
    // The text has 18 characters, and the NUL makes the need 19.
    if (capacity < 19) {
      EXPECT_EQ(e.ok, 0) << capacity;
      EXPECT_EQ(e.len, 19u) << capacity;
      EXPECT_EQ(e.buffer, Bytes(capacity + 4, kFill)) << capacity;
      continue;
    }
    ASSERT_EQ(e.ok, 1) << capacity;
    EXPECT_EQ(e.len, 19u);
    EXPECT_EQ(text_of(e), "72k1xXWG59fYdzSNoA");
    EXPECT_EQ(e.buffer[18], '\0');
    // Starts right behind the NUL, so it covers spare capacity as well as guard bytes: the encoder
    // leaves its spare room alone, where the decoder clears it.
    for (std::size_t i = 19; i < e.buffer.size(); ++i) EXPECT_EQ(e.buffer[i], kFill) << i;
  }

  const Encoded empty = library_encode({}, 0);
  EXPECT_EQ(empty.ok, 0) << "even the empty text needs its terminator";
  EXPECT_EQ(empty.len, 1u);
  // Null pointers with zero lengths work as a size query: the call refuses and len goes from 0 to
  // 1.
  std::size_t len = 0;
  unsigned char* none = nullptr;
  EXPECT_EQ(kestro_crypto_encoding_base58_encode(nullptr, 0, &none, &len), 0);
  EXPECT_EQ(len, 1u);
}

// The decoded bytes end at the last byte of the capacity and the room before them is zeroed, so a
// caller finds them at capacity - len. "5Q" into 2 bytes gives 00 ff with len 1, and the data
// starts at index 1.
TEST(Base58Test, DecodeFillsTheWholeCapacityRightAligned) {
  struct Case {
    const char* reason;
    std::string text;
    std::size_t capacity;
    Bytes buffer;  // the whole capacity after decoding
    std::size_t len;
  };
  const Bytes hello = as_bytes("Hello, World!");
  // 13 bytes in a capacity of 16 start at index 3.
  Bytes hello16(16, 0);
  std::copy(hello.begin(), hello.end(), hello16.begin() + 3);
  // In "112 with room" the zeros from the two '1's look just like the cleared room, and only len 3
  // tells them apart. In "21111" the '1's follow a digit, so they count as digits of value 0: 58^4
  // = 11316496 = 0xacad10, three bytes.
  const Case cases[] = {
      {"empty text clears the capacity", "", 4, {0, 0, 0, 0}, 0},
      {"empty text into nothing", "", 0, {}, 0},
      {"5Q fills capacity 1", "5Q", 1, {0xff}, 1},
      {"5Q ends at the last byte", "5Q", 2, {0x00, 0xff}, 1},
      {"5R needs two bytes", "5R", 2, {0x01, 0x00}, 2},
      {"one 1", "1", 1, {0x00}, 1},
      {"one 1 with room", "1", 3, {0x00, 0x00, 0x00}, 1},
      {"112", "112", 3, {0x00, 0x00, 0x01}, 3},
      {"112 with room", "112", 5, {0x00, 0x00, 0x00, 0x00, 0x01}, 3},
      {"Hello, World! with room", "72k1xXWG59fYdzSNoA", 16, hello16, 13},
      {"zeros after the first digit are digits", "21111", 4, {0x00, 0xac, 0xad, 0x10}, 3},
  };
  for (const Case& c : cases) {
    const Encoded d = library_decode(c.text, c.capacity);
    ASSERT_EQ(d.ok, 1) << c.reason;
    EXPECT_EQ(d.len, c.len) << c.reason;
    EXPECT_EQ(Bytes(d.buffer.begin(), d.buffer.begin() + c.capacity), c.buffer) << c.reason;
    EXPECT_EQ(Bytes(d.buffer.begin() + c.capacity, d.buffer.end()), Bytes(4, kFill)) << c.reason;
  }
}

// Unlike a refused encode, a refused decode does not report the size needed: len stays at the
// capacity passed in.
TEST(Base58Test, DecodeRefusalsLeaveBufferAndLengthUntouched) {
  struct Case {
    const char* reason;
    std::string text;
    std::size_t capacity;
    int code;
    // Index of the first bad character, counted from the start of the text with its leading '1's;
    // 0 when the capacity is too small.
    std::size_t offset;
  };
  constexpr int kBad = KESTRO_DECODE_E_BAD_CHARACTER;
  constexpr int kCapacity = KESTRO_DECODE_E_CAPACITY;
  const std::string cid = "QmNLei78zWmzUdbeRB3CiUfAizWUrbeeZh5K1rhAQKCh51";
  const auto with = [&](std::size_t pos, char c) {
    std::string t = cid;
    t[pos] = c;
    return t;
  };
  // The bad-character cases have enough capacity, so only the character can cause the refusal. In
  // the last case 58^176 - 1 is a number of 1032 bits, which takes 129 bytes and misses the
  // capacity by one.
  const Case cases[] = {
      {"digit 0", with(10, '0'), 34, kBad, 10},
      {"letter O", with(10, 'O'), 34, kBad, 10},
      {"letter I", with(10, 'I'), 34, kBad, 10},
      {"letter l", with(10, 'l'), 34, kBad, 10},
      {"a blank", with(10, ' '), 34, kBad, 10},
      {"a NUL among the characters", with(10, '\0'), 34, kBad, 10},
      {"a byte of 0x80", with(10, '\x80'), 34, kBad, 10},
      {"a byte of 0xff", with(45, '\xff'), 34, kBad, 45},
      {"a bad character first", "0Q", 4, kBad, 0},
      {"a byte of 0x80 first", "\x80Q", 4, kBad, 0},
      {"a bad character after the leading 1s", "110", 4, kBad, 2},
      {"the first of two bad characters", "1Q0l", 4, kBad, 2},
      {"a bad character in a long text", std::string(100, 'z') + "l", 100, kBad, 100},
      {"5R does not fit one byte", "5R", 1, kCapacity, 0},
      {"a 1 into nothing", "1", 0, kCapacity, 0},
      {"leading 1s and number together too long", "112", 2, kCapacity, 0},
      {"leading 1s alone too long", "1111", 3, kCapacity, 0},
      {"the CID text one byte short", cid, 33, kCapacity, 0},
      {"a 176-digit number one byte short", std::string(176, 'z'), 128, kCapacity, 0},
  };
  for (const Case& c : cases) {
    const Encoded d = library_decode(c.text, c.capacity);
    EXPECT_EQ(d.ok, 0) << c.reason;
    EXPECT_EQ(d.len, c.capacity) << c.reason;
    EXPECT_EQ(d.buffer, Bytes(c.capacity + 4, kFill)) << c.reason;
    EXPECT_EQ(d.error.reason, c.code) << c.reason;
    EXPECT_EQ(d.error.offset, c.offset) << c.reason;
  }
}

TEST(Base58Test, DecodeReadsExactlyTheGivenLength) {
  // The characters after base58_size are never read, bad or not.
  const char text[] = "5Q0OIl";
  unsigned char out[2] = {kFill, kFill};
  unsigned char* p = out;
  std::size_t len = sizeof out;
  ASSERT_EQ(kestro_crypto_encoding_base58_decode(text, 2, &p, &len), 1);
  EXPECT_EQ(len, 1u);
  EXPECT_EQ(out[1], 0xff);

  // An empty text may be null and succeeds, and len drops from the capacity 1 to 0.
  len = 1;
  EXPECT_EQ(kestro_crypto_encoding_base58_decode(nullptr, 0, &p, &len), 1);
  EXPECT_EQ(len, 0u);
}

// The oracle against the vectors, so that the differential test below
// compares the library with something known to be right.
TEST(Base58Test, OracleGivesTheVectors) {
  for (const Vector& v : vectors()) {
    const Encoded e = oracle_encode(v.data, v.text.size() + 1);
    ASSERT_EQ(e.ok, 1) << v.name;
    EXPECT_EQ(text_of(e), v.text) << v.name;
    const Encoded d = oracle_decode(v.text, v.data.size());
    ASSERT_EQ(d.ok, 1) << v.name;
    EXPECT_EQ(Bytes(d.buffer.begin(), d.buffer.begin() + d.len), v.data) << v.name;
  }
}

// A failed ASSERT leaves only this function and not the calling test, so the caller's loop goes on
// after a mismatch; `what` names the input that caused it.
void expect_same(const Encoded& lib, const Encoded& ref, const std::string& what) {
  ASSERT_EQ(lib.ok, ref.ok) << what;
  ASSERT_EQ(lib.len, ref.len) << what;
  ASSERT_EQ(lib.buffer, ref.buffer) << what;
}

std::string hex(const Bytes& b) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (const unsigned char c : b) {
    s += digits[c >> 4];
    s += digits[c & 15];
  }
  return s;
}

// Random inputs of every length from 0 to 128 bytes, some led by runs of
// zero bytes, at capacities below, at and above the need; the texts are
// decoded back, also with runs of '1' put in front, with a character
// replaced by a random byte, and as random digit strings of their own.
// Results, lengths and whole buffers (guard bytes included) must agree.
TEST(Base58Test, LibraryMatchesTheOracle) {
  // The fixed seed yields the same inputs in each run, so a failure can be repeated.
  std::mt19937 rng(5858);
  // Gives five capacities for a need of 2 or more, four for 1 and three for 0. The conditions keep
  // need - 1 from wrapping and the remainder from dividing by zero.
  const auto below_at_above = [&](std::size_t need) {
    std::vector<std::size_t> caps = {need, need + 1, need + 1 + rng() % 8};
    if (need > 0) caps.push_back(need - 1);
    if (need > 1) caps.push_back(rng() % need);
    return caps;
  };
  int compared = 0;
  for (int round = 0; round < 250; ++round) {
    for (std::size_t n = 0; n <= 128; ++n) {
      Bytes data(n);
      for (auto& b : data) b = static_cast<unsigned char>(rng());
      const std::size_t zeros = round % 3 == 0 ? rng() % (n + 1) : 0;
      std::fill(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(zeros), 0);
      // Runs after the zero fill and overrides it when both apply, as in round 6. All 0xff is the
      // largest number of its length and so gives the longest text.
      if (round % 5 == 1) std::fill(data.begin(), data.end(), 0xff);

      // Base58 takes fewer than 1.4 characters per byte, and a leading zero byte takes one, so 2n
      // + 2 holds text and NUL for each n here, including 0.
      const Encoded ref = oracle_encode(data, 2 * n + 2);
      ASSERT_EQ(ref.ok, 1);
      for (const std::size_t cap : below_at_above(ref.len)) {
        expect_same(library_encode(data, cap), oracle_encode(data, cap), "encode " + hex(data));
        ++compared;
      }

      std::string text = text_of(ref);
      switch (round % 4) {
        case 1:
          text.insert(0, rng() % 6, '1');
          break;
        case 2:
          // An empty text has no character to replace, and the remainder by its size would divide
          // by zero.
          if (!text.empty()) text[rng() % text.size()] = static_cast<char>(rng());
          break;
        case 3:
          for (auto& c : text) c = b58digits_ordered[rng() % 58];
          break;
        default:
          break;
      }
      const Encoded back = oracle_decode(text, 2 * n + 8);
      // The capacity 2n + 8 is ample, so a refusal here means a bad character. There is no decoded
      // length then, and n merely gives the capacities something to vary around.
      const std::size_t need = back.ok ? back.len : n;
      for (const std::size_t cap : below_at_above(need)) {
        expect_same(library_decode(text, cap), oracle_decode(text, cap), "decode " + text);
        ++compared;
      }
    }
  }
  // Guards against loops that compare too little: 250 rounds, 129 lengths, two directions and more
  // than four capacities on average, as only needs below 2 get fewer than five.
  EXPECT_GT(compared, 250 * 129 * 2 * 4);
}

// Scratch leaves the stack exactly past the sizes the header names: bytes
// after the leading zero bytes for the encoder, characters after the leading
// '1's for the decoder.
TEST(Base58Test, HeapScratchStartsPastTheHeaderSizes) {
  struct Case {
    const char* reason;
    std::size_t size;
    std::size_t arrays;
  };
  const std::size_t bytes_max = KESTRO_CRYPTO_ENCODING_BASE58_STACK_BYTES;
  const Case encode[] = {
      {"the largest input on the stack", bytes_max, 0},
      {"one byte more", bytes_max + 1, 1},
  };
  for (const Case& c : encode) {
    // Leading zeros must not count towards the limit, so 100 of them in front may not change the
    // number of allocations. The 0xff bytes behind them keep the run from growing.
    for (const std::size_t zeros : {0, 100}) {
      Bytes data(zeros + c.size, 0xff);
      std::fill_n(data.begin(), zeros, 0);
      // The wrapper's own vectors do not disturb the count, because std::vector's default
      // allocator uses plain operator new and not the array form.
      const std::size_t before = array_new_count();
      const Encoded e = library_encode(data, 2 * data.size());
      ASSERT_EQ(e.ok, 1) << c.reason;
      EXPECT_EQ(array_new_count() - before, c.arrays) << c.reason << ", zeros " << zeros;
    }
  }
  const std::size_t chars_max = KESTRO_CRYPTO_ENCODING_BASE58_STACK_CHARS;
  const Case decode[] = {
      {"the largest text on the stack", chars_max, 0},
      {"one character more", chars_max + 1, 1},
  };
  for (const Case& c : decode) {
    for (const std::size_t ones : {0, 100}) {
      const std::string text = std::string(ones, '1') + std::string(c.size, 'z');
      const Bytes exact(text.begin(), text.end());
      Bytes out(text.size());
      unsigned char* p = out.data();
      std::size_t len = out.size();
      // Text copy and output buffer exist before the count is read, so what lies between the two
      // readings is the decode and its assertion.
      const std::size_t before = array_new_count();
      ASSERT_EQ(kestro_crypto_encoding_base58_decode(reinterpret_cast<const char*>(exact.data()),
                                                     exact.size(), &p, &len),
                1)
          << c.reason;
      EXPECT_EQ(array_new_count() - before, c.arrays) << c.reason << ", ones " << ones;
    }
  }
}

// Inputs large enough for the converters' heap scratch.
TEST(Base58Test, LargeInputsMatchTheOracle) {
  std::mt19937 rng(58);
  for (const std::size_t n : {3000u, 5000u}) {
    Bytes data(n);
    for (auto& b : data) b = static_cast<unsigned char>(rng());
    // Makes sure that the large inputs also pass through the handling of leading zeros.
    data[0] = 0;
    const Encoded ref = oracle_encode(data, 2 * n);
    ASSERT_EQ(ref.ok, 1);
    expect_same(library_encode(data, ref.len), oracle_encode(data, ref.len), "encode");
    const std::string text = text_of(ref);
    // A capacity of exactly n leaves no cleared room in front, so the comparison with `data` can
    // begin at index 0.
    const Encoded lib = library_decode(text, n);
    expect_same(lib, oracle_decode(text, n), "decode");
    EXPECT_EQ(Bytes(lib.buffer.begin(), lib.buffer.begin() + n), data);
  }
}

}  // namespace
