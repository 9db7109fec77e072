/*
 * Turns content identifiers between an in-memory record and their binary form, and checks, copies,
 * compares and converts such records. A record owns a malloc'd copy of its hash bytes, which
 * cid_free releases. Reading and making validate the input first and hand over to one helper that
 * allocates and then writes the record, so a refused input leaves the destination as it was.
 * Writing goes the other way: the record is checked, its size computed, and only then are bytes
 * put out. The oldest operations, at the end, write the record's fields themselves and give no
 * reason for a failure.
 */
#include "zavu/cid/cid.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cid/cid_internal.h"
#include "kestro/crypto/encoding/base58.h"
#include "mh/multihash.h"
#include "zavu/multibase/multibase.h"

namespace {

// A SHA2-256 multihash: code byte, length byte and a 32-byte digest.
constexpr std::size_t kSha256DigestSize = 32;
constexpr std::size_t kSha256MultihashSize = MH_HEADER_SIZE + kSha256DigestSize;
// Buffers here are sized by one constant and lengths tested against the other, so the two must
// stay equal: 2 header bytes and 32 digest bytes make 34.
static_assert(kSha256MultihashSize == CID_V0_SIZE);

// malloc(0) may return null; a CID with an empty hash still gets a buffer of
// its own so that null keeps meaning "allocation failed".
unsigned char* alloc_hash(std::size_t size) {
  return static_cast<unsigned char*>(std::malloc(size > 0 ? size : 1));
}

// The reason a multihash reader's code stands for, in CID terms.
int reason_of(int mh_error) {
  switch (mh_error) {
    case MH_E_VARINT_NOT_MINIMAL:
      return CID_E_VARINT_NOT_MINIMAL;
    case MH_E_VARINT_TOO_LONG:
      return CID_E_VARINT_TOO_LONG;
    case MH_E_TRAILING_BYTES:
      return CID_E_TRAILING_BYTES;
    // Covers MH_E_TRUNCATED and also whatever code has no case above, so a new reader code needs
    // its own case or it is reported as truncation.
    default:
      return CID_E_TRUNCATED;
  }
}

// Fills a record with its own copy of the multihash; on failure the record
// is untouched.
int fill(int version, std::uint64_t codec, const unsigned char* multihash, std::size_t size,
         Cid* cid, CidError* opt_error) {
  // The copy is complete before the record is touched, which is what lets callers rely on an
  // unchanged record after failure.
  unsigned char* copy = alloc_hash(size);
  if (copy == nullptr) return zavu_cid::fail(opt_error, CID_E_NO_MEMORY, 0, size);
  if (size > 0) std::memcpy(copy, multihash, size);
  // The previous hash pointer is overwritten without being freed. A record that already owns a
  // buffer must go through cid_free before it is filled again.
  cid->version = version;
  cid->codec = codec;
  cid->hash = copy;
  cid->hash_length = size;
  return 1;
}

}  // namespace

namespace zavu_cid {

// Always returns 0, so a caller can record the reason and leave in one statement. What offset and
// value mean depends on the reason: value may be a codec, a version, a character or a byte count.
int fail(CidError* opt_error, int reason, std::size_t offset, std::uint64_t value) {
  if (opt_error != nullptr) *opt_error = CidError{reason, offset, value};
  return 0;
}

bool is_v0_multihash(const unsigned char* mh, std::size_t size) {
  // The size comparison comes first because it guards the two index reads: a shorter or empty
  // input is rejected before mh[0] is looked at.
  return size == CID_V0_SIZE && mh[0] == MH_H_SHA2_256 && mh[1] == kSha256DigestSize;
}

// Checks run from version to codec to multihash, and the first failure is the one reported. The
// base_offset is added to positions inside the multihash, so that a caller whose multihash sits
// within a longer input can report positions in that input.
int check_parts(int version, std::uint64_t codec, const unsigned char* multihash, std::size_t size,
                std::size_t base_offset, CidError* opt_error) {
  if (version != CID_VERSION_0 && version != CID_VERSION_1) {
    return fail(opt_error, CID_E_UNSUPPORTED_VERSION, 0, static_cast<std::uint64_t>(version));
  }
  // write_bytes relies on this limit: a larger codec would have no varint encoding.
  if (codec > MH_VARINT_MAX) return fail(opt_error, CID_E_CODEC_TOO_LARGE, 0, codec);
  Multihash mh{};
  std::size_t offset = 0;
  const int err = mh_decode(multihash, size, &mh, &offset);
  if (err < 0) return fail(opt_error, reason_of(err), base_offset + offset, 0);
  if (version == CID_VERSION_0) {
    if (codec != CID_PROTOBUF) return fail(opt_error, CID_E_NOT_V0, 0, codec);
    // The multihash is well formed at this point but has another function or digest length, so its
    // code is given as the value.
    if (!is_v0_multihash(multihash, size)) return fail(opt_error, CID_E_NOT_V0, 0, mh.code);
  }
  return 1;
}

// Guards the functions that trust a record's fields. A bad version keeps its own reason; every
// other defect becomes CID_E_BAD_RECORD, with the inner detail dropped by passing null, since the
// caller supplied a record and not bytes with offsets.
int check_record(const Cid* cid, CidError* opt_error) {
  if (cid->version != CID_VERSION_0 && cid->version != CID_VERSION_1) {
    return fail(opt_error, CID_E_UNSUPPORTED_VERSION, 0, static_cast<std::uint64_t>(cid->version));
  }
  if (cid->hash == nullptr ||
      check_parts(cid->version, cid->codec, cid->hash, cid->hash_length, 0, nullptr) == 0) {
    return fail(opt_error, CID_E_BAD_RECORD, 0, 0);
  }
  return 1;
}

// Expects a record that passed check_record. A version 1 record with a codec below 128 and a
// 34-byte multihash takes 1 + 1 + 34 = 36 bytes; a codec from 128 to 16383 takes one byte more.
// Version 0 adds nothing to its multihash.
std::size_t bytes_size(const Cid* cid) {
  if (cid->version == CID_VERSION_0) return cid->hash_length;
  return mh_varint_size(CID_VERSION_1) + mh_varint_size(cid->codec) + cid->hash_length;
}

// The caller must have checked the record and made room for bytes_size(cid) bytes, because nothing
// is reported from here.
void write_bytes(const Cid* cid, unsigned char* out) {
  const std::size_t size = bytes_size(cid);
  std::size_t at = 0;
  if (cid->version == CID_VERSION_1) {
    // The record's codec fits a varint and `out` the whole form.
    at += static_cast<std::size_t>(mh_varint_encode(CID_VERSION_1, out, size));
    at += static_cast<std::size_t>(mh_varint_encode(cid->codec, out + at, size - at));
  }
  std::memcpy(out + at, cid->hash, cid->hash_length);
}

// With `whole` set the CID must fill the input exactly; otherwise bytes after it are left alone
// and `used` tells where they begin. Both cid and used are written only on success.
int read_bytes(const unsigned char* bytes, std::size_t size, bool whole, Cid* cid,
               std::size_t* used, CidError* opt_error) {
  if (size == 0) return fail(opt_error, CID_E_TRUNCATED, 0, 0);

  // Version 0: the bare multihash, whose first byte 0x12 no version 1 CID
  // has (a version varint of 18).
  if (bytes[0] == MH_H_SHA2_256) {
    if (size < 2) return fail(opt_error, CID_E_TRUNCATED, size, 0);
    // The length byte is judged before the total size, so 12 1f followed by nothing is "not
    // version 0" and not "truncated", while 12 20 with too few digest bytes is truncated at the
    // end of the input.
    if (bytes[1] != kSha256DigestSize) return fail(opt_error, CID_E_NOT_V0, 1, bytes[1]);
    if (size < CID_V0_SIZE) return fail(opt_error, CID_E_TRUNCATED, size, 0);
    if (whole && size > CID_V0_SIZE) return fail(opt_error, CID_E_TRAILING_BYTES, CID_V0_SIZE, 0);
    if (fill(CID_VERSION_0, CID_PROTOBUF, bytes, CID_V0_SIZE, cid, opt_error) == 0) return 0;
    if (used != nullptr) *used = CID_V0_SIZE;
    return 1;
  }

  std::uint64_t version = 0;
  const int version_size = mh_varint_decode(bytes, size, &version);
  if (version_size < 0) {
    // Truncation is placed where the bytes ran out, the other varint faults where the varint
    // starts. The codec below follows the same rule, starting from `at`.
    return fail(opt_error, reason_of(version_size), version_size == MH_E_TRUNCATED ? size : 0, 0);
  }
  if (version != CID_VERSION_1) return fail(opt_error, CID_E_UNSUPPORTED_VERSION, 0, version);
  auto at = static_cast<std::size_t>(version_size);

  std::uint64_t codec = 0;
  const int codec_size = mh_varint_decode(bytes + at, size - at, &codec);
  if (codec_size < 0) {
    return fail(opt_error, reason_of(codec_size), codec_size == MH_E_TRUNCATED ? size : at, 0);
  }
  at += static_cast<std::size_t>(codec_size);

  // From here `at` is the start of the multihash. For 01 55 12 20 and 32 digest bytes, each varint
  // takes one byte, so `at` is 2, mh.size is 34 and used becomes 36.
  Multihash mh{};
  std::size_t offset = 0;
  const int err = whole ? mh_decode(bytes + at, size - at, &mh, &offset)
                        : mh_decode_prefix(bytes + at, size - at, &mh, &offset);
  if (err < 0) return fail(opt_error, reason_of(err), at + offset, 0);
  if (fill(CID_VERSION_1, codec, bytes + at, mh.size, cid, opt_error) == 0) return 0;
  if (used != nullptr) *used = at + mh.size;
  return 1;
}

}  // namespace zavu_cid

// ---- Making, copying and comparing ----

int cid_make(int version, std::uint64_t codec, const unsigned char* multihash,
             std::size_t multihash_size, Cid* cid, CidError* opt_error) {
  if (zavu_cid::check_parts(version, codec, multihash, multihash_size, 0, opt_error) == 0) {
    return 0;
  }
  return fill(version, codec, multihash, multihash_size, cid, opt_error);
}

// The copy has its own buffer, so the two records are freed independently.
int cid_copy(const Cid* src, Cid* dst, CidError* opt_error) {
  if (zavu_cid::check_record(src, opt_error) == 0) return 0;
  return fill(src->version, src->codec, src->hash, src->hash_length, dst, opt_error);
}

int cid_equal(const Cid* a, const Cid* b) { return cid_compare(a, b) == 0 ? 1 : 0; }

// A total order by version, then codec, then hash bytes as unsigned values, with a shorter hash
// before a longer one that begins with it. Records are not validated. The same multihash in
// version 0 and version 1 compares unequal; bring both to one version with cid_to_version to
// compare content.
int cid_compare(const Cid* a, const Cid* b) {
  if (a->version != b->version) return a->version < b->version ? -1 : 1;
  if (a->codec != b->codec) return a->codec < b->codec ? -1 : 1;
  const std::size_t common = a->hash_length < b->hash_length ? a->hash_length : b->hash_length;
  // memcmp must not be given a null pointer even for zero bytes, so an empty hash skips it.
  if (common > 0) {
    const int c = std::memcmp(a->hash, b->hash, common);
    if (c != 0) return c < 0 ? -1 : 1;
  }
  if (a->hash_length != b->hash_length) return a->hash_length < b->hash_length ? -1 : 1;
  return 0;
}

int cid_multihash(const Cid* cid, Multihash* out, CidError* opt_error) {
  if (zavu_cid::check_record(cid, opt_error) == 0) return 0;
  // check_record has decoded the same bytes once already.
  return mh_decode(cid->hash, cid->hash_length, out, nullptr) == MH_E_NO_ERROR ? 1 : 0;
}

// The multihash bytes are carried over unchanged and only the version differs. Going to version 1
// succeeds for any valid record if memory allows; going to version 0 needs the protobuf codec and
// a 32-byte SHA2-256 digest, as that form has no room to state anything else. Asking for the
// version it already has gives a plain copy.
int cid_to_version(const Cid* src, int version, Cid* dst, CidError* opt_error) {
  if (zavu_cid::check_record(src, opt_error) == 0) return 0;
  if (version == CID_VERSION_0) {
    if (src->codec != CID_PROTOBUF) return zavu_cid::fail(opt_error, CID_E_NOT_V0, 0, src->codec);
    if (!zavu_cid::is_v0_multihash(src->hash, src->hash_length)) {
      return zavu_cid::fail(opt_error, CID_E_NOT_V0, 0, 0);
    }
  } else if (version != CID_VERSION_1) {
    return zavu_cid::fail(opt_error, CID_E_UNSUPPORTED_VERSION, 0,
                          static_cast<std::uint64_t>(version));
  }
  return fill(version, src->codec, src->hash, src->hash_length, dst, opt_error);
}

// ---- The binary form ----

std::size_t cid_bytes_size(const Cid* cid) {
  // Zero is free to mean "not a valid record", since no valid one encodes to nothing.
  if (zavu_cid::check_record(cid, nullptr) == 0) return 0;
  return zavu_cid::bytes_size(cid);
}

int cid_encode_bytes(const Cid* cid, unsigned char* out, std::size_t capacity,
                     std::size_t* out_size, CidError* opt_error) {
  if (zavu_cid::check_record(cid, opt_error) == 0) return 0;
  const std::size_t size = zavu_cid::bytes_size(cid);
  // The needed size is returned as the error's value, so the caller can retry with a larger
  // buffer; out and out_size are still untouched.
  if (capacity < size) return zavu_cid::fail(opt_error, CID_E_CAPACITY, 0, size);
  zavu_cid::write_bytes(cid, out);
  *out_size = size;
  return 1;
}

int cid_decode_bytes(const unsigned char* bytes, std::size_t size, Cid* cid, CidError* opt_error) {
  return zavu_cid::read_bytes(bytes, size, true, cid, nullptr, opt_error);
}

// Suits CIDs embedded in longer data: advance by `used` and continue reading there.
int cid_read_bytes(const unsigned char* bytes, std::size_t size, Cid* cid, std::size_t* used,
                   CidError* opt_error) {
  return zavu_cid::read_bytes(bytes, size, false, cid, used, opt_error);
}

// ---- Names ----

const char* cid_codec_name(std::uint64_t codec) {
  switch (codec) {
    case CID_RAW:
      return "raw";
    case CID_PROTOBUF:
      return "protobuf-node";
    case CID_CBOR:
      return "cbor";
    case CID_PUBLIC_KEY:
      return "public-key";
    case CID_JSON:
      return "json";
    case CID_ETHEREUM_BLOCK:
      return "ethereum-block";
    case CID_ETHEREUM_TX:
      return "ethereum-tx";
    case CID_BITCOIN_BLOCK:
      return "bitcoin-block";
    case CID_BITCOIN_TX:
      return "bitcoin-tx";
    case CID_ZCASH_BLOCK:
      return "zcash-block";
    case CID_ZCASH_TX:
      return "zcash-tx";
    default:
      // Null is an answer callers must handle: the codec may be valid in a CID and simply have no
      // name here.
      return nullptr;
  }
}

const char* cid_error_message(const CidError* error, char* out, std::size_t capacity) {
  // With no room even for a terminator, out is left unwritten. In the other cases the text is cut
  // to fit and terminated.
  if (capacity == 0) return out;
  for (const zavu_cid::TextReason& r : zavu_cid::kTextReasons) {
    if (r.cid == error->reason) {
      // The multibase module's words, with the prefix naming the base.
      const MultibaseError refusal{r.multibase, error->offset};
      const auto prefix = static_cast<unsigned char>(error->value);
      return multibase_error_message(&refusal, &prefix, 1, out, capacity);
    }
  }
  const auto offset = static_cast<unsigned long long>(error->offset);
  const auto value = static_cast<unsigned long long>(error->value);
  // A character shown as itself when printable, else as \xNN.
  char shown[8];
  // Space (0x20) falls outside the range and is shown as \x20, where quotes around a blank would
  // be easy to misread. The mask keeps the escape to two digits, so the longest form is four
  // characters and fits `shown`.
  if (value >= 0x21 && value <= 0x7e) {
    std::snprintf(shown, sizeof shown, "'%c'", static_cast<char>(value));
  } else {
    std::snprintf(shown, sizeof shown, "\\x%02llx", value & 0xff);
  }
  switch (error->reason) {
    case CID_E_NONE:
      std::snprintf(out, capacity, "no error");
      break;
    case CID_E_TRUNCATED:
      std::snprintf(out, capacity, "truncated: the bytes end at byte %llu", offset);
      break;
    case CID_E_TRAILING_BYTES:
      std::snprintf(out, capacity, "trailing bytes from byte %llu", offset);
      break;
    case CID_E_VARINT_NOT_MINIMAL:
      std::snprintf(out, capacity, "non-minimal varint at byte %llu", offset);
      break;
    case CID_E_VARINT_TOO_LONG:
      std::snprintf(out, capacity, "varint longer than 9 bytes at byte %llu", offset);
      break;
    case CID_E_UNSUPPORTED_VERSION:
      std::snprintf(out, capacity, "unsupported CID version %llu", value);
      break;
    case CID_E_NOT_V0:
      std::snprintf(out, capacity,
                    "not a version 0 CID: version 0 is a protobuf node with a 32-byte "
                    "SHA2-256 digest");
      break;
    case CID_E_V0_AS_V1:
      std::snprintf(out, capacity,
                    "version 0 bytes (12 20) in multibase text: version 0 is bare Base58");
      break;
    case CID_E_CODEC_TOO_LARGE:
      std::snprintf(out, capacity, "codec %llu above 2^63 - 1", value);
      break;
    case CID_E_EMPTY:
      std::snprintf(out, capacity, "empty text");
      break;
    case CID_E_TEXT_TOO_LONG:
      std::snprintf(out, capacity, "text too long: %llu characters, at most %zu", value,
                    CID_TEXT_MAX);
      break;
    case CID_E_UNKNOWN_PREFIX:
      std::snprintf(out, capacity, "unknown multibase prefix %s", shown);
      break;
    case CID_E_UNSUPPORTED_BASE: {
      // The base table can know a base that is not supported for CIDs, in which case its name is
      // added to the message.
      const MultibaseBase* row = multibase_base_by_prefix(static_cast<char>(value));
      if (row != nullptr) {
        std::snprintf(out, capacity, "unsupported base %s (%s)", shown, row->name);
      } else {
        std::snprintf(out, capacity, "unsupported base %s", shown);
      }
      break;
    }
    case CID_E_BAD_CHARACTER:
      std::snprintf(out, capacity, "bad character at offset %llu", offset);
      break;
    case CID_E_BAD_TEXT:
      std::snprintf(out, capacity, "text not valid in its base");
      break;
    case CID_E_DIGEST_SIZE:
      std::snprintf(out, capacity, "a digest of %llu bytes: this node keeps digests of 1 to 128",
                    value);
      break;
    case CID_E_CAPACITY:
      std::snprintf(out, capacity, "output buffer too small: %llu bytes needed", value);
      break;
    case CID_E_NO_MEMORY:
      std::snprintf(out, capacity, "out of memory");
      break;
    case CID_E_BAD_RECORD:
      std::snprintf(out, capacity, "not a CID record");
      break;
    default:
      std::snprintf(out, capacity, "unknown reason %d", error->reason);
      break;
  }
  return out;
}

// ---- The first operations ----

int cid_new(int version, const unsigned char* hash, std::size_t hash_length, const char codec,
            Cid* cid) {
  // Neither the version nor the hash is checked, and an earlier buffer in cid is not freed. If
  // allocation fails, hash is null and the other fields keep their values.
  cid->hash = alloc_hash(hash_length);
  if (cid->hash == nullptr) return 0;

  cid->version = version;
  // Where char is signed, a codec of 0x90 arrives as -112 and would widen to a huge 64-bit number;
  // going through unsigned char keeps it 144.
  cid->codec = static_cast<unsigned char>(codec);
  if (hash_length > 0) std::memcpy(cid->hash, hash, hash_length);
  cid->hash_length = hash_length;
  return 1;
}

int cid_free(Cid* cid) {
  std::free(cid->hash);
  // Clearing the pointer makes a second cid_free harmless. The other fields stay, and the Cid
  // itself belongs to the caller.
  cid->hash = nullptr;
  return 1;
}

// Takes exactly the 34 bytes of a SHA2-256 multihash and keeps only the 32-byte digest in the
// record, without the two header bytes, unlike cid_decode_bytes, which keeps the whole multihash.
int cid_cast(const unsigned char* incoming, std::size_t incoming_size, Cid* cid) {
  if (incoming_size != kSha256MultihashSize || incoming[0] != MH_H_SHA2_256 ||
      incoming[1] != kSha256DigestSize) {
    return 0;
  }

  cid->hash_length = static_cast<std::size_t>(mh_multihash_length(incoming, incoming_size));
  cid->codec = CID_PROTOBUF;
  cid->version = 0;
  cid->hash = alloc_hash(cid->hash_length);
  if (cid->hash == nullptr) return 0;

  // The size and header tests above are stricter than the multihash checks,
  // so the digest is always found.
  const unsigned char* digest = nullptr;
  std::size_t digest_length = 0;
  (void)mh_multihash_digest(incoming, incoming_size, &digest, &digest_length);
  std::memcpy(cid->hash, digest, cid->hash_length);
  return 1;
}

int cid_decode_from_string(const unsigned char* incoming, std::size_t incoming_length, Cid* cid) {
  if (incoming_length != CID_V0_TEXT_LENGTH || incoming[0] != 'Q' || incoming[1] != 'm') return 0;

  // 34 bytes: every "Qm" text of 46 digits decodes to exactly that many.
  unsigned char multihash[kSha256MultihashSize];
  unsigned char* out = multihash;
  // Passed in as the buffer's capacity and read back as the number of bytes decoded. The decoder
  // wants the address of a pointer, which an array cannot give, hence `out`.
  std::size_t decoded = sizeof multihash;
  if (kestro_crypto_encoding_base58_decode(reinterpret_cast<const char*>(incoming), incoming_length,
                                           &out, &decoded) == 0) {
    return 0;
  }
  // Such a text decodes to 34 bytes beginning 0x12 and 0x1e-0x22; only 0x20
  // announces the 32-byte digest that a version 0 CID is by definition.
  if (decoded != sizeof multihash || !zavu_cid::is_v0_multihash(multihash, decoded)) return 0;
  // All 34 bytes are stored, header included, so the result passes check_record. Until this call
  // cid has not been touched.
  return cid_new(0, multihash, sizeof multihash, static_cast<char>(CID_PROTOBUF), cid);
}
