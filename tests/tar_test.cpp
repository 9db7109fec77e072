// The tar writer and its strict reader, against Python's tar module
// (tar_reference.py) both ways: what the writer makes, Python lists; what
// Python makes, the reader lists the same. Then every kind of header the
// reader must refuse, made from a good archive by changing a few bytes.

#include "zavu/tar/tar.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "hex.h"
#include "kestro/crypto/hashing/hashing.h"
#include "repo_fixture.h"
#include "run_process.h"

namespace {

// 251 is prime, so the pattern does not repeat in step with the 512-byte blocks: byte 0 is 0,
// while byte 512 is 512 - 2 * 251 = 10. A block lost or swapped therefore changes the digest that
// line() prints.
std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i % 251);
  return s;
}

std::string sha256_hex(const std::string& data) {
  unsigned char digest[32];
  std::size_t sz = sizeof digest;
  EXPECT_EQ(kestro_crypto_hashing_digest(KESTRO_HASHING_SHA2_256,
                                         reinterpret_cast<const unsigned char*>(data.data()),
                                         data.size(), digest, &sz),
            KESTRO_HASHING_OK);
  return hex_of(digest, sz);
}

// An entry to write and to look for in the listing. It holds no file data: write_archive() and
// expected_listing() each build that from size with pattern().
struct Item {
  TarType type;
  std::string path;
  std::size_t size;  // of pattern bytes, for a file
  std::string link;
  unsigned mode;
};

// The listing line of tar_reference.py for an entry with these bytes.
std::string line(TarType type, unsigned mode, const std::string& path, const std::string& data,
                 const std::string& link) {
  const char* kind = type == TAR_FILE ? "file" : type == TAR_DIRECTORY ? "directory" : "symlink";
  char mode_text[16];
  std::snprintf(mode_text, sizeof mode_text, "%o", mode);
  return std::string(kind) + " " + mode_text + " " + std::to_string(data.size()) + " " +
         sha256_hex(data) + " " + path + " " + (link.empty() ? "-" : link) + "\n";
}

// The writer's sink: ctx is the std::string that collects the archive. It reports success each
// time, so a refusal in these tests comes from the writer itself.
int append(void* ctx, const unsigned char* data, std::size_t sz, OsError*) {
  static_cast<std::string*>(ctx)->append(reinterpret_cast<const char*>(data), sz);
  return 1;
}

struct Source {
  std::string bytes;
  std::size_t at = 0;
};

// At the end of the bytes this still succeeds, with *got at 0. Whether the archive may end there
// is for the reader to judge, which the cut archives below rely on.
int take(void* ctx, unsigned char* buf, std::size_t want, std::size_t* got, OsError*) {
  auto* s = static_cast<Source*>(ctx);
  *got = std::min(want, s->bytes.size() - s->at);
  std::memcpy(buf, s->bytes.data() + s->at, *got);
  s->at += *got;
  return 1;
}

std::string write_archive(const std::vector<Item>& items) {
  std::string out;
  TarWriter w{};
  tar_writer_init(&w, append, &out);
  OsError err{};
  for (const Item& item : items) {
    const TarEntry e{item.type,        item.path.data(), item.path.size(), item.link.data(),
                     item.link.size(), item.size,        item.mode};
    EXPECT_EQ(tar_write_entry(&w, &e, &err), 1) << err.message;
    const std::string data = pattern(item.size);
    // In two pieces, as a streaming caller gives them.
    const std::size_t half = data.size() / 2;
    // 1537 bytes go as 768 and 769, so the second call starts in the middle of a block. An entry
    // without data gets two calls of 0 bytes, which must succeed too.
    EXPECT_EQ(tar_write_data(&w, reinterpret_cast<const unsigned char*>(data.data()), half, &err),
              1);
    EXPECT_EQ(tar_write_data(&w, reinterpret_cast<const unsigned char*>(data.data()) + half,
                             data.size() - half, &err),
              1)
        << err.message;
  }
  EXPECT_EQ(tar_write_end(&w, &err), 1) << err.message;
  return out;
}

// The listing of `archive` by the reader, or "error: <reason>".
std::string read_listing(const std::string& archive) {
  Source source{archive};
  TarReader r{};
  tar_reader_init(&r, take, &source);
  OsError err{};
  std::string listing;
  for (;;) {
    TarEntry e{};
    int end = 0;
    if (tar_read_next(&r, &e, &end, &err) == 0) {
      tar_reader_free(&r);
      // An error replaces the lines gathered so far. Listing lines begin with the kind of entry,
      // so "error: " cannot be taken for one.
      return std::string("error: ") + err.message;
    }
    if (end) break;
    std::string data;
    unsigned char buf[700];
    std::size_t got = 0;
    // Directories and links go through this loop too: a read that gives 0 bytes marks the end of
    // the data, and for them that is the first read.
    do {
      if (tar_read_data(&r, buf, sizeof buf, &got, &err) == 0) {
        tar_reader_free(&r);
        return std::string("error: ") + err.message;
      }
      data.append(reinterpret_cast<const char*>(buf), got);
    } while (got > 0);
    listing += line(e.type, e.mode, std::string(e.path, e.path_sz), data,
                    e.link != nullptr ? std::string(e.link, e.link_sz) : "");
  }
  tar_reader_free(&r);
  return listing;
}

std::vector<Item> sample() {
  // 4 + 60 + 1 + 90 = 155 bytes, over the 100 of the name field. Cut at the second '/', the first
  // 64 bytes go in the prefix field and the last 90 in the name.
  const std::string deep = "top/" + std::string(60, 'd') + "/" + std::string(90, 'f');  // split
  // The file sizes sit around the block: 0 has no data block, 512 fills one without padding, and
  // 1537 = 3 * 512 + 1 needs a fourth with 511 bytes of padding.
  return {
      {TAR_DIRECTORY, "top", 0, "", 0755},
      {TAR_FILE, "top/a.txt", 5, "", 0644},
      {TAR_FILE, "top/empty", 0, "", 0644},
      {TAR_FILE, "top/block", 512, "", 0600},
      {TAR_FILE, "top/three-blocks-and-one", 1537, "", 0644},
      {TAR_FILE, "top/caf\xc3\xa9", 7, "", 0644},
      {TAR_FILE, "top/" + std::string(96, 'n'), 3, "", 0644},  // 100 bytes: the name field
      {TAR_FILE, deep, 3, "", 0644},
      {TAR_FILE, "top/" + std::string(300, 'p'), 3, "", 0644},      // a pax path
      {TAR_DIRECTORY, "top/" + std::string(96, 'e'), 0, "", 0755},  // 101 with its '/'
      {TAR_SYMLINK, "top/link", 0, "a.txt", 0777},
      {TAR_SYMLINK, "top/long-link", 0, std::string(150, 't'), 0777},  // a pax linkpath
  };
}

// line() builds both this text and the reader's listing, so a mistake in it would not show between
// the two; Python's own listing is the independent check.
std::string expected_listing(const std::vector<Item>& items) {
  std::string out;
  for (const Item& i : items) out += line(i.type, i.mode, i.path, pattern(i.size), i.link);
  return out;
}

ProcessResult reference(const std::vector<std::string>& args, const std::string& input = "") {
  std::vector<std::string> argv = {ZAVU_PYTHON3, ZAVU_TAR_REFERENCE};
  argv.insert(argv.end(), args.begin(), args.end());
  if (input.empty()) return run_process(argv);
  // tmp has to outlive run_process(), since the child opens the file by its name.
  TempDir tmp;
  EXPECT_TRUE(write_file(tmp / "in", input));
  const std::string in = tmp / "in";
  return run_process(argv, {}, [in] { return std::freopen(in.c_str(), "r", stdin) != nullptr; });
}

TEST(Tar, WhatTheWriterMakesPythonReadsAndTheReaderReadsBack) {
  const std::vector<Item> items = sample();
  const std::string archive = write_archive(items);
  EXPECT_EQ(archive.size() % TAR_BLOCK, 0u);
  EXPECT_EQ(read_listing(archive), expected_listing(items));
  // The same entries give the same bytes.
  EXPECT_EQ(write_archive(items), archive);
  TempDir tmp;
  ASSERT_TRUE(write_file(tmp / "ours.tar", archive));
  const ProcessResult listed = reference({"list", tmp / "ours.tar"});
  EXPECT_EQ(listed.exit_status, 0) << listed.err;
  EXPECT_EQ(listed.out, expected_listing(items));
}

TEST(Tar, WhatPythonMakesTheReaderReads) {
  const std::vector<Item> items = sample();
  TempDir tmp;
  // The listing is the script's recipe here. Its lines carry a size and a digest but no data, so
  // the script has to make the same pattern bytes itself for the comparison below to hold.
  const ProcessResult made = reference({"make", tmp / "theirs.tar"}, expected_listing(items));
  ASSERT_EQ(made.exit_status, 0) << made.err;
  EXPECT_EQ(read_listing(read_file(tmp / "theirs.tar").value_or("")), expected_listing(items));
}

// A header changed at `at` to `bytes`, its checksum made right again.
std::string patched(std::string archive, std::size_t header, std::size_t at,
                    const std::string& bytes) {
  archive.replace(header + at, bytes.size(), bytes);
  unsigned sum = 0;
  for (std::size_t i = 0; i < TAR_BLOCK; ++i) {
    // The checksum counts its own eight bytes, 148 to 155, as spaces.
    sum += i >= 148 && i < 156 ? ' ' : static_cast<unsigned char>(archive[header + i]);
  }
  // The largest sum is 512 * 255 = 130560, octal 377000, so six digits are enough.
  char text[8];
  std::snprintf(text, sizeof text, "%06o", sum);
  // Six digits and the NUL; the eighth byte of the field stays as the writer left it.
  archive.replace(header + 148, 7, std::string(text, 7));
  return archive;
}

TEST(Tar, TheReaderRefusesWhatIsNotStrictlyPosix) {
  const std::string good = write_archive({{TAR_FILE, "f", 5, "", 0644}});
  // One header, one block for the 5 bytes, and two zero blocks as the end marker. The cuts at the
  // end of the table count on this layout.
  ASSERT_EQ(good.size(), 4 * TAR_BLOCK);
  std::string flipped = good;
  flipped[10] = 'x';  // in the name, the checksum left as it was
  // A pax header that asks for a sparse file, before the good archive.
  const std::string pax_body = "22 GNU.sparse.major=1\n";
  // The good header becomes a pax one: type x at 156, and at 124 a size of octal 26, which is 22.
  // The record has 22 bytes, its own length and newline included, and is padded to a block.
  const std::string sparse =
      patched(patched(good.substr(0, TAR_BLOCK), 0, 156, "x"), 0, 124, "00000000026") + pax_body +
      std::string(TAR_BLOCK - pax_body.size(), '\0') + good;
  // The patched cases have a right checksum, so the reader gets past that test to the field that
  // was changed. The type changes leave the size at 5, which is what makes type 5 a directory with
  // data.
  const struct {
    const char* what;
    std::string archive;
    std::string reason;
  } cases[] = {
      {"a byte changed", flipped,
       "not a POSIX tar archive: the header's checksum does not match (the header at byte 0)"},
      {"GNU's magic", patched(good, 0, 257, std::string("ustar  \0", 8)),
       "not a POSIX tar archive: GNU's format, not POSIX: make it with tar --format=posix (the "
       "header at byte 0)"},
      {"no magic", patched(good, 0, 257, std::string(8, '\0')),
       "not a POSIX tar archive: no ustar magic and version (the header at byte 0)"},
      {"a size not octal", patched(good, 0, 124, "0000000009 "),
       "not a POSIX tar archive: a mode or size that is not octal (the header at byte 0)"},
      {"a hard link", patched(good, 0, 156, "1"),
       "not a POSIX tar archive: a hard link, which is not taken (the header at byte 0)"},
      {"a fifo", patched(good, 0, 156, "6"),
       "not a POSIX tar archive: an entry that is not a file, directory or symbolic link (the "
       "header at byte 0)"},
      {"a global header", patched(good, 0, 156, "g"),
       "not a POSIX tar archive: a global pax header, which is not taken (the header at byte 0)"},
      {"a directory with data", patched(good, 0, 156, "5"),
       "not a POSIX tar archive: a directory or link with data (the header at byte 0)"},
      {"a sparse file", sparse,
       "not a POSIX tar archive: sparse files are not taken (the header at byte 0)"},
      {"cut inside the data", good.substr(0, TAR_BLOCK + 3),
       "the tar archive ends inside a file's data, at byte 515"},
      {"one zero block", good.substr(0, 3 * TAR_BLOCK),
       "the tar archive ends inside the end marker, at byte 1536"},
      {"no end", good.substr(0, 2 * TAR_BLOCK),
       "the tar archive ends inside a header, at byte 1024"},
  };
  // The positions in the last three cases follow from the 512-byte block: 515 = 512 + 3, 1536 = 3
  // * 512 and 1024 = 2 * 512.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(read_listing(c.archive), "error: " + c.reason);
  }
}

TEST(Tar, TheWriterRefusesWhatItCannotWrite) {
  std::string out;
  TarWriter w{};
  tar_writer_init(&w, append, &out);
  OsError err{};
  // The length is given because a plain literal would end at the NUL.
  const std::string nul("a\0b", 3);
  const TarEntry bad{TAR_FILE, nul.data(), nul.size(), nullptr, 0, 0, 0644};
  EXPECT_EQ(tar_write_entry(&w, &bad, &err), 0);
  EXPECT_STREQ(err.message, "a tar entry needs a path without NULs");
  const TarEntry file{TAR_FILE, "f", 1, nullptr, 0, 4, 0644};
  // The refused entry left the writer usable: it takes this one next.
  ASSERT_EQ(tar_write_entry(&w, &file, &err), 1);
  // The five bytes are refused as a whole: the last message below still counts 4 missing, not 0.
  EXPECT_EQ(tar_write_data(&w, reinterpret_cast<const unsigned char*>("12345"), 5, &err), 0);
  EXPECT_STREQ(err.message, "5 bytes given where the file has 4 left");
  EXPECT_EQ(tar_write_end(&w, &err), 0);
  EXPECT_STREQ(err.message, "the last file lacks 4 bytes");
}

// A size over the 11 octal digits of a ustar header goes in a pax record.
TEST(Tar, ASizeOf8GiBOrMoreTravelsInAPaxRecord) {
  Source source;
  TarWriter w{};
  tar_writer_init(&w, append, &source.bytes);
  OsError err{};
  // 2^34 is 17179869184, while eleven octal digits reach only 2^33 - 1 = 8589934591. No data is
  // written after the entry, as the headers are enough for what is checked here.
  const std::uint64_t size = std::uint64_t{1} << 34;
  const TarEntry big{TAR_FILE, "big", 3, nullptr, 0, size, 0644};
  ASSERT_EQ(tar_write_entry(&w, &big, &err), 1);
  EXPECT_NE(source.bytes.find("size=17179869184\n"), std::string::npos);
  TarReader r{};
  tar_reader_init(&r, take, &source);
  TarEntry e{};
  int end = 0;
  ASSERT_EQ(tar_read_next(&r, &e, &end, &err), 1) << err.message;
  EXPECT_EQ(e.size, size);
  EXPECT_EQ(std::string(e.path, e.path_sz), "big");
  tar_reader_free(&r);
}

}  // namespace
