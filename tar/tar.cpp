/*
 * Writes and reads POSIX tar streams through caller-supplied callbacks, one entry at a time. A
 * writer sends each entry's header, then exactly the promised number of data bytes, then the end
 * marker; its count of bytes still owed enforces that order. A reader goes from header to header,
 * skipping data the caller left unread, and owns the path and link strings it hands out. Whatever
 * a ustar header cannot hold, such as a long path or a large size, travels in a pax header just
 * before the entry, which the reader lays over the plain fields.
 */
#include "zavu/tar/tar.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace {

// The fields of a ustar header: offset and length.
struct Field {
  std::size_t at;
  std::size_t len;
};
constexpr Field kName{0, 100};
constexpr Field kMode{100, 8};
constexpr Field kUid{108, 8};
constexpr Field kGid{116, 8};
constexpr Field kSize{124, 12};
constexpr Field kMtime{136, 12};
constexpr Field kChecksum{148, 8};
// A single byte, so an offset without a length.
constexpr std::size_t kType = 156;
constexpr Field kLink{157, 100};
constexpr Field kMagic{257, 6};
constexpr Field kVersion{263, 2};
constexpr Field kDevMajor{329, 8};
constexpr Field kDevMinor{337, 8};
// Joined to the name with a '/' that neither field stores.
constexpr Field kPrefix{345, 155};

// The largest size an 11-digit octal field holds.
constexpr std::uint64_t kOctalSizeMax = 077777777777ULL;

// Serves as padding after data, as the end marker's blocks, and as the pattern for recognising a
// zero block.
const unsigned char kZeros[TAR_BLOCK] = {};

// Bytes from the end of `size` bytes of data to the next block boundary. With 512-byte blocks, 700
// gives 324; the outer modulo turns a full block into 0 for sizes such as 0 and 512.
std::uint64_t padding(std::uint64_t size) { return (TAR_BLOCK - size % TAR_BLOCK) % TAR_BLOCK; }

// Sums the header's bytes as unsigned values, counting the checksum field itself as spaces, so the
// result is the same before and after that field is filled in.
unsigned checksum(const unsigned char* header) {
  unsigned sum = 0;
  for (std::size_t i = 0; i < TAR_BLOCK; ++i) {
    sum += i >= kChecksum.at && i < kChecksum.at + kChecksum.len ? ' ' : header[i];
  }
  return sum;
}

// ---- writing ----

void put_text(unsigned char* header, Field f, std::string_view text) {
  // Text that fills the field gets no NUL, and longer text is cut. Shorter text ends in NULs only
  // because write_header starts from a zeroed block.
  std::memcpy(header + f.at, text.data(), text.size() < f.len ? text.size() : f.len);
}

// `value` as len-1 octal digits and a NUL.
void put_octal(unsigned char* header, Field f, std::uint64_t value) {
  char text[24];
  // Mode 0644 in an 8-byte field becomes "0000644" and a NUL. A value with more than len-1 digits
  // would lose its lowest ones in the copy, so callers mask or limit it first.
  std::snprintf(text, sizeof text, "%0*" PRIo64, static_cast<int>(f.len - 1), value);
  std::memcpy(header + f.at, text, f.len);
}

// One pax record, "<length> <key>=<value>\n", the length counting itself.
std::string pax_record(std::string_view key, std::string_view value) {
  const std::size_t body = 1 + key.size() + 1 + value.size() + 1;
  // Adding digits can lengthen the number itself, so the loop repeats until the length agrees. For
  // size=8589934592 the body is 17 bytes: 18 is tried first, then 19, which holds. A body of 98
  // goes through 99 and 100 to 101.
  std::size_t len = body + 1;
  while (std::to_string(len).size() + body != len) len = std::to_string(len).size() + body;
  std::string record = std::to_string(len);
  record.append(" ").append(key).append("=").append(value).append("\n");
  return record;
}

// Splits `path` into a ustar prefix and name, at a '/', when it fits.
bool ustar_split(std::string_view path, std::string_view* prefix, std::string_view* name) {
  if (path.size() <= kName.len) {
    *prefix = {};
    *name = path;
    return true;
  }
  // Takes the first slash that leaves a short enough name. In a 150-byte path with slashes at 30
  // and 60, the first would leave 119 bytes, too many for the name; the second leaves 89 and is
  // used.
  for (std::size_t slash = path.find('/'); slash != std::string_view::npos;
       slash = path.find('/', slash + 1)) {
    // The last two conditions keep both halves non-empty: a leading slash would give an empty
    // prefix, and a directory's trailing slash an empty name.
    if (slash <= kPrefix.len && path.size() - slash - 1 <= kName.len && slash > 0 &&
        slash + 1 < path.size()) {
      *prefix = path.substr(0, slash);
      *name = path.substr(slash + 1);
      return true;
    }
  }
  return false;
}

// Owner, group and time are written as zero, so the header depends on nothing but the arguments.
// The caller must already have made the text and size fit their fields.
int write_header(TarWriter* w, std::string_view prefix, std::string_view name, char type,
                 unsigned mode, std::uint64_t size, std::string_view link, OsError* opt_error) {
  unsigned char header[TAR_BLOCK] = {};
  put_text(header, kName, name);
  put_octal(header, kMode, mode & 07777);
  put_octal(header, kUid, 0);
  put_octal(header, kGid, 0);
  put_octal(header, kSize, size);
  put_octal(header, kMtime, 0);
  header[kType] = static_cast<unsigned char>(type);
  put_text(header, kLink, link);
  // Six bytes take in the literal's NUL, which is part of the magic; the version's two digits have
  // none.
  std::memcpy(header + kMagic.at, "ustar", 6);
  std::memcpy(header + kVersion.at, "00", 2);
  put_octal(header, kDevMajor, 0);
  put_octal(header, kDevMinor, 0);
  put_text(header, kPrefix, prefix);
  char sum[8];
  // Has to come after every other field is set. The sum is at most 512 * 255 = 130560, octal
  // 377000, so six digits are enough.
  std::snprintf(sum, sizeof sum, "%06o", checksum(header));
  std::memcpy(header + kChecksum.at, sum, 7);  // six digits, a NUL, and the space left there
  header[kChecksum.at + 7] = ' ';
  return w->write(w->ctx, header, TAR_BLOCK, opt_error);
}

// ---- reading ----

int fail(const TarReader* r, std::uint64_t at, const char* why, OsError* opt_error) {
  // Returns 0 so that a caller can report and fail in one return statement.
  os_error_set(opt_error, EINVAL, "not a POSIX tar archive: %s (the header at byte %" PRIu64 ")",
               why, at);
  (void)r;
  return 0;
}

// Reads exactly `want` bytes; `what` names them for a short input.
int read_exact(TarReader* r, unsigned char* buf, std::size_t want, const char* what,
               OsError* opt_error) {
  std::size_t got = 0;
  // A count below `want` is taken as the end of the input, so the read callback must itself gather
  // partial reads until the buffer is full.
  if (r->read(r->ctx, buf, want, &got, opt_error) == 0) return 0;
  // Advanced before the check for a short read, so the message gives the byte where the input
  // really ended.
  r->offset += got;
  if (got < want) {
    os_error_set(opt_error, EINVAL, "the tar archive ends inside %s, at byte %" PRIu64, what,
                 r->offset);
    return 0;
  }
  return 1;
}

// Reads and discards, since the reader has only a read callback and cannot seek. Zero bytes
// succeed without a read.
int skip(TarReader* r, std::uint64_t n, const char* what, OsError* opt_error) {
  unsigned char buf[4096];
  while (n > 0) {
    const std::size_t want = n < sizeof buf ? static_cast<std::size_t>(n) : sizeof buf;
    if (read_exact(r, buf, want, what, opt_error) == 0) return 0;
    n -= want;
  }
  return 1;
}

// A NUL-terminated (or full) text field.
std::string_view text_field(const unsigned char* header, Field f) {
  // The view points into `header`, so it must not outlive that buffer.
  const char* start = reinterpret_cast<const char*>(header + f.at);
  const void* nul = std::memchr(start, '\0', f.len);
  return {start,
          nul != nullptr ? static_cast<std::size_t>(static_cast<const char*>(nul) - start) : f.len};
}

// An octal field: digits, then NULs or spaces to its end; at least one
// digit. Base-256 values (the high bit set) are refused: pax carries those.
bool octal_field(const unsigned char* header, Field f, std::uint64_t* value) {
  std::size_t i = 0;
  std::uint64_t v = 0;
  while (i < f.len && header[f.at + i] >= '0' && header[f.at + i] <= '7') {
    // Checked before the multiplication, so v * 8 cannot wrap.
    if (v > (UINT64_MAX >> 3)) return false;
    v = v * 8 + (header[f.at + i] - '0');
    ++i;
  }
  // Also where base-256 values and fields with leading spaces are refused, as neither starts with
  // a digit.
  if (i == 0) return false;
  for (; i < f.len; ++i) {
    if (header[f.at + i] != '\0' && header[f.at + i] != ' ') return false;
  }
  *value = v;
  return true;
}

// What a pax extended header gave for the next entry.
struct Pax {
  // The flags tell an absent record from an empty or zero value, which still replaces the header's
  // field.
  bool has_path = false;
  std::string path;
  bool has_link = false;
  std::string link;
  bool has_size = false;
  std::uint64_t size = 0;
};

bool decimal(std::string_view text, std::uint64_t* value) {
  // Nineteen digits, at most 9999999999999999999, fit in 64 bits, so the loop needs no overflow
  // check. The few 20-digit values that would also fit are refused.
  if (text.empty() || text.size() > 19) return false;
  std::uint64_t v = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  *value = v;
  return true;
}

// Reads the records of a pax header; the reason in *why when they are not
// well formed or ask for what this reader does not do.
bool parse_pax(std::string_view body, Pax* pax, const char** why) {
  while (!body.empty()) {
    const std::size_t space = body.find(' ');
    std::uint64_t len = 0;
    // The order matters: `len` is known to be past the space and within the body before it is used
    // as an index here and in the subtraction below.
    if (space == std::string_view::npos || !decimal(body.substr(0, space), &len) ||
        len <= space + 1 || len > body.size() || body[len - 1] != '\n') {
      *why = "a pax record is not \"<length> <key>=<value>\\n\"";
      return false;
    }
    // Drops the length, the space and the final newline. For "19 size=8589934592\n" the space is
    // at 2, so 15 bytes from offset 3 remain.
    const std::string_view record = body.substr(space + 1, len - space - 2);
    body.remove_prefix(len);
    // Splits at the first '=', so a value may contain more of them.
    const std::size_t eq = record.find('=');
    if (eq == std::string_view::npos || eq == 0) {
      *why = "a pax record has no key";
      return false;
    }
    const std::string_view key = record.substr(0, eq);
    const std::string_view value = record.substr(eq + 1);
    // The strings are later handed out NUL-terminated, where an inner NUL would make a path look
    // shorter than its stated length.
    if (value.find('\0') != std::string_view::npos) {
      *why = "a pax record's value holds a NUL";
      return false;
    }
    if (key == "path") {
      // When a key is repeated, the last record wins.
      pax->has_path = true;
      pax->path = value;
    } else if (key == "linkpath") {
      pax->has_link = true;
      pax->link = value;
    } else if (key == "size") {
      if (!decimal(value, &pax->size)) {
        *why = "a pax size is not a decimal number";
        return false;
      }
      pax->has_size = true;
    } else if (key.starts_with("GNU.sparse")) {
      *why = "sparse files are not taken";
      return false;
    }
    // Other keys (times, owners, charset, comments) carry nothing kept here.
  }
  return true;
}

// The result comes from malloc and is released by tar_read_next or tar_reader_free; null means out
// of memory.
char* copy(std::string_view text) {
  char* out = static_cast<char*>(std::malloc(text.size() + 1));
  if (out == nullptr) return nullptr;
  std::memcpy(out, text.data(), text.size());
  out[text.size()] = '\0';
  return out;
}

}  // namespace

void tar_writer_init(TarWriter* writer, TarWriteFn write, void* ctx) {
  *writer = TarWriter{write, ctx, 0, 0};
}

// Sends the entry's header, preceded by a pax header if needed. For a file, the caller then gives
// exactly entry->size bytes to tar_write_data.
int tar_write_entry(TarWriter* writer, const TarEntry* entry, OsError* opt_error) {
  // A header sent now would be taken as part of the unfinished file's data.
  if (writer->left != 0) {
    os_error_set(opt_error, EINVAL, "the previous file lacks %" PRIu64 " bytes", writer->left);
    return 0;
  }
  std::string path(entry->path, entry->path_sz);
  if (path.empty() || path.find('\0') != std::string::npos) {
    os_error_set(opt_error, EINVAL, "a tar entry needs a path without NULs");
    return 0;
  }
  const std::string_view link =
      entry->type == TAR_SYMLINK ? std::string_view(entry->link, entry->link_sz) : "";
  if (link.find('\0') != std::string_view::npos) {
    os_error_set(opt_error, EINVAL, "a link target holds a NUL: %s", path.c_str());
    return 0;
  }
  // Added before the split, so the slash counts towards the limits: a directory path of 100 bytes
  // becomes 101 and no longer fits the name alone. tar_read_next takes it off again.
  if (entry->type == TAR_DIRECTORY) path += '/';
  // Directories and links owe no data, whatever entry->size says, so the next entry may follow at
  // once.
  const std::uint64_t size = entry->type == TAR_FILE ? entry->size : 0;

  std::string pax;
  std::string_view prefix;
  std::string_view name;
  // The pax record carries the full path; the name field then holds just its first 100 bytes.
  if (!ustar_split(path, &prefix, &name)) {
    pax += pax_record("path", path);
    prefix = {};
    name = std::string_view(path).substr(0, kName.len);
  }
  if (link.size() > kLink.len) pax += pax_record("linkpath", link);
  // Above 8589934591 bytes the true size goes in the pax record and the header's own field is
  // written as 0.
  if (size > kOctalSizeMax) pax += pax_record("size", std::to_string(size));
  if (!pax.empty()) {
    // The pax header is an entry of its own, with header, body and padding, and must directly
    // precede the entry it describes.
    if (write_header(writer, "", "././@PaxHeader", 'x', 0644, pax.size(), "", opt_error) == 0 ||
        writer->write(writer->ctx, reinterpret_cast<const unsigned char*>(pax.data()), pax.size(),
                      opt_error) == 0 ||
        (padding(pax.size()) > 0 &&
         writer->write(writer->ctx, kZeros, padding(pax.size()), opt_error) == 0)) {
      return 0;
    }
  }
  const char type = entry->type == TAR_FILE ? '0' : entry->type == TAR_DIRECTORY ? '5' : '2';
  if (write_header(writer, prefix, name, type, entry->mode, size > kOctalSizeMax ? 0 : size,
                   link.substr(0, kLink.len), opt_error) == 0) {
    return 0;
  }
  // Set once the header is out; tar_write_data counts `left` down and works out the padding from
  // `size`.
  writer->left = size;
  writer->size = size;
  return 1;
}

// May be called many times for one file, with pieces of any length up to what is left.
int tar_write_data(TarWriter* writer, const unsigned char* data, std::size_t sz,
                   OsError* opt_error) {
  if (sz > writer->left) {
    os_error_set(opt_error, EINVAL, "%zu bytes given where the file has %" PRIu64 " left", sz,
                 writer->left);
    return 0;
  }
  if (sz > 0 && writer->write(writer->ctx, data, sz, opt_error) == 0) return 0;
  writer->left -= sz;
  // The padding follows the file's last byte: a 700-byte file gets 324 zeros from the call that
  // brings `left` to 0. Requiring sz > 0 stops a later empty call from writing them again.
  if (writer->left == 0 && sz > 0 && padding(writer->size) > 0) {
    return writer->write(writer->ctx, kZeros, padding(writer->size), opt_error);
  }
  return 1;
}

// Ends the archive with two zero blocks, the marker tar_read_next looks for.
int tar_write_end(TarWriter* writer, OsError* opt_error) {
  if (writer->left != 0) {
    os_error_set(opt_error, EINVAL, "the last file lacks %" PRIu64 " bytes", writer->left);
    return 0;
  }
  return writer->write(writer->ctx, kZeros, TAR_BLOCK, opt_error) &&
         writer->write(writer->ctx, kZeros, TAR_BLOCK, opt_error);
}

void tar_reader_init(TarReader* reader, TarReadFn read, void* ctx) {
  *reader = TarReader{read, ctx, 0, 0, nullptr, nullptr, 0, 0};
}

// Returns 1 with *end = 0 and the entry filled in, 1 with *end = 1 after the end marker, or 0 on
// an error. The entry's strings belong to the reader and last until a later call replaces them or
// the reader is freed.
int tar_read_next(TarReader* reader, TarEntry* entry, int* end, OsError* opt_error) {
  *end = 0;
  // Once the marker has been seen, the input is not read again.
  if (reader->ended) {
    *end = 1;
    return 1;
  }
  // Whatever the caller did not read of the last file, and its padding, lies before the next
  // header.
  if (skip(reader, reader->left + reader->pad, "an entry's data", opt_error) == 0) return 0;
  reader->left = 0;
  reader->pad = 0;
  Pax pax;
  bool after_pax = false;
  for (;;) {
    const std::uint64_t at = reader->offset;
    unsigned char header[TAR_BLOCK];
    if (read_exact(reader, header, TAR_BLOCK, "a header", opt_error) == 0) return 0;
    // Tested before the checksum, since a zero block has no digits there and would be refused as a
    // damaged header.
    if (std::memcmp(header, kZeros, TAR_BLOCK) == 0) {
      if (after_pax) return fail(reader, at, "a pax header is followed by no entry", opt_error);
      if (read_exact(reader, header, TAR_BLOCK, "the end marker", opt_error) == 0) return 0;
      if (std::memcmp(header, kZeros, TAR_BLOCK) != 0) {
        return fail(reader, at, "one zero block where the end needs two", opt_error);
      }
      reader->ended = 1;
      *end = 1;
      return 1;
    }
    std::uint64_t sum = 0;
    if (!octal_field(header, {kChecksum.at, kChecksum.len}, &sum) || sum != checksum(header)) {
      return fail(reader, at, "the header's checksum does not match", opt_error);
    }
    // GNU's magic runs on into the version field. It is tested before the general check so that
    // the message can name the format.
    if (std::memcmp(header + kMagic.at, "ustar  ", 8) == 0) {
      return fail(reader, at, "GNU's format, not POSIX: make it with tar --format=posix",
                  opt_error);
    }
    if (std::memcmp(header + kMagic.at, "ustar", 6) != 0 ||
        std::memcmp(header + kVersion.at, "00", 2) != 0) {
      return fail(reader, at, "no ustar magic and version", opt_error);
    }
    std::uint64_t mode = 0;
    std::uint64_t size = 0;
    if (!octal_field(header, kMode, &mode) || !octal_field(header, kSize, &size)) {
      return fail(reader, at, "a mode or size that is not octal", opt_error);
    }
    const char type = static_cast<char>(header[kType]);
    if (type == 'x') {
      if (after_pax) return fail(reader, at, "two pax headers for one entry", opt_error);
      // Checked before the allocation below, so the header's claimed size cannot demand a large
      // buffer.
      if (size > TAR_PAX_MAX) return fail(reader, at, "a pax header over 64 KiB", opt_error);
      std::string body(static_cast<std::size_t>(size), '\0');
      if (read_exact(reader, reinterpret_cast<unsigned char*>(body.data()), body.size(),
                     "a pax header", opt_error) == 0 ||
          skip(reader, padding(size), "a pax header", opt_error) == 0) {
        return 0;
      }
      const char* why = nullptr;
      if (!parse_pax(body, &pax, &why)) return fail(reader, at, why, opt_error);
      // The values wait in `pax` for the next header in this loop. They are local to the call, so
      // they cannot reach a later entry.
      after_pax = true;
      continue;
    }
    TarType kind = TAR_FILE;
    // A NUL type is the older way of marking a regular file.
    if (type == '0' || type == '\0') {
      kind = TAR_FILE;
    } else if (type == '5') {
      kind = TAR_DIRECTORY;
    } else if (type == '2') {
      kind = TAR_SYMLINK;
    } else if (type == 'g') {
      return fail(reader, at, "a global pax header, which is not taken", opt_error);
    } else if (type == '1') {
      return fail(reader, at, "a hard link, which is not taken", opt_error);
    } else {
      return fail(reader, at, "an entry that is not a file, directory or symbolic link", opt_error);
    }
    // Must come before the check for data and before `left` and `pad` are set, as the header's own
    // size may be a mere 0 when pax carries the real one.
    if (pax.has_size) size = pax.size;
    if (kind != TAR_FILE && size != 0) {
      return fail(reader, at, "a directory or link with data", opt_error);
    }
    std::string path;
    // A pax path replaces prefix and name together; they are joined only without one.
    if (pax.has_path) {
      path = pax.path;
    } else {
      const std::string_view prefix = text_field(header, kPrefix);
      path = prefix.empty() ? std::string(text_field(header, kName))
                            : std::string(prefix) + "/" + std::string(text_field(header, kName));
    }
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    // The stripping above stops at one byte, so "/" stays as it is and an empty path here was
    // empty from the start.
    if (path.empty()) return fail(reader, at, "an entry without a path", opt_error);
    const std::string link = pax.has_link ? pax.link : std::string(text_field(header, kLink));
    // From here the strings of the previous entry are gone.
    std::free(reader->path);
    std::free(reader->link);
    reader->path = copy(path);
    reader->link = kind == TAR_SYMLINK ? copy(link) : nullptr;
    // If one copy fails, the other stays in the reader, to be freed by a later call or by
    // tar_reader_free.
    if (reader->path == nullptr || (kind == TAR_SYMLINK && reader->link == nullptr)) {
      os_error_set(opt_error, ENOMEM, "out of memory");
      return 0;
    }
    reader->left = size;
    reader->pad = padding(size);
    *entry = TarEntry{kind,
                      reader->path,
                      path.size(),
                      reader->link,
                      kind == TAR_SYMLINK ? link.size() : 0,
                      size,
                      static_cast<unsigned>(mode & 07777)};
    return 1;
  }
}

// Gives the next piece of the current file, at most `cap` bytes. Success with *got = 0 means the
// data is used up, or that `cap` was 0.
int tar_read_data(TarReader* reader, unsigned char* buf, std::size_t cap, std::size_t* got,
                  OsError* opt_error) {
  *got = 0;
  const std::size_t want = reader->left < cap ? static_cast<std::size_t>(reader->left) : cap;
  if (want == 0) return 1;
  if (read_exact(reader, buf, want, "a file's data", opt_error) == 0) return 0;
  // The padding is left alone here; tar_read_next skips it.
  reader->left -= want;
  *got = want;
  return 1;
}

// The pointers are cleared so that a second call frees nothing twice. The input behind `ctx` stays
// with the caller.
void tar_reader_free(TarReader* reader) {
  std::free(reader->path);
  std::free(reader->link);
  reader->path = nullptr;
  reader->link = nullptr;
}
