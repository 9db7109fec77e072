// multibase_encode of any bytes in any supported base (chosen by the first
// byte): the encode size always suffices and leaves the text terminated, one
// byte less than the need is refused, and the text decodes back to the bytes.

#include "fuzz_util.h"
#include "zavu/multibase/multibase.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static const char kBases[] = {'f', 'z', 'F', 'b', 'B', 'k', 'm', 'u'};
  const char base = kBases[data[0] % sizeof kBases];
  const std::uint8_t* bytes = data + 1;
  const std::size_t n = size - 1;

  const auto capacity = static_cast<std::size_t>(multibase_encode_size(base, nullptr, n));
  zavu_fuzz::OutputBuffer text(capacity);
  std::size_t len = 0;
  FUZZ_CHECK(multibase_encode(base, bytes, n, text.data(), capacity, &len) == 1);
  FUZZ_CHECK(text.guard_intact());
  FUZZ_CHECK(text[0] == static_cast<unsigned char>(base));
  // Base58's length counts its NUL; the others' do not, and a 0 follows.
  const std::size_t text_len = base == 'z' ? len - 1 : len;
  FUZZ_CHECK(text_len < capacity && text[text_len] == 0);
  if (base == 'f' || base == 'F') FUZZ_CHECK(len == 2 * n + 1);

  // The need: the text, and for Base58 its NUL.
  {
    zavu_fuzz::OutputBuffer short_out(len - 1);
    std::size_t short_len = 0;
    FUZZ_CHECK(multibase_encode(base, bytes, n, short_out.data(), len - 1, &short_len) == 0);
    FUZZ_CHECK(short_out.guard_intact());
  }

  if (text_len > MULTIBASE_MAX_TEXT_LENGTH) return 0;
  zavu_fuzz::OutputBuffer back(n);
  std::size_t back_len = 0;
  FUZZ_CHECK(multibase_decode(text.data(), text_len, back.data(), n, &back_len) == 1);
  FUZZ_CHECK(back.guard_intact());
  FUZZ_CHECK(back_len == n);
  FUZZ_CHECK(n == 0 || std::memcmp(back.data(), bytes, n) == 0);
  return 0;
}
