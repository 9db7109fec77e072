// `zavu add -r` of many small files killed with SIGKILL at random moments:
// every file it printed as added is in the store, whole; a file it had not
// printed may be missing, but one whose root block is there reads whole.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "repo_fixture.h"
#include "run_process.h"
#include "zavu/cid/cid_binary.h"
#include "zavu/filegraph/export.h"
#include "zavu/filegraph/local.h"
#include "zavu/repo/blockstore/blockstore.h"

namespace {

constexpr int kFiles = 10000;

// The bytes of file i: 1 to 8 KiB, different for every file.
std::string content_of(int i) {
  std::mt19937 rng(static_cast<unsigned>(i) + 1);
  std::string bytes(1024 + rng() % 7168, '\0');
  for (char& c : bytes) c = static_cast<char>(rng());
  return bytes;
}

// The lines of `text` that begin with "added ", without it.
std::vector<std::string> added_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("added ", 0) == 0) lines.push_back(line.substr(6));
  }
  return lines;
}

// Runs `argv` with ZAVU_PATH set, kills it with SIGKILL after `after`, and
// returns what it wrote to standard output by then.
std::string run_killed(const std::vector<std::string>& argv, const std::string& root,
                       std::chrono::microseconds after) {
  int out[2];
  if (pipe(out) != 0) return {};
  const pid_t child = fork();
  if (child == 0) {
    dup2(out[1], STDOUT_FILENO);
    const int null = open("/dev/null", O_RDWR);
    dup2(null, STDIN_FILENO);
    dup2(null, STDERR_FILENO);
    close(out[0]);
    setenv("ZAVU_PATH", root.c_str(), 1);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  close(out[1]);
  fcntl(out[0], F_SETFL, O_NONBLOCK);
  std::string got;
  const auto deadline = std::chrono::steady_clock::now() + after;
  char buffer[65536];
  int status = 0;
  bool exited = false;
  while (std::chrono::steady_clock::now() < deadline) {
    const ssize_t n = read(out[0], buffer, sizeof buffer);
    if (n > 0) got.append(buffer, static_cast<std::size_t>(n));
    if (waitpid(child, &status, WNOHANG) == child) {
      exited = true;
      break;
    }
    if (n <= 0) usleep(200);
  }
  if (!exited) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
  }
  for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) {
    got.append(buffer, static_cast<std::size_t>(n));
  }
  close(out[0]);
  return got;
}

// The whole file `cid_text` names in the store at `datastore`, or nullopt
// when it cannot be read.
struct StoreReader {
  BlockStore* blocks = nullptr;
  FilegraphLocal local{};
  explicit StoreReader(const std::string& datastore) {
    BlockStoreSettings settings{datastore.c_str(), 0, 0, 0};
    OsError error{};
    EXPECT_EQ(blockstore_open_for_reading(&settings, &blocks, &error), 1) << error.message;
    if (blocks != nullptr) {
      EXPECT_EQ(filegraph_local_init(&local, blocks, &error), 1);
    }
  }
  ~StoreReader() {
    filegraph_local_free(&local);
    blockstore_close(blocks);
  }
  // 1 with the bytes, 0 when its root block is not stored, -1 when it is
  // stored and cannot be read whole.
  int read(const std::string& cid_text, std::string* bytes) {
    CidBinary cid{};
    if (blocks == nullptr ||
        !cid_binary_from_text(cid_text.data(), cid_text.size(), &cid, nullptr)) {
      return -1;
    }
    if (local.store.has(local.store.ctx, &cid, nullptr) != 1) return 0;
    const int fd = memfd_create("file", MFD_CLOEXEC);
    OsError error{};
    const int ok = filegraph_write_file(&local.store, &cid, fd, &error);
    const off_t size = lseek(fd, 0, SEEK_END);
    bytes->assign(static_cast<std::size_t>(size < 0 ? 0 : size), '\0');
    const bool read_back = pread(fd, bytes->data(), bytes->size(), 0) == size;
    close(fd);
    return ok == 1 && read_back ? 1 : -1;
  }
};

TEST(AddKillTest, EveryFilePrintedAsAddedIsWholeAfterAKill) {
  TempDir dir;
  const std::string tree = dir.path() + "/tree";
  std::map<std::string, std::string> contents;  // shown path -> bytes
  for (int i = 0; i < kFiles; ++i) {
    const std::string sub = "/d" + std::to_string(i / 500);
    const std::string name = "/f" + std::to_string(i);
    std::filesystem::create_directories(tree + sub);
    const std::string bytes = content_of(i);
    ASSERT_TRUE(write_file(tree + sub + name, bytes));
    contents["tree" + sub + name] = bytes;
  }
  const std::string root = dir.path() + "/repo";
  ASSERT_EQ(
      run_process({ZAVU_TOOL_PATH, "init", "--bits", "1024"}, {"ZAVU_PATH=" + root}).exit_status,
      0);
  // Every file's CID, from an add that stores nothing.
  const ProcessResult hashed =
      run_process({ZAVU_TOOL_PATH, "add", "-r", "-n", tree}, {"ZAVU_PATH=" + root});
  ASSERT_EQ(hashed.exit_status, 0) << hashed.err;
  std::map<std::string, std::string> cids;  // shown path -> CID
  for (const std::string& line : added_lines(hashed.out)) {
    cids[line.substr(line.find(' ') + 1)] = line.substr(0, line.find(' '));
  }
  ASSERT_EQ(cids.size(), contents.size() + 21u);  // and the 20 directories and the root

  std::mt19937 rng(std::random_device{}());
  std::size_t printed_total = 0;
  for (int round = 0; round < 5; ++round) {
    const auto after = std::chrono::microseconds(10000 + rng() % 600000);
    SCOPED_TRACE("round " + std::to_string(round) + ", killed after " +
                 std::to_string(after.count()) + " us");
    const std::string out = run_killed({ZAVU_TOOL_PATH, "add", "-r", tree}, root, after);
    StoreReader store(root + "/datastore");
    for (const std::string& line : added_lines(out)) {
      const std::string cid = line.substr(0, line.find(' '));
      const std::string path = line.substr(line.find(' ') + 1);
      EXPECT_EQ(cids[path], cid) << path;
      const auto file = contents.find(path);
      if (file == contents.end()) continue;  // a directory
      std::string bytes;
      EXPECT_EQ(store.read(cid, &bytes), 1) << path << " was printed as added";
      EXPECT_EQ(bytes == file->second, true) << path << " is not whole";
      ++printed_total;
    }
    for (const auto& [path, bytes] : contents) {
      std::string got;
      const int result = store.read(cids[path], &got);
      EXPECT_NE(result, -1) << path << " is stored torn";
      if (result == 1) {
        EXPECT_EQ(got == bytes, true) << path;
      }
    }
  }
  RecordProperty("printed", static_cast<int>(printed_total));
}

}  // namespace
