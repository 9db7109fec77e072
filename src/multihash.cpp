/*
 * Builds and reads multihashes, a function code and a digest length followed by the digest, in two
 * layouts. The first group of functions spends one byte on the code and one on the length, and its
 * accessors run check_multihash before they return a field. The varint group takes wider codes and
 * lengths: mh_encode sizes its output through mh_encode_size before writing, and mh_decode is
 * mh_decode_prefix plus the demand that no bytes follow. Errors are negative, so a code or length
 * can share an int result with them.
 */
#include "mh/multihash.h"

#include <cstdint>
#include <cstring>

namespace {

// Validity of a digest length.
int check_len(std::size_t len) {
  if (len == 0) return MH_E_TOO_SHORT;
  if (len > MH_MAX_DIGEST_LENGTH) return MH_E_TOO_LONG;
  return MH_E_NO_ERROR;
}

// Validity of the `len` bytes at `mh` as a multihash. The tests run in a fixed
// order and the first failure decides; no byte is read before the length is
// known to cover both header bytes and at least one digest byte, and a
// digest that would run past the `len` bytes is refused.
int check_multihash(const unsigned char* mh, std::size_t len) {
  if (len <= MH_HEADER_SIZE) return MH_E_TOO_SHORT;
  if (mh[0] & MH_VARINT_BIT) return MH_E_VARINT_NOT_SUPPORTED;
  if (mh[1] & MH_VARINT_BIT) return MH_E_VARINT_NOT_SUPPORTED;
  const int err = check_len(mh[1]);
  if (err < 0) return err;
  // The subtraction cannot wrap, since shorter inputs were refused above. With len 5 the length
  // byte may be at most 3; a smaller one passes too, so surplus bytes are tolerated.
  if (mh[1] > len - MH_HEADER_SIZE) return MH_E_TOO_SHORT;
  return MH_E_NO_ERROR;
}

}  // namespace

int mh_new_length(int /*code*/, std::size_t hash_len) {
  return static_cast<int>(hash_len + MH_HEADER_SIZE);
}

// The buffer must have room for the header and digest_len bytes, as no capacity is passed. A
// digest_len of 0 writes the header alone, which check_multihash would answer with MH_E_TOO_SHORT.
int mh_new(unsigned char* buffer, int code, const unsigned char* digest, std::size_t digest_len) {
  // Any code outside 0x00-0x7f needs more than the one code byte; writing
  // its low bits would name another function (0x112 as 0x12).
  if (code < 0 || code > static_cast<int>(MH_MAX_CODE)) return MH_E_VARINT_NOT_SUPPORTED;
  if (digest_len > MH_MAX_DIGEST_LENGTH) return MH_E_DIGSET_TOO_LONG;

  buffer[0] = static_cast<unsigned char>(code & 0xff);
  buffer[1] = static_cast<unsigned char>(digest_len);
  // Skipping the copy lets digest be null when digest_len is 0; memcpy requires valid pointers
  // even for no bytes.
  if (digest_len > 0) std::memcpy(buffer + MH_HEADER_SIZE, digest, digest_len);
  return MH_E_NO_ERROR;
}

int mh_multihash_hash(const unsigned char* mh, std::size_t len) {
  const int err = check_multihash(mh, len);
  return err < 0 ? err : mh[0];
}

int mh_multihash_length(const unsigned char* mh, std::size_t len) {
  const int err = check_multihash(mh, len);
  return err < 0 ? err : mh[1];
}

// On success *digest points into the caller's own bytes, so it lasts only as long as they do. On
// failure both outputs keep their values.
int mh_multihash_digest(const unsigned char* multihash, std::size_t len,
                        const unsigned char** digest, std::size_t* digest_len) {
  const int length = mh_multihash_length(multihash, len);
  if (length < 0) return length;

  *digest_len = static_cast<std::size_t>(length);
  *digest = multihash + MH_HEADER_SIZE;
  return MH_E_NO_ERROR;
}

// ---- The varint layout ----

std::size_t mh_encode_size(std::uint64_t code, std::size_t digest_size) {
  const std::size_t code_size = mh_varint_size(code);
  const std::size_t length_size = mh_varint_size(digest_size);
  // A varint takes at least one byte, so 0 is free to mean that no encoding exists.
  if (code_size == 0 || length_size == 0) return 0;
  // Tested by subtraction because the sum itself could wrap. Code 0x12 with a 32-byte digest gives
  // 1 + 1 + 32 = 34.
  if (digest_size > SIZE_MAX - code_size - length_size) return 0;
  return code_size + length_size + digest_size;
}

int mh_encode(std::uint64_t code, const unsigned char* digest, std::size_t digest_size,
              unsigned char* out, std::size_t capacity, std::size_t* out_size) {
  const std::size_t size = mh_encode_size(code, digest_size);
  if (size == 0) return MH_E_VARINT_TOO_LARGE;
  if (code == MH_H_IDENTITY && digest_size > MH_IDENTITY_MAX) return MH_E_IDENTITY_TOO_LONG;
  if (capacity < size) return MH_E_BUFFER_TOO_SMALL;

  // The sizes are known to fit, so neither varint can fail.
  std::size_t at = static_cast<std::size_t>(mh_varint_encode(code, out, capacity));
  at += static_cast<std::size_t>(mh_varint_encode(digest_size, out + at, capacity - at));
  if (digest_size > 0) std::memcpy(out + at, digest, digest_size);
  *out_size = size;
  return MH_E_NO_ERROR;
}

int mh_decode_prefix(const unsigned char* bytes, std::size_t len, Multihash* out,
                     std::size_t* opt_offset) {
  const auto fail = [opt_offset](int err, std::size_t offset) {
    if (opt_offset != nullptr) *opt_offset = offset;
    return err;
  };
  std::uint64_t code = 0;
  const int code_size = mh_varint_decode(bytes, len, &code);
  // Truncation is reported at len, where the next byte was expected; other varint errors at the
  // varint's first byte.
  if (code_size < 0) return fail(code_size, code_size == MH_E_TRUNCATED ? len : 0);
  auto at = static_cast<std::size_t>(code_size);

  std::uint64_t digest_size = 0;
  // If the code used up the input, this passes a length of 0 and the decoder reports truncation
  // without reading.
  const int length_size = mh_varint_decode(bytes + at, len - at, &digest_size);
  if (length_size < 0) return fail(length_size, length_size == MH_E_TRUNCATED ? len : at);
  at += static_cast<std::size_t>(length_size);

  // Comparing with what remains avoids overflow in at + digest_size and makes the casts below
  // lossless. A length of 32 with 10 bytes left fails here.
  if (digest_size > len - at) return fail(MH_E_TRUNCATED, len);
  out->code = code;
  out->digest = bytes + at;
  out->digest_size = static_cast<std::size_t>(digest_size);
  out->size = at + static_cast<std::size_t>(digest_size);
  return MH_E_NO_ERROR;
}

int mh_decode(const unsigned char* bytes, std::size_t len, Multihash* out,
              std::size_t* opt_offset) {
  // Decoding into a local keeps *out unchanged when trailing bytes cause a refusal.
  Multihash mh{};
  const int err = mh_decode_prefix(bytes, len, &mh, opt_offset);
  if (err < 0) return err;
  if (mh.size != len) {
    if (opt_offset != nullptr) *opt_offset = mh.size;
    return MH_E_TRAILING_BYTES;
  }
  *out = mh;
  return MH_E_NO_ERROR;
}

const char* mh_error_text(int code) {
  switch (code) {
    case MH_E_NO_ERROR:
      return "no error";
    case MH_E_UNKNOWN_CODE:
      return "unknown hash function";
    case MH_E_TOO_SHORT:
      return "multihash too short for its digest";
    case MH_E_TOO_LONG:
      return "digest length above 127";
    case MH_E_VARINT_NOT_SUPPORTED:
      return "code or length does not fit one byte";
    case MH_E_DIGSET_TOO_LONG:
      return "digest longer than 127 bytes";
    case MH_E_TRUNCATED:
      return "truncated";
    case MH_E_VARINT_TOO_LONG:
      return "varint longer than 9 bytes";
    case MH_E_VARINT_NOT_MINIMAL:
      return "non-minimal varint";
    case MH_E_VARINT_TOO_LARGE:
      return "value above 2^63 - 1";
    case MH_E_BUFFER_TOO_SMALL:
      return "output buffer too small";
    case MH_E_TRAILING_BYTES:
      return "trailing bytes after the multihash";
    case MH_E_IDENTITY_TOO_LONG:
      return "identity digest longer than 128 bytes";
    default:
      return "unknown error";
  }
}
