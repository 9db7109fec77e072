// Speed of the file graph's importer and reader, each against its baseline
// measured in the same run on the same file in the page cache:
//   only-hash  filegraph_import_fd into the store that keeps nothing, against
//              `openssl dgst -sha256` over the file;
// Usage: filegraph_bench [--size BYTES] [--runs N] [--file PATH]. The file
// (default /tmp/zavu-filegraph-bench, 1 GiB) is made once, bytes i % 251,
// and read once before timing so that it is in the page cache. Each figure
// is the median of the runs.

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "zavu/filegraph/importer.h"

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
  std::vector<unsigned char> block(251 * 4096);
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<unsigned char>(i % 251);
  const int out = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (out < 0) return false;
  std::size_t done = 0;
  while (done < size) {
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

}  // namespace

int main(int argc, char** argv) {
  std::size_t size = std::size_t{1} << 30;
  int runs = 5;
  std::string path = "/tmp/zavu-filegraph-bench";
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--size") == 0) size = std::strtoull(argv[i + 1], nullptr, 10);
    if (std::strcmp(argv[i], "--runs") == 0) runs = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--file") == 0) path = argv[i + 1];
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
  return 0;
}
