// Speed of the file graph's importer and reader, each against its baseline
// measured in the same run on the same file in the page cache:
//   only-hash  filegraph_import_fd into the store that keeps nothing, against
//              `openssl dgst -sha256` over the file;
//   add        filegraph_import_fd into a new block store (synchronous, one
//              batch for the file), against the block store's own batched put
//              of the same bytes in 256 KiB blocks, one batch, one commit,
//              the two alternating, each after a sync;
//   cat        filegraph_write_file of the added file to /dev/null.
// With --zavu PATH it also runs `zavu add` and `zavu cat` of the file in a
// fresh repository as child processes and reports their peak resident memory.
// Usage: filegraph_bench [--size BYTES] [--runs N] [--file PATH] [--dir DIR]
// [--zavu PATH]. The file (default /tmp/zavu-filegraph-bench, 1 GiB) is made
// once from a pseudo-random sequence (no two chunks alike, so the store
// cannot skip any) and read once before timing so that it is in the page
// cache; stores go under DIR (default /tmp). Each figure is the median of the
// runs.

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "mh/hashes.h"
#include "zavu/filegraph/export.h"
#include "zavu/filegraph/importer.h"
#include "zavu/filegraph/local.h"
#include "zavu/repo/blockstore/blockstore.h"

namespace {

using Clock = std::chrono::steady_clock;

double median_seconds(int runs, const std::function<bool()>& body) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    if (!body()) {
      std::fprintf(stderr, "filegraph_bench: a run failed\n");
      std::exit(1);
    }
    times.push_back(std::chrono::duration<double>(Clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

bool make_file(const std::string& path, std::size_t size) {
  const int fd = open(path.c_str(), O_RDONLY);
  if (fd >= 0) {
    const off_t existing = lseek(fd, 0, SEEK_END);
    close(fd);
    if (existing == static_cast<off_t>(size)) return true;
  }
  std::vector<unsigned char> block(1 << 20);
  const int out = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (out < 0) return false;
  std::size_t done = 0;
  std::uint64_t x = 0x9e3779b97f4a7c15u;
  while (done < size) {
    for (std::size_t i = 0; i < block.size(); i += 8) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      std::memcpy(block.data() + i, &x, 8);
    }
    const std::size_t n = std::min(block.size(), size - done);
    if (write(out, block.data(), n) != static_cast<ssize_t>(n)) {
      close(out);
      return false;
    }
    done += n;
  }
  return close(out) == 0;
}

bool read_through(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return false;
  std::vector<char> buf(1 << 20);
  while (read(fd, buf.data(), buf.size()) > 0) {
  }
  close(fd);
  return true;
}

bool run_quiet(const std::vector<std::string>& argv) {
  const pid_t pid = fork();
  if (pid == 0) {
    const int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 1);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

bool only_hash(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return false;
  FilegraphImportOptions options{};
  filegraph_import_options_default(&options);
  FilegraphImported out{};
  OsError err{};
  const int ok =
      filegraph_import_fd(&options, filegraph_store_null(), fd, "bench", nullptr, &out, &err);
  close(fd);
  if (!ok) std::fprintf(stderr, "filegraph_bench: %s\n", err.message);
  return ok == 1;
}

std::string fresh_dir(const std::string& base, const char* name) {
  const std::string dir = base + "/zavu-filegraph-bench-" + name;
  run_quiet({"rm", "-rf", dir});
  return dir;
}

BlockStore* open_store(const std::string& dir) {
  BlockStoreSettings settings{dir.c_str(), 0, 0, 0};
  BlockStore* store = nullptr;
  OsError err{};
  if (blockstore_open(&settings, &store, &err) == 0) {
    std::fprintf(stderr, "filegraph_bench: %s\n", err.message);
    std::exit(1);
  }
  return store;
}

// The store's own batched put: the file's bytes in 256 KiB blocks, one batch.
bool batched_put(const std::string& path, const std::string& dir) {
  BlockStore* store = open_store(dir);
  BlockStoreBatch* batch = nullptr;
  OsError err{};
  bool ok = blockstore_batch_new(store, &batch, &err) == 1;
  const int fd = open(path.c_str(), O_RDONLY);
  std::vector<unsigned char> buf(FILEGRAPH_CHUNK_DEFAULT);
  while (ok) {
    const ssize_t n = read(fd, buf.data(), buf.size());
    if (n <= 0) break;
    unsigned char mh[BLOCKSTORE_MULTIHASH_MAX];
    std::size_t mh_sz = sizeof mh;
    ok = blockstore_batch_put(batch, buf.data(), static_cast<std::size_t>(n), MH_H_SHA2_256, mh,
                              &mh_sz, &err) == 1;
  }
  ok = ok && blockstore_batch_commit(batch, &err) == 1;
  if (!ok) std::fprintf(stderr, "filegraph_bench: %s\n", err.message);
  close(fd);
  blockstore_batch_free(batch);
  blockstore_close(store);
  return ok;
}

bool add_to_store(const std::string& path, const std::string& dir, CidBinary* root) {
  BlockStore* store = open_store(dir);
  FilegraphLocal local{};
  OsError err{};
  const int fd = open(path.c_str(), O_RDONLY);
  FilegraphImportOptions options{};
  filegraph_import_options_default(&options);
  FilegraphImported out{};
  const bool ok =
      filegraph_local_init(&local, store, &err) == 1 &&
      filegraph_import_fd(&options, &local.store, fd, "bench", nullptr, &out, &err) == 1;
  if (!ok) std::fprintf(stderr, "filegraph_bench: %s\n", err.message);
  *root = out.cid;
  close(fd);
  filegraph_local_free(&local);
  blockstore_close(store);
  return ok;
}

bool cat_from_store(const std::string& dir, const CidBinary& root) {
  BlockStore* store = open_store(dir);
  FilegraphLocal local{};
  OsError err{};
  const int out = open("/dev/null", O_WRONLY);
  const bool ok = filegraph_local_init(&local, store, &err) == 1 &&
                  filegraph_write_file(&local.store, &root, out, &err) == 1;
  if (!ok) std::fprintf(stderr, "filegraph_bench: %s\n", err.message);
  close(out);
  filegraph_local_free(&local);
  blockstore_close(store);
  return ok;
}

struct Memory {
  long peak_rss_kib = -1;   // the child's peak resident set (ru_maxrss)
  long peak_anon_kib = -1;  // the most anonymous memory seen while it ran (RssAnon)
};

// The RssAnon line of /proc/<pid>/status, in KiB, or -1.
long rss_anon_kib(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/status";
  FILE* f = std::fopen(path.c_str(), "r");
  if (f == nullptr) return -1;
  char line[256];
  long kib = -1;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::sscanf(line, "RssAnon: %ld kB", &kib) == 1) break;
  }
  std::fclose(f);
  return kib;
}

// Runs argv with ZAVU_PATH=root, standard output to `out_path`, and watches
// its memory every 5 ms. Both figures are -1 when the child failed.
Memory run_measured(const std::vector<std::string>& argv, const std::string& root,
                    const char* out_path) {
  const pid_t pid = fork();
  if (pid == 0) {
    setenv("ZAVU_PATH", root.c_str(), 1);
    const int fd = open(out_path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 1);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  Memory memory;
  long anon = -1;
  int status = 0;
  struct rusage usage {};
  for (;;) {
    const pid_t done = wait4(pid, &status, WNOHANG, &usage);
    if (done == pid) break;
    if (done < 0) return memory;
    anon = std::max(anon, rss_anon_kib(pid));
    usleep(5000);
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return memory;
  memory.peak_rss_kib = usage.ru_maxrss;
  memory.peak_anon_kib = anon;
  return memory;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t size = std::size_t{1} << 30;
  int runs = 5;
  std::string path = "/tmp/zavu-filegraph-bench";
  std::string dir = "/tmp";
  std::string zavu;
  for (int i = 1; i < argc; i += 2) {
    const std::string_view option = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    if (value != nullptr && option == "--size") {
      size = std::strtoull(value, nullptr, 10);
    } else if (value != nullptr && option == "--runs") {
      runs = std::atoi(value);
    } else if (value != nullptr && option == "--file") {
      path = value;
    } else if (value != nullptr && option == "--dir") {
      dir = value;
    } else if (value != nullptr && option == "--zavu") {
      zavu = value;
    } else {
      std::fprintf(stderr,
                   "usage: filegraph_bench [--size BYTES] [--runs N] [--file PATH] [--dir DIR] "
                   "[--zavu PATH]\n");
      return 2;
    }
  }
  if (!make_file(path, size) || !read_through(path)) {
    std::fprintf(stderr, "filegraph_bench: cannot make or read %s\n", path.c_str());
    return 1;
  }
  const double mb = static_cast<double>(size) / 1e6;
  const double openssl = median_seconds(runs, [&] {
    return run_quiet({"openssl", "dgst", "-sha256", path});
  });
  const double hashed = median_seconds(runs, [&] { return only_hash(path); });
  std::printf("file: %s, %zu bytes, median of %d runs\n", path.c_str(), size, runs);
  std::printf("openssl dgst -sha256      %8.1f MB/s\n", mb / openssl);
  std::printf("only-hash import          %8.1f MB/s  (%.2fx openssl)\n", mb / hashed,
              openssl / hashed);
  std::fflush(stdout);

  const std::string put_dir = fresh_dir(dir, "put");
  const std::string add_dir = fresh_dir(dir, "add");
  // The two runs alternate, each after the disk has taken what the last one
  // wrote, so that neither pays for the other's write-back.
  std::vector<double> put_times;
  std::vector<double> add_times;
  CidBinary root{};
  for (int i = 0; i < runs; ++i) {
    run_quiet({"rm", "-rf", put_dir});
    sync();
    put_times.push_back(median_seconds(1, [&] { return batched_put(path, put_dir); }));
    run_quiet({"rm", "-rf", add_dir});
    sync();
    add_times.push_back(median_seconds(1, [&] { return add_to_store(path, add_dir, &root); }));
  }
  std::sort(put_times.begin(), put_times.end());
  std::sort(add_times.begin(), add_times.end());
  const double put = put_times[put_times.size() / 2];
  const double added = add_times[add_times.size() / 2];
  const double cat = median_seconds(runs, [&] { return cat_from_store(add_dir, root); });
  std::printf("block store batched put  %8.1f MB/s  (256 KiB blocks, one batch, synced)\n",
              mb / put);
  std::printf("add into the store       %8.1f MB/s  (%.2fx batched put)\n", mb / added,
              put / added);
  std::printf("cat from the store       %8.1f MB/s\n", mb / cat);
  run_quiet({"rm", "-rf", put_dir});
  std::fflush(stdout);

  if (!zavu.empty()) {
    const std::string root_dir = fresh_dir(dir, "node");
    if (!run_quiet({"env", "ZAVU_PATH=" + root_dir, zavu, "init", "--bits", "1024"})) {
      std::fprintf(stderr, "filegraph_bench: zavu init failed\n");
      return 1;
    }
    const Memory add_mem = run_measured({zavu, "add", "-Q", path}, root_dir, "/tmp/zavu-bench-cid");
    std::string cid;
    if (FILE* f = std::fopen("/tmp/zavu-bench-cid", "r")) {
      char line[256] = {0};
      if (std::fgets(line, sizeof line, f) != nullptr) cid = line;
      std::fclose(f);
    }
    while (!cid.empty() && cid.back() == '\n') cid.pop_back();
    const Memory cat_mem = run_measured({zavu, "cat", cid}, root_dir, "/dev/null");
    // The block store's LevelDB maps its table files to read them: those
    // pages count in the resident set but are the page cache's, not memory
    // the process allocated, which RssAnon shows.
    std::printf("zavu add peak RSS        %8.1f MiB  (anonymous memory at most %.1f MiB)\n",
                add_mem.peak_rss_kib / 1024.0, add_mem.peak_anon_kib / 1024.0);
    std::printf("zavu cat peak RSS        %8.1f MiB  (anonymous memory at most %.1f MiB)\n",
                cat_mem.peak_rss_kib / 1024.0, cat_mem.peak_anon_kib / 1024.0);
    run_quiet({"rm", "-rf", root_dir});
  }
  run_quiet({"rm", "-rf", add_dir});
  return 0;
}
