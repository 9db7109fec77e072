#pragma once

// Trees of files as a tar stream: what the daemon's API carries for
// `zavu add -r` (the client's tree, to the daemon) and `zavu get` (a tree
// of the store, to the client). The format is POSIX ustar (IEEE Std
// 1003.1-2008, pax interchange format): 512-byte headers, data padded to
// 512 bytes, two zero blocks at the end, and a pax extended header ('x')
// before an entry whose name does not fit the header or whose size needs
// more than 11 octal digits. Standard tools read and write it (tar -x, tar
// -c --format=pax), so a user of the API needs nothing of ours.
//
// Only three kinds of entry exist: regular files ('0'), directories ('5')
// and symbolic links ('2'). Modes, owners and times are written as fixed
// values and ignored when read: the file graph keeps none of them.
//
// The reader is strict about what it must trust: header checksums, octal
// fields, the magic, the kinds, pax records' syntax, the sizes. Names must
// be relative paths of names that are not empty, "." or "..", without NUL;
// an entry's parent must be an earlier directory entry of the stream (the
// first entry is the top of the tree and has no parent in it).
//
// Results: 1 on success, 0 on failure with *opt_error filled (errno EINVAL
// and the reason for a stream that is not as above, else the failed call's
// errno).

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "zavu/os/error.h"

enum OsTarKind : int {
  OS_TAR_FILE = 0,
  OS_TAR_DIRECTORY = 1,
  OS_TAR_SYMLINK = 2,
};

// A sink for the writer: writes `size` bytes, returns 1 or 0 with errno set.
using OsTarWrite = int (*)(void* cls, const void* data, std::size_t size);

// os_tar_write_header writes the header of one entry (and a pax header
// before it when needed) named `name` (a relative path, '/'-separated) of
// kind `kind`; a file's `size` bytes must follow through os_tar_write_data,
// then os_tar_write_padding(size); a symbolic link carries `opt_target`.
[[nodiscard]] int os_tar_write_header(OsTarWrite write, void* cls, const std::string& name,
                                      OsTarKind kind, std::uint64_t size, const char* opt_target,
                                      OsError* opt_error);

// os_tar_write_padding writes the zero bytes that end a file of `size` bytes.
[[nodiscard]] int os_tar_write_padding(OsTarWrite write, void* cls, std::uint64_t size,
                                       OsError* opt_error);

// os_tar_write_end writes the two zero blocks that end the stream.
[[nodiscard]] int os_tar_write_end(OsTarWrite write, void* cls, OsError* opt_error);

// A source for the reader: reads up to `size` bytes, returns the count, 0 at
// the end of the input, -1 with errno set on an error.
using OsTarRead = long (*)(void* cls, void* buffer, std::size_t size);

// One entry read.
struct OsTarEntry {
  OsTarKind kind;
  std::string name;    // the relative path, checked
  std::uint64_t size;  // a file's bytes
  std::string target;  // a symbolic link's target
};

// The reader's state; zero-initialised before the first call.
struct OsTarReader {
  OsTarRead read;
  void* cls;
  std::uint64_t data_left;     // bytes of the current file not yet read
  std::uint64_t padding_left;  // its padding
  int entries;                 // entries read so far
  int ended;                   // the end blocks were read
  std::string directories;     // '\n'-joined names of the directories read
};

// os_tar_next skips what is left of the current file and reads the next
// entry into *entry. Returns 1 with an entry, 2 at the end of the stream
// (the two zero blocks), 0 on failure (a stream that ends without them is
// one).
[[nodiscard]] int os_tar_next(OsTarReader* reader, OsTarEntry* entry, OsError* opt_error);

// os_tar_read_data reads up to `size` bytes of the current file's data.
// Returns the count (0 at the file's end), -1 on failure (errno set).
long os_tar_read_data(OsTarReader* reader, void* buffer, std::size_t size);

// os_tar_extract reads a whole stream and makes its tree under the directory
// open at `dir_fd`, the top entry under the name `top` instead of its own,
// the rest under their names below it: directories 0755 and files 0644 less
// the umask (a null `top` keeps the top entry's own name, one name checked
// like the others), every name created relative to its parent's descriptor, never
// replacing anything (EEXIST) and never through a symbolic link, so that no
// entry of the stream can reach outside the tree it makes. Returns 1; 0
// with the reason, what was made so far left in place.
[[nodiscard]] int os_tar_extract(OsTarRead read, void* cls, int dir_fd, const char* top,
                                 OsError* opt_error);

// os_tar_remove removes the entry `name` of the directory open at `dir_fd`
// and, for a directory, everything below it, never following a symbolic
// link: what a failed or finished extraction leaves to clear. Best effort:
// what cannot be removed stays.
void os_tar_remove(int dir_fd, const char* name);
