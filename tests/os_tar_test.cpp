// The tar streams of the API (os/tar) against Python's tar module
// (tar_reference.py) both ways: what the writer makes, Python lists; what
// Python makes, the reader lists the same. Then what the reader must refuse,
// made from a good stream by changing a few bytes.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "hex.h"
#include "kestro/crypto/hashing/hashing.h"
#include "repo_fixture.h"
#include "run_process.h"
#include "zavu/os/tar.h"

namespace {

// The unit of the tar format: each header fills one block, and file data is padded with zeros to a
// multiple of it.
constexpr std::size_t kBlock = 512;

// The period of 251 does not divide the block size, so each block of a longer file starts at a
// different value: byte 512 is 10, not 0. Data shifted or repeated by a block therefore changes
// the hash in the listing.
std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i % 251);
  return s;
}

std::string sha256_hex(const std::string& data) {
  unsigned char digest[32];
  // Goes in as the room in `digest` and is used afterwards as the number of bytes to print.
  std::size_t sz = sizeof digest;
  EXPECT_EQ(kestro_crypto_hashing_digest(KESTRO_HASHING_SHA2_256,
                                         reinterpret_cast<const unsigned char*>(data.data()),
                                         data.size(), digest, &sz),
            KESTRO_HASHING_OK);
  return hex_of(digest, sz);
}

struct Item {
  OsTarKind kind;
  std::string path;
  std::size_t size;  // of pattern bytes, for a file
  std::string link;
};

// The writer's fixed modes.
unsigned mode_of(OsTarKind kind) {
  return kind == OS_TAR_DIRECTORY ? 0755 : kind == OS_TAR_SYMLINK ? 0777 : 0644;
}

// The listing line of tar_reference.py for an entry with these bytes.
std::string line(OsTarKind kind, const std::string& path, const std::string& data,
                 const std::string& link) {
  // For a five-byte top/a.txt the line reads "file 644 5 <hash> top/a.txt -". Directories and
  // links carry the hash of empty data, and "-" stands for no link target. The mode is derived
  // from the kind, so a listing built from the reader's entries does not show the mode stored in
  // the header.
  const char* name = kind == OS_TAR_FILE        ? "file"
                     : kind == OS_TAR_DIRECTORY ? "directory"
                                                : "symlink";
  char mode_text[16];
  std::snprintf(mode_text, sizeof mode_text, "%o", mode_of(kind));
  return std::string(name) + " " + mode_text + " " + std::to_string(data.size()) + " " +
         sha256_hex(data) + " " + path + " " + (link.empty() ? "-" : link) + "\n";
}

// The writer's sink: `cls` is the string that collects the stream, and 1 reports success.
int append(void* cls, const void* data, std::size_t size) {
  static_cast<std::string*>(cls)->append(static_cast<const char*>(data), size);
  return 1;
}

struct Source {
  std::string bytes;
  std::size_t at = 0;
};

// The reader's input. It hands out at most what is left, and 0 once the bytes are used up, which
// is how a cut stream shows its end. `at` never passes the end, so the subtraction cannot wrap.
long take(void* cls, void* buffer, std::size_t size) {
  auto* s = static_cast<Source*>(cls);
  const std::size_t n = std::min(size, s->bytes.size() - s->at);
  std::memcpy(buffer, s->bytes.data() + s->at, n);
  s->at += n;
  return static_cast<long>(n);
}

std::string write_stream(const std::vector<Item>& items) {
  std::string out;
  OsError err{};
  for (const Item& item : items) {
    EXPECT_EQ(os_tar_write_header(append, &out, item.path, item.kind, item.size,
                                  item.link.empty() ? nullptr : item.link.c_str(), &err),
              1)
        << err.message;
    // The writer makes headers and padding; the data between them is the caller's to add, here
    // straight into `out`. The order matters: a 5-byte file needs its 5 bytes and then 507 of
    // padding before the next header.
    if (item.kind != OS_TAR_FILE) continue;
    out += pattern(item.size);
    EXPECT_EQ(os_tar_write_padding(append, &out, item.size, &err), 1);
  }
  EXPECT_EQ(os_tar_write_end(append, &out, &err), 1) << err.message;
  return out;
}

// The listing of `stream` by the reader, or "error: <reason>".
std::string read_listing(const std::string& stream) {
  Source source{stream};
  OsTarReader r{};
  r.read = take;
  r.cls = &source;
  OsError err{};
  std::string listing;
  for (;;) {
    OsTarEntry e{};
    const int got = os_tar_next(&r, &e, &err);
    // A refusal drops the entries listed so far, so the result is either a whole listing or one
    // error.
    if (got == 0) return std::string("error: ") + err.message;
    if (got == 2) break;
    std::string data;
    // Not a multiple of 512, so reads do not line up with blocks, and the 1537-byte file takes
    // several calls.
    char buf[700];
    for (long n; (n = os_tar_read_data(&r, buf, sizeof buf)) != 0;) {
      if (n < 0) return "error: the data cannot be read";
      data.append(buf, static_cast<std::size_t>(n));
    }
    // Size and hash come from the bytes actually read, not from the size the entry states.
    listing += line(e.kind, e.name, data, e.target);
  }
  return listing;
}

std::vector<Item> sample() {
  // 64 bytes long. With "/" and 90 more, the file below it has a path of 155 bytes, too long for
  // the name field but with a slash where ustar can split it; the 304-byte path further down has
  // no such slash. Each directory stands before what lies below it, since the reader refuses an
  // entry without its directory.
  const std::string deep_dir = "top/" + std::string(60, 'd');
  return {
      {OS_TAR_DIRECTORY, "top", 0, ""},
      {OS_TAR_FILE, "top/a.txt", 5, ""},
      {OS_TAR_FILE, "top/empty", 0, ""},
      {OS_TAR_FILE, "top/block", 512, ""},
      {OS_TAR_FILE, "top/three-blocks-and-one", 1537, ""},
      {OS_TAR_FILE, "top/caf\xc3\xa9", 7, ""},
      {OS_TAR_FILE, "top/" + std::string(95, 'n'), 3, ""},  // 99 bytes: the name field
      {OS_TAR_FILE, "top/" + std::string(96, 'n'), 3, ""},  // 100: a pax path
      {OS_TAR_DIRECTORY, deep_dir, 0, ""},
      {OS_TAR_FILE, deep_dir + "/" + std::string(90, 'f'), 3, ""},
      {OS_TAR_FILE, "top/" + std::string(300, 'p'), 3, ""},
      {OS_TAR_DIRECTORY, "top/" + std::string(95, 'e'), 0, ""},  // 100 with its '/'
      {OS_TAR_SYMLINK, "top/link", 0, "a.txt"},
      {OS_TAR_SYMLINK, "top/long-link", 0, std::string(150, 't')},  // a pax linkpath
  };
}

// Built from the items alone, without the writer or the reader, so it can judge both; it also
// tells the Python script what to make.
std::string expected_listing(const std::vector<Item>& items) {
  std::string out;
  for (const Item& i : items) out += line(i.kind, i.path, pattern(i.size), i.link);
  return out;
}

ProcessResult reference(const std::vector<std::string>& args, const std::string& input = "") {
  std::vector<std::string> argv = {ZAVU_PYTHON3, ZAVU_TAR_REFERENCE};
  argv.insert(argv.end(), args.begin(), args.end());
  if (input.empty()) return run_process(argv);
  // Must outlive the run, because the child's standard input is reopened from a file in it.
  TempDir tmp;
  EXPECT_TRUE(write_file(tmp / "in", input));
  const std::string in = tmp / "in";
  return run_process(argv, {}, [in] { return std::freopen(in.c_str(), "r", stdin) != nullptr; });
}

TEST(OsTar, WhatTheWriterMakesPythonReadsAndTheReaderReadsBack) {
  const std::vector<Item> items = sample();
  const std::string stream = write_stream(items);
  EXPECT_EQ(stream.size() % kBlock, 0u);
  EXPECT_EQ(read_listing(stream), expected_listing(items));
  TempDir tmp;
  ASSERT_TRUE(write_file(tmp / "ours.tar", stream));
  const ProcessResult listed = reference({"list", tmp / "ours.tar"});
  EXPECT_EQ(listed.exit_status, 0) << listed.err;
  // The check by an independent reader: a mistake shared by our writer and reader would pass the
  // comparison above.
  EXPECT_EQ(listed.out, expected_listing(items));
}

TEST(OsTar, WhatPythonMakesTheReaderReads) {
  const std::vector<Item> items = sample();
  TempDir tmp;
  const ProcessResult made = reference({"make", tmp / "theirs.tar"}, expected_listing(items));
  ASSERT_EQ(made.exit_status, 0) << made.err;
  // An unreadable file becomes an empty stream, which cannot give the expected listing, so the
  // test fails rather than crashes.
  EXPECT_EQ(read_listing(read_file(tmp / "theirs.tar").value_or("")), expected_listing(items));
}

// A header changed at `at` to `bytes`, its checksum made right again.
std::string patched(std::string stream, std::size_t header, std::size_t at,
                    const std::string& bytes) {
  // Replaces as many bytes as it inserts, so later offsets stay put.
  stream.replace(header + at, bytes.size(), bytes);
  unsigned sum = 0;
  for (std::size_t i = 0; i < kBlock; ++i) {
    // The checksum is defined with its own eight bytes counted as spaces, and over unsigned bytes,
    // hence the cast.
    sum += i >= 148 && i < 156 ? ' ' : static_cast<unsigned char>(stream[header + i]);
  }
  char text[8];
  // The largest possible sum, 512 * 255 = 130560, is 377000 in octal, so six digits and the
  // closing NUL always fit; these seven bytes are what is copied, leaving the field's eighth as it
  // was.
  std::snprintf(text, sizeof text, "%06o", sum);
  stream.replace(header + 148, 7, std::string(text, 7));
  return stream;
}

TEST(OsTar, TheReaderRefusesWhatItCannotTrust) {
  const std::string good = write_stream({{OS_TAR_FILE, "f", 5, ""}});
  // Header, one data block and two zero end blocks; the truncated cases below cut at these
  // boundaries.
  ASSERT_EQ(good.size(), 4 * kBlock);
  std::string flipped = good;
  flipped[10] = 'x';  // in the name, the checksum left as it was
  const std::string name100(100, '\0');
  // A pax header whose one record belongs to a sparse file.
  std::string sparse = write_stream({{OS_TAR_FILE, std::string(120, 's'), 5, ""}});
  // A pax record starts with its own length in decimal, counting the digits, the space and the
  // newline: 18 here.
  const std::string record = "18 GNU.sparse.x=1\n";
  sparse.replace(kBlock, record.size(), record);
  // Offset 124 is the size field, and octal 22 is 18, so the pax data ends with this record and
  // what remains of the old one counts as padding.
  sparse = patched(sparse, 0, 124, "00000000022 ");
  // The offsets are those of the ustar header: 0 the name, 124 the size, 156 the type, 257 the
  // magic. Going through `patched` keeps the checksum right, so the reader gets as far as the
  // check each case is about.
  const struct {
    const char* what;
    std::string stream;
    std::string reason;
  } cases[] = {
      {"a byte changed", flipped, "a tar header's checksum is wrong"},
      {"no magic", patched(good, 0, 257, std::string(8, '\0')), "a tar header is not ustar"},
      {"a size not octal", patched(good, 0, 124, "0000000009 "),
       "a tar header's size is not octal (write the tar as pax)"},
      {"a sparse file", sparse, "a pax header is malformed or describes a sparse file"},
      {"a hard link", patched(good, 0, 156, "1"),
       "an entry is neither a file, a directory nor a symbolic link (or uses a tar extension: "
       "write the tar as pax)"},
      {"a directory with data", patched(good, 0, 156, "5"),
       "a directory or symbolic link entry carries data"},
      {"an absolute path", patched(good, 0, 0, "/etc/passwd"),
       "an entry's name is not a relative path"},
      {"a way up", patched(good, 0, 0, "../f"), "an entry's name is not a relative path"},
      {"not below a directory", patched(good, 0, 0, "d/f"),
       "an entry is not below a directory entry before it (the first entry is the top of the "
       "tree)"},
      {"cut inside the data", good.substr(0, kBlock + 3), ""},
      {"one zero block", good.substr(0, 3 * kBlock), "the tar stream ends with a broken end block"},
      {"no end", good.substr(0, 2 * kBlock), "the tar stream ends without its end blocks"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // An empty reason marks the case where the header is accepted and the failure comes while
    // reading the data: 3 of its 5 bytes are there.
    EXPECT_EQ(read_listing(c.stream), c.reason.empty()
                                          ? "error: the data cannot be read"
                                          : "error: not a tree this node can read: " + c.reason);
  }
}

// A size over the 11 octal digits of a ustar header goes in a pax record.
TEST(OsTar, ASizeOf8GiBOrMoreTravelsInAPaxRecord) {
  Source source;
  OsError err{};
  // 2^34 bytes; eleven octal digits reach 2^33 - 1.
  const std::uint64_t size = std::uint64_t{1} << 34;
  // Only headers are written, no data: the entry's size is known before any of its data is read.
  // The same `Source` serves as sink and then as input, read from the start because `at` is still
  // 0.
  ASSERT_EQ(os_tar_write_header(append, &source.bytes, "big", OS_TAR_FILE, size, nullptr, &err), 1);
  EXPECT_NE(source.bytes.find("size=17179869184\n"), std::string::npos);
  OsTarReader r{};
  r.read = take;
  r.cls = &source;
  OsTarEntry e{};
  ASSERT_EQ(os_tar_next(&r, &e, &err), 1) << err.message;
  EXPECT_EQ(e.size, size);
  EXPECT_EQ(e.name, "big");
}

}  // namespace
