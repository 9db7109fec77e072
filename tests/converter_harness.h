#pragma once

// Test helpers for the converters of crypto/encoding that take the capacity
// of their output in through a size_t*, write the length produced back
// through it, clear the rest of the capacity on success, leave everything
// untouched on failure and tell a decoder's reason in a KestroDecodeError
// (Base32, Base36, Base64 without padding). Outputs are buffers of the
// capacity followed by guard bytes, all pre-filled with kFill; texts to
// decode are held in buffers of exactly their length, so that the sanitizers
// see any read past them.

#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "kestro/crypto/encoding/decode_error.h"

namespace converter_harness {

using Bytes = std::vector<unsigned char>;

inline constexpr unsigned char kFill = 0xcc;
inline constexpr std::size_t kGuard = 4;

inline Bytes as_bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// A converter with its options (case, alphabet) bound.
using Encoder = std::function<int(const unsigned char* in, std::size_t n, unsigned char* out,
                                  std::size_t* len)>;
using Decoder = std::function<int(const unsigned char* in, std::size_t n, unsigned char* out,
                                  std::size_t* len, KestroDecodeError* error)>;

struct Result {
  int ok;
  std::size_t len;
  Bytes buffer;             // the capacity and kGuard guard bytes, pre-filled with kFill
  KestroDecodeError error;  // {-1, 12345} unless the converter filled it
};

inline Result run_encode(const Encoder& encode, const Bytes& data, std::size_t capacity) {
  Result r{0, capacity, Bytes(capacity + kGuard, kFill), {-1, 12345}};
  r.ok = encode(data.data(), data.size(), r.buffer.data(), &r.len);
  return r;
}

inline Result run_decode(const Decoder& decode, const std::string& text, std::size_t capacity) {
  const Bytes exact(text.begin(), text.end());
  Result r{0, capacity, Bytes(capacity + kGuard, kFill), {-1, 12345}};
  r.ok = decode(exact.data(), exact.size(), r.buffer.data(), &r.len, &r.error);
  return r;
}

// The r.len bytes the converter produced, as text or as bytes.
inline std::string text_of(const Result& r) {
  return std::string(r.buffer.begin(), r.buffer.begin() + static_cast<std::ptrdiff_t>(r.len));
}
inline Bytes bytes_of(const Result& r) {
  return Bytes(r.buffer.begin(), r.buffer.begin() + static_cast<std::ptrdiff_t>(r.len));
}

// A refused call wrote nothing, kept the length at the capacity and, for a
// decoder, gave `code` at `offset`.
inline void expect_refused(const Result& r, std::size_t capacity, const std::string& what) {
  EXPECT_EQ(r.ok, 0) << what;
  EXPECT_EQ(r.len, capacity) << what;
  EXPECT_EQ(r.buffer, Bytes(capacity + kGuard, kFill)) << what;
}
inline void expect_refused(const Result& r, std::size_t capacity, int code, std::size_t offset,
                           const std::string& what) {
  expect_refused(r, capacity, what);
  EXPECT_EQ(r.error.reason, code) << what;
  EXPECT_EQ(r.error.offset, offset) << what;
}

// A successful call put `output` first, zero bytes in the rest of the
// capacity, and changed nothing past it.
inline void expect_filled(const Result& r, std::size_t capacity, const Bytes& output,
                          const std::string& what) {
  ASSERT_EQ(r.ok, 1) << what;
  EXPECT_EQ(bytes_of(r), output) << what;
  for (std::size_t i = r.len; i < capacity; ++i) EXPECT_EQ(r.buffer[i], 0) << what << " " << i;
  for (std::size_t i = capacity; i < r.buffer.size(); ++i) {
    EXPECT_EQ(r.buffer[i], kFill) << what << " " << i;
  }
}

// `data` encodes to `text` into a capacity of exactly the text's length, and
// `text` decodes to `data` into exactly the data's length; neither writes
// past the capacity, and the decoder's success leaves its reason alone.
inline void expect_converts(const Encoder& encode, const Decoder& decode, const Bytes& data,
                            const std::string& text, const std::string& what) {
  const Result e = run_encode(encode, data, text.size());
  ASSERT_EQ(e.ok, 1) << what;
  EXPECT_EQ(text_of(e), text) << what;
  EXPECT_EQ(e.buffer[text.size()], kFill) << what << ": nothing past the capacity";

  const Result d = run_decode(decode, text, data.size());
  ASSERT_EQ(d.ok, 1) << what;
  EXPECT_EQ(bytes_of(d), data) << what;
  EXPECT_EQ(d.buffer[data.size()], kFill) << what;
  EXPECT_EQ(d.error.reason, -1) << what << ": a success leaves the reason alone";
}

// `data` encoded into its encode size and the text decoded into the text's
// decode size give `data` back.
using SizeOf = std::size_t (*)(std::size_t);
inline void expect_round_trip(const Encoder& encode, const Decoder& decode, SizeOf encode_size,
                              SizeOf decode_size, const Bytes& data) {
  const Result e = run_encode(encode, data, encode_size(data.size()));
  ASSERT_EQ(e.ok, 1);
  const Result d = run_decode(decode, text_of(e), decode_size(e.len));
  ASSERT_EQ(d.ok, 1);
  ASSERT_EQ(d.len, data.size());
  ASSERT_EQ(bytes_of(d), data);
}

// Every capacity from 0 to the need + 2, both ways between `data` and its
// `text`: below the need nothing is written and the length is kept (a
// decoder says KESTRO_DECODE_E_CAPACITY); from the need on the output comes
// first, zero bytes fill the rest of the capacity, and nothing past it
// changes.
inline void expect_capacity_sweeps(const Encoder& encode, const Decoder& decode, const Bytes& data,
                                   const std::string& text) {
  for (std::size_t capacity = 0; capacity <= text.size() + 2; ++capacity) {
    const std::string what = "encode into " + std::to_string(capacity);
    const Result e = run_encode(encode, data, capacity);
    if (capacity < text.size()) {
      expect_refused(e, capacity, what);
    } else {
      expect_filled(e, capacity, as_bytes(text), what);
    }
  }
  for (std::size_t capacity = 0; capacity <= data.size() + 2; ++capacity) {
    const std::string what = "decode into " + std::to_string(capacity);
    const Result d = run_decode(decode, text, capacity);
    if (capacity < data.size()) {
      expect_refused(d, capacity, KESTRO_DECODE_E_CAPACITY, 0, what);
    } else {
      expect_filled(d, capacity, data, what);
    }
  }
}

}  // namespace converter_harness
