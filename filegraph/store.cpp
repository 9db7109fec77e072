#include "zavu/filegraph/store.h"

#include <cerrno>
#include <cstdlib>

namespace {

int null_put(void*, const FilegraphCid*, const unsigned char*, std::size_t, OsError*) { return 1; }
int null_commit(void*, OsError*) { return 1; }
int null_get(void*, const FilegraphCid* cid, FilegraphBuffer*, OsError* opt_error) {
  filegraph_store_missing(cid, opt_error);
  return 0;
}
int null_has(void*, const FilegraphCid*, OsError*) { return 0; }

constexpr FilegraphStore kNullStore = {nullptr, null_put, null_commit, null_get, null_has};

}  // namespace

const FilegraphStore* filegraph_store_null(void) { return &kNullStore; }

void filegraph_store_missing(const FilegraphCid* cid, OsError* opt_error) {
  char text[FILEGRAPH_CID_TEXT_MAX];
  if (filegraph_cid_text(cid, text, sizeof text) == 0) {
    os_error_set(opt_error, ENOENT, "block (not a CID) is not in the local store");
    return;
  }
  os_error_set(opt_error, ENOENT, "block %s is not in the local store", text);
}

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
