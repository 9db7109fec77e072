// mh_varint_decode on any bytes: the outcome of a plain reference reader
// (result, value; the output untouched on refusal), and what is accepted
// encodes back to exactly the bytes it took, which proves it minimal.

#include <cstdint>

#include "fuzz_util.h"
#include "mh/varint.h"

namespace {

// Byte by byte from the definition: 7 bits a byte, the lowest group first;
// at most 9 bytes; a last byte of 0 after others is not minimal.
int reference(const std::uint8_t* data, std::size_t size, std::uint64_t* value) {
  std::uint64_t v = 0;
  for (std::size_t i = 0;; ++i) {
    if (i == 9) return MH_E_VARINT_TOO_LONG;
    if (i == size) return MH_E_TRUNCATED;
    v += static_cast<std::uint64_t>(data[i] % 128) * (std::uint64_t{1} << (7 * i));
    if (data[i] < 128) {
      if (i > 0 && data[i] == 0) return MH_E_VARINT_NOT_MINIMAL;
      *value = v;
      return static_cast<int>(i + 1);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::uint64_t expected = 0;
  const int expected_result = reference(data, size, &expected);

  std::uint64_t value = 0x5a5a5a5a5a5a5a5a;
  const int result = mh_varint_decode(data, size, &value);
  FUZZ_CHECK(result == expected_result);
  if (result < 0) {
    FUZZ_CHECK(value == 0x5a5a5a5a5a5a5a5a);
    return 0;
  }
  FUZZ_CHECK(value == expected);
  FUZZ_CHECK(value <= MH_VARINT_MAX);

  zavu_fuzz::OutputBuffer out(MH_VARINT_MAX_SIZE);
  FUZZ_CHECK(mh_varint_encode(value, out.data(), out.capacity()) == result);
  FUZZ_CHECK(mh_varint_size(value) == static_cast<std::size_t>(result));
  FUZZ_CHECK(out.guard_intact());
  for (int i = 0; i < result; ++i) FUZZ_CHECK(out[static_cast<std::size_t>(i)] == data[i]);
  return 0;
}
