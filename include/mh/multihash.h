#pragma once

// Multihash: a digest prefixed by the code of its hash function and the
// digest's length. Two layouts are read and written here:
//
//   - the varint layout, the format other nodes exchange:
//       varint(function code) varint(digest length) digest
//     (varint.h), written by mh_encode and read by mh_decode and
//     mh_decode_prefix, which accept any code (a peer may name a function the
//     node cannot compute) and report it; and
//   - the single-byte layout of the operations below them (generic.h), in
//     which both header fields are one byte of 0x00-0x7f. For such codes and
//     lengths of 1-127 the two layouts give the same bytes.
//
// The writer mh_new fills a caller's buffer of mh_new_length bytes; the three
// readers validate the two header bytes before they answer. The operations
// of both layouts return 0 or a non-negative answer on success and a negative
// MH_E_ code (errors.h) on failure, and touch no output on failure; the sizes
// (mh_encode_size, mh_new_length) and mh_error_text answer as each says.
// Nothing is allocated and no state is kept, so every operation may run on
// any thread.
//
// The readers check the length byte against `len`, the number of bytes the
// caller holds: a digest that would run past them is refused with
// MH_E_TOO_SHORT. Bytes after the digest are the caller's and allowed.

#include <cstddef>
#include <cstdint>

#include "mh/errors.h"
#include "mh/generic.h"
#include "mh/hashes.h"
#include "mh/varint.h"

// ---- The varint layout ----

// A multihash read from a caller's bytes. A view: it owns nothing, and
// `digest` stays valid only as long as the caller's bytes do.
struct Multihash {
  std::uint64_t code;           // function code, any value up to MH_VARINT_MAX
  const unsigned char* digest;  // the digest, inside the caller's bytes
  std::size_t digest_size;      // bytes at digest (0 allowed)
  std::size_t size;             // bytes of the whole multihash: both varints and the digest
};

// mh_encode_size returns the exact size in bytes of the multihash that
// mh_encode writes: mh_varint_size(code) + mh_varint_size(digest_size) +
// digest_size. Returns 0 when code or digest_size is above MH_VARINT_MAX or
// the sum does not fit a size_t.
[[nodiscard]] std::size_t mh_encode_size(std::uint64_t code, std::size_t digest_size);

// mh_encode writes varint(code), varint(digest_size) and the digest_size bytes
// at `digest` (null allowed when digest_size is 0) into out[capacity] and sets
// *out_size to the bytes written, mh_encode_size(code, digest_size). Returns
// MH_E_NO_ERROR; MH_E_VARINT_TOO_LARGE when code or digest_size is above
// MH_VARINT_MAX; MH_E_IDENTITY_TOO_LONG for code MH_H_IDENTITY with more than
// MH_IDENTITY_MAX bytes; MH_E_BUFFER_TOO_SMALL when capacity is below the
// size (tested in this order). On failure `out` and *out_size are untouched.
// Any other code is written as given: the writer looks nothing up.
[[nodiscard]] int mh_encode(std::uint64_t code, const unsigned char* digest,
                            std::size_t digest_size, unsigned char* out, std::size_t capacity,
                            std::size_t* out_size);

// mh_decode_prefix reads the multihash at the start of the `len` bytes at
// `bytes`; bytes after it are the caller's and are not read. Returns
// MH_E_NO_ERROR with *out filled (out->size tells where the multihash ends);
// on failure a negative code and *out untouched:
//   MH_E_TRUNCATED           the bytes end inside a varint or the digest;
//   MH_E_VARINT_TOO_LONG     a varint of more than 9 bytes;
//   MH_E_VARINT_NOT_MINIMAL  a varint not in its shortest form.
// The code is read first, then the length, then the digest is located. When
// opt_offset is not null it receives on failure the offset of the fault:
// the first byte of the faulty varint, or `len` when the bytes ended. It is
// untouched on success.
[[nodiscard]] int mh_decode_prefix(const unsigned char* bytes, std::size_t len, Multihash* out,
                                   std::size_t* opt_offset);

// mh_decode reads the `len` bytes at `bytes` as exactly one multihash: as
// mh_decode_prefix, and MH_E_TRAILING_BYTES when bytes follow the digest
// (then *opt_offset is where they begin).
[[nodiscard]] int mh_decode(const unsigned char* bytes, std::size_t len, Multihash* out,
                            std::size_t* opt_offset);

// mh_error_text gives a one-line English text for any MH_E_ code ("varint
// not in its shortest form"), a constant of the library; "unknown error" for
// a value that is no code.
[[nodiscard]] const char* mh_error_text(int code);

// ---- The single-byte layout ----

// mh_new_length returns hash_len + 2, the size in bytes of the multihash that
// mh_new writes for a digest of hash_len bytes. `code` is not used.
int mh_new_length(int code, std::size_t hash_len);

// mh_new writes the code byte, digest_len and the digest_len bytes at
// `digest` into `buffer`, which must hold mh_new_length(code, digest_len)
// bytes. Returns MH_E_NO_ERROR; MH_E_VARINT_NOT_SUPPORTED when code lies
// outside 0x00-0x7f, the codes one byte holds (negative codes and codes above
// 0xff included; tested first); MH_E_DIGSET_TOO_LONG when digest_len is above
// 127.
// On failure `buffer` is untouched. An empty digest is accepted and gives a
// 2-byte multihash, which the single-byte readers refuse (mh_decode reads it
// as an empty digest).
int mh_new(unsigned char* buffer, int code, const unsigned char* digest, std::size_t digest_len);

// mh_multihash_hash reads the hash function code (0-127) of the `len` bytes
// at `mh`. Returns the code; MH_E_TOO_SHORT when len <= 2, the digest length
// is 0, or the digest would run past the `len` bytes; or
// MH_E_VARINT_NOT_SUPPORTED (a header byte with its top bit set, tested
// before the digest length). No byte is read when len <= 2.
[[nodiscard]] int mh_multihash_hash(const unsigned char* mh, std::size_t len);

// mh_multihash_length reads the digest length (1-127) of the `len` bytes at
// `mh`, with the checks and error codes of mh_multihash_hash.
[[nodiscard]] int mh_multihash_length(const unsigned char* mh, std::size_t len);

// mh_multihash_digest locates the digest of the `len` bytes at `multihash`:
// on MH_E_NO_ERROR *digest points at byte 2 of the caller's own multihash (it
// is not copied and stays valid only as long as the caller's bytes do) and
// *digest_len holds the digest length. On a negative result, with the checks
// and codes of mh_multihash_hash, both outputs are left as they were.
[[nodiscard]] int mh_multihash_digest(const unsigned char* multihash, std::size_t len,
                                      const unsigned char** digest, std::size_t* digest_len);
