// multibase_decode of any text at capacities around the estimate: the result,
// length and buffer are those of the prefix's own decoder ("f" Base16, "z"
// Base58), every other prefix and the empty text are refused; nothing is
// written past the capacity, a refusal writes nothing and reports the
// capacity, and what decodes encodes back to the same text (Base16 in lower
// case).

#include <cctype>

#include "fuzz_util.h"
#include "kestro/crypto/encoding/base16.h"
#include "kestro/crypto/encoding/base58.h"
#include "zavu/multibase/multibase.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  zavu_fuzz::DecoderInput in;
  if (!zavu_fuzz::split(data, size, &in)) return 0;
  const char base = in.text_len > 0 ? static_cast<char>(in.text[0]) : '\0';
  const std::size_t body_len = in.text_len > 0 ? in.text_len - 1 : 0;
  const auto estimate = static_cast<std::size_t>(multibase_decode_size(base, nullptr, body_len));
  const std::size_t capacity = zavu_fuzz::capacity_near(estimate, in.offset);

  zavu_fuzz::OutputBuffer out(capacity);
  std::size_t len = 12345;
  const int ok = multibase_decode(in.text_len > 0 ? in.text : nullptr, in.text_len, out.data(),
                                  capacity, &len);
  FUZZ_CHECK(out.guard_intact());

  std::vector<unsigned char> expected(capacity, zavu_fuzz::kFill);
  std::size_t expected_len = capacity;
  int expected_ok = 0;
  if (in.text_len > 0 && base == 'f') {
    expected_ok =
        kestro_crypto_encoding_base16_decode(in.text + 1, body_len, expected.data(), &expected_len);
  } else if (in.text_len > 0 && base == 'z') {
    unsigned char* p = expected.data();
    expected_ok = kestro_crypto_encoding_base58_decode(reinterpret_cast<const char*>(in.text + 1),
                                                       body_len, &p, &expected_len);
  }
  zavu_fuzz::check_same_outcome(out, ok, len, expected_ok, expected_len, expected);
  if (ok == 0) {
    zavu_fuzz::check_refusal(out, len);
    return 0;
  }

  // The decoded bytes: at the start for Base16, at the end for Base58.
  const unsigned char* bytes = base == 'f' ? out.data() : out.data() + (capacity - len);
  const auto again_capacity = static_cast<std::size_t>(multibase_encode_size(base, nullptr, len));
  std::vector<unsigned char> again(again_capacity);
  std::size_t again_len = 0;
  FUZZ_CHECK(multibase_encode(base, bytes, len, again.data(), again.size(), &again_len) == 1);
  // Base16's length leaves the terminator out, Base58's counts it.
  FUZZ_CHECK(again_len == (base == 'f' ? in.text_len : in.text_len + 1));
  for (std::size_t i = 0; i < in.text_len; ++i) {
    FUZZ_CHECK(again[i] == (base == 'f' ? std::tolower(in.text[i]) : in.text[i]));
  }
  return 0;
}
