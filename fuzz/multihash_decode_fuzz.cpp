// mh_decode and mh_decode_prefix on any bytes: the prefix reader accepts
// exactly when the two varints read and the digest fits; the whole reader
// when, besides, nothing follows. Refusals leave the outputs untouched and
// name an offset inside the bytes or at their end; what is accepted lies
// inside the caller's bytes and encodes back to the same bytes.

#include <cstdint>

#include "fuzz_util.h"
#include "mh/multihash.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The reference outcome, from the varint reader the varint target checks.
  std::uint64_t code = 0;
  std::uint64_t length = 0;
  int expected = MH_E_NO_ERROR;
  std::size_t header = 0;
  const int code_size = mh_varint_decode(data, size, &code);
  if (code_size < 0) {
    expected = code_size;
  } else {
    header = static_cast<std::size_t>(code_size);
    const int length_size = mh_varint_decode(data + header, size - header, &length);
    if (length_size < 0) {
      expected = length_size;
    } else {
      header += static_cast<std::size_t>(length_size);
      if (length > size - header) expected = MH_E_TRUNCATED;
    }
  }

  const Multihash untouched{1, nullptr, 2, 3};
  Multihash prefix = untouched;
  std::size_t prefix_offset = 77777;
  const int prefix_result = mh_decode_prefix(data, size, &prefix, &prefix_offset);
  FUZZ_CHECK(prefix_result == expected);

  Multihash whole = untouched;
  std::size_t whole_offset = 77777;
  const int whole_result = mh_decode(data, size, &whole, &whole_offset);

  if (prefix_result < 0) {
    FUZZ_CHECK(prefix.code == 1 && prefix.digest == nullptr && prefix.size == 3);
    FUZZ_CHECK(prefix_offset <= size);
    FUZZ_CHECK(whole_result == prefix_result && whole_offset == prefix_offset);
    FUZZ_CHECK(whole.code == 1 && whole.size == 3);
    return 0;
  }
  FUZZ_CHECK(prefix_offset == 77777);
  FUZZ_CHECK(prefix.code == code && prefix.digest_size == length);
  FUZZ_CHECK(prefix.digest == data + header && prefix.size == header + length);
  FUZZ_CHECK(prefix.size <= size);
  if (prefix.size == size) {
    FUZZ_CHECK(whole_result == MH_E_NO_ERROR && whole_offset == 77777);
    FUZZ_CHECK(whole.code == prefix.code && whole.digest == prefix.digest &&
               whole.digest_size == prefix.digest_size && whole.size == prefix.size);
  } else {
    FUZZ_CHECK(whole_result == MH_E_TRAILING_BYTES && whole_offset == prefix.size);
    FUZZ_CHECK(whole.code == 1 && whole.size == 3);
  }

  // Identity digests over 128 bytes are read, but not written.
  if (code == MH_H_IDENTITY && length > MH_IDENTITY_MAX) return 0;
  const std::size_t need = mh_encode_size(code, prefix.digest_size);
  FUZZ_CHECK(need == prefix.size);
  zavu_fuzz::OutputBuffer out(need);
  std::size_t written = 0;
  FUZZ_CHECK(mh_encode(code, prefix.digest, prefix.digest_size, out.data(), need, &written) ==
             MH_E_NO_ERROR);
  FUZZ_CHECK(written == need && out.guard_intact());
  for (std::size_t i = 0; i < need; ++i) FUZZ_CHECK(out[i] == data[i]);
  return 0;
}
