#pragma once

// Helpers shared by the fuzz targets.
//
// FUZZ_CHECK aborts with a message when a property fails, which libFuzzer
// reports as a crash and the replay runner as a failed run. OutputBuffer
// gives a decoder exactly its capacity followed by guard bytes: under
// AddressSanitizer the guard is poisoned, so any access past the capacity
// stops at once; without it the guard and every byte of a refused call are
// compared with the fill pattern afterwards.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "kestro/crypto/encoding/decode_error.h"

#if defined(__SANITIZE_ADDRESS__)
#define ZAVU_FUZZ_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZAVU_FUZZ_ASAN 1
#endif
#endif
#ifdef ZAVU_FUZZ_ASAN
#include <sanitizer/asan_interface.h>
#endif

#define FUZZ_CHECK(cond)                                                               \
  do {                                                                                 \
    if (!(cond)) {                                                                     \
      std::fprintf(stderr, "%s:%d: property failed: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                    \
    }                                                                                  \
  } while (0)

namespace zavu_fuzz {

inline constexpr unsigned char kFill = 0xa5;

class OutputBuffer {
 public:
  explicit OutputBuffer(std::size_t capacity)
      : capacity_(capacity), bytes_(capacity + kGuard, kFill) {
    poison(true);
  }
  ~OutputBuffer() { poison(false); }
  OutputBuffer(const OutputBuffer&) = delete;
  OutputBuffer& operator=(const OutputBuffer&) = delete;

  unsigned char* data() { return bytes_.data(); }
  std::size_t capacity() const { return capacity_; }
  const unsigned char& operator[](std::size_t i) const { return bytes_[i]; }

  // Whether the bytes past the capacity still hold the fill pattern.
  bool guard_intact() {
    poison(false);
    bool intact = true;
    for (std::size_t i = capacity_; i < bytes_.size(); ++i) intact &= bytes_[i] == kFill;
    poison(true);
    return intact;
  }
  // Whether the capacity still holds the fill pattern: nothing was written.
  bool untouched() const {
    for (std::size_t i = 0; i < capacity_; ++i) {
      if (bytes_[i] != kFill) return false;
    }
    return true;
  }

 private:
  static constexpr std::size_t kGuard = 32;
  void poison(bool on) {
#ifdef ZAVU_FUZZ_ASAN
    if (on) {
      ASAN_POISON_MEMORY_REGION(bytes_.data() + capacity_, kGuard);
    } else {
      ASAN_UNPOISON_MEMORY_REGION(bytes_.data() + capacity_, kGuard);
    }
#else
    (void)on;
#endif
  }

  std::size_t capacity_;
  std::vector<unsigned char> bytes_;
};

// A refused decode wrote nothing and left the length at the capacity.
inline void check_refusal(const OutputBuffer& out, std::size_t len) {
  FUZZ_CHECK(len == out.capacity());
  FUZZ_CHECK(out.untouched());
}

// A refused decode of a text of text_len characters by a converter that
// tells its reason: as check_refusal, with a reason whose offset lies in the
// text, and never the capacity when the capacity reached the decode size.
inline void check_decode_refusal(const OutputBuffer& out, std::size_t len,
                                 const KestroDecodeError& error, std::size_t text_len,
                                 bool capacity_reached_size) {
  check_refusal(out, len);
  FUZZ_CHECK(error.reason > KESTRO_DECODE_E_NONE && error.offset <= text_len);
  if (capacity_reached_size) FUZZ_CHECK(error.reason != KESTRO_DECODE_E_CAPACITY);
}

// An encoder of crypto/encoding's convention (capacity in through *len,
// length out) on the n bytes at p, whose text is `want`: one byte short of
// the text is refused with nothing written and the length kept; `capacity`
// (at least the text's length) gives the text, zero bytes after it and
// nothing past it; and `decode` (same convention) gives the bytes back.
template <typename Encode, typename Decode>
void check_encoder(const unsigned char* p, std::size_t n, const std::vector<unsigned char>& want,
                   std::size_t capacity, Encode encode, Decode decode) {
  if (!want.empty()) {
    OutputBuffer short_out(want.size() - 1);
    std::size_t len = want.size() - 1;
    FUZZ_CHECK(encode(p, n, short_out.data(), &len) == 0);
    FUZZ_CHECK(len == want.size() - 1 && short_out.untouched() && short_out.guard_intact());
  }
  OutputBuffer text(capacity);
  std::size_t len = capacity;
  FUZZ_CHECK(encode(p, n, text.data(), &len) == 1);
  FUZZ_CHECK(text.guard_intact() && len == want.size());
  for (std::size_t i = 0; i < capacity; ++i) FUZZ_CHECK(text[i] == (i < len ? want[i] : 0));
  OutputBuffer back(n);
  std::size_t back_len = n;
  FUZZ_CHECK(decode(text.data(), len, back.data(), &back_len) == 1);
  FUZZ_CHECK(back.guard_intact() && back_len == n);
  FUZZ_CHECK(n == 0 || std::memcmp(back.data(), p, n) == 0);
}

// A decoder's outcome is a reference decoder's on a buffer of the same
// capacity: result, length and every byte of the capacity.
inline void check_same_outcome(const OutputBuffer& out, int ok, std::size_t len, int expected_ok,
                               std::size_t expected_len,
                               const std::vector<unsigned char>& expected) {
  FUZZ_CHECK(ok == expected_ok);
  FUZZ_CHECK(len == expected_len);
  for (std::size_t i = 0; i < out.capacity(); ++i) FUZZ_CHECK(out[i] == expected[i]);
}

// A decoder input: byte 0 moves the capacity away from the decoder's own
// estimate by -128..127 (clamped at 0), the rest is the text. Seeds with a
// first byte of 0 use the estimate itself.
struct DecoderInput {
  int offset;
  const unsigned char* text;
  std::size_t text_len;
};
inline bool split(const std::uint8_t* data, std::size_t size, DecoderInput* in) {
  if (size == 0) return false;
  in->offset = static_cast<std::int8_t>(data[0]);
  in->text = data + 1;
  in->text_len = size - 1;
  return true;
}
inline std::size_t capacity_near(std::size_t estimate, int offset) {
  if (offset < 0 && static_cast<std::size_t>(-offset) > estimate) return 0;
  return offset < 0 ? estimate - static_cast<std::size_t>(-offset)
                    : estimate + static_cast<std::size_t>(offset);
}

}  // namespace zavu_fuzz
