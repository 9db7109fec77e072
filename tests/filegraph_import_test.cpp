// The importer and the reader against the worked examples of the format and
// against the independent implementation in filegraph_reference.py (Python's
// standard library only), run at test time: every CID printed and every
// block's bytes must be the same.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "filegraph_memory_store.h"
#include "repo_fixture.h"
#include "run_process.h"
#include "zavu/filegraph/importer.h"
#include "zavu/filegraph/reader.h"

namespace {

std::string pattern(std::size_t n) {
  std::string one(251, '\0');
  for (int i = 0; i < 251; ++i) one[i] = static_cast<char>(i);
  std::string out;
  out.reserve(n + 251);
  while (out.size() < n) out += one;
  out.resize(n);
  return out;
}

std::string text(const CidBinary& cid) { return cid_binary_text(&cid).text; }

struct Options {
  int cid_version = 0;
  int raw_leaves = -1;  // -1: as the version implies
  std::size_t chunk = FILEGRAPH_CHUNK_DEFAULT;

  FilegraphImportOptions get() const {
    FilegraphImportOptions o{};
    filegraph_import_options_default(&o);
    o.cid_version = cid_version;
    o.raw_leaves = raw_leaves < 0 ? cid_version == 1 : raw_leaves;
    o.chunk_size = chunk;
    o.recursive = 1;
    return o;
  }
  std::vector<std::string> reference_args() const {
    std::vector<std::string> args = {"--cid-version", std::to_string(cid_version), "--chunker",
                                     "size-" + std::to_string(chunk)};
    if (raw_leaves >= 0) {
      args.push_back("--raw-leaves");
      args.push_back(raw_leaves ? "true" : "false");
    }
    return args;
  }
};

// The lines "added <cid> <path>" the importer's hook is told.
int collect(void* ctx, const FilegraphImported* entry, const char* path, OsError*) {
  static_cast<std::vector<std::string>*>(ctx)->push_back("added " + text(entry->cid) + " " + path);
  return 1;
}

// Imports `data` as a file through a memory file.
FilegraphImported import_bytes(const std::string& data, const Options& opt, MemoryStore* mem) {
  const int fd = memfd_create("import", MFD_CLOEXEC);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  EXPECT_EQ(lseek(fd, 0, SEEK_SET), 0);
  const FilegraphImportOptions o = opt.get();
  FilegraphStore store = mem->store();
  FilegraphImported out{};
  OsError err{};
  EXPECT_EQ(filegraph_import_fd(&o, &store, fd, "file", nullptr, &out, &err), 1) << err.message;
  close(fd);
  return out;
}

FilegraphImported import_path(const std::string& path, const Options& opt, MemoryStore* mem,
                              std::vector<std::string>* lines) {
  const FilegraphImportOptions o = opt.get();
  FilegraphStore store = mem->store();
  FilegraphImportHooks hooks{lines, nullptr, collect};
  FilegraphImported out{};
  OsError err{};
  EXPECT_EQ(filegraph_import_path(&o, &store, path.c_str(), &hooks, &out, &err), 1) << err.message;
  return out;
}

// The sample directory of the worked examples: a.txt and sub/pattern.bin.
void make_sample_dir(const std::string& root) {
  ASSERT_EQ(mkdir(root.c_str(), 0700), 0);
  ASSERT_EQ(mkdir((root + "/sub").c_str(), 0700), 0);
  ASSERT_TRUE(write_file(root + "/a.txt", "zavu\n"));
  ASSERT_TRUE(write_file(root + "/sub/pattern.bin", pattern(300000)));
}

// The bytes a walk yields from where it stands to the end; the reader is freed.
std::string read_rest(FilegraphFileReader* reader) {
  OsError err{};
  std::string out;
  for (;;) {
    const unsigned char* data = nullptr;
    std::size_t sz = 0;
    if (filegraph_file_next(reader, &data, &sz, &err) == 0) {
      ADD_FAILURE() << err.message;
      break;
    }
    if (sz == 0) break;
    out.append(reinterpret_cast<const char*>(data), sz);
  }
  filegraph_file_free(reader);
  return out;
}

std::string read_all(const FilegraphStore* store, const CidBinary& cid) {
  FilegraphFileReader reader{};
  OsError err{};
  EXPECT_EQ(filegraph_file_open(&reader, store, &cid, &err), 1) << err.message;
  return read_rest(&reader);
}

// Worked examples of the format, each made by an implementation other than this one.
struct Example {
  const char* label;
  std::size_t pattern_size;  // bytes i % 251; 0 means the 5 bytes "zavu\n"
  Options options;
  const char* cid;
};

const Example kExamples[] = {
    {"zavu\\n", 0, {}, "Qmf81UnPUq88Yuc6cbKJRroA3C8PxAYSchf194a9GZNh3V"},
    {"zavu\\n, version 1", 0, {1}, "bafkreih3kxxozzqmdovxn65nfc4qhr3rrd4yb65sexvdl4rltaj22wmnqe"},
    {"1,000,000 bytes", 1000000, {}, "QmVUbzigHKQR2y8wSt2KwZp92AC9Utfms5nEUHwttK4Yq9"},
    {"1,000,000 bytes, version 1",
     1000000,
     {1},
     "bafybeibx62obrkybp46hx3ivh53q4rnptgkunpgtwiib5lfelfgt2ekihm"},
    {"200,000 bytes in chunks of 1000",
     200000,
     {0, -1, 1000},
     "QmQ2gb94GNZNPgXVJp1G1dAZtZFatSVtGwQjDu8G7EK4yT"},
    {"262,144 bytes", 262144, {}, "QmeqfRyS3vkku7n6krqC3DgGMex3x2sCpSeKMDmrG13QQq"},
    {"262,145 bytes", 262145, {}, "QmUSjGawaz4ptvREcMKSMJneWCa5j8dAz2wSAAvHtW2rnB"},
};

TEST(FilegraphImport, WorkedExamples) {
  for (const Example& ex : kExamples) {
    SCOPED_TRACE(ex.label);
    MemoryStore mem;
    const std::string data = ex.pattern_size ? pattern(ex.pattern_size) : "zavu\n";
    const FilegraphImported root = import_bytes(data, ex.options, &mem);
    EXPECT_EQ(text(root.cid), ex.cid);
    EXPECT_EQ(root.filesize, data.size());
    EXPECT_EQ(mem.commits, 1);  // one batch per file
    FilegraphStore store = mem.store();
    EXPECT_EQ(read_all(&store, root.cid), data);
  }
}

TEST(FilegraphImport, WorkedExampleDirectory) {
  const struct {
    int version;
    const char* cid;
  } cases[] = {{0, "QmXkTnW5GXvuY5XSLmGaSZkcHKAPc1zTdK5rz1TCe6zuAS"},
               {1, "bafybeibmnrr2tsj336nlboyn6h4llvz2q2rfmsn2slgfebhjdnzhxbc4fi"}};
  TempDir tmp;
  make_sample_dir(tmp / "sample");
  for (const auto& c : cases) {
    MemoryStore mem;
    std::vector<std::string> lines;
    Options opt;
    opt.cid_version = c.version;
    const FilegraphImported root = import_path(tmp / "sample", opt, &mem, &lines);
    EXPECT_EQ(text(root.cid), c.cid);
    ASSERT_EQ(lines.size(), 4u);  // children before parents, the root last
    EXPECT_EQ(lines[0].substr(lines[0].rfind(' ')), " sample/a.txt");
    EXPECT_EQ(lines[1].substr(lines[1].rfind(' ')), " sample/sub/pattern.bin");
    EXPECT_EQ(lines[2].substr(lines[2].rfind(' ')), " sample/sub");
    EXPECT_EQ(lines[3], std::string("added ") + c.cid + " sample");

    FilegraphStore store = mem.store();
    CidBinary file{};
    OsError err{};
    const std::string path = "sub/pattern.bin";
    ASSERT_EQ(filegraph_resolve(&store, &root.cid, path.data(), path.size(), &file, &err), 1)
        << err.message;
    EXPECT_EQ(read_all(&store, file), pattern(300000));
  }
}

// Hooks that note, for each entry reported, how many commits came before.
struct CommitsAtReport {
  MemoryStore* mem;
  std::vector<int> commits_at_report;

  FilegraphImportHooks hooks() {
    return {this, nullptr, [](void* ctx, const FilegraphImported*, const char*, OsError*) {
              auto* self = static_cast<CommitsAtReport*>(ctx);
              self->commits_at_report.push_back(self->mem->commits);
              return 1;
            }};
  }
};

// A tree is committed as a group, not a file at a time: one commit for a
// directory of small files, and every entry reported only after the commit
// that made it durable.
TEST(FilegraphImport, ATreeIsCommittedOnceAndReportedAfterTheCommit) {
  TempDir tmp;
  std::filesystem::create_directories(tmp / "many");
  for (int i = 0; i < 40; ++i) {
    ASSERT_TRUE(write_file(tmp / "many" + "/f" + std::to_string(i), pattern(1000 + i)));
  }
  MemoryStore mem;
  CommitsAtReport seen{&mem, {}};
  FilegraphImportHooks hooks = seen.hooks();
  const FilegraphImportOptions o = Options{}.get();
  FilegraphStore store = mem.store();
  FilegraphImported out{};
  OsError err{};
  const std::string path = tmp / "many";
  ASSERT_EQ(filegraph_import_path(&o, &store, path.c_str(), &hooks, &out, &err), 1) << err.message;
  EXPECT_EQ(mem.commits, 1);
  EXPECT_EQ(seen.commits_at_report, std::vector<int>(41, 1));
}

// A file larger than a group is committed in groups of 64 MiB as it is
// read, so that what the store holds uncommitted stays bounded; its CID is
// the same as in one commit.
TEST(FilegraphImport, ALargeFileIsCommittedInGroups) {
  const std::string data = pattern((64u << 20) + 300000);
  MemoryStore mem;
  const FilegraphImported root = import_bytes(data, Options{}, &mem);
  EXPECT_EQ(mem.commits, 2);
  FilegraphStore store = mem.store();
  EXPECT_EQ(read_all(&store, root.cid) == data, true);
}

// A file of small chunks is committed every FILEGRAPH_GROUP_COMMIT_BLOCKS
// blocks, long before 64 MiB: what the store keeps per uncommitted block
// stays bounded too. It is reported once, after the last commit, and its CID
// is the one the store that keeps nothing names.
TEST(FilegraphImport, AFileOfManyBlocksIsCommittedEveryGroupOfBlocks) {
  Options opt;
  opt.chunk = 1;
  const std::string data = pattern(2 * FILEGRAPH_GROUP_COMMIT_BLOCKS + 7);
  MemoryStore mem;
  CommitsAtReport seen{&mem, {}};
  FilegraphImportHooks hooks = seen.hooks();
  const int fd = memfd_create("import", MFD_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  const FilegraphImportOptions o = opt.get();
  FilegraphStore store = mem.store();
  FilegraphImported in_groups{};
  FilegraphImported named{};
  OsError err{};
  ASSERT_EQ(lseek(fd, 0, SEEK_SET), 0);
  ASSERT_EQ(filegraph_import_fd(&o, &store, fd, "file", &hooks, &in_groups, &err), 1)
      << err.message;
  ASSERT_EQ(lseek(fd, 0, SEEK_SET), 0);
  ASSERT_EQ(filegraph_import_fd(&o, filegraph_store_null(), fd, "file", nullptr, &named, &err), 1)
      << err.message;
  close(fd);
  EXPECT_EQ(text(in_groups.cid), text(named.cid));
  EXPECT_GE(mem.commits, 3);
  EXPECT_LE(mem.most_puts_between_commits, static_cast<int>(FILEGRAPH_GROUP_COMMIT_BLOCKS));
  EXPECT_EQ(seen.commits_at_report, std::vector<int>{mem.commits});
  EXPECT_EQ(read_all(&store, in_groups.cid), data);
}

// Runs the reference implementation on `path` and returns its lines; the
// blocks it made are left in the file `blocks_file`.
std::vector<std::string> reference(const std::string& path, const Options& opt,
                                   const std::string& blocks_file) {
  std::vector<std::string> argv = {ZAVU_PYTHON3, ZAVU_FILEGRAPH_REFERENCE, "add"};
  for (const std::string& a : opt.reference_args()) argv.push_back(a);
  argv.push_back("--blocks");
  argv.push_back(blocks_file);
  argv.push_back(path);
  const ProcessResult r = run_process(argv);
  EXPECT_EQ(r.exit_status, 0) << r.err;
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < r.out.size()) {
    const std::size_t end = r.out.find('\n', start);
    lines.push_back(r.out.substr(start, end - start));
    start = end == std::string::npos ? r.out.size() : end + 1;
  }
  return lines;
}

// The blocks the reference wrote: "<cid> <size>\n" and the bytes, for each.
std::map<std::string, std::string> reference_blocks(const std::string& blocks_file) {
  const std::string all = read_file(blocks_file).value_or("");
  std::map<std::string, std::string> blocks;
  std::size_t at = 0;
  while (at < all.size()) {
    const std::size_t space = all.find(' ', at);
    const std::size_t eol = all.find('\n', space);
    if (space == std::string::npos || eol == std::string::npos) {
      ADD_FAILURE() << "bad block list at byte " << at;
      break;
    }
    const std::size_t sz = std::stoul(all.substr(space + 1, eol - space - 1));
    blocks[all.substr(at, space - at)] = all.substr(eol + 1, sz);
    at = eol + 1 + sz;
  }
  return blocks;
}

// Every CID and every block byte the same as the reference's.
void expect_same_as_reference(const std::string& path, const Options& opt) {
  TempDir tmp;
  const std::vector<std::string> expected = reference(path, opt, tmp / "blocks");
  MemoryStore mem;
  std::vector<std::string> lines;
  import_path(path, opt, &mem, &lines);
  EXPECT_EQ(lines, expected);

  const std::map<std::string, std::string> blocks = reference_blocks(tmp / "blocks");
  for (const auto& [name, bytes] : blocks) {
    CidBinary cid{};
    ASSERT_EQ(cid_binary_from_text(name.data(), name.size(), &cid, nullptr), 1) << name;
    const auto it = mem.blocks.find(MemoryStore::key(&cid));
    ASSERT_NE(it, mem.blocks.end()) << "block " << name << " was not made";
    EXPECT_EQ(it->second, bytes) << name;
  }
  EXPECT_EQ(mem.blocks.size(), blocks.size());
}

TEST(FilegraphImport, ChunkBoundariesMatchTheReference) {
  constexpr std::size_t kChunk = FILEGRAPH_CHUNK_DEFAULT;
  const struct {
    std::size_t size;
    Options options;
  } cases[] = {
      {0, {}},
      {0, {1}},
      {1, {}},
      {kChunk - 1, {}},
      {kChunk, {}},
      {kChunk + 1, {}},
      {kChunk + 1, {1}},
      {kChunk + 1, {1, 0}},         // version 1, protobuf leaves
      {kChunk + 1, {0, 1}},         // version 0 nodes over raw leaves
      {174 * kChunk + 1, {}},       // 175 chunks: two levels
      {174 * 1000, {0, -1, 1000}},  // one full node of leaves
      {175 * 1000, {0, -1, 1000}},
      {175 * 1000, {1, -1, 1000}},
      // 174 * 174 + 1 chunks of 16 bytes: three levels, the last one thin.
      {(174 * 174 + 1) * 16, {0, -1, 16}},
  };
  TempDir tmp;
  for (const auto& c : cases) {
    SCOPED_TRACE("size " + std::to_string(c.size) + ", version " +
                 std::to_string(c.options.cid_version) + ", chunk " +
                 std::to_string(c.options.chunk));
    const std::string path = tmp / "data";
    ASSERT_TRUE(write_file(path, pattern(c.size)));
    expect_same_as_reference(path, c.options);
  }
}

TEST(FilegraphImport, TreeShapes) {
  // Depth of the root's tree and its link count, read from the blocks.
  const struct {
    std::size_t chunks;
    std::size_t root_links;
    int depth;
  } cases[] = {{1, 0, 0},   {2, 2, 1},           {174, 174, 1},
               {175, 2, 2}, {174 * 174, 174, 2}, {174 * 174 + 1, 2, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.chunks) + " chunks");
    MemoryStore mem;
    const FilegraphImported root = import_bytes(pattern(c.chunks * 4), {0, -1, 4}, &mem);
    FilegraphStore store = mem.store();
    FilegraphLoaded loaded{};
    OsError err{};
    ASSERT_EQ(filegraph_load(&store, &root.cid, &loaded, &err), 1) << err.message;
    EXPECT_EQ(loaded.block.node.link_cnt, c.root_links);
    int depth = 0;
    while (loaded.block.node.link_cnt > 0) {
      const CidBinary first = filegraph_link_cid(&loaded.block.node.links[0]);
      ASSERT_EQ(filegraph_load(&store, &first, &loaded, &err), 1) << err.message;
      ++depth;
    }
    EXPECT_EQ(depth, c.depth);
    filegraph_loaded_free(&loaded);
    EXPECT_EQ(read_all(&store, root.cid), pattern(c.chunks * 4));
  }
}

// The rest of the file from `offset`, read after a seek.
std::string read_from(MemoryStore* mem, const CidBinary& cid, std::uint64_t offset,
                      int* gets_for_seek) {
  FilegraphStore store = mem->store();
  FilegraphFileReader reader{};
  OsError err{};
  EXPECT_EQ(filegraph_file_open(&reader, &store, &cid, &err), 1) << err.message;
  const int before = mem->gets;
  EXPECT_EQ(filegraph_file_seek(&reader, offset, &err), 1) << err.message;
  *gets_for_seek = mem->gets - before;
  return read_rest(&reader);
}

TEST(FilegraphImport, SeekFetchesOnlyThePath) {
  // 174 * 174 + 5 chunks of 4 bytes: three levels below the root.
  const std::size_t size = (174 * 174 + 5) * 4 - 1;
  const std::string data = pattern(size);
  for (const int raw : {0, 1}) {
    MemoryStore mem;
    const FilegraphImported root = import_bytes(data, {0, raw, 4}, &mem);
    for (const std::uint64_t offset :
         {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{3}, std::uint64_t{4},
          std::uint64_t{174 * 4 - 1}, std::uint64_t{174 * 4}, std::uint64_t{size / 2},
          std::uint64_t{174 * 174 * 4}, std::uint64_t{size - 1}, std::uint64_t{size}}) {
      SCOPED_TRACE("offset " + std::to_string(offset) + (raw ? ", raw leaves" : ""));
      int gets = 0;
      EXPECT_EQ(read_from(&mem, root.cid, offset, &gets), data.substr(offset));
      EXPECT_LE(gets, 3);  // the nodes below the root on the way to the byte
    }
    // Past the end, and backwards after reading.
    FilegraphStore store = mem.store();
    FilegraphFileReader reader{};
    OsError err{};
    ASSERT_EQ(filegraph_file_open(&reader, &store, &root.cid, &err), 1);
    EXPECT_EQ(filegraph_file_seek(&reader, size + 1, &err), 0);
    EXPECT_EQ(err.errno_value, EINVAL);
    const unsigned char* piece = nullptr;
    std::size_t sz = 0;
    ASSERT_EQ(filegraph_file_seek(&reader, size - 2, &err), 1);
    ASSERT_EQ(filegraph_file_next(&reader, &piece, &sz, &err), 1);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(piece), sz), data.substr(size - 2));
    ASSERT_EQ(filegraph_file_seek(&reader, 2, &err), 1);
    ASSERT_EQ(filegraph_file_next(&reader, &piece, &sz, &err), 1);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(piece), sz), data.substr(2, 2));
    filegraph_file_free(&reader);
  }
}

TEST(FilegraphImport, DirectoriesSymlinksAndSpecialFiles) {
  TempDir tmp;
  const std::string root = tmp / "tree";
  ASSERT_EQ(mkdir(root.c_str(), 0700), 0);
  ASSERT_EQ(mkdir((root + "/empty").c_str(), 0700), 0);
  ASSERT_TRUE(write_file(root + "/B", "upper case sorts first\n"));
  ASSERT_TRUE(write_file(root + "/a", ""));
  ASSERT_TRUE(write_file(root + "/\xc3\xa9t\xc3\xa9", "bytes above 0x7f sort last\n"));
  ASSERT_EQ(symlink("/etc/passwd", (root + "/link").c_str()), 0);
  ASSERT_EQ(symlink("no/such/target", (root + "/dangling").c_str()), 0);
  expect_same_as_reference(root, {});
  expect_same_as_reference(root, {1});

  // A symbolic link given as the path itself is stored, not followed.
  MemoryStore mem;
  std::vector<std::string> lines;
  const FilegraphImported link = import_path(root + "/link", {}, &mem, &lines);
  FilegraphStore store = mem.store();
  FilegraphLoaded loaded{};
  OsError err{};
  ASSERT_EQ(filegraph_load(&store, &link.cid, &loaded, &err), 1);
  EXPECT_EQ(loaded.block.kind, FILEGRAPH_KIND_SYMLINK);
  EXPECT_EQ(
      std::string(reinterpret_cast<const char*>(loaded.block.content), loaded.block.content_sz),
      "/etc/passwd");
  filegraph_loaded_free(&loaded);

  // A fifo is refused with its name; a directory needs `recursive`.
  ASSERT_EQ(mkfifo((root + "/fifo").c_str(), 0600), 0);
  FilegraphImportOptions o{};
  filegraph_import_options_default(&o);
  o.recursive = 1;
  FilegraphImported out{};
  ASSERT_EQ(filegraph_import_path(&o, &store, root.c_str(), nullptr, &out, &err), 0);
  EXPECT_EQ(std::string(err.message), "cannot add " + root + "/fifo: it is a fifo");
  o.recursive = 0;
  ASSERT_EQ(filegraph_import_path(&o, &store, root.c_str(), nullptr, &out, &err), 0);
  EXPECT_EQ(err.errno_value, EISDIR);
  EXPECT_EQ(std::string(err.message), root + " is a directory: add it with -r");
}

TEST(FilegraphImport, OnlyHashKeepsNothingAndNamesTheSame) {
  const std::string data = pattern(1000000);
  const int fd = memfd_create("import", MFD_CLOEXEC);
  ASSERT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  ASSERT_EQ(lseek(fd, 0, SEEK_SET), 0);
  FilegraphImportOptions o{};
  filegraph_import_options_default(&o);
  FilegraphImported out{};
  OsError err{};
  ASSERT_EQ(filegraph_import_fd(&o, filegraph_store_null(), fd, "-", nullptr, &out, &err), 1);
  close(fd);
  EXPECT_EQ(text(out.cid), "QmVUbzigHKQR2y8wSt2KwZp92AC9Utfms5nEUHwttK4Yq9");
  EXPECT_EQ(filegraph_store_null()->has(nullptr, &out.cid, nullptr), 0);
  FilegraphLoaded loaded{};
  ASSERT_EQ(filegraph_load(filegraph_store_null(), &out.cid, &loaded, &err), 0);
  EXPECT_EQ(std::string(err.message),
            "block QmVUbzigHKQR2y8wSt2KwZp92AC9Utfms5nEUHwttK4Yq9 is not in the local store");
  filegraph_loaded_free(&loaded);
}

TEST(FilegraphImport, StoreFailureStopsTheImport) {
  MemoryStore mem;
  mem.fail_put_after = 3;
  const std::string data = pattern(10 * 1000);
  const int fd = memfd_create("import", MFD_CLOEXEC);
  ASSERT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  ASSERT_EQ(lseek(fd, 0, SEEK_SET), 0);
  FilegraphImportOptions o = Options{0, -1, 1000}.get();
  FilegraphStore store = mem.store();
  FilegraphImported out{};
  OsError err{};
  EXPECT_EQ(filegraph_import_fd(&o, &store, fd, "the input", nullptr, &out, &err), 0);
  close(fd);
  // The reason follows the name of what was being imported.
  EXPECT_EQ(std::string(err.message), "the input: the memory store is full");
  EXPECT_EQ(mem.commits, 0);
}

// Reads a string in pieces of at most 100,000 bytes, failing with EIO once
// `fail_at` bytes are read (never when it is past the end).
struct PieceReader {
  const std::string* data;
  std::size_t at;
  std::size_t fail_at;

  static long read(void* cls, unsigned char* buffer, std::size_t size) {
    auto* self = static_cast<PieceReader*>(cls);
    if (self->at >= self->fail_at) {
      errno = EIO;
      return -1;
    }
    const std::size_t n = std::min({size, std::size_t{100000}, self->data->size() - self->at});
    std::memcpy(buffer, self->data->data() + self->at, n);
    self->at += n;
    return static_cast<long>(n);
  }
};

// A store that takes blocks hashed gets them hashed on the importer's pool:
// the same blocks, each with its own multihash (the memory store checks),
// in the same order as a store that hashes them itself, whether the input
// is streamed or a file the workers read at offsets (a file of one chunk is
// not worth the pool); and a failing store
// or input part-way stops the import with its reason, every chunk handed to
// the pool waited for.
TEST(FilegraphImport, HashingOnThePoolKeepsEveryBlockAndItsOrder) {
  struct Case {
    Options opt;
    std::size_t size;
  };
  const Case cases[] = {
      {{0, -1, FILEGRAPH_CHUNK_DEFAULT}, 0},
      {{0, -1, FILEGRAPH_CHUNK_DEFAULT}, 1},
      {{0, -1, 16384}, 16384 * (FILEGRAPH_LINKS_MAX + 3) + 5},
      {{1, -1, 65536}, 65536 * 40},
      {{1, 0, 20000}, 20000 * 200 + 19999},
      {{0, -1, 16384}, 16384 * 7},  // ends on a chunk boundary
  };
  TempDir tmp;
  const std::string path = tmp / "file";
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.opt.chunk) + " " + std::to_string(c.size));
    const std::string data = pattern(c.size);
    ASSERT_TRUE(write_file(path, data));
    const FilegraphImportOptions o = c.opt.get();
    MemoryStore streamed;
    MemoryStore positional;
    MemoryStore single;
    FilegraphImported roots[3]{};
    MemoryStore* mems[3] = {&streamed, &positional, &single};
    for (int i = 0; i < 3; ++i) {
      FilegraphStore store = mems[i]->store(i < 2);
      PieceReader reader{&data, 0, std::string::npos};
      OsError err{};
      ASSERT_EQ(i == 1 ? filegraph_import_path(&o, &store, path.c_str(), nullptr, &roots[i], &err)
                       : filegraph_import_reader(&o, &store, PieceReader::read, &reader, "file",
                                                 nullptr, &roots[i], &err),
                1)
          << err.message;
    }
    // A file whose size makes it one chunk stays on the importer's thread.
    EXPECT_EQ(positional.hashed_puts > 0, c.size > c.opt.chunk);
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(text(roots[i].cid), text(roots[2].cid)) << i;
      EXPECT_EQ(mems[i]->put_order, single.put_order) << i;
      FilegraphStore store = mems[i]->store();
      EXPECT_EQ(read_all(&store, roots[i].cid), data);
    }
  }

  const std::string data = pattern(65536 * 30);
  const FilegraphImportOptions o = Options{1, -1, 65536}.get();
  for (const bool store_fails : {true, false}) {
    MemoryStore mem;
    if (store_fails) mem.fail_put_after = 7;
    FilegraphStore store = mem.store();
    PieceReader reader{&data, 0, store_fails ? std::string::npos : 65536 * 11 + 3};
    FilegraphImported out{};
    OsError err{};
    EXPECT_EQ(filegraph_import_reader(&o, &store, PieceReader::read, &reader, "the input", nullptr,
                                      &out, &err),
              0);
    EXPECT_EQ(std::string(err.message), store_fails ? "the input: the memory store is full"
                                                    : "cannot read the input: Input/output error");
    EXPECT_EQ(mem.commits, 0);
  }
}

TEST(FilegraphImport, RefusesBadOptions) {
  const struct {
    int version;
    std::size_t chunk;
    const char* message;
  } cases[] = {{2, 1000, "CID version 2: only 0 and 1 exist"},
               {0, 0, "chunk size 0: it must be 1 to 1048560 bytes"},
               {0, FILEGRAPH_CHUNK_MAX + 1, "chunk size 1048561: it must be 1 to 1048560 bytes"}};
  for (const auto& c : cases) {
    FilegraphImportOptions o{};
    filegraph_import_options_default(&o);
    o.cid_version = c.version;
    o.chunk_size = c.chunk;
    FilegraphImported out{};
    OsError err{};
    EXPECT_EQ(filegraph_import_fd(&o, filegraph_store_null(), 0, "-", nullptr, &out, &err), 0);
    EXPECT_EQ(std::string(err.message), c.message);
  }
}

}  // namespace

namespace {

// The progress hook of the file-changed cases: it changes the file being
// read once, after the first chunk.
struct Changer {
  std::string path;
  int how;  // 0: append, 1: truncate to half, 2: rewrite in place with a new mtime
  std::size_t size;
  bool done = false;
};

void change_file(void* ctx, std::uint64_t) {
  auto* c = static_cast<Changer*>(ctx);
  if (c->done) return;
  c->done = true;
  const int fd = open(c->path.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  if (c->how == 0) {
    ASSERT_EQ(pwrite(fd, "more", 4, static_cast<off_t>(c->size)), 4);
  } else if (c->how == 1) {
    ASSERT_EQ(ftruncate(fd, static_cast<off_t>(c->size / 2)), 0);
  } else {
    ASSERT_EQ(pwrite(fd, "XXXX", 4, 2000), 4);
    const struct timespec times[2] = {{0, UTIME_OMIT}, {1000000000, 0}};
    ASSERT_EQ(futimens(fd, times), 0);
  }
  close(fd);
}

}  // namespace

// A file written to while it is read is refused with its name and nothing
// is reported as added: its blocks mix old and new bytes.
TEST(FilegraphImport, AFileThatChangesWhileReadIsRefused) {
  TempDir tmp;
  // Chunks of 1000 bytes are read on one thread, chunks of 16384 by the
  // pool's workers, ahead of the change.
  const struct {
    int how;
    std::size_t size;
    std::size_t chunk;
    const char* sizes;
  } cases[] = {{0, 3000, 1000, "(3000 bytes, then 3004)"},
               {1, 3000, 1000, "(3000 bytes, then 1500)"},
               {2, 3000, 1000, "(3000 bytes, then 3000)"},
               {0, 200000, 16384, "(200000 bytes, then 200004)"},
               {1, 200000, 16384, "(200000 bytes, then 100000)"},
               {2, 200000, 16384, "(200000 bytes, then 200000)"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.how) + " " + std::to_string(c.chunk));
    const std::string path = tmp / ("file" + std::to_string(c.how) + "-" + std::to_string(c.chunk));
    ASSERT_TRUE(write_file(path, pattern(c.size)));
    Changer changer{path, c.how, c.size};
    FilegraphImportHooks hooks{&changer, change_file, nullptr};
    FilegraphImportOptions o = Options{0, -1, c.chunk}.get();
    MemoryStore mem;
    FilegraphStore store = mem.store();
    FilegraphImported out{};
    OsError err{};
    EXPECT_EQ(filegraph_import_path(&o, &store, path.c_str(), &hooks, &out, &err), 0);
    EXPECT_EQ(std::string(err.message), "cannot add " + path + ": it changed while it was read " +
                                            c.sizes +
                                            ": add it again when it is no longer written");
    EXPECT_EQ(mem.commits, 0);
  }
  // Unchanged, the same file is added.
  const std::string still = tmp / "still";
  ASSERT_TRUE(write_file(still, pattern(3000)));
  MemoryStore mem;
  std::vector<std::string> lines;
  import_path(still, {0, -1, 1000}, &mem, &lines);
  EXPECT_EQ(lines.size(), 1u);
}

// A directory whose node cannot fit in a block is refused before any of its
// entries is read or stored; one entry fewer than the smallest node that
// does not fit is imported.
TEST(FilegraphImport, ADirectoryTooLargeForOneNodeIsRefusedFirst) {
  TempDir tmp;
  const std::string root = tmp / "flat";
  ASSERT_EQ(mkdir(root.c_str(), 0700), 0);
  // An entry with a 250-byte name takes at least 294 bytes of the node at
  // CID version 0 (an empty file's, exactly that), 296 at version 1: 3,567
  // of them exceed 1 MiB either way, 3,566 fit at version 0.
  const std::size_t count = 3567;
  for (std::size_t i = 0; i < count; ++i) {
    std::string name = std::to_string(i);
    name.resize(250, 'n');
    const int fd = open((root + "/" + name).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    close(fd);
  }
  for (const int version : {0, 1}) {
    SCOPED_TRACE(version);
    FilegraphImportOptions o = Options{version}.get();
    MemoryStore mem;
    FilegraphStore store = mem.store();
    FilegraphImported out{};
    OsError err{};
    ASSERT_EQ(filegraph_import_path(&o, &store, root.c_str(), nullptr, &out, &err), 0);
    EXPECT_EQ(err.errno_value, EFBIG);
    const std::string said = "cannot add " + root + ": its 3567 entries need at least ";
    EXPECT_EQ(std::string(err.message).substr(0, said.size()), said) << err.message;
    EXPECT_NE(std::string(err.message).find("over the 1 MiB block limit (none of them was stored)"),
              std::string::npos);
    EXPECT_EQ(mem.puts, 0);
  }
  std::string last = std::to_string(count - 1);
  last.resize(250, 'n');
  ASSERT_EQ(unlink((root + "/" + last).c_str()), 0);
  MemoryStore mem;
  std::vector<std::string> lines;
  import_path(root, {0}, &mem, &lines);
  EXPECT_EQ(lines.size(), count);
}

// A name that is swapped between a regular file and a fifo while it is
// added never leaves the import waiting for a writer: each import ends,
// added or refused. A blocked one is found by a writer that opens the fifo
// without waiting (which succeeds only when a reader waits) and released.
TEST(FilegraphImport, AFileSwappedForAFifoNeverHangs) {
  TempDir tmp;
  const std::string name = tmp / "f";
  const std::string fifo = tmp / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_TRUE(write_file(name, "regular\n"));
  std::atomic<bool> stop{false};
  std::atomic<int> imports{0};
  std::atomic<bool> importer_done{false};
  std::thread swapper([&] {
    const std::string next = tmp / "next";
    for (int i = 0; !stop; ++i) {
      if (i % 2 == 0) {
        if (link(fifo.c_str(), next.c_str()) != 0) break;
      } else if (!write_file(next, "regular\n")) {
        break;
      }
      if (rename(next.c_str(), name.c_str()) != 0) break;
    }
  });
  std::thread importer([&] {
    FilegraphImportOptions o = Options{}.get();
    while (!stop) {
      FilegraphImported out{};
      OsError err{};
      (void)filegraph_import_path(&o, filegraph_store_null(), name.c_str(), nullptr, &out, &err);
      ++imports;
    }
    importer_done = true;
  });
  // Two seconds of swaps, and at least 100 imports however slow the machine.
  const auto begin = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - begin < std::chrono::seconds(2) ||
         (imports < 100 && std::chrono::steady_clock::now() - begin < std::chrono::seconds(60))) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  stop = true;
  swapper.join();
  // The last import ends by itself, however long a loaded machine takes over
  // it; one that does not within 30 s waits for a writer, which is found
  // (opening the fifo without waiting succeeds only when a reader waits) and
  // released. Probing while it still ran would find an import that merely
  // had the fifo open for a moment.
  const auto stopped = std::chrono::steady_clock::now();
  while (!importer_done && std::chrono::steady_clock::now() - stopped < std::chrono::seconds(30)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  bool blocked = false;
  while (!importer_done) {
    const int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
      blocked = true;
      close(fd);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  importer.join();
  EXPECT_FALSE(blocked) << "an import waited for a writer on the fifo";
  EXPECT_GT(imports.load(), 100);
}
