#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "repo/blockstore/store.h"

using namespace blockstore_impl;

namespace {

// Whether a failure of sendfile means that it does not take these
// descriptors (then the bytes are copied), not a failed write.
bool refused(int error) { return error == EINVAL || error == ENOSYS || error == ESPIPE; }

// Writes the data_sz bytes at `data` to `fd`: 0, or the errno.
int write_all(int fd, const unsigned char* data, std::size_t data_sz, std::uint64_t* sent) {
  while (data_sz > 0) {
    const ssize_t n = write(fd, data, data_sz);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data += n;
    data_sz -= static_cast<std::size_t>(n);
    *sent += static_cast<std::uint64_t>(n);
  }
  return 0;
}

// Sends the entry's bytes from the open pack `in` to `fd` with sendfile: 1;
// 0 when the pack ends first; 2 when sendfile refuses the descriptors
// before anything was sent; -1 with the errno in *error.
int send_packed(int in, const Entry& entry, int fd, std::uint64_t* sent, int* error) {
  auto at = static_cast<off_t>(entry.offset);
  std::uint64_t left = entry.size;
  while (left > 0) {
    const ssize_t n = sendfile(fd, in, &at, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (left == entry.size && refused(errno)) return 2;
      *error = errno;
      return -1;
    }
    if (n == 0) return 0;
    left -= static_cast<std::uint64_t>(n);
    *sent += static_cast<std::uint64_t>(n);
  }
  return 1;
}

// Sends a copy of the block, read (and with hash_on_read checked) by
// blockstore_get.
int send_copy(BlockStore* store, const unsigned char* multihash, std::size_t multihash_sz, int fd,
              std::uint64_t* sent, OsError* opt_error) {
  unsigned char* data = nullptr;
  std::size_t data_sz = 0;
  if (!blockstore_get(store, multihash, multihash_sz, &data, &data_sz, opt_error)) return 0;
  const int failed = write_all(fd, data, data_sz, sent);
  std::free(data);
  if (failed != 0) {
    os_error_set_errno(opt_error, failed, "cannot write the block");
    return 0;
  }
  return 1;
}

}  // namespace

int blockstore_send(BlockStore* store, const unsigned char* multihash, std::size_t multihash_sz,
                    int fd, std::uint64_t* opt_sent, OsError* opt_error) {
  const StoreUse use(store, false, opt_error);
  if (!use.ok) {
    if (opt_sent != nullptr) *opt_sent = 0;
    return 0;
  }
  std::uint64_t sent = 0;
  const auto done = [&](int result) {
    if (opt_sent != nullptr) *opt_sent = sent;
    return result;
  };
  if (!valid_multihash(multihash, multihash_sz, opt_error)) return done(0);
  const std::string key = block_key(multihash, multihash_sz);
  Entry entry;
  if (!lookup_stored(store, key, &entry, opt_error)) return done(0);
  // A file takes a copy: with the pack in the page cache, copy_file_range
  // and sendfile to a file went at half the speed of a read and a write
  // (1 GiB: 0.40 s against 0.22 s), which also checks the record's checksum.
  struct stat out {};
  if (entry.seq != 0 || store->hash_on_read || fstat(fd, &out) != 0 || S_ISREG(out.st_mode)) {
    return done(send_copy(store, multihash, multihash_sz, fd, &sent, opt_error));
  }
  std::shared_ptr<PackFile> file;
  const int opened = pack_open_file(store, entry.pack, &file, opt_error);
  if (opened == 0) {
    // A gc may have moved the block out of its pack since the lookup.
    return done(send_copy(store, multihash, multihash_sz, fd, &sent, opt_error));
  }
  if (opened < 0) return done(0);
  int error = 0;
  const int result = send_packed(file->fd, entry, fd, &sent, &error);
  if (result == 2) return done(send_copy(store, multihash, multihash_sz, fd, &sent, opt_error));
  if (result == 0) os_error_set(opt_error, EIO, "the block's bytes are missing from the store");
  if (result < 0) os_error_set_errno(opt_error, error, "cannot write the block");
  return done(result == 1 ? 1 : 0);
}
