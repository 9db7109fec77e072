#pragma once

// Multihash: a digest prefixed by one byte naming the hash function and one
// byte giving the digest's length (see generic.h for the layout).
//
// The writer mh_new fills a caller's buffer of mh_new_length bytes; the three
// readers validate the two header bytes before they answer. All return 0 or a
// non-negative answer on success and a negative MH_E_ code (errors.h) on
// failure, and touch no output on failure. Nothing is allocated and no state
// is kept, so every operation may run on any thread.
//
// The readers check the length byte against `len`, the number of bytes the
// caller holds: a digest that would run past them is refused with
// MH_E_TOO_SHORT. Bytes after the digest are the caller's and allowed.

#include <cstddef>

#include "mh/errors.h"
#include "mh/generic.h"
#include "mh/hashes.h"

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
// 2-byte multihash, which no reader accepts.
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
