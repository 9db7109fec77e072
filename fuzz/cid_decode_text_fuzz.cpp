// cid_decode_text on any text: a refusal leaves the record as it was and
// names a reason (an offset inside the text for a bad character, with the
// character, and for a refusal by the base's rules, with the prefix); an
// accepted text is the one text of its CID in its base: encoding the CID
// again in the same base (bare Base58 for version 0) gives the same text.
// Version 0 is accepted only as "Qm" and 44 more characters, and texts past
// CID_TEXT_MAX are refused unread.

#include <cstdint>
#include <vector>

#include "cid_record.h"
#include "fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const char* text = reinterpret_cast<const char*>(data);
  Cid cid = zavu_fuzz::sentinel_cid();
  CidError error{-1, 0, 0};
  const int ok = cid_decode_text(size == 0 ? nullptr : text, size, &cid, &error);
  if (ok == 0) {
    FUZZ_CHECK(zavu_fuzz::is_sentinel(cid));
    FUZZ_CHECK(error.reason > CID_E_NONE);
    if (error.reason == CID_E_BAD_CHARACTER) {
      FUZZ_CHECK(error.offset < size && error.value == data[error.offset]);
    }
    // The refusals by the base's rules point into the text (a bad length at
    // its end) and name the base by its prefix.
    if (error.reason >= CID_E_BAD_LENGTH && error.reason <= CID_E_TRAILING_BITS) {
      FUZZ_CHECK(error.value == data[0]);
      FUZZ_CHECK(error.reason == CID_E_BAD_LENGTH ? error.offset == size : error.offset < size);
    }
    FUZZ_CHECK((size > CID_TEXT_MAX) == (error.reason == CID_E_TEXT_TOO_LONG));
    return 0;
  }
  FUZZ_CHECK(size >= 1 && size <= CID_TEXT_MAX);

  const bool v0_text = size == 46 && text[0] == 'Q' && text[1] == 'm';
  FUZZ_CHECK(cid.version == (v0_text ? 0 : 1));
  const char base = v0_text ? CID_BASE_DEFAULT : text[0];
  const std::size_t capacity = cid_text_capacity(&cid, base);
  FUZZ_CHECK(capacity == size + 1);
  zavu_fuzz::OutputBuffer out(capacity);
  std::size_t len = 0;
  FUZZ_CHECK(cid_encode_text(&cid, base, reinterpret_cast<char*>(out.data()), capacity, &len,
                             nullptr) == 1);
  FUZZ_CHECK(len == size && out.guard_intact());
  for (std::size_t i = 0; i < size; ++i) FUZZ_CHECK(out[i] == data[i]);
  FUZZ_CHECK(out[size] == 0);
  cid_free(&cid);
  return 0;
}
