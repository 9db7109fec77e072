/*
 * Computes identity, SHA2-256 and SHA2-512 digests, bare or wrapped as a multihash, and checks
 * content against a given multihash. A ContentHasher goes through init, some updates and one
 * final; its ready flag is tested by update and finish, so a call out of order gets
 * KESTRO_HASHING_E_STATE. SHA-2 input streams through an OpenSSL context that the record keeps
 * from one digest to the next, while identity input is collected in the record itself. The
 * one-shot functions run the same steps on a record owned by the calling thread, and verify
 * compares the result of the one-shot digest.
 */
#include "kestro/crypto/hashing/hashing.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstdint>
#include <cstring>

#include "mh/hashes.h"
#include "mh/multihash.h"

// Codes go to the multihash library by a plain cast, with no translation table, so both sets of
// constants must agree.
static_assert(KESTRO_HASHING_IDENTITY == MH_H_IDENTITY &&
              KESTRO_HASHING_SHA2_256 == MH_H_SHA2_256 &&
              KESTRO_HASHING_SHA2_512 == MH_H_SHA2_512 &&
              KESTRO_HASHING_IDENTITY_MAX == MH_IDENTITY_MAX);

namespace {

// The SHA-2 functions, fetched once per process: handing EVP_sha256() to
// every init would make OpenSSL 3 look the implementation up again each time.
// The fetched records live until the process ends.
const EVP_MD* fetched_md(int code) {
  // The first call fetches both, whichever code it asks for, and C++ runs the initialization of a
  // local static once even when threads race. A null from a failed fetch is kept as well; init
  // reports it as KESTRO_HASHING_E_LIBRARY.
  static const EVP_MD* const sha2_256 = EVP_MD_fetch(nullptr, "SHA2-256", nullptr);
  static const EVP_MD* const sha2_512 = EVP_MD_fetch(nullptr, "SHA2-512", nullptr);
  switch (code) {
    case KESTRO_HASHING_SHA2_256:
      return sha2_256;
    case KESTRO_HASHING_SHA2_512:
      return sha2_512;
    default:
      return nullptr;
  }
}

// The digest of the record's identity input into out[*out_sz].
int final_identity(ContentHasher* hasher, unsigned char* out, std::size_t* out_sz) {
  // Update accepts oversized identity input without complaint, so this is where the caller learns
  // of it.
  if (hasher->identity_overflow) return KESTRO_HASHING_E_TOO_LONG;
  if (*out_sz < hasher->identity_len) return KESTRO_HASHING_E_CAPACITY;
  // An empty identity digest is valid; the test keeps memcpy from being handed a null out, which
  // is undefined even for zero bytes.
  if (hasher->identity_len > 0) std::memcpy(out, hasher->identity, hasher->identity_len);
  *out_sz = hasher->identity_len;
  return KESTRO_HASHING_OK;
}

// Ends the digest in progress, writing it into out[*out_sz]; the record is
// no longer ready afterwards, whatever the result.
int finish(ContentHasher* hasher, unsigned char* out, std::size_t* out_sz) {
  if (!hasher->ready) return KESTRO_HASHING_E_STATE;
  // Cleared ahead of the capacity checks, so a caller whose buffer was too small must init and
  // feed the content again.
  hasher->ready = 0;
  if (hasher->code == KESTRO_HASHING_IDENTITY) return final_identity(hasher, out, out_sz);
  const int size = kestro_crypto_hashing_digest_size(hasher->code);
  // Tested while still signed: cast to size_t, -1 would become a huge size.
  if (size < 0) return KESTRO_HASHING_E_STATE;
  // EVP_DigestFinal_ex is not told the capacity and writes the whole digest, 32 bytes for SHA2-256
  // and 64 for SHA2-512, so the room must be checked first.
  if (*out_sz < static_cast<std::size_t>(size)) return KESTRO_HASHING_E_CAPACITY;
  unsigned int written = 0;
  if (EVP_DigestFinal_ex(hasher->md_ctx, out, &written) != 1 ||
      written != static_cast<unsigned int>(size)) {
    return KESTRO_HASHING_E_LIBRARY;
  }
  *out_sz = written;
  return KESTRO_HASHING_OK;
}

// Finishes into a local buffer, because mh_encode needs the complete digest and its length to
// build the multihash. *multihash_sz is the capacity on entry and becomes the length only on
// success. A multihash buffer that is too small is noticed after finish, when the digest is
// already spent.
int finish_multihash(ContentHasher* hasher, unsigned char* multihash, std::size_t* multihash_sz) {
  unsigned char digest[KESTRO_HASHING_DIGEST_MAX];
  std::size_t digest_sz = sizeof digest;
  const int code = hasher->code;
  const int result = finish(hasher, digest, &digest_sz);
  if (result != KESTRO_HASHING_OK) return result;
  std::size_t written = 0;
  const int encoded = mh_encode(static_cast<std::uint64_t>(code), digest, digest_sz, multihash,
                                *multihash_sz, &written);
  if (encoded == MH_E_BUFFER_TOO_SMALL) return KESTRO_HASHING_E_CAPACITY;
  if (encoded != MH_E_NO_ERROR) return KESTRO_HASHING_E_LIBRARY;
  *multihash_sz = written;
  return KESTRO_HASHING_OK;
}

// One record per thread for the one-shot functions, released when the thread
// ends.
struct ThreadHasher {
  // The braces zero the record, and init depends on that: it reads md_ctx to decide whether to
  // allocate a context.
  ContentHasher hasher{};
  ~ThreadHasher() { kestro_crypto_hashing_free(&hasher); }
};

// No lock is needed, since threads never share the record. Each one-shot call starts with init, so
// nothing from the previous call on this thread carries over except the allocated context.
ContentHasher* thread_hasher() {
  thread_local ThreadHasher holder;
  return &holder.hasher;
}

}  // namespace

// Names and digest sizes come from the multihash library's table of
// functions; which of them are computed is this library's own list.
int kestro_crypto_hashing_digest_size(int code) {
  // Identity has no fixed size, its digest being as long as the content, so it gets -1 just as an
  // unsupported code does.
  if (code == KESTRO_HASHING_IDENTITY || !kestro_crypto_hashing_supported(code)) return -1;
  return mh_function_digest_size(static_cast<std::uint64_t>(code));
}

int kestro_crypto_hashing_supported(int code) {
  return code == KESTRO_HASHING_IDENTITY || code == KESTRO_HASHING_SHA2_256 ||
                 code == KESTRO_HASHING_SHA2_512
             ? 1
             : 0;
}

const char* kestro_crypto_hashing_function_name(int code) {
  // A code that the multihash library could name still gets null when this library does not
  // compute it.
  if (!kestro_crypto_hashing_supported(code)) return nullptr;
  return mh_function_name(static_cast<std::uint64_t>(code));
}

const char* kestro_crypto_hashing_result_text(int result) {
  switch (result) {
    case KESTRO_HASHING_OK:
      return "success";
    case KESTRO_HASHING_MISMATCH:
      return "the content does not match its hash";
    case KESTRO_HASHING_E_UNKNOWN_FUNCTION:
      return "unknown hash function";
    case KESTRO_HASHING_E_TOO_LONG:
      // The limit is spelled out in this text, so it must be kept in step with
      // KESTRO_HASHING_IDENTITY_MAX.
      return "identity hash of more than 128 bytes";
    case KESTRO_HASHING_E_CAPACITY:
      return "output buffer too small";
    case KESTRO_HASHING_E_MALFORMED:
      return "malformed multihash";
    case KESTRO_HASHING_E_DIGEST_LENGTH:
      return "digest length does not match the hash function";
    case KESTRO_HASHING_E_LIBRARY:
      return "the hashing library failed";
    case KESTRO_HASHING_E_STATE:
      return "hash used before it was started";
    default:
      return "unknown hashing result";
  }
}

// Starts a digest, dropping one left unfinished. The record must have been zeroed before its first
// init, because md_ctx is read here; after that it can be started again without a free in between.
int kestro_crypto_hashing_init(ContentHasher* hasher, int code) {
  // Dropped first, so that each error return below leaves a record that update and final refuse.
  hasher->ready = 0;
  hasher->code = code;
  hasher->identity_len = 0;
  hasher->identity_overflow = 0;
  if (code == KESTRO_HASHING_IDENTITY) {
    hasher->ready = 1;
    return KESTRO_HASHING_OK;
  }
  if (!kestro_crypto_hashing_supported(code)) return KESTRO_HASHING_E_UNKNOWN_FUNCTION;
  const EVP_MD* md = fetched_md(code);
  if (md == nullptr) return KESTRO_HASHING_E_LIBRARY;
  // Allocated by the record's first SHA-2 digest and reused by later ones; EVP_DigestInit_ex2
  // resets whatever state it held.
  if (hasher->md_ctx == nullptr) {
    hasher->md_ctx = EVP_MD_CTX_new();
    if (hasher->md_ctx == nullptr) return KESTRO_HASHING_E_LIBRARY;
  }
  if (EVP_DigestInit_ex2(hasher->md_ctx, md, nullptr) != 1) return KESTRO_HASHING_E_LIBRARY;
  hasher->ready = 1;
  return KESTRO_HASHING_OK;
}

int kestro_crypto_hashing_update(ContentHasher* hasher, const unsigned char* data,
                                 std::size_t data_sz) {
  if (!hasher->ready) return KESTRO_HASHING_E_STATE;
  // Returning early lets data be null when data_sz is 0.
  if (data_sz == 0) return KESTRO_HASHING_OK;
  if (hasher->code == KESTRO_HASHING_IDENTITY) {
    // identity_len never passes the limit, so the subtraction cannot wrap, whereas identity_len +
    // data_sz could. With a limit of 128 and 100 bytes held, 28 more fit and 29 set the flag. Once
    // it is set, later pieces are dropped even if they would fit, and the error waits for the
    // final call.
    if (hasher->identity_overflow || data_sz > KESTRO_HASHING_IDENTITY_MAX - hasher->identity_len) {
      hasher->identity_overflow = 1;
      return KESTRO_HASHING_OK;
    }
    std::memcpy(hasher->identity + hasher->identity_len, data, data_sz);
    hasher->identity_len += data_sz;
    return KESTRO_HASHING_OK;
  }
  if (EVP_DigestUpdate(hasher->md_ctx, data, data_sz) != 1) {
    // The context can no longer give a meaningful digest, so final must refuse it.
    hasher->ready = 0;
    return KESTRO_HASHING_E_LIBRARY;
  }
  return KESTRO_HASHING_OK;
}

int kestro_crypto_hashing_final(ContentHasher* hasher, unsigned char* digest,
                                std::size_t* digest_sz) {
  return finish(hasher, digest, digest_sz);
}

int kestro_crypto_hashing_final_multihash(ContentHasher* hasher, unsigned char* multihash,
                                          std::size_t* multihash_sz) {
  return finish_multihash(hasher, multihash, multihash_sz);
}

// Works on a zeroed record too, as EVP_MD_CTX_free accepts null. OPENSSL_cleanse is a wipe the
// compiler may not drop, and the memset leaves md_ctx null, so the record can be freed again or go
// back to init.
void kestro_crypto_hashing_free(ContentHasher* hasher) {
  EVP_MD_CTX_free(hasher->md_ctx);
  OPENSSL_cleanse(hasher->identity, sizeof hasher->identity);
  std::memset(hasher, 0, sizeof *hasher);
}

int kestro_crypto_hashing_digest(int code, const unsigned char* data, std::size_t data_sz,
                                 unsigned char* digest, std::size_t* digest_sz) {
  ContentHasher* hasher = thread_hasher();
  int result = kestro_crypto_hashing_init(hasher, code);
  if (result == KESTRO_HASHING_OK) result = kestro_crypto_hashing_update(hasher, data, data_sz);
  if (result == KESTRO_HASHING_OK) return finish(hasher, digest, digest_sz);
  hasher->ready = 0;
  return result;
}

int kestro_crypto_hashing_multihash(int code, const unsigned char* data, std::size_t data_sz,
                                    unsigned char* multihash, std::size_t* multihash_sz) {
  ContentHasher* hasher = thread_hasher();
  int result = kestro_crypto_hashing_init(hasher, code);
  if (result == KESTRO_HASHING_OK) result = kestro_crypto_hashing_update(hasher, data, data_sz);
  if (result == KESTRO_HASHING_OK) return finish_multihash(hasher, multihash, multihash_sz);
  hasher->ready = 0;
  return result;
}

int kestro_crypto_hashing_verify(const unsigned char* data, std::size_t data_sz,
                                 const unsigned char* multihash, std::size_t multihash_sz) {
  Multihash parsed{};
  if (mh_decode(multihash, multihash_sz, &parsed, nullptr) != MH_E_NO_ERROR) {
    return KESTRO_HASHING_E_MALFORMED;
  }
  // The range test must precede the cast: a code exactly 2^32 above a supported one would narrow
  // to it and be accepted.
  if (parsed.code > 0x7fffffff || !kestro_crypto_hashing_supported(static_cast<int>(parsed.code))) {
    return KESTRO_HASHING_E_UNKNOWN_FUNCTION;
  }
  const int function = static_cast<int>(parsed.code);
  const std::size_t length = parsed.digest_size;
  if (function == KESTRO_HASHING_IDENTITY) {
    // Lengths are judged before any hashing, so a multihash that cannot be right costs no pass
    // over the data.
    if (length > KESTRO_HASHING_IDENTITY_MAX) return KESTRO_HASHING_E_TOO_LONG;
  } else if (length != static_cast<std::size_t>(kestro_crypto_hashing_digest_size(function))) {
    return KESTRO_HASHING_E_DIGEST_LENGTH;
  }
  unsigned char digest[KESTRO_HASHING_DIGEST_MAX];
  std::size_t digest_sz = sizeof digest;
  const int result = kestro_crypto_hashing_digest(function, data, data_sz, digest, &digest_sz);
  // Identity data longer than the limit cannot match a digest within it.
  if (result == KESTRO_HASHING_E_TOO_LONG) return KESTRO_HASHING_MISMATCH;
  if (result != KESTRO_HASHING_OK) return result;
  // This matters for identity, whose digest is as long as the data: five bytes of content cannot
  // match a four-byte digest. It also gives the comparison below equal lengths.
  if (digest_sz != length) return KESTRO_HASHING_MISMATCH;
  // CRYPTO_memcmp takes the same time wherever the first difference lies.
  return CRYPTO_memcmp(digest, parsed.digest, digest_sz) == 0 ? KESTRO_HASHING_OK
                                                              : KESTRO_HASHING_MISMATCH;
}
