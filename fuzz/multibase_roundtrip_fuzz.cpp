// multibase_encode of any bytes in "f" or "z" (chosen by the first byte):
// the encode size always suffices, one byte less than the need is refused,
// "f" text is terminated within the encode size, and the text decodes back
// to the bytes.

#include "fuzz_util.h"
#include "zavu/multibase/multibase.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const char base = (data[0] & 1) != 0 ? 'z' : 'f';
  const std::uint8_t* bytes = data + 1;
  const std::size_t n = size - 1;

  const auto capacity = static_cast<std::size_t>(multibase_encode_size(base, nullptr, n));
  zavu_fuzz::OutputBuffer text(capacity);
  std::size_t len = 0;
  FUZZ_CHECK(multibase_encode(base, bytes, n, text.data(), capacity, &len) == 1);
  FUZZ_CHECK(text.guard_intact());
  FUZZ_CHECK(text[0] == static_cast<unsigned char>(base));
  if (base == 'f') {
    FUZZ_CHECK(len == 2 * n + 1);
    FUZZ_CHECK(text[len] == 0);
  } else {
    FUZZ_CHECK(len <= capacity && text[len - 1] == 0);
  }

  // The need: the Base16 text itself, the Base58 text with its NUL.
  {
    zavu_fuzz::OutputBuffer short_out(len - 1);
    std::size_t short_len = 0;
    FUZZ_CHECK(multibase_encode(base, bytes, n, short_out.data(), len - 1, &short_len) == 0);
    FUZZ_CHECK(short_out.guard_intact());
  }

  const std::size_t text_len = base == 'f' ? len : len - 1;
  zavu_fuzz::OutputBuffer back(n);
  std::size_t back_len = 0;
  FUZZ_CHECK(multibase_decode(text.data(), text_len, back.data(), n, &back_len) == 1);
  FUZZ_CHECK(back.guard_intact());
  FUZZ_CHECK(back_len == n);
  FUZZ_CHECK(n == 0 || std::memcmp(back.data(), bytes, n) == 0);
  return 0;
}
