#pragma once

// Tar archives of files, directories and symbolic links: a streaming writer
// and a strict streaming reader of the POSIX format (ustar headers, with a
// pax extended header for what a ustar header cannot hold: a path or link
// target that does not fit, a size of 8 GiB or more).
//
// The writer makes the same bytes for the same entries: owner 0, times 0,
// no user or group names. The reader takes POSIX ustar and pax headers only,
// every header checked (checksum, magic and version, octal fields, sizes);
// it refuses GNU's own format (magic "ustar  "; `tar --format=posix` makes
// the POSIX one), hard links, devices, fifos, sparse files and global pax
// headers, each with the reason. It checks the format, not the paths: a
// caller that writes entries out refuses absolute paths and ".." itself.
//
// Results: 1 on success, 0 on failure with *opt_error filled (opt_error may
// be null). The I/O callbacks report failures the same way.

#include <cstddef>
#include <cstdint>

#include "zavu/os/error.h"

// TAR_BLOCK is the size of a header and the unit entries are padded to.
inline constexpr std::size_t TAR_BLOCK = 512;

// TAR_PAX_MAX bounds the extended header the reader takes for one entry.
inline constexpr std::size_t TAR_PAX_MAX = 65536;

enum TarType { TAR_FILE, TAR_DIRECTORY, TAR_SYMLINK };

struct TarEntry {
  TarType type;
  const char* path;  // '/'-separated; a directory's without a trailing '/'
  std::size_t path_sz;
  const char* link;  // a symbolic link's target (null, 0 for the others)
  std::size_t link_sz;
  std::uint64_t size;  // a file's bytes; 0 for the others
  unsigned mode;       // permission bits, e.g. 0644
};

// ---- writing ----

// write takes all `sz` bytes or fails.
using TarWriteFn = int (*)(void* ctx, const unsigned char* data, std::size_t sz,
                           OsError* opt_error);

struct TarWriter {
  TarWriteFn write;
  void* ctx;
  std::uint64_t left;  // bytes of the current file still to come
  std::uint64_t size;  // the current file's size, for its padding
};

// tar_writer_init sets *writer to write through `write` and `ctx`.
void tar_writer_init(TarWriter* writer, TarWriteFn write, void* ctx);

// tar_write_entry writes the header of *entry (a pax header before it when
// needed). A file's `size` bytes follow through tar_write_data. Fails
// (EINVAL) for an empty path or one holding a NUL, or while the previous
// file still lacks bytes; else as the callback fails.
[[nodiscard]] int tar_write_entry(TarWriter* writer, const TarEntry* entry, OsError* opt_error);

// tar_write_data writes `sz` bytes of the current file; the padding follows
// its last byte. Fails (EINVAL) for more bytes than the file has left.
[[nodiscard]] int tar_write_data(TarWriter* writer, const unsigned char* data, std::size_t sz,
                                 OsError* opt_error);

// tar_write_end writes the two zero blocks that end an archive. Fails
// (EINVAL) while a file still lacks bytes.
[[nodiscard]] int tar_write_end(TarWriter* writer, OsError* opt_error);

// ---- reading ----

// read fills buf with `want` bytes; *got < want only at the end of input.
using TarReadFn = int (*)(void* ctx, unsigned char* buf, std::size_t want, std::size_t* got,
                          OsError* opt_error);

struct TarReader {
  TarReadFn read;
  void* ctx;
  std::uint64_t left;  // data bytes of the current entry not yet read
  std::uint64_t pad;   // padding after them
  char* path;          // malloc'd: the current entry's path and link
  char* link;
  std::uint64_t offset;  // bytes read so far, for messages
  int ended;             // the end of the archive was read
};

// tar_reader_init sets *reader to read through `read` and `ctx`.
void tar_reader_init(TarReader* reader, TarReadFn read, void* ctx);

// tar_read_next skips what is left of the current entry and reads the next
// header into *entry (its texts owned by the reader until the next call),
// or sets *end to 1 at the two zero blocks that end the archive. Fails
// (EINVAL, with the reason and the header's offset) for a header that is
// not as above, and for input that ends before the end of the archive.
[[nodiscard]] int tar_read_next(TarReader* reader, TarEntry* entry, int* end, OsError* opt_error);

// tar_read_data reads up to `cap` bytes of the current file into buf and
// sets *got; 0 at the file's end. Fails for input that ends inside it.
[[nodiscard]] int tar_read_data(TarReader* reader, unsigned char* buf, std::size_t cap,
                                std::size_t* got, OsError* opt_error);

// tar_reader_free releases what the reader holds; safe on a zeroed record.
void tar_reader_free(TarReader* reader);
