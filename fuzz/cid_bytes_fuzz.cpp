// cid_decode_bytes and cid_read_bytes on any bytes: the whole reader accepts
// exactly what the prefix reader accepts in full; a refusal leaves the
// record as it was and names a reason and an offset inside the bytes or at
// their end; an accepted CID is version 0 (34 bytes, 12 20) or version 1,
// holds its whole multihash, encodes back to the same bytes at its exact
// size, and its default text decodes to an equal CID.

#include <cstdint>
#include <vector>

#include "cid_record.h"
#include "fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Cid whole = zavu_fuzz::sentinel_cid();
  CidError whole_error{-1, 0, 0};
  const int whole_ok = cid_decode_bytes(data, size, &whole, &whole_error);

  Cid prefix = zavu_fuzz::sentinel_cid();
  CidError prefix_error{-1, 0, 0};
  std::size_t used = 55555;
  const int prefix_ok = cid_read_bytes(data, size, &prefix, &used, &prefix_error);

  if (prefix_ok == 0) {
    FUZZ_CHECK(zavu_fuzz::is_sentinel(prefix) && used == 55555);
    FUZZ_CHECK(prefix_error.reason > CID_E_NONE && prefix_error.offset <= size);
    FUZZ_CHECK(whole_ok == 0);
  } else {
    FUZZ_CHECK(used >= 1 && used <= size);
    FUZZ_CHECK(whole_ok == (used == size ? 1 : 0));
    cid_free(&prefix);
  }
  if (whole_ok == 0) {
    FUZZ_CHECK(zavu_fuzz::is_sentinel(whole));
    FUZZ_CHECK(whole_error.reason > CID_E_NONE && whole_error.offset <= size);
    if (prefix_ok == 1) {
      FUZZ_CHECK(whole_error.reason == CID_E_TRAILING_BYTES && whole_error.offset == used);
    }
    return 0;
  }

  if (whole.version == 0) {
    FUZZ_CHECK(size == 34 && data[0] == 0x12 && data[1] == 0x20);
    FUZZ_CHECK(zavu_fuzz::is_v0_protobuf(whole, 34));
  } else {
    FUZZ_CHECK(whole.version == 1 && data[0] == 0x01);
  }
  Multihash mh{};
  FUZZ_CHECK(cid_multihash(&whole, &mh, nullptr) == 1);
  FUZZ_CHECK(mh.size == whole.hash_length);
  FUZZ_CHECK(std::memcmp(whole.hash, data + (size - whole.hash_length), whole.hash_length) == 0);

  FUZZ_CHECK(cid_bytes_size(&whole) == size);
  zavu_fuzz::OutputBuffer out(size);
  std::size_t out_size = 0;
  FUZZ_CHECK(cid_encode_bytes(&whole, out.data(), size, &out_size, nullptr) == 1);
  FUZZ_CHECK(out_size == size && out.guard_intact());
  for (std::size_t i = 0; i < size; ++i) FUZZ_CHECK(out[i] == data[i]);

  const std::size_t capacity = cid_text_capacity(&whole, CID_BASE_DEFAULT);
  if (capacity > 0) {
    std::vector<char> text(capacity);
    std::size_t text_len = 0;
    FUZZ_CHECK(
        cid_encode_text(&whole, CID_BASE_DEFAULT, text.data(), capacity, &text_len, nullptr) == 1);
    FUZZ_CHECK(text_len + 1 == capacity && text[text_len] == '\0');
    Cid back{};
    FUZZ_CHECK(cid_decode_text(text.data(), text_len, &back, nullptr) == 1);
    FUZZ_CHECK(cid_equal(&back, &whole) == 1);
    cid_free(&back);
  } else {
    // Only a text past the limit has no capacity.
    FUZZ_CHECK(size > CID_TEXT_MAX / 2);
  }
  cid_free(&whole);
  return 0;
}
