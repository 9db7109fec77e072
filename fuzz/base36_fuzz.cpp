// Base36, both ways from one input: byte 0 moves the decode capacity away
// from the decoded length (see fuzz_util.h), and the rest is read once as
// text and once as bytes.
//   - Decoding the text: the library agrees with a plain digit-at-a-time
//     reference on result, length and every byte of the capacity; nothing is
//     written past it; a refusal writes nothing, keeps the length and gives
//     a reason whose offset lies in the text, never the capacity at the
//     decode size or more; what decodes encodes back to the same text.
//   - Encoding the bytes: the encode size suffices, one byte short of the
//     text is refused with nothing written, the text is the reference's, and
//     it decodes back to the bytes.

#include "fuzz_util.h"
#include "kestro/crypto/encoding/base36.h"

namespace {

constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";

int digit(unsigned char c) {
  for (int d = 0; d < 36; ++d) {
    if (static_cast<unsigned char>(kDigits[d]) == c) return d;
  }
  return -1;
}

// The bytes of the text, one multiply-add by 36 per character over a
// big-endian byte string, one zero byte per leading '0'; false for a
// non-digit.
bool reference_decode(const unsigned char* t, std::size_t n, std::vector<unsigned char>* bytes) {
  std::size_t zeros = 0;
  while (zeros < n && t[zeros] == '0') ++zeros;
  std::vector<unsigned char> number;  // without leading zero bytes
  for (std::size_t i = zeros; i < n; ++i) {
    const int d = digit(t[i]);
    if (d < 0) return false;
    unsigned carry = static_cast<unsigned>(d);
    for (std::size_t j = number.size(); j-- > 0;) {
      carry += 36u * number[j];
      number[j] = static_cast<unsigned char>(carry);
      carry >>= 8;
    }
    for (; carry != 0; carry >>= 8)
      number.insert(number.begin(), static_cast<unsigned char>(carry));
  }
  bytes->assign(zeros, 0);
  bytes->insert(bytes->end(), number.begin(), number.end());
  return true;
}

// The text of the bytes, one division by 36 per digit of the whole number.
std::vector<unsigned char> reference_encode(const unsigned char* b, std::size_t n) {
  std::size_t zeros = 0;
  while (zeros < n && b[zeros] == 0) ++zeros;
  std::vector<unsigned char> number(b + zeros, b + n);
  std::vector<unsigned char> digits;
  while (!number.empty()) {
    unsigned rest = 0;
    for (auto& byte : number) {
      rest = rest << 8 | byte;
      byte = static_cast<unsigned char>(rest / 36);
      rest %= 36;
    }
    digits.insert(digits.begin(), static_cast<unsigned char>(kDigits[rest]));
    while (!number.empty() && number.front() == 0) number.erase(number.begin());
  }
  std::vector<unsigned char> text(zeros, '0');
  text.insert(text.end(), digits.begin(), digits.end());
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  zavu_fuzz::DecoderInput in;
  if (!zavu_fuzz::split(data, size, &in)) return 0;
  const unsigned char* p = in.text;
  const std::size_t n = in.text_len;

  {
    std::vector<unsigned char> want;
    const bool valid = reference_decode(p, n, &want);
    // Capacities vary around the decoded length, or the decode size.
    const std::size_t estimate = valid ? want.size() : kestro_crypto_encoding_base36_decode_size(n);
    const std::size_t capacity = zavu_fuzz::capacity_near(estimate, in.offset);
    zavu_fuzz::OutputBuffer out(capacity);
    std::size_t len = capacity;
    KestroDecodeError error{-1, 0};
    const int ok = kestro_crypto_encoding_base36_decode(p, n, out.data(), &len, &error);
    FUZZ_CHECK(out.guard_intact());
    FUZZ_CHECK(ok == (valid && want.size() <= capacity ? 1 : 0));
    if (ok == 0) {
      zavu_fuzz::check_decode_refusal(out, len, error, n,
                                      capacity >= kestro_crypto_encoding_base36_decode_size(n));
    } else {
      FUZZ_CHECK(error.reason == -1 && len == want.size());
      for (std::size_t i = 0; i < capacity; ++i) FUZZ_CHECK(out[i] == (i < len ? want[i] : 0));
      const std::vector<unsigned char> again = reference_encode(out.data(), len);
      FUZZ_CHECK(again.size() == n && (n == 0 || std::memcmp(again.data(), p, n) == 0));
    }
  }

  const std::vector<unsigned char> want = reference_encode(p, n);
  FUZZ_CHECK(want.size() <= kestro_crypto_encoding_base36_encode_size(n));
  zavu_fuzz::check_encoder(
      p, n, want, kestro_crypto_encoding_base36_encode_size(n),
      kestro_crypto_encoding_base36_encode,
      [](const unsigned char* src, std::size_t src_len, unsigned char* dst, std::size_t* dst_len) {
        return kestro_crypto_encoding_base36_decode(src, src_len, dst, dst_len, nullptr);
      });
  return 0;
}
