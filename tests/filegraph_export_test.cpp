// Writing files and trees out of the graph: round trips byte for byte, an
// output that already exists left alone, and names from the graph that
// could lead outside the output refused.

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <string>
#include <vector>

#include "filegraph_memory_store.h"
#include "repo_fixture.h"
#include "zavu/filegraph/export.h"
#include "zavu/filegraph/importer.h"

namespace {

// Everything below `root`: relative path -> "f:<bytes>", "l:<target>" or "d".
void snapshot(const std::string& root, const std::string& rel,
              std::map<std::string, std::string>* out) {
  const std::string path = rel.empty() ? root : root + "/" + rel;
  struct stat st {};
  ASSERT_EQ(lstat(path.c_str(), &st), 0) << path;
  if (S_ISLNK(st.st_mode)) {
    char target[4096];
    const ssize_t n = readlink(path.c_str(), target, sizeof target);
    ASSERT_GE(n, 0);
    (*out)[rel] = "l:" + std::string(target, static_cast<std::size_t>(n));
  } else if (S_ISREG(st.st_mode)) {
    (*out)[rel] = "f:" + read_file(path).value_or("(unreadable)");
  } else {
    (*out)[rel] = "d";
    DIR* dir = opendir(path.c_str());
    ASSERT_NE(dir, nullptr);
    std::vector<std::string> names;
    while (const dirent* e = readdir(dir)) {
      const std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    closedir(dir);
    for (const std::string& n : names) snapshot(root, rel.empty() ? n : rel + "/" + n, out);
  }
}

std::map<std::string, std::string> tree(const std::string& root) {
  std::map<std::string, std::string> out;
  snapshot(root, "", &out);
  return out;
}

CidBinary import(MemoryStore* mem, const std::string& path, int cid_version) {
  FilegraphImportOptions o{};
  filegraph_import_options_default(&o);
  o.recursive = 1;
  o.cid_version = cid_version;
  o.raw_leaves = cid_version == 1;
  o.chunk_size = 1000;
  FilegraphStore store = mem->store();
  FilegraphImported out{};
  OsError err{};
  EXPECT_EQ(filegraph_import_path(&o, &store, path.c_str(), nullptr, &out, &err), 1) << err.message;
  return out.cid;
}

TEST(FilegraphExport, RoundTripsATree) {
  TempDir tmp;
  const std::string in = tmp / "in";
  ASSERT_EQ(mkdir(in.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((in + "/sub").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((in + "/sub/empty").c_str(), 0755), 0);
  std::string big;
  for (int i = 0; i < 250000; ++i) big += static_cast<char>(i * 7 % 256);
  ASSERT_TRUE(write_file(in + "/big", big));  // 250 chunks of 1000: two levels
  ASSERT_TRUE(write_file(in + "/empty-file", ""));
  ASSERT_TRUE(write_file(in + "/sub/x", "x\n"));
  ASSERT_EQ(symlink("../big", (in + "/sub/up").c_str()), 0);
  ASSERT_EQ(symlink("/nowhere", (in + "/abs").c_str()), 0);
  for (const int version : {0, 1}) {
    MemoryStore mem;
    const CidBinary root = import(&mem, in, version);
    FilegraphStore store = mem.store();
    const std::string out = tmp / ("out" + std::to_string(version));
    OsError err{};
    ASSERT_EQ(filegraph_export(&store, &root, out.c_str(), &err), 1) << err.message;
    EXPECT_EQ(tree(out), tree(in));

    // One file, through a descriptor.
    const std::string copy = tmp / ("big" + std::to_string(version));
    const CidBinary big_cid = import(&mem, in + "/big", version);
    ASSERT_EQ(filegraph_export(&store, &big_cid, copy.c_str(), &err), 1) << err.message;
    EXPECT_EQ(read_file(copy), big);

    // A file of one block is fetched once: the writer reads the root it loaded.
    const CidBinary x_cid = import(&mem, in + "/sub/x", version);
    const std::string x_copy = tmp / ("x" + std::to_string(version));
    mem.gets = 0;
    ASSERT_EQ(filegraph_export(&store, &x_cid, x_copy.c_str(), &err), 1) << err.message;
    EXPECT_EQ(read_file(x_copy), "x\n");
    EXPECT_EQ(mem.gets, 1);
  }
}

TEST(FilegraphExport, NeverReplacesTheOutput) {
  TempDir tmp;
  MemoryStore mem;
  const CidBinary file = fake_cid(1);
  put_node(&mem, file, FILEGRAPH_TYPE_FILE, {}, "new");
  FilegraphStore store = mem.store();
  ASSERT_TRUE(write_file(tmp / "file", "old"));
  ASSERT_EQ(mkdir((tmp / "dir").c_str(), 0700), 0);
  ASSERT_EQ(symlink((tmp / "target").c_str(), (tmp / "dangling").c_str()), 0);
  for (const char* name : {"file", "dir", "dir/", "dangling"}) {
    SCOPED_TRACE(name);
    const std::string out = tmp / name;
    OsError err{};
    EXPECT_EQ(filegraph_export(&store, &file, out.c_str(), &err), 0);
    EXPECT_EQ(err.errno_value, EEXIST);
    EXPECT_EQ(std::string(err.message), out + " already exists: it is not replaced");
  }
  EXPECT_EQ(read_file(tmp / "file"), "old");
  struct stat st {};
  EXPECT_NE(lstat((tmp / "target").c_str(), &st), 0);  // the link was not followed
}

TEST(FilegraphExport, RefusesHostileNames) {
  const struct {
    std::string name;
    const char* shown;
  } cases[] = {{"", ""},       {".", "."},
               {"..", ".."},   {"../escape", "../escape"},
               {"a/b", "a/b"}, {std::string("a\0b", 3), "(holds a NUL)"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    TempDir tmp;
    MemoryStore mem;
    const CidBinary file = fake_cid(1), dir = fake_cid(2);
    const std::size_t sz = put_node(&mem, file, FILEGRAPH_TYPE_FILE, {}, "payload");
    // "z" sorts after every hostile name here, so the hostile one comes first.
    put_node(&mem, dir, FILEGRAPH_TYPE_DIRECTORY, {{file, c.name, sz, 0}, {file, "z", sz, 0}});
    FilegraphStore store = mem.store();
    const std::string out = tmp / "out";
    OsError err{};
    ASSERT_EQ(filegraph_export(&store, &dir, out.c_str(), &err), 0);
    EXPECT_EQ(err.errno_value, EINVAL);
    EXPECT_EQ(std::string(err.message),
              std::string("refusing the entry name \"") + c.shown + "\" in " + out);
    // Nothing but the empty output directory was written.
    const std::map<std::string, std::string> expected = {{"", "d"}, {"out", "d"}};
    EXPECT_EQ(tree(tmp.path()), expected);
  }
}

TEST(FilegraphExport, ALinkInTheTreeIsNotFollowed) {
  // A graph's symbolic link may point anywhere; it is written as a link and
  // nothing is written through it.
  TempDir tmp;
  ASSERT_EQ(mkdir((tmp / "outside").c_str(), 0700), 0);
  MemoryStore mem;
  const CidBinary link = fake_cid(1), file = fake_cid(2), dir = fake_cid(3);
  const std::size_t link_sz = put_node(&mem, link, FILEGRAPH_TYPE_SYMLINK, {}, tmp / "outside");
  const std::size_t file_sz = put_node(&mem, file, FILEGRAPH_TYPE_FILE, {}, "payload");
  put_node(&mem, dir, FILEGRAPH_TYPE_DIRECTORY, {{link, "a", link_sz, 0}, {file, "b", file_sz, 0}});
  FilegraphStore store = mem.store();
  OsError err{};
  ASSERT_EQ(filegraph_export(&store, &dir, (tmp / "out").c_str(), &err), 1) << err.message;
  const std::map<std::string, std::string> expected = {
      {"", "d"}, {"a", "l:" + (tmp / "outside")}, {"b", "f:payload"}};
  EXPECT_EQ(tree(tmp / "out"), expected);
  EXPECT_EQ(tree(tmp / "outside"), (std::map<std::string, std::string>{{"", "d"}}));
}

TEST(FilegraphExport, WriteFileReportsAClosedPipe) {
  MemoryStore mem;
  const CidBinary file = fake_cid(1);
  put_node(&mem, file, FILEGRAPH_TYPE_FILE, {}, std::string(100000, 'x'));
  FilegraphStore store = mem.store();
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  close(fds[0]);
  signal(SIGPIPE, SIG_IGN);
  OsError err{};
  EXPECT_EQ(filegraph_write_file(&store, &file, fds[1], &err), 0);
  EXPECT_EQ(err.errno_value, EPIPE);
  close(fds[1]);
}

// A store that sends blocks is handed the raw leaves of a file to send
// whole, each checked first against the size its parent claims; the nodes
// above them are got and read. A leaf whose size is not the claimed one is
// refused as malformed before any of it is written.
TEST(FilegraphExport, RawLeavesAreSentByAStoreThatSends) {
  const TempDir tmp;
  std::string bytes(4500, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + 3);
  ASSERT_TRUE(write_file(tmp / "file", bytes));
  for (const int version : {0, 1}) {
    SCOPED_TRACE(version);
    MemoryStore mem;
    const CidBinary file = import(&mem, tmp / "file", version);
    mem.gets = 0;
    const FilegraphStore store = mem.store(true, true);
    const std::string out = tmp / ("out-" + std::to_string(version));
    const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    OsError err{};
    EXPECT_EQ(filegraph_write_file(&store, &file, fd, &err), 1) << err.message;
    close(fd);
    EXPECT_EQ(read_file(out), bytes);
    // Five leaves of 1000 bytes or less under one root.
    EXPECT_EQ(mem.sends, version == 1 ? 5 : 0);
    EXPECT_EQ(mem.gets, version == 1 ? 1 : 6);
  }

  // A root claiming 1000 bytes for each of two raw leaves, the second of 999.
  MemoryStore mem;
  CidBinaryParts parts{};
  std::vector<CraftedLink> links;
  for (const std::size_t size : {1000, 999}) {
    const std::string leaf(size, static_cast<char>('a' + links.size()));
    CidBinary cid{};
    ASSERT_EQ(filegraph_cid_of_block(reinterpret_cast<const unsigned char*>(leaf.data()),
                                     leaf.size(), 1, CID_RAW, &cid, nullptr),
              1);
    ASSERT_EQ(cid_binary_parse(cid.bytes, cid.sz, &parts), 1);
    mem.blocks[MemoryStore::key(&cid)] = leaf;
    links.push_back({cid, "", 1000, 1000});
  }
  const CidBinary root = fake_cid(9);
  put_node(&mem, root, FILEGRAPH_TYPE_FILE, links);
  const FilegraphStore store = mem.store(true, true);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  OsError err{};
  EXPECT_EQ(filegraph_write_file(&store, &root, fds[1], &err), 0);
  EXPECT_EQ(err.errno_value, EBADMSG) << err.message;
  close(fds[1]);
  std::string written;
  char buffer[4096];
  for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) {
    written.append(buffer, static_cast<std::size_t>(n));
  }
  close(fds[0]);
  EXPECT_EQ(written, std::string(1000, 'a'));
  EXPECT_EQ(mem.sends, 1);
}

}  // namespace
