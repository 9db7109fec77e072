// POSIX ustar with pax extended headers: the writer of three kinds of entry
// and a strict reader and extractor of them.

#include "zavu/os/tar.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <string_view>
#include <vector>

namespace {

// The stream moves in whole blocks: a header fills one, and data is zero-padded up to the next
// boundary, so every header starts at a multiple of 512.
constexpr std::size_t kBlock = 512;
// That is 8589934591, one byte under 8 GiB. A larger size travels in a pax "size" record, and the
// header field then holds 0.
constexpr std::uint64_t kMaxOctalSize = 077777777777ULL;  // 11 octal digits
// A pax header longer than this is refused: names are at most PATH_MAX.
constexpr std::uint64_t kMaxPaxBytes = 65536;

struct Header {
  unsigned char b[kBlock];
};

// Fills the field from its last digit backwards. With width 8 and value 0644 it leaves "0000644"
// and a NUL. Digits that do not fit are dropped silently, so the caller must keep the value in
// range.
void put_octal(unsigned char* field, std::size_t width, std::uint64_t value) {
  // width - 1 digits, zero-padded, and a NUL.
  for (std::size_t i = width - 1; i-- > 0;) {
    field[i] = static_cast<unsigned char>('0' + (value & 7));
    value >>= 3;
  }
  field[width - 1] = '\0';
}

// Adds no NUL and leaves the rest of the field as it was. It relies on the header starting zeroed
// and on callers cutting the text to 99 bytes.
void put_text(unsigned char* field, std::size_t width, std::string_view text) {
  std::memcpy(field, text.data(), std::min(width, text.size()));
}

unsigned checksum_of(const unsigned char* block) {
  unsigned sum = 0;
  for (std::size_t i = 0; i < kBlock; ++i) {
    // The checksum field counts as eight spaces whatever it holds, so the same function serves for
    // sealing a header and for verifying one that was read.
    sum += i >= 148 && i < 156 ? ' ' : block[i];
  }
  return sum;
}

void seal(Header* h) {
  std::memset(h->b + 148, ' ', 8);
  const unsigned sum = checksum_of(h->b);
  // Six digits are enough: the largest sum is 504 * 255 + 8 * 32 = 128776, below 8^6 = 262144.
  put_octal(h->b + 148, 7, sum);  // six digits and a NUL, then the space
  h->b[155] = ' ';
}

Header make_header(std::string_view name, char type, std::uint64_t size, std::string_view link) {
  Header h{};
  put_text(h.b, 100, name);
  // Modes depend on the type alone, and owner, group and time are written as 0, so the header
  // bytes depend only on the name, type, size and link.
  put_octal(h.b + 100, 8, type == '5' ? 0755 : type == '2' ? 0777 : 0644);
  put_octal(h.b + 108, 8, 0);
  put_octal(h.b + 116, 8, 0);
  put_octal(h.b + 124, 12, size);
  put_octal(h.b + 136, 12, 0);
  h.b[156] = static_cast<unsigned char>(type);
  put_text(h.b + 157, 100, link);
  // The literal is split because "\000" in one piece would be a single octal escape, and the
  // version digits "00" would be lost.
  std::memcpy(h.b + 257,
              "ustar\0"
              "00",
              8);
  // Must come last: the checksum covers every other field, so a later change to the header would
  // make it wrong.
  seal(&h);
  return h;
}

// One pax record, "<len> <key>=<value>\n", <len> counting itself.
void add_record(std::string* out, std::string_view key, std::string_view value) {
  const std::size_t body = 1 + key.size() + 1 + value.size() + 1;
  // The length includes its own digits, so it is raised until it agrees with itself. With a body
  // of 98, 99 gives 2 + 98 = 100, 100 gives 3 + 98 = 101, and 101 stays.
  std::size_t len = body + 1;
  while (std::to_string(len).size() + body != len) len = std::to_string(len).size() + body;
  *out += std::to_string(len);
  *out += ' ';
  *out += key;
  *out += '=';
  *out += value;
  *out += '\n';
}

// The callback must return 1 for a complete write. Any other result is a failure, described by the
// errno it left.
int write_all(OsTarWrite write, void* cls, const void* data, std::size_t size, OsError* opt_error) {
  if (write(cls, data, size) == 1) return 1;
  os_error_set_errno(opt_error, errno, "cannot write the tar stream");
  return 0;
}

const unsigned char kZeros[kBlock] = {};

// Returns 0, the failure value of os_tar_next and os_tar_extract, so that both can return the call
// itself.
int invalid(OsError* opt_error, const char* what) {
  os_error_set(opt_error, EINVAL, "not a tree this node can read: %s", what);
  return 0;
}

// Reads exactly `size` bytes; 1, 0 at a clean end before any byte, -1 on an
// error or an end in the middle (errno set).
int read_exact(OsTarReader* reader, void* buffer, std::size_t size) {
  std::size_t got = 0;
  while (got < size) {
    const long n = reader->read(reader->cls, static_cast<char*>(buffer) + got, size - got);
    if (n < 0) return -1;
    // An end before the first byte is left to the caller to judge, since it may fall between two
    // blocks. After some bytes it is a truncation, reported as EPIPE.
    if (n == 0) {
      if (got == 0) return 0;
      errno = EPIPE;
      return -1;
    }
    got += static_cast<std::size_t>(n);
  }
  return 1;
}

// Reads and discards instead of seeking, so the stream may be a pipe. Any end of the stream before
// `size` bytes is a failure here.
int skip(OsTarReader* reader, std::uint64_t size) {
  char scratch[4096];
  while (size > 0) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(size, sizeof scratch));
    if (read_exact(reader, scratch, n) != 1) return 0;
    size -= n;
  }
  return 1;
}

bool all_zero(const unsigned char* block) {
  return std::all_of(block, block + kBlock, [](unsigned char c) { return c == 0; });
}

// An octal field: digits, then NULs or spaces.
bool read_octal(const unsigned char* field, std::size_t width, std::uint64_t* value) {
  std::size_t i = 0;
  while (i < width && field[i] == ' ') ++i;
  std::uint64_t v = 0;
  std::size_t digits = 0;
  for (; i < width && field[i] >= '0' && field[i] <= '7'; ++i, ++digits) {
    // Stops before the multiplication could overflow: with v below 2^60, v * 8 + 7 is still below
    // 2^63.
    if (v >> 60) return false;
    v = v * 8 + (field[i] - '0');
  }
  for (; i < width; ++i) {
    if (field[i] != '\0' && field[i] != ' ') return false;
  }
  // A field of only spaces or NULs is refused, not taken for 0.
  if (digits == 0) return false;
  *value = v;
  return true;
}

// A field filled to its last byte has no NUL, so the length is bounded by the width.
std::string field_text(const unsigned char* field, std::size_t width) {
  return std::string(reinterpret_cast<const char*>(field),
                     strnlen(reinterpret_cast<const char*>(field), width));
}

// A name's parts must each be a name a directory can hold.
bool good_path(std::string_view path) {
  if (path.empty() || path.front() == '/') return false;
  while (true) {
    const std::size_t slash = path.find('/');
    const std::string_view part = path.substr(0, slash);
    if (part.empty() || part == "." || part == ".." || part.find('\0') != std::string_view::npos)
      return false;
    if (slash == std::string_view::npos) return true;
    path.remove_prefix(slash + 1);
  }
}

// What the pax headers before an entry say of it. The flags tell an absent record from an empty
// value: an empty path still replaces the header's name, and is then refused.
struct Pax {
  bool has_path = false;
  std::string path;
  bool has_link = false;
  std::string link;
  bool has_size = false;
  std::uint64_t size = 0;
};

bool parse_pax(std::string_view data, Pax* pax) {
  while (!data.empty()) {
    std::size_t len = 0;
    const auto r = std::from_chars(data.data(), data.data() + data.size(), len);
    // The length is checked against what is left before it is used to cut the record, and a length
    // of 0 would never advance the loop.
    if (r.ec != std::errc() || len == 0 || len > data.size()) return false;
    const std::string_view record = data.substr(0, len);
    const std::size_t space = record.find(' ');
    if (space == std::string_view::npos || record.back() != '\n') return false;
    // Drops the length, the space and the newline. For "12 path=a/b\n" the space is at 2, so this
    // takes 12 - 2 - 2 = 8 characters, "path=a/b". The final newline lies after the space, so the
    // subtraction cannot wrap.
    const std::string_view kv = record.substr(space + 1, record.size() - space - 2);
    const std::size_t eq = kv.find('=');
    if (eq == std::string_view::npos) return false;
    const std::string_view key = kv.substr(0, eq);
    const std::string_view value = kv.substr(eq + 1);
    // A repeated key overwrites the earlier value, and keys not handled here are ignored.
    if (key == "path") {
      pax->has_path = true;
      pax->path = value;
    } else if (key == "linkpath") {
      pax->has_link = true;
      pax->link = value;
    } else if (key.rfind("GNU.sparse", 0) == 0) {
      // A sparse file's map would be read as its bytes.
      return false;
    } else if (key == "size") {
      const auto s = std::from_chars(value.data(), value.data() + value.size(), pax->size);
      if (s.ec != std::errc() || s.ptr != value.data() + value.size()) return false;
      pax->has_size = true;
    }
    data.remove_prefix(len);
  }
  return true;
}

}  // namespace

// Writes only the headers. For a file the caller then writes exactly `size` bytes and calls
// os_tar_write_padding with the same size; os_tar_write_end follows the last entry.
int os_tar_write_header(OsTarWrite write, void* cls, const std::string& name, OsTarKind kind,
                        std::uint64_t size, const char* opt_target, OsError* opt_error) {
  const char type = kind == OS_TAR_DIRECTORY ? '5' : kind == OS_TAR_SYMLINK ? '2' : '0';
  std::string full = name;
  if (kind == OS_TAR_DIRECTORY) full += '/';
  const std::string_view target = opt_target != nullptr ? opt_target : "";
  if (kind != OS_TAR_FILE) size = 0;
  std::string pax;
  // The limit leaves room for a NUL in the 100-byte field. The slash of a directory counts, so a
  // directory name of 99 bytes already needs a record.
  if (full.size() >= 100) add_record(&pax, "path", full);
  if (target.size() >= 100) add_record(&pax, "linkpath", target);
  if (size > kMaxOctalSize) add_record(&pax, "size", std::to_string(size));
  if (!pax.empty()) {
    const Header x = make_header("PaxHeaders/entry", 'x', pax.size(), "");
    if (write_all(write, cls, x.b, kBlock, opt_error) == 0 ||
        write_all(write, cls, pax.data(), pax.size(), opt_error) == 0 ||
        os_tar_write_padding(write, cls, pax.size(), opt_error) == 0) {
      return 0;
    }
  }
  // Values that went into pax records are cut to 99 bytes, or to 0 for the size. A pax reader puts
  // the records in their place.
  const Header h = make_header(full.size() >= 100 ? std::string_view(full).substr(0, 99) : full,
                               type, size > kMaxOctalSize ? 0 : size,
                               target.size() >= 100 ? target.substr(0, 99) : target);
  return write_all(write, cls, h.b, kBlock, opt_error);
}

int os_tar_write_padding(OsTarWrite write, void* cls, std::uint64_t size, OsError* opt_error) {
  // For 1300 bytes, 1300 % 512 = 276 and the padding is 236. The outer remainder turns 512 into 0
  // when the size is already a multiple, as for 1024 or 0.
  const std::size_t pad = static_cast<std::size_t>((kBlock - size % kBlock) % kBlock);
  return pad == 0 || write_all(write, cls, kZeros, pad, opt_error);
}

int os_tar_write_end(OsTarWrite write, void* cls, OsError* opt_error) {
  return write_all(write, cls, kZeros, kBlock, opt_error) &&
         write_all(write, cls, kZeros, kBlock, opt_error);
}

// Returns 1 with an entry, 2 at the end and 0 on an error. Each turn of the loop reads one header
// block: pax headers are gathered into `pax`, and the first header of another type completes the
// entry.
int os_tar_next(OsTarReader* reader, OsTarEntry* entry, OsError* opt_error) {
  if (reader->ended) return 2;
  // The caller may have read all, some or none of the previous entry's data; what remains must be
  // passed to reach the next header.
  if (skip(reader, reader->data_left + reader->padding_left) == 0) {
    os_error_set_errno(opt_error, errno, "cannot read the tar stream");
    return 0;
  }
  reader->data_left = reader->padding_left = 0;
  Pax pax;
  bool have_pax = false;
  for (;;) {
    Header h{};
    const int got = read_exact(reader, h.b, kBlock);
    if (got < 0) {
      os_error_set_errno(opt_error, errno, "cannot read the tar stream");
      return 0;
    }
    // Without this, a stream cut off exactly between two entries would pass for a complete one.
    if (got == 0) return invalid(opt_error, "the tar stream ends without its end blocks");
    // Tested before the checksum, because a zero block has no digits in its checksum field and
    // would be refused as damaged.
    if (all_zero(h.b)) {
      const int second = read_exact(reader, h.b, kBlock);
      // A pax header must be followed by the entry it describes, so one pending at the end is an
      // error too.
      if (second != 1 || !all_zero(h.b) || have_pax) {
        return invalid(opt_error, "the tar stream ends with a broken end block");
      }
      reader->ended = 1;
      return 2;
    }
    std::uint64_t sum = 0;
    if (!read_octal(h.b + 148, 8, &sum) || sum != checksum_of(h.b)) {
      return invalid(opt_error, "a tar header's checksum is wrong");
    }
    const bool posix = std::memcmp(h.b + 257,
                                   "ustar\0"
                                   "00",
                                   8) == 0;
    const bool gnu = std::memcmp(h.b + 257, "ustar  \0", 8) == 0;
    if (!posix && !gnu) return invalid(opt_error, "a tar header is not ustar");
    std::uint64_t size = 0;
    // A set high bit marks the base-256 form that GNU tar uses for large sizes.
    if ((h.b[124] & 0x80) != 0 || !read_octal(h.b + 124, 12, &size)) {
      return invalid(opt_error, "a tar header's size is not octal (write the tar as pax)");
    }
    const char type = static_cast<char>(h.b[156]);
    if (type == 'x' || type == 'g') {
      // Checked before the allocation, so that a header cannot ask for an arbitrarily large
      // buffer.
      if (size > kMaxPaxBytes) return invalid(opt_error, "a pax header is too large");
      std::string data(static_cast<std::size_t>(size), '\0');
      if (read_exact(reader, data.data(), data.size()) != 1 ||
          skip(reader, (kBlock - size % kBlock) % kBlock) == 0) {
        os_error_set_errno(opt_error, errno, "cannot read the tar stream");
        return 0;
      }
      if (type == 'g') continue;  // defaults for every entry: nothing of ours
      if (!parse_pax(data, &pax)) {
        return invalid(opt_error, "a pax header is malformed or describes a sparse file");
      }
      have_pax = true;
      continue;
    }
    OsTarKind kind = OS_TAR_FILE;
    // A NUL type is the pre-POSIX mark of a regular file.
    if (type == '0' || type == '\0') {
      kind = OS_TAR_FILE;
    } else if (type == '5') {
      kind = OS_TAR_DIRECTORY;
    } else if (type == '2') {
      kind = OS_TAR_SYMLINK;
    } else {
      return invalid(opt_error,
                     "an entry is neither a file, a directory nor a symbolic link (or uses a "
                     "tar extension: write the tar as pax)");
    }
    std::string name;
    if (pax.has_path) {
      name = pax.path;
    } else {
      // Only POSIX headers keep a name prefix at 345; the old GNU format uses those bytes for
      // other fields. Prefix "a/b" and name "c" give "a/b/c".
      const std::string prefix = posix ? field_text(h.b + 345, 155) : std::string();
      name = prefix.empty() ? field_text(h.b, 100) : prefix + "/" + field_text(h.b, 100);
    }
    while (name.rfind("./", 0) == 0) name.erase(0, 2);
    while (!name.empty() && name.back() == '/') name.pop_back();
    if (!good_path(name)) return invalid(opt_error, "an entry's name is not a relative path");
    // Must precede the check below and the setting of data_left and padding_left, which all need
    // the real size.
    if (pax.has_size) size = pax.size;
    if (kind != OS_TAR_FILE && size != 0) {
      return invalid(opt_error, "a directory or symbolic link entry carries data");
    }
    const std::size_t slash = name.rfind('/');
    // The first entry is a single name, the top. A later one needs a slash, and its parent must be
    // among the directories seen. The newlines on both sides make the search match whole names:
    // "top/a" is not found in "\ntop\ntop/ab\n".
    if (reader->entries == 0 ? slash != std::string::npos
                             : slash == std::string::npos ||
                                   reader->directories.find("\n" + name.substr(0, slash) + "\n") ==
                                       std::string::npos) {
      return invalid(opt_error,
                     "an entry is not below a directory entry before it (the first entry is the "
                     "top of the tree)");
    }
    if (kind == OS_TAR_DIRECTORY) {
      if (reader->directories.empty()) reader->directories = "\n";
      reader->directories += name + "\n";
    }
    entry->kind = kind;
    entry->name = name;
    entry->size = size;
    entry->target = pax.has_link ? pax.link : field_text(h.b + 157, 100);
    if (kind == OS_TAR_SYMLINK && entry->target.empty()) {
      return invalid(opt_error, "a symbolic link without a target");
    }
    // From here os_tar_read_data can hand out the entry's data, and the next call skips what is
    // left of it.
    reader->data_left = size;
    reader->padding_left = (kBlock - size % kBlock) % kBlock;
    ++reader->entries;
    return 1;
  }
}

// Returns the bytes read, 0 once the entry's data is used up, and -1 on failure. It stops at the
// end of the data; the padding is left to os_tar_next.
long os_tar_read_data(OsTarReader* reader, void* buffer, std::size_t size) {
  const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(size, reader->data_left));
  if (n == 0) return 0;
  if (read_exact(reader, buffer, n) != 1) return -1;
  reader->data_left -= n;
  return static_cast<long>(n);
}

namespace {

// Opens the directory at the relative path `dir` below `root_fd`, one name
// at a time and never through a link. Returns the descriptor, or -1.
int open_below(int root_fd, std::string_view dir) {
  // Works on a duplicate, since the loop closes each descriptor it leaves and root_fd belongs to
  // the caller. An empty `dir` returns the duplicate itself. The caller closes the result.
  int fd = fcntl(root_fd, F_DUPFD_CLOEXEC, 0);
  while (fd >= 0 && !dir.empty()) {
    const std::size_t slash = dir.find('/');
    const std::string part(dir.substr(0, slash));
    // O_NOFOLLOW covers only the last name of a path, which is why each part is opened by a call
    // of its own.
    const int next = openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // close may change errno, and the caller reports the one from openat.
    const int saved = errno;
    close(fd);
    errno = saved;
    fd = next;
    dir = slash == std::string_view::npos ? std::string_view() : dir.substr(slash + 1);
  }
  return fd;
}

int write_fd_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    // A write that takes nothing counts as a failure, so the loop cannot spin.
    if (n <= 0) return 0;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return 1;
}

}  // namespace

int os_tar_extract(OsTarRead read, void* cls, int dir_fd, const char* top, OsError* opt_error) {
  OsTarReader reader{};
  reader.read = read;
  reader.cls = cls;
  OsTarEntry entry{};
  std::string top_name;
  std::string made_top;
  std::vector<char> buffer(65536);
  for (;;) {
    const int next = os_tar_next(&reader, &entry, opt_error);
    if (next == 0) return 0;
    if (next == 2) break;
    if (reader.entries == 1) {
      top_name = entry.name;
      // With the top entry "src" and `top` "new", "src/a/b" is created as "new/a/b". A null `top`
      // keeps the stream's name.
      made_top = top != nullptr ? top : top_name;
    }
    // The top entry takes the name `top`; the others keep theirs below it.
    const std::string path =
        reader.entries == 1 ? made_top : made_top + entry.name.substr(top_name.size());
    const std::size_t slash = path.rfind('/');
    const std::string parent = slash == std::string::npos ? std::string() : path.substr(0, slash);
    const std::string leaf = slash == std::string::npos ? path : path.substr(slash + 1);
    const int parent_fd = open_below(dir_fd, parent);
    if (parent_fd < 0) {
      os_error_set_errno(opt_error, errno, "cannot open the directory of %s", path.c_str());
      return 0;
    }
    int ok = 1;
    if (entry.kind == OS_TAR_DIRECTORY) {
      // Fails if the name exists, so a tree is not merged into one already there.
      if (mkdirat(parent_fd, leaf.c_str(), 0755) != 0) {
        os_error_set_errno(opt_error, errno, "cannot create %s", path.c_str());
        ok = 0;
      }
    } else if (entry.kind == OS_TAR_SYMLINK) {
      if (symlinkat(entry.target.c_str(), parent_fd, leaf.c_str()) != 0) {
        os_error_set_errno(opt_error, errno, "cannot create %s", path.c_str());
        ok = 0;
      }
    } else {
      // O_EXCL refuses a name already present, a symbolic link included, so a repeated entry fails
      // instead of overwriting the first.
      const int fd = openat(parent_fd, leaf.c_str(),
                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
      if (fd < 0) {
        os_error_set_errno(opt_error, errno, "cannot create %s", path.c_str());
        ok = 0;
      }
      while (ok) {
        const long n = os_tar_read_data(&reader, buffer.data(), buffer.size());
        if (n < 0) {
          os_error_set_errno(opt_error, errno, "cannot read the tar stream");
          ok = 0;
        } else if (n == 0) {
          break;
        } else if (write_fd_all(fd, buffer.data(), static_cast<std::size_t>(n)) == 0) {
          os_error_set_errno(opt_error, errno, "%s: cannot write", path.c_str());
          ok = 0;
        }
      }
      // Some file systems report a failed write only at close. `ok` is tested so that an earlier
      // error is not replaced.
      if (fd >= 0 && close(fd) != 0 && ok) {
        os_error_set_errno(opt_error, errno, "cannot write %s", path.c_str());
        ok = 0;
      }
    }
    close(parent_fd);
    // What was created before the failure stays on disk.
    if (!ok) return 0;
  }
  if (reader.entries == 0) return invalid(opt_error, "the tar stream holds no entry");
  return 1;
}

// Removes a file, a link or a whole tree as far as it can, and reports nothing. The first unlinkat
// takes files and links, the link itself and not its target; a directory makes it fail and is
// handled below.
void os_tar_remove(int dir_fd, const char* name) {
  if (unlinkat(dir_fd, name, 0) == 0) return;
  const int fd = openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  std::vector<std::string> names;
  // closedir closes the descriptor given to fdopendir, so the listing gets a duplicate and `fd`
  // stays open for removing the children.
  const int listing = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (DIR* dir = listing >= 0 ? fdopendir(listing) : nullptr) {
    while (const dirent* e = readdir(dir)) {
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
        names.emplace_back(e->d_name);
      }
    }
    closedir(dir);
  } else if (listing >= 0) {
    close(listing);
  }
  // The names were collected first because removing entries during readdir can disturb the
  // listing. Each level of the recursion holds one descriptor open.
  for (const std::string& n : names) os_tar_remove(fd, n.c_str());
  close(fd);
  // Succeeds only if the directory is now empty, so a child that could not be removed keeps its
  // parents.
  unlinkat(dir_fd, name, AT_REMOVEDIR);
}
