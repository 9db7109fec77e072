// The text form of CIDs: bare Base58 for version 0, multibase text for
// version 1.

#include <cstring>

#include "cid/cid_internal.h"
#include "kestro/crypto/encoding/base58.h"
#include "zavu/cid/cid.h"
#include "zavu/multibase/multibase.h"

namespace {

// The largest binary CID whose text can fit CID_TEXT_MAX: every base writes
// at least one character per byte.
constexpr std::size_t kBytesMax = CID_TEXT_MAX;
// Room for any text of such bytes in the most expansive base (Base16, two
// characters per byte), with the prefix and a NUL.
constexpr std::size_t kScratchSize = 2 * kBytesMax + 2;

char base_of(const Cid* cid, char base) {
  if (base != CID_BASE_DEFAULT) return base;
  return cid->version == CID_VERSION_0 ? MULTIBASE_BASE58_BTC : MULTIBASE_BASE32;
}

// Writes the text of the CID record `cid` in `base` into scratch[kScratchSize]
// and its length (no NUL counted) into *text_len.
int encode_to_scratch(const Cid* cid, char base, char* scratch, std::size_t* text_len,
                      CidError* opt_error) {
  if (zavu_cid::check_record(cid, opt_error) == 0) return 0;
  base = base_of(cid, base);
  unsigned char* const out = reinterpret_cast<unsigned char*>(scratch);

  if (cid->version == CID_VERSION_0) {
    if (base != MULTIBASE_BASE58_BTC) {
      return zavu_cid::fail(opt_error, CID_E_NOT_V0, 0, static_cast<unsigned char>(base));
    }
    std::size_t length = kScratchSize;
    // 34 bytes always give 46 characters and a NUL, which the scratch holds.
    if (kestro_crypto_encoding_base58_encode(cid->hash, cid->hash_length, &out, &length) == 0) {
      return zavu_cid::fail(opt_error, CID_E_NO_MEMORY, 0, 0);
    }
    *text_len = length - 1;  // the encoder counts its NUL
    return 1;
  }

  const MultibaseBase* row = multibase_base_by_prefix(base);
  if (row == nullptr || row->supported == 0) {
    return zavu_cid::fail(opt_error, CID_E_UNSUPPORTED_BASE, 0, static_cast<unsigned char>(base));
  }
  const std::size_t size = zavu_cid::bytes_size(cid);
  if (size > kBytesMax) return zavu_cid::fail(opt_error, CID_E_TEXT_TOO_LONG, 0, size);
  unsigned char bytes[kBytesMax];
  zavu_cid::write_bytes(cid, bytes);

  // Every supported base's text of kBytesMax bytes fits the scratch, so the
  // encoder does not refuse.
  std::size_t length = 0;
  if (multibase_encode(base, bytes, size, out, kScratchSize, &length) == 0) {
    return zavu_cid::fail(opt_error, CID_E_TEXT_TOO_LONG, 0, size);
  }
  // The Base58 text's length counts its NUL; the others do not.
  if (base == MULTIBASE_BASE58_BTC) --length;
  if (length > CID_TEXT_MAX) return zavu_cid::fail(opt_error, CID_E_TEXT_TOO_LONG, 0, length);
  scratch[length] = '\0';
  *text_len = length;
  return 1;
}

// The CID reason for a refusal of multibase_decode of the text_len
// characters at text.
int multibase_failure(const MultibaseError& error, const char* text, std::size_t text_len,
                      CidError* opt_error) {
  const auto prefix = static_cast<unsigned char>(text[0]);
  for (const zavu_cid::TextReason& r : zavu_cid::kTextReasons) {
    if (r.multibase == error.code) return zavu_cid::fail(opt_error, r.cid, error.offset, prefix);
  }
  switch (error.code) {
    case MULTIBASE_E_EMPTY:
      return zavu_cid::fail(opt_error, CID_E_EMPTY, 0, 0);
    case MULTIBASE_E_TOO_LONG:
      return zavu_cid::fail(opt_error, CID_E_TEXT_TOO_LONG, 0, error.offset);
    case MULTIBASE_E_UNKNOWN_PREFIX:
      return zavu_cid::fail(opt_error, CID_E_UNKNOWN_PREFIX, 0, prefix);
    case MULTIBASE_E_UNSUPPORTED_BASE:
      return zavu_cid::fail(opt_error, CID_E_UNSUPPORTED_BASE, 0, prefix);
    case MULTIBASE_E_BAD_CHARACTER: {
      const auto c = error.offset < text_len ? static_cast<unsigned char>(text[error.offset]) : 0;
      return zavu_cid::fail(opt_error, CID_E_BAD_CHARACTER, error.offset, c);
    }
    default:
      return zavu_cid::fail(opt_error, CID_E_BAD_TEXT, error.offset, 0);
  }
}

int decode_v0(const char* text, std::size_t text_len, Cid* cid, CidError* opt_error) {
  unsigned char bytes[CID_V0_SIZE];
  unsigned char* out = bytes;
  std::size_t size = sizeof bytes;
  KestroDecodeError e{KESTRO_DECODE_E_NONE, 0};
  const int ok = kestro_crypto_encoding_base58_decode(text, text_len, &out, &size, &e);
  if (ok == 0 && e.reason == KESTRO_DECODE_E_BAD_CHARACTER) {
    return zavu_cid::fail(opt_error, CID_E_BAD_CHARACTER, e.offset,
                          static_cast<unsigned char>(text[e.offset]));
  }
  // 46 digits beginning "Qm" always decode to 34 bytes.
  if (ok == 0 || size != CID_V0_SIZE || !zavu_cid::is_v0_multihash(bytes, size)) {
    return zavu_cid::fail(opt_error, CID_E_NOT_V0, 0, 0);
  }
  return zavu_cid::read_bytes(bytes, size, true, cid, nullptr, opt_error);
}

}  // namespace

std::size_t cid_text_capacity(const Cid* cid, char base) {
  char scratch[kScratchSize];
  std::size_t length = 0;
  if (encode_to_scratch(cid, base, scratch, &length, nullptr) == 0) return 0;
  return length + 1;
}

int cid_encode_text(const Cid* cid, char base, char* out, std::size_t capacity,
                    std::size_t* text_len, CidError* opt_error) {
  char scratch[kScratchSize];
  std::size_t length = 0;
  if (encode_to_scratch(cid, base, scratch, &length, opt_error) == 0) return 0;
  if (capacity <= length) return zavu_cid::fail(opt_error, CID_E_CAPACITY, 0, length + 1);
  std::memcpy(out, scratch, length + 1);
  *text_len = length;
  return 1;
}

int cid_decode_text(const char* text, std::size_t text_len, Cid* cid, CidError* opt_error) {
  if (text_len == 0) return zavu_cid::fail(opt_error, CID_E_EMPTY, 0, 0);
  if (text_len > CID_TEXT_MAX) return zavu_cid::fail(opt_error, CID_E_TEXT_TOO_LONG, 0, text_len);
  if (text_len == CID_V0_TEXT_LENGTH && text[0] == 'Q' && text[1] == 'm') {
    return decode_v0(text, text_len, cid, opt_error);
  }

  // Every base yields at most one byte per character.
  unsigned char bytes[kBytesMax];
  std::size_t size = 0;
  MultibaseError error{};
  if (multibase_decode(reinterpret_cast<const unsigned char*>(text), text_len, bytes, sizeof bytes,
                       &size, &error) == 0) {
    return multibase_failure(error, text, text_len, opt_error);
  }
  // Base58 leaves its bytes at the end of the buffer, the others at its start.
  const unsigned char* start =
      text[0] == MULTIBASE_BASE58_BTC ? bytes + (sizeof bytes - size) : bytes;
  if (size >= 2 && start[0] == MH_H_SHA2_256 && start[1] == 0x20) {
    return zavu_cid::fail(opt_error, CID_E_V0_AS_V1, 0, 0);
  }
  return zavu_cid::read_bytes(start, size, true, cid, nullptr, opt_error);
}
