/*
 * Checks the hashing interface against published digests, against Mbed TLS on random inputs and
 * against hand-built multihashes that must be refused. A table of vectors feeds two helpers, one
 * for the one-shot call and one for init, update and final, and multihash_of builds the expected
 * encoding without the code under test. Sizes are passed in as a capacity and come back as a
 * length. A ContentHasher starts zeroed, needs an init before each digest, may be used again after
 * a final and is released with free. The last tests cover that order of calls and one-shot hashing
 * on several threads.
 */
#include "kestro/crypto/hashing/hashing.h"

#include <gtest/gtest.h>
#include <mbedtls/sha256.h>
#include <mbedtls/sha512.h>

#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "hex.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Takes the characters without a terminating NUL, so "abc" gives three bytes.
Bytes text_bytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

// A fixed seed gives the same bytes on each run, so a failure can be repeated. With n = 0 the
// vector is empty and its data() may be null, which puts a null pointer with length 0 through the
// interface.
Bytes random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  Bytes out(n);
  for (auto& b : out) b = static_cast<unsigned char>(rng());
  return out;
}

// The multihash that should name `digest` under `code`: the codes here and
// every digest length below 128 take one varint byte each.
Bytes multihash_of(int code, const Bytes& digest) {
  Bytes out = {static_cast<unsigned char>(code)};
  // A varint carries 7 bits a byte, lowest first, with the top bit saying that more follow. 128
  // becomes 0x80 | 0 = 0x80 and then 128 >> 7 = 1, so 0x80 0x01. Two bytes are enough for lengths
  // up to 16383.
  if (digest.size() < 0x80) {
    out.push_back(static_cast<unsigned char>(digest.size()));
  } else {
    out.push_back(static_cast<unsigned char>(0x80 | (digest.size() & 0x7f)));
    out.push_back(static_cast<unsigned char>(digest.size() >> 7));
  }
  out.insert(out.end(), digest.begin(), digest.end());
  return out;
}

// One known answer: the function code, the message and its digest in hex.
struct Vector {
  int code;
  Bytes input;
  const char* digest_hex;
};

// FIPS 180-2 appendices B.1-B.3 and C.1-C.2; values confirmed with
// python3 -c "import hashlib; print(hashlib.sha256(b'abc').hexdigest())"
// (and sha512, and b'a' * 1000000).
const std::vector<Vector>& vectors() {
  // Built on the first call and kept until the program ends, so references to rows stay valid. Row
  // order matters: the thread test takes row 2 and relies on its 32-byte digest.
  static const std::vector<Vector> table = {
      {KESTRO_HASHING_SHA2_256,
       {},
       "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {KESTRO_HASHING_SHA2_256, text_bytes("abc"),
       "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {KESTRO_HASHING_SHA2_256,
       text_bytes("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {KESTRO_HASHING_SHA2_256, Bytes(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
      {KESTRO_HASHING_SHA2_512,
       {},
       "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce"
       "47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a81a538327af927da3e"},
      {KESTRO_HASHING_SHA2_512, text_bytes("abc"),
       "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
       "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
      {KESTRO_HASHING_SHA2_512,
       text_bytes("abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmno"
                  "ijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu"),
       "8e959b75dae313da8cf4f72814fc143f8f7779c6eb9f7fa17299aeadb6889018"
       "501d289e4900f7e4331b99dec4b5433ac7d329eeb6dd26545e96e55b874be909"},
  };
  return table;
}

// Digests through each path of the interface: one-shot, streamed in pieces
// of `piece` bytes, and their multihash forms.
Bytes one_shot_digest(int code, const Bytes& input) {
  Bytes out(KESTRO_HASHING_DIGEST_MAX);
  // Goes in as the room in out and comes back as the digest length, which then trims the buffer.
  // EXPECT is used because ASSERT needs a function returning void.
  std::size_t out_sz = out.size();
  EXPECT_EQ(kestro_crypto_hashing_digest(code, input.data(), input.size(), out.data(), &out_sz),
            KESTRO_HASHING_OK);
  out.resize(out_sz);
  return out;
}

// Starts with an init, so the hasher may be fresh, finished or halfway through another digest. An
// empty input makes no update call at all and goes straight from init to final. The piece size
// must not be 0, or the loop would never advance.
Bytes streamed_multihash(ContentHasher* hasher, int code, const Bytes& input, std::size_t piece) {
  EXPECT_EQ(kestro_crypto_hashing_init(hasher, code), KESTRO_HASHING_OK);
  for (std::size_t at = 0; at < input.size(); at += piece) {
    const std::size_t n = std::min(piece, input.size() - at);
    EXPECT_EQ(kestro_crypto_hashing_update(hasher, input.data() + at, n), KESTRO_HASHING_OK);
  }
  Bytes out(KESTRO_HASHING_MULTIHASH_MAX);
  std::size_t out_sz = out.size();
  EXPECT_EQ(kestro_crypto_hashing_final_multihash(hasher, out.data(), &out_sz), KESTRO_HASHING_OK);
  out.resize(out_sz);
  return out;
}

TEST(HashingTest, PublishedVectorsThroughEveryPath) {
  // One hasher serves all rows and piece sizes, so anything left over from one digest would spoil
  // the next.
  ContentHasher hasher{};
  for (const Vector& v : vectors()) {
    SCOPED_TRACE(std::string(v.digest_hex) + " of " + std::to_string(v.input.size()) + " bytes");
    const Bytes digest = from_hex(v.digest_hex);
    EXPECT_EQ(one_shot_digest(v.code, v.input), digest);
    EXPECT_EQ(static_cast<std::size_t>(kestro_crypto_hashing_digest_size(v.code)), digest.size());

    const Bytes expected_mh = multihash_of(v.code, digest);
    Bytes mh(KESTRO_HASHING_MULTIHASH_MAX);
    std::size_t mh_sz = mh.size();
    ASSERT_EQ(
        kestro_crypto_hashing_multihash(v.code, v.input.data(), v.input.size(), mh.data(), &mh_sz),
        KESTRO_HASHING_OK);
    mh.resize(mh_sz);
    EXPECT_EQ(mh, expected_mh);

    // Pieces that split the 64- and 128-byte compression blocks every way
    // short inputs allow, and a large odd piece for the million bytes.
    for (const std::size_t piece :
         {std::size_t{1}, std::size_t{7}, std::size_t{64}, std::size_t{129}, std::size_t{65537}}) {
      // Single bytes would mean a million update calls for the longest vectors, so that size is
      // kept for short inputs.
      if (piece == 1 && v.input.size() > 4096) continue;
      EXPECT_EQ(streamed_multihash(&hasher, v.code, v.input, piece), expected_mh)
          << "pieces of " << piece;
    }
    EXPECT_EQ(kestro_crypto_hashing_verify(v.input.data(), v.input.size(), expected_mh.data(),
                                           expected_mh.size()),
              KESTRO_HASHING_OK);
  }
  kestro_crypto_hashing_free(&hasher);
}

// Mbed TLS is an independent implementation of both functions: random inputs
// of every length around the block sizes and a few large ones agree.
TEST(HashingTest, AgreesWithMbedTlsOnRandomInputs) {
  std::vector<std::size_t> sizes;
  // Lengths 0 to 300 pass the points where the padding no longer fits in the last block, from 56
  // bytes over a multiple of 64 for SHA2-256 and from 112 over a multiple of 128 for SHA2-512, and
  // cover two full blocks of the larger size.
  for (std::size_t n = 0; n <= 300; ++n) sizes.push_back(n);
  for (const std::size_t n : {4095u, 4096u, 65535u, 262144u, 262145u, 1048576u}) {
    sizes.push_back(n);
  }
  ContentHasher hasher{};
  for (const std::size_t n : sizes) {
    // The length doubles as the seed, so the length printed on a failure is enough to rebuild the
    // input.
    const Bytes input = random_bytes(n, static_cast<unsigned>(n));
    unsigned char sha256[32];
    unsigned char sha512[64];
    // The final 0 selects the full function; 1 would give SHA-224 here and SHA-384 in the next
    // call.
    ASSERT_EQ(mbedtls_sha256_ret(input.data(), input.size(), sha256, 0), 0);
    ASSERT_EQ(mbedtls_sha512_ret(input.data(), input.size(), sha512, 0), 0);
    EXPECT_EQ(one_shot_digest(KESTRO_HASHING_SHA2_256, input), Bytes(sha256, sha256 + 32))
        << n << " bytes";
    EXPECT_EQ(one_shot_digest(KESTRO_HASHING_SHA2_512, input), Bytes(sha512, sha512 + 64))
        << n << " bytes";
    // Inputs up to 1000 bytes go in as one update; the longer ones are split at points that do not
    // fall on block boundaries, such as 4096 into four pieces of 1000 and one of 96.
    EXPECT_EQ(streamed_multihash(&hasher, KESTRO_HASHING_SHA2_256, input, 1000),
              multihash_of(KESTRO_HASHING_SHA2_256, Bytes(sha256, sha256 + 32)))
        << n << " bytes";
  }
  kestro_crypto_hashing_free(&hasher);
}

TEST(HashingTest, IdentityIsTheDataItselfUpTo128Bytes) {
  ContentHasher hasher{};
  for (const std::size_t n : {0u, 1u, 127u, 128u}) {
    const Bytes input = random_bytes(n, 7);
    EXPECT_EQ(one_shot_digest(KESTRO_HASHING_IDENTITY, input), input);
    const Bytes expected = multihash_of(KESTRO_HASHING_IDENTITY, input);
    // Pieces of 50 split 128 bytes into 50, 50 and 28, so the streamed form has to gather the data
    // across updates.
    EXPECT_EQ(streamed_multihash(&hasher, KESTRO_HASHING_IDENTITY, input, 50), expected);
    EXPECT_EQ(
        kestro_crypto_hashing_verify(input.data(), input.size(), expected.data(), expected.size()),
        KESTRO_HASHING_OK);
  }
  // 128 is the first length whose varint takes two bytes.
  const Bytes full(128, 0x61);
  const Bytes full_mh = multihash_of(KESTRO_HASHING_IDENTITY, full);
  // One byte of code, two of length and 128 of data.
  EXPECT_EQ(full_mh.size(), 131u);
  EXPECT_EQ(full_mh[1], 0x80);
  EXPECT_EQ(full_mh[2], 0x01);

  const Bytes over(129, 0x61);
  // The 0xcc filling shows whether a refused call wrote anything: the buffer and the size must
  // both come back as they were.
  Bytes out(KESTRO_HASHING_MULTIHASH_MAX, 0xcc);
  std::size_t out_sz = out.size();
  EXPECT_EQ(kestro_crypto_hashing_multihash(KESTRO_HASHING_IDENTITY, over.data(), over.size(),
                                            out.data(), &out_sz),
            KESTRO_HASHING_E_TOO_LONG);
  EXPECT_EQ(out_sz, out.size());
  EXPECT_EQ(out, Bytes(KESTRO_HASHING_MULTIHASH_MAX, 0xcc));
  // Streamed, the limit is crossed by the sum of the pieces.
  ASSERT_EQ(kestro_crypto_hashing_init(&hasher, KESTRO_HASHING_IDENTITY), KESTRO_HASHING_OK);
  // 100 + 29 = 129 is one over the limit, yet both updates succeed: the error is kept for final,
  // so a caller cannot rely on update to notice it.
  ASSERT_EQ(kestro_crypto_hashing_update(&hasher, over.data(), 100), KESTRO_HASHING_OK);
  ASSERT_EQ(kestro_crypto_hashing_update(&hasher, over.data(), 29), KESTRO_HASHING_OK);
  EXPECT_EQ(kestro_crypto_hashing_final(&hasher, out.data(), &out_sz), KESTRO_HASHING_E_TOO_LONG);
  // Data over the limit cannot be what a (limited) identity multihash names.
  EXPECT_EQ(kestro_crypto_hashing_verify(over.data(), over.size(), full_mh.data(), full_mh.size()),
            KESTRO_HASHING_MISMATCH);
  kestro_crypto_hashing_free(&hasher);
}

// Every capacity from 0 to needed + 1 on an exact-size heap buffer: too
// small is refused with the buffer and the size untouched, enough writes
// exactly the needed bytes.
TEST(HashingTest, OutputCapacitySweep) {
  const Bytes input = text_bytes("abc");
  for (const int code :
       {KESTRO_HASHING_SHA2_256, KESTRO_HASHING_SHA2_512, KESTRO_HASHING_IDENTITY}) {
    for (const bool as_multihash : {false, true}) {
      // The identity digest is as long as its input, 3 bytes here, so its size comes from the
      // input and not from the function code.
      const std::size_t digest_sz =
          code == KESTRO_HASHING_IDENTITY
              ? input.size()
              : static_cast<std::size_t>(kestro_crypto_hashing_digest_size(code));
      // A multihash adds one byte of code and one of length, as these digests are all shorter than
      // 128 bytes. SHA2-256 thus needs 34 bytes, and capacities 0 to 35 are tried.
      const std::size_t needed = digest_sz + (as_multihash ? 2 : 0);
      for (std::size_t capacity = 0; capacity <= needed + 1; ++capacity) {
        SCOPED_TRACE("code " + std::to_string(code) + (as_multihash ? " multihash" : " digest") +
                     ", capacity " + std::to_string(capacity));
        // malloc(0) may return null, so capacity 0 gets a one-byte block and still passes a real
        // pointer. The exact size lets a memory checker catch a write past the end.
        auto* buffer = static_cast<unsigned char*>(std::malloc(capacity == 0 ? 1 : capacity));
        std::memset(buffer, 0xcc, capacity);
        std::size_t size = capacity;
        const int result =
            as_multihash
                ? kestro_crypto_hashing_multihash(code, input.data(), input.size(), buffer, &size)
                : kestro_crypto_hashing_digest(code, input.data(), input.size(), buffer, &size);
        if (capacity < needed) {
          EXPECT_EQ(result, KESTRO_HASHING_E_CAPACITY);
          EXPECT_EQ(size, capacity);
          for (std::size_t i = 0; i < capacity; ++i) EXPECT_EQ(buffer[i], 0xcc) << i;
        } else {
          EXPECT_EQ(result, KESTRO_HASHING_OK);
          EXPECT_EQ(size, needed);
          // The sweep stops at needed + 1, so there is just one spare byte to look at.
          if (capacity > needed) {
            EXPECT_EQ(buffer[needed], 0xcc);
          }
        }
        std::free(buffer);
      }
    }
  }
}

TEST(HashingTest, FunctionsNotComputedHereAreRefused) {
  // SHA-1, SHA3-512, BLAKE2b-256 (a two-byte varint code) and a code past 32 bits.
  for (const int code : {0x11, 0x14, 0xb220, -1}) {
    SCOPED_TRACE(code);
    EXPECT_EQ(kestro_crypto_hashing_supported(code), 0);
    EXPECT_EQ(kestro_crypto_hashing_function_name(code), nullptr);
    unsigned char out[KESTRO_HASHING_MULTIHASH_MAX] = {};
    std::size_t out_sz = sizeof out;
    EXPECT_EQ(kestro_crypto_hashing_digest(code, out, 0, out, &out_sz),
              KESTRO_HASHING_E_UNKNOWN_FUNCTION);
    EXPECT_EQ(out_sz, sizeof out);
    ContentHasher hasher{};
    EXPECT_EQ(kestro_crypto_hashing_init(&hasher, code), KESTRO_HASHING_E_UNKNOWN_FUNCTION);
    // A failed init leaves the hasher not started: the update is refused as out of order, and free
    // must still accept the record.
    EXPECT_EQ(kestro_crypto_hashing_update(&hasher, out, 1), KESTRO_HASHING_E_STATE);
    kestro_crypto_hashing_free(&hasher);
  }
  EXPECT_STREQ(kestro_crypto_hashing_function_name(KESTRO_HASHING_SHA2_256), "sha2-256");
  EXPECT_STREQ(kestro_crypto_hashing_function_name(KESTRO_HASHING_SHA2_512), "sha2-512");
  EXPECT_STREQ(kestro_crypto_hashing_function_name(KESTRO_HASHING_IDENTITY), "identity");
}

TEST(HashingTest, VerifyRefusals) {
  const Bytes data = text_bytes("abc");
  const Bytes good =
      multihash_of(KESTRO_HASHING_SHA2_256,
                   from_hex("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
  Bytes flipped_digest = good;
  // Byte 33 is the last of the 34: two of header and 32 of digest. A comparison that stopped early
  // would miss this change.
  flipped_digest[33] ^= 0x01;
  Bytes trailing = good;
  trailing.push_back(0x00);
  Bytes short_digest = good;
  short_digest.pop_back();
  // The same header written with a non-minimal length varint (0xa0 0x00).
  Bytes non_minimal = {0x12, 0xa0, 0x00};
  non_minimal.insert(non_minimal.end(), good.begin() + 2, good.end());
  Bytes truncated_sha = {0x12, 0x14};  // a 20-byte truncated SHA2-256 digest
  // Bytes 2 to 21 are the first 20 of the right digest and the header says 0x14 = 20, so the
  // encoding is well formed and only the length is wrong for the function. A prefix that matches
  // must not count as a match.
  truncated_sha.insert(truncated_sha.end(), good.begin() + 2, good.begin() + 22);
  Bytes sha1 = {0x11, 0x14};
  sha1.insert(sha1.end(), 20, 0xaa);
  // 0xb220 in groups of 7 bits, lowest first, is 0x20, 0x64 and 0x02; setting the top bit on the
  // first two gives 0xa0 0xe4 0x02.
  Bytes blake2b = {0xa0, 0xe4, 0x02, 0x20};  // 0xb220 as a varint, 32 bytes
  blake2b.insert(blake2b.end(), 32, 0xaa);
  const Bytes ten_byte_code = {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01, 0x00};

  struct Case {
    const char* why;
    Bytes data;
    Bytes multihash;
    int result;
  };
  // The results keep three situations apart: bytes that do not parse, a well-formed multihash that
  // cannot be checked, and one that was checked and does not fit the data. A caller that treats
  // all failures as a mismatch loses that difference.
  const Case cases[] = {
      {"the right bytes", data, good, KESTRO_HASHING_OK},
      {"one data bit changed", text_bytes("abb"), good, KESTRO_HASHING_MISMATCH},
      {"one digest bit changed", data, flipped_digest, KESTRO_HASHING_MISMATCH},
      {"no data at all", {}, good, KESTRO_HASHING_MISMATCH},
      {"empty multihash", data, {}, KESTRO_HASHING_E_MALFORMED},
      {"code without length", data, {0x12}, KESTRO_HASHING_E_MALFORMED},
      {"code varint cut short", data, {0x92}, KESTRO_HASHING_E_MALFORMED},
      {"digest one byte short", data, short_digest, KESTRO_HASHING_E_MALFORMED},
      {"a byte after the digest", data, trailing, KESTRO_HASHING_E_MALFORMED},
      {"non-minimal length varint", data, non_minimal, KESTRO_HASHING_E_MALFORMED},
      {"varint of ten bytes", data, ten_byte_code, KESTRO_HASHING_E_MALFORMED},
      {"truncated SHA2-256 digest", data, truncated_sha, KESTRO_HASHING_E_DIGEST_LENGTH},
      {"SHA-1 is not computed here", data, sha1, KESTRO_HASHING_E_UNKNOWN_FUNCTION},
      {"BLAKE2b-256 is not computed here", data, blake2b, KESTRO_HASHING_E_UNKNOWN_FUNCTION},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(kestro_crypto_hashing_verify(c.data.data(), c.data.size(), c.multihash.data(),
                                           c.multihash.size()),
              c.result)
        << c.why;
  }
  for (const int result :
       {KESTRO_HASHING_MISMATCH, KESTRO_HASHING_E_UNKNOWN_FUNCTION, KESTRO_HASHING_E_MALFORMED}) {
    // Each of these results needs a text of its own and must not fall through to the catch-all.
    EXPECT_STRNE(kestro_crypto_hashing_result_text(result), "unknown hashing result");
  }
}

TEST(HashingTest, RecordStateAndReuse) {
  ContentHasher hasher{};
  unsigned char out[KESTRO_HASHING_MULTIHASH_MAX] = {};
  std::size_t out_sz = sizeof out;
  // Never started.
  EXPECT_EQ(kestro_crypto_hashing_update(&hasher, out, 1), KESTRO_HASHING_E_STATE);
  EXPECT_EQ(kestro_crypto_hashing_final(&hasher, out, &out_sz), KESTRO_HASHING_E_STATE);

  // One record, one context, many digests of both functions in turn; a
  // digest abandoned halfway by a new init leaves nothing behind.
  const Bytes abc = text_bytes("abc");
  ASSERT_EQ(kestro_crypto_hashing_init(&hasher, KESTRO_HASHING_SHA2_512), KESTRO_HASHING_OK);
  // Feeds five bytes to a digest that is never finished; the init in the first round below has to
  // discard them.
  ASSERT_EQ(kestro_crypto_hashing_update(&hasher, out, 5), KESTRO_HASHING_OK);
  // Taken after the first init, which is when the context exists, and compared once the rounds are
  // over.
  evp_md_ctx_st* const context = hasher.md_ctx;
  for (int round = 0; round < 4; ++round) {
    for (const Vector& v : vectors()) {
      // Leaves out the million-byte rows, which in pieces of 10 would take 100000 updates each in
      // all four rounds.
      if (v.input.size() > 1000) continue;
      EXPECT_EQ(streamed_multihash(&hasher, v.code, v.input, 10),
                multihash_of(v.code, from_hex(v.digest_hex)));
    }
  }
  EXPECT_EQ(hasher.md_ctx, context) << "the context is reused, not made again";

  // A finished digest needs a new init.
  out_sz = sizeof out;
  EXPECT_EQ(kestro_crypto_hashing_final(&hasher, out, &out_sz), KESTRO_HASHING_E_STATE);
  // A failed final (too small) ends the digest too.
  ASSERT_EQ(kestro_crypto_hashing_init(&hasher, KESTRO_HASHING_SHA2_256), KESTRO_HASHING_OK);
  // Four bytes cannot hold a 32-byte digest. After this failure the caller cannot try final again
  // with a larger buffer but has to hash the data anew.
  std::size_t small = 4;
  EXPECT_EQ(kestro_crypto_hashing_final(&hasher, out, &small), KESTRO_HASHING_E_CAPACITY);
  EXPECT_EQ(kestro_crypto_hashing_update(&hasher, abc.data(), abc.size()), KESTRO_HASHING_E_STATE);

  kestro_crypto_hashing_free(&hasher);
  // Free clears the pointer, which is what lets the second free below find nothing left to
  // release.
  EXPECT_EQ(hasher.md_ctx, nullptr);
  kestro_crypto_hashing_free(&hasher);  // already freed
  ContentHasher zeroed{};
  kestro_crypto_hashing_free(&zeroed);
}

// The one-shot functions keep one context per thread: threads hashing at
// once get their own digests.
TEST(HashingTest, OneShotOnManyThreadsAtOnce) {
  const Vector& v = vectors()[2];
  const Bytes expected = from_hex(v.digest_hex);
  // Ints and not bools: vector<bool> packs its elements into shared words, so threads writing
  // different elements would race, while separate ints are separate memory locations.
  std::vector<int> good(8, 0);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < good.size(); ++t) {
    // t is captured by value because the loop changes it while threads run; the rest outlives
    // them, as they are joined before the function returns.
    threads.emplace_back([&, t] {
      int ok = 1;
      for (int i = 0; i < 2000; ++i) {
        unsigned char out[32];
        std::size_t out_sz = sizeof out;
        // ok drops to 0 on the first wrong result and stays there, so one bad digest in the 2000
        // rounds is enough to fail the thread.
        ok &= kestro_crypto_hashing_digest(v.code, v.input.data(), v.input.size(), out, &out_sz) ==
                  KESTRO_HASHING_OK &&
              out_sz == 32 && std::memcmp(out, expected.data(), 32) == 0;
      }
      good[t] = ok;
    });
  }
  // Joining comes before the comparison: it makes the threads' writes to good visible here, and a
  // std::thread destroyed while still joinable would end the program.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(good, std::vector<int>(8, 1));
}

}  // namespace
