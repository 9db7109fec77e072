/*
 * Provides a store that keeps nothing, and the helpers that stores share: naming a block by its
 * CID, reporting an absent block and managing a growable buffer. A put on the null store computes
 * the CID and drops the bytes, so a caller can learn the CID of a tree without saving it. Both
 * ways of naming a block end in filegraph_cid_of_multihash, one after hashing the block and the
 * other with a multihash from the caller.
 */
#include "zavu/filegraph/store.h"

#include <cerrno>
#include <cstdlib>

#include "kestro/crypto/hashing/hashing.h"

namespace {

int null_put(void*, const unsigned char* block, std::size_t block_sz, int version,
             std::uint64_t codec, CidBinary* cid, OsError* opt_error) {
  return filegraph_cid_of_block(block, block_sz, version, codec, cid, opt_error);
}
// Relies on the caller's multihash; the block isn't hashed to compare.
int null_put_hashed(void*, const unsigned char*, std::size_t, const unsigned char* multihash,
                    std::size_t multihash_sz, int version, std::uint64_t codec, CidBinary* cid,
                    OsError* opt_error) {
  return filegraph_cid_of_multihash(multihash, multihash_sz, version, codec, cid, opt_error);
}
int null_commit(void*, OsError*) { return 1; }
int null_get(void*, const CidBinary* cid, FilegraphBuffer*, OsError* opt_error) {
  filegraph_store_missing(cid, opt_error);
  return 0;
}
int null_has(void*, const CidBinary*, OsError*) { return 0; }

// Initialized by position, so the order must follow the members of FilegraphStore.
constexpr FilegraphStore kNullStore = {nullptr,  null_put,        null_commit, null_get,
                                       null_has, null_put_hashed, nullptr,     nullptr};

}  // namespace

const FilegraphStore* filegraph_store_null(void) { return &kNullStore; }

int filegraph_cid_of_block(const unsigned char* block, std::size_t block_sz, int version,
                           std::uint64_t codec, CidBinary* cid, OsError* opt_error) {
  unsigned char mh[KESTRO_HASHING_MULTIHASH_MAX];
  // Passed in as the capacity of mh and read back as the length used.
  std::size_t mh_sz = sizeof mh;
  const int hashed =
      kestro_crypto_hashing_multihash(KESTRO_HASHING_SHA2_256, block, block_sz, mh, &mh_sz);
  if (hashed != KESTRO_HASHING_OK) {
    // The hashing result isn't an errno value, so the code is 0 and the text carries the cause.
    os_error_set(opt_error, 0, "cannot hash a block: %s",
                 kestro_crypto_hashing_result_text(hashed));
    return 0;
  }
  return filegraph_cid_of_multihash(mh, mh_sz, version, codec, cid, opt_error);
}

int filegraph_cid_of_multihash(const unsigned char* multihash, std::size_t multihash_sz,
                               int version, std::uint64_t codec, CidBinary* cid,
                               OsError* opt_error) {
  // Not every combination has a CID: version 0 stands for dag-pb with SHA2-256, so a raw block
  // needs version 1.
  if (cid_binary_make(version, codec, multihash, multihash_sz, cid) == 0) {
    os_error_set(opt_error, EINVAL, "no version %d CID names a block of codec 0x%llx", version,
                 static_cast<unsigned long long>(codec));
    return 0;
  }
  return 1;
}

// Uses ENOENT, as a missing directory entry does; the walk's result code tells the two apart.
void filegraph_store_missing(const CidBinary* cid, OsError* opt_error) {
  os_error_set(opt_error, ENOENT, "block %s is not in the local store", cid_binary_text(cid).text);
}

// Grows to exactly cap and doesn't shrink: with 100 bytes held, a request for 80 changes nothing
// and one for 300 reallocates. Growth may move the bytes, so pointers into them become invalid. On
// failure the old buffer and its capacity remain.
int filegraph_buffer_reserve(FilegraphBuffer* buf, std::size_t cap) {
  if (buf->cap >= cap) return 1;
  auto* bytes = static_cast<unsigned char*>(std::realloc(buf->bytes, cap));
  if (bytes == nullptr) return 0;
  buf->bytes = bytes;
  buf->cap = cap;
  return 1;
}

void filegraph_buffer_free(FilegraphBuffer* buf) {
  std::free(buf->bytes);
  *buf = FilegraphBuffer{};
}
