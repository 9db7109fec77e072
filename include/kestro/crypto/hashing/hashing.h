#pragma once

// Hashing of content: the digests that name blocks, over OpenSSL's libcrypto
// (EVP), as raw digests or as multihash bytes, in one call or streamed. The
// functions are named by their multihash codes: identity (0x00, the digest is
// the data itself), SHA2-256 (0x12) and SHA2-512 (0x13). Any other code is
// refused with KESTRO_HASHING_E_UNKNOWN_FUNCTION.
//
// This library (which links the multihash library and OpenSSL's libcrypto)
// is separate from the crypto library's Mbed TLS SHA-256
// (sha256.h), so that code which only reads identifiers does not bring in
// OpenSSL, and code which hashes content runs at OpenSSL's speed (it uses the
// processor's SHA instructions where there are some).
//
// Results: 1 on success and a negative KESTRO_HASHING_E_ code on failure;
// kestro_crypto_hashing_verify also returns 0 for a block that does not match.
// Only 1 means success: test `== 1`, never for non-zero. Nothing is printed;
// kestro_crypto_hashing_result_text names each code.
//
// Ownership: a ContentHasher belongs to its caller (usually on its stack,
// cleared to zero before first use). kestro_crypto_hashing_init allocates the
// OpenSSL context the first time and reuses it on later calls, so one record
// hashes any number of blocks without allocating again;
// kestro_crypto_hashing_free releases it and is safe on a zeroed, half-built
// or already freed record. The one-shot functions keep one context per thread
// and allocate nothing after the first call on a thread. A record is used by
// one thread at a time; distinct records and the one-shot functions may be used
// on any number of threads at once.

#include <cstddef>

// Multihash codes of the functions computed here: MH_H_IDENTITY,
// MH_H_SHA2_256 and MH_H_SHA2_512 of the multihash library (mh/hashes.h),
// whose writer and reader this library uses for the multihash bytes.
inline constexpr int KESTRO_HASHING_IDENTITY = 0x00;
inline constexpr int KESTRO_HASHING_SHA2_256 = 0x12;
inline constexpr int KESTRO_HASHING_SHA2_512 = 0x13;

// KESTRO_HASHING_IDENTITY_MAX is the largest input the identity function
// accepts, in bytes: an identity "digest" is the data itself, and longer data
// must be hashed instead.
inline constexpr std::size_t KESTRO_HASHING_IDENTITY_MAX = 128;

// KESTRO_HASHING_DIGEST_MAX is room for any digest computed here: the
// identity's 128 bytes (SHA2-512 gives 64).
inline constexpr std::size_t KESTRO_HASHING_DIGEST_MAX = KESTRO_HASHING_IDENTITY_MAX;

// KESTRO_HASHING_MULTIHASH_MAX is room for any multihash written here:
// varint(code) (1 byte for these codes) + varint(digest length) (2 bytes for
// 128, 1 below) + the digest: 1 + 2 + 128 = 131.
inline constexpr std::size_t KESTRO_HASHING_MULTIHASH_MAX = 1 + 2 + KESTRO_HASHING_DIGEST_MAX;

// Result codes.
inline constexpr int KESTRO_HASHING_OK = 1;
// kestro_crypto_hashing_verify: the block's digest differs from the multihash's.
inline constexpr int KESTRO_HASHING_MISMATCH = 0;
// A function code this library cannot compute.
inline constexpr int KESTRO_HASHING_E_UNKNOWN_FUNCTION = -1;
// Identity input longer than KESTRO_HASHING_IDENTITY_MAX bytes.
inline constexpr int KESTRO_HASHING_E_TOO_LONG = -2;
// The output buffer is smaller than the digest or multihash.
inline constexpr int KESTRO_HASHING_E_CAPACITY = -3;
// Multihash bytes that are not one whole multihash: truncated, a non-minimal
// or over-long varint, or bytes after the digest.
inline constexpr int KESTRO_HASHING_E_MALFORMED = -4;
// A multihash of a known function whose digest length is not that function's
// (a truncated digest, which this node neither writes nor trusts).
inline constexpr int KESTRO_HASHING_E_DIGEST_LENGTH = -5;
// OpenSSL failed (memory ran out, or the function is not available).
inline constexpr int KESTRO_HASHING_E_LIBRARY = -6;
// kestro_crypto_hashing_update or _final on a record without a successful _init.
inline constexpr int KESTRO_HASHING_E_STATE = -7;

struct evp_md_ctx_st;  // OpenSSL's EVP_MD_CTX

// The state of one streamed digest. Fields are the library's; read none.
struct ContentHasher {
  int code;                  // function of the digest in progress
  int ready;                 // 1 between a successful _init and _final
  evp_md_ctx_st* md_ctx;     // kept across digests; null for a zeroed record
  std::size_t identity_len;  // bytes gathered for the identity function
  int identity_overflow;     // more than KESTRO_HASHING_IDENTITY_MAX bytes given
  unsigned char identity[KESTRO_HASHING_IDENTITY_MAX];
};

// kestro_crypto_hashing_digest_size gives the digest length of the function
// `code` in bytes: 32 for SHA2-256, 64 for SHA2-512, -1 for identity (the
// length of the data) and for any code not computed here.
[[nodiscard]] int kestro_crypto_hashing_digest_size(int code);

// kestro_crypto_hashing_supported returns 1 when `code` is a function
// computed here, else 0.
[[nodiscard]] int kestro_crypto_hashing_supported(int code);

// kestro_crypto_hashing_function_name gives the function's name
// ("identity", "sha2-256", "sha2-512"), or null for any other code. The text
// is a constant of the library.
[[nodiscard]] const char* kestro_crypto_hashing_function_name(int code);

// kestro_crypto_hashing_result_text gives a one-line English text for a
// result code ("unknown hash function"), a constant of the library.
[[nodiscard]] const char* kestro_crypto_hashing_result_text(int result);

// kestro_crypto_hashing_init starts a digest with the function `code` in
// `hasher`, a zeroed record or one used before (a digest in progress is
// dropped). Returns 1; KESTRO_HASHING_E_UNKNOWN_FUNCTION (the record keeps
// its context but cannot be updated); KESTRO_HASHING_E_LIBRARY when OpenSSL
// cannot make or start its context.
[[nodiscard]] int kestro_crypto_hashing_init(ContentHasher* hasher, int code);

// kestro_crypto_hashing_update adds the data_sz bytes at `data` (null allowed
// when data_sz is 0) to the digest in progress. Returns 1;
// KESTRO_HASHING_E_STATE without a successful _init since the last _final;
// KESTRO_HASHING_E_LIBRARY when OpenSSL fails. Identity input beyond
// KESTRO_HASHING_IDENTITY_MAX bytes is refused by _final, not here.
[[nodiscard]] int kestro_crypto_hashing_update(ContentHasher* hasher, const unsigned char* data,
                                               std::size_t data_sz);

// kestro_crypto_hashing_final writes the digest into digest[*digest_sz] and
// sets *digest_sz to its length. Returns 1; KESTRO_HASHING_E_CAPACITY when
// *digest_sz is too small; KESTRO_HASHING_E_TOO_LONG for identity input over
// the limit; KESTRO_HASHING_E_STATE; KESTRO_HASHING_E_LIBRARY. The digest
// ends with the call whatever the result: the next one needs _init. On
// failure `digest` and *digest_sz are unchanged.
[[nodiscard]] int kestro_crypto_hashing_final(ContentHasher* hasher, unsigned char* digest,
                                              std::size_t* digest_sz);

// kestro_crypto_hashing_final_multihash is kestro_crypto_hashing_final
// writing the whole multihash (varint code, varint length, digest) into
// multihash[*multihash_sz], with *multihash_sz set to its length.
// KESTRO_HASHING_MULTIHASH_MAX bytes always suffice.
[[nodiscard]] int kestro_crypto_hashing_final_multihash(ContentHasher* hasher,
                                                        unsigned char* multihash,
                                                        std::size_t* multihash_sz);

// kestro_crypto_hashing_free releases the record's OpenSSL context and clears
// the record. Safe on a zeroed or already freed record.
void kestro_crypto_hashing_free(ContentHasher* hasher);

// kestro_crypto_hashing_digest computes in one call the digest of the data_sz
// bytes at `data` with the function `code` into digest[*digest_sz], with the
// results and failure rules of kestro_crypto_hashing_final plus
// KESTRO_HASHING_E_UNKNOWN_FUNCTION.
[[nodiscard]] int kestro_crypto_hashing_digest(int code, const unsigned char* data,
                                               std::size_t data_sz, unsigned char* digest,
                                               std::size_t* digest_sz);

// kestro_crypto_hashing_multihash is kestro_crypto_hashing_digest writing the
// whole multihash, as kestro_crypto_hashing_final_multihash does.
[[nodiscard]] int kestro_crypto_hashing_multihash(int code, const unsigned char* data,
                                                  std::size_t data_sz, unsigned char* multihash,
                                                  std::size_t* multihash_sz);

// kestro_crypto_hashing_verify tells whether the data_sz bytes at `data` are
// the content named by the multihash_sz bytes at `multihash` (one whole
// multihash, nothing after it). Returns 1 when the digest matches;
// KESTRO_HASHING_MISMATCH (0) when it differs; KESTRO_HASHING_E_MALFORMED;
// KESTRO_HASHING_E_UNKNOWN_FUNCTION for a function not computed here, which
// therefore cannot be checked; KESTRO_HASHING_E_DIGEST_LENGTH;
// KESTRO_HASHING_E_TOO_LONG (an identity multihash over the limit);
// KESTRO_HASHING_E_LIBRARY. Only 1 is a match.
[[nodiscard]] int kestro_crypto_hashing_verify(const unsigned char* data, std::size_t data_sz,
                                               const unsigned char* multihash,
                                               std::size_t multihash_sz);
