// Base64 without padding, both ways from one input: byte 0 moves the decode
// capacity away from the decode size (see fuzz_util.h), bit 0 of byte 1
// picks the URL-safe alphabet, and the rest is read once as text and once as
// bytes.
//   - Decoding the text: the library accepts exactly what the padded, strict
//     decoder (over Mbed TLS) accepts once the text is padded with '=' and
//     put into the standard alphabet, with the same bytes; nothing is written
//     past the capacity; a refusal writes nothing, keeps the length and gives
//     a reason whose offset lies in the text, never the capacity at the
//     decode size or more; what decodes encodes back to the same text.
//   - Encoding the bytes: one byte short of the encode size is refused with
//     nothing written, the encode size gives the padded encoder's text less
//     its '=' (in the alphabet asked for), and it decodes back to the bytes.

#include "fuzz_util.h"
#include "kestro/crypto/encoding/base64.h"
#include "kestro/crypto/encoding/base64_unpadded.h"

namespace {

// The text in the standard alphabet, padded to a multiple of 4. Characters
// that are not digits of the alphabet asked for ('=' among them) become '*',
// which no alphabet has.
std::vector<unsigned char> padded_standard(const unsigned char* t, std::size_t n, int url) {
  std::vector<unsigned char> s(t, t + n);
  for (auto& c : s) {
    if (c == '=' || (url != 0 && (c == '+' || c == '/')) || (url == 0 && (c == '-' || c == '_'))) {
      c = '*';
    } else if (url != 0 && c == '-') {
      c = '+';
    } else if (url != 0 && c == '_') {
      c = '/';
    }
  }
  while (s.size() % 4 != 0) s.push_back('=');
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const int offset = static_cast<std::int8_t>(data[0]);
  const int url = data[1] & 1;
  const unsigned char* p = data + 2;
  const std::size_t n = size - 2;

  {
    const std::size_t estimate = kestro_crypto_encoding_base64_unpadded_decode_size(n);
    const std::size_t capacity = zavu_fuzz::capacity_near(estimate, offset);
    zavu_fuzz::OutputBuffer out(capacity);
    std::size_t len = capacity;
    KestroDecodeError error{-1, 0};
    const int ok =
        kestro_crypto_encoding_base64_unpadded_decode(p, n, url, out.data(), &len, &error);
    FUZZ_CHECK(out.guard_intact());

    const std::vector<unsigned char> padded = padded_standard(p, n, url);
    std::vector<unsigned char> want(padded.size());
    std::size_t want_len = 0;
    const bool valid =
        n % 4 != 1 && kestro_crypto_encoding_base64_decode(
                          padded.data(), padded.size(), want.data(), want.size(), &want_len) == 1;
    FUZZ_CHECK(ok == (valid && want_len <= capacity ? 1 : 0));
    if (ok == 0) {
      zavu_fuzz::check_decode_refusal(out, len, error, n, capacity >= estimate);
    } else {
      FUZZ_CHECK(error.reason == -1 && len == want_len);
      for (std::size_t i = 0; i < capacity; ++i) FUZZ_CHECK(out[i] == (i < len ? want[i] : 0));
      std::vector<unsigned char> again(kestro_crypto_encoding_base64_unpadded_encode_size(len));
      std::size_t again_len = again.size();
      FUZZ_CHECK(kestro_crypto_encoding_base64_unpadded_encode(out.data(), len, url, again.data(),
                                                               &again_len) == 1);
      FUZZ_CHECK(again_len == n && (n == 0 || std::memcmp(again.data(), p, n) == 0));
    }
  }

  // The padded encoder's text less its '=', in the alphabet asked for.
  const std::size_t need = kestro_crypto_encoding_base64_unpadded_encode_size(n);
  std::vector<unsigned char> padded(kestro_crypto_encoding_base64_encode_size(n));
  std::size_t padded_len = 0;
  FUZZ_CHECK(
      kestro_crypto_encoding_base64_encode(p, n, padded.data(), padded.size(), &padded_len) == 1);
  while (padded_len > 0 && padded[padded_len - 1] == '=') --padded_len;
  FUZZ_CHECK(padded_len == need);
  padded.resize(need);
  for (auto& c : padded) {
    if (url != 0 && c == '+') c = '-';
    if (url != 0 && c == '/') c = '_';
  }
  zavu_fuzz::check_encoder(
      p, n, padded, need,
      [url](const unsigned char* src, std::size_t src_len, unsigned char* dst,
            std::size_t* dst_len) {
        return kestro_crypto_encoding_base64_unpadded_encode(src, src_len, url, dst, dst_len);
      },
      [url](const unsigned char* src, std::size_t src_len, unsigned char* dst,
            std::size_t* dst_len) {
        return kestro_crypto_encoding_base64_unpadded_decode(src, src_len, url, dst, dst_len,
                                                             nullptr);
      });
  return 0;
}
