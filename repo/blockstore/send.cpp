#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "repo/blockstore/store.h"

using namespace blockstore_impl;

namespace {

// Whether a failure of sendfile means that it does not take these
// descriptors (then the bytes are written from the buffer), not a failed
// write.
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

// Sends the entry's bytes from the open pack `in` to `fd` with sendfile: 0;
// -1 when sendfile refuses the descriptors before anything was sent; else
// the errno (EIO when the pack ends first).
int send_range(int in, const Entry& entry, int fd, std::uint64_t* sent) {
  auto at = static_cast<off_t>(entry.offset);
  std::uint64_t left = entry.size;
  while (left > 0) {
    const ssize_t n = sendfile(fd, in, &at, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (left == entry.size && refused(errno)) return -1;
      return errno;
    }
    if (n == 0) return EIO;
    left -= static_cast<std::uint64_t>(n);
    *sent += static_cast<std::uint64_t>(n);
  }
  return 0;
}

// Sends the packed block at `entry`, read and checked against its record's
// checksum before any of it is written, so that a damaged record never
// leaves, whatever `fd` is. The check reads into a buffer each thread keeps
// (a block is at most BLOCKSTORE_BLOCK_MAX bytes: no fresh pages per
// block); a file gets that buffer written, a pipe or a socket the pack's
// bytes with sendfile (1 GiB to a pipe: 0.27 s, against 0.38 s writing the
// buffer and 0.30 s checking a mapping of the pack). 1; 0 when the pack is
// gone or shorter (EIO); -1 with the reason.
int send_packed(BlockStore* store, const Entry& entry, int fd, bool to_file, std::uint64_t* sent,
                OsError* opt_error) {
  thread_local std::vector<unsigned char> buffer;
  if (buffer.size() < entry.size) buffer.resize(entry.size);
  const int got = pack_read(store, entry, buffer.data(), opt_error);
  if (got != 1) return got;
  int failed = -1;
  if (!to_file) {
    std::shared_ptr<PackFile> file;
    const int opened = pack_open_file(store, entry.pack, &file, opt_error);
    if (opened != 1) {
      if (opened == 0) os_error_set(opt_error, EIO, "the block's bytes are missing from the store");
      return opened;
    }
    failed = send_range(file->fd, entry, fd, sent);
  }
  if (failed < 0) failed = write_all(fd, buffer.data(), entry.size, sent);
  if (failed != 0) {
    os_error_set_errno(opt_error, failed, "cannot write the block");
    return -1;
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
  if (entry.seq != 0 || store->hash_on_read) {
    return done(send_copy(store, multihash, multihash_sz, fd, &sent, opt_error));
  }
  // To a file sendfile and copy_file_range went at half the speed of a
  // write from memory (1 GiB with the pack in the page cache: 0.40 s
  // against 0.22 s).
  struct stat out {};
  const bool to_file = fstat(fd, &out) != 0 || S_ISREG(out.st_mode);
  const int result = send_packed(store, entry, fd, to_file, &sent, opt_error);
  if (result == 0 && sent == 0) {
    // A gc may have moved the block out of its pack since the lookup.
    return done(send_copy(store, multihash, multihash_sz, fd, &sent, opt_error));
  }
  return done(result == 1 ? 1 : 0);
}
