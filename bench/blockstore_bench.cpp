// The block store's speed, against one file per block written with fsync in
// the same run. Not a Google Benchmark program: each case moves 1 GiB of
// 256 KiB blocks (or a count of 1 KiB blocks) through a new store, which
// takes seconds, so each case runs a few times and the median is printed.
//
//   blockstore_bench [--dir DIR] [--runs N] [--mib M] [--threshold]
//
// --threshold measures instead where blocks should go: for blocks of 4 to
// 64 KiB, M MiB (default 256 here) put in synced batches of 8 MiB and got
// back, with every block in LevelDB's data/ against every block in packs,
// interleaved runs in the same process.
//
// DIR (default: a new directory under /tmp) must be on the disk to measure.
// Every put hashes its block (SHA2-256), as a real put does; so does the
// file baseline, which names each file by the block's multihash. Reads come
// from the page cache (the data was just written), in a shuffled order.
// The checksums that every read verifies are measured on the tables of the
// first run: the same blocks read with and without them, alternated.
// `repo verify`'s walk over the 256 KiB blocks is timed against `openssl
// dgst -sha256` over the same bytes.

#include <dirent.h>
#include <fcntl.h>
#include <leveldb/db.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "kestro/crypto/hashing/hashing.h"
#include "mh/hashes.h"
#include "repo/blockstore/store.h"
#include "zavu/repo/blockstore/blockstore.h"

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<unsigned char>;

struct Options {
  std::string dir;
  int runs = 3;
  std::size_t mib = 1024;
  bool mib_given = false;
  bool threshold = false;
};

// Ends the process with status 1, so code after a failed store call needs no error path of its
// own.
[[noreturn]] void die(const char* what, const OsError& error) {
  std::fprintf(stderr, "blockstore_bench: %s: %s\n", what, error.message);
  std::exit(1);
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Takes its argument by value, so sorting leaves the caller's vector in run order, which report()
// still prints. It needs at least one value, which main ensures by raising the run count to 1. An
// even count yields the upper middle value: {1, 2, 3, 4} gives 3.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Bytes on disk under `path`: allocated blocks of every file but the
// store's fixed 32 MiB reserve (the file "reserve").
std::uint64_t disk_usage(const std::string& path) {
  std::uint64_t total = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(path)) {
    struct stat st {};
    if (entry.path().filename() == "reserve") continue;
    if (lstat(entry.path().c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      total += static_cast<std::uint64_t>(st.st_blocks) * 512;
    }
  }
  return total;
}

// All blocks lie back to back in one buffer, so block(i) is plain pointer arithmetic. It needs i <
// count, and the pointer lasts only as long as the content.
struct Workload {
  std::size_t block_sz;
  std::size_t count;
  Bytes content;  // count blocks of block_sz bytes, each different
  const unsigned char* block(std::size_t i) const { return content.data() + i * block_sz; }
};

Workload make_workload(std::size_t block_sz, std::size_t count) {
  Workload w{block_sz, count, Bytes(block_sz * count)};
  // The fixed seed makes the data the same in every program run. It also means that two workloads
  // of equal block size share their leading blocks.
  std::mt19937_64 rng(42);
  // Fills whole 8-byte words only; a shorter tail would stay zero. Both block sizes used here are
  // multiples of 8.
  for (std::size_t i = 0; i + 8 <= w.content.size(); i += 8) {
    const std::uint64_t v = rng();
    std::memcpy(w.content.data() + i, &v, 8);
  }
  return w;
}

// The caller owns the returned store and ends it with blockstore_close. HashOnRead is fixed here,
// so measuring both settings on the same data takes a close and a second open.
BlockStore* open_store(const std::string& path, int no_sync, int hash_on_read) {
  BlockStoreSettings settings{path.c_str(), no_sync, hash_on_read, 0};
  BlockStore* store = nullptr;
  OsError error{};
  if (!blockstore_open(&settings, &store, &error)) die("open", error);
  return store;
}

enum class PutMode { single, batched };

// Puts every block; returns seconds. Multihashes go to *mhs.
double put_all(BlockStore* store, const Workload& w, PutMode mode, std::vector<Bytes>* mhs) {
  // One slot per block, so entry i is the multihash of block i and nothing remains from an earlier
  // case that used the same vector.
  mhs->assign(w.count, Bytes());
  OsError error{};
  BlockStoreBatch* batch = nullptr;
  if (mode == PutMode::batched && !blockstore_batch_new(store, &batch, &error)) {
    die("batch", error);
  }
  // A batch of 8 MiB, as an importer commits one file's blocks.
  const std::size_t per_batch = std::max<std::size_t>(1, (8u << 20) / w.block_sz);
  // The clock starts once the batch exists, so its creation is not timed, while every commit in
  // the loop is.
  const Clock::time_point start = Clock::now();
  for (std::size_t i = 0; i < w.count; ++i) {
    unsigned char mh[KESTRO_HASHING_MULTIHASH_MAX];
    // Holds the buffer's capacity on the way in and the multihash's length on the way out, so it
    // has to be set again for each block.
    std::size_t mh_sz = sizeof mh;
    const int ok =
        mode == PutMode::single
            ? blockstore_put(store, w.block(i), w.block_sz, MH_H_SHA2_256, mh, &mh_sz, &error)
            : blockstore_batch_put(batch, w.block(i), w.block_sz, MH_H_SHA2_256, mh, &mh_sz,
                                   &error);
    if (!ok) die("put", error);
    (*mhs)[i].assign(mh, mh + mh_sz);
    // The second condition commits the last, partly filled batch. With 1 KiB blocks a batch holds
    // 8192, so 200000 blocks make 24 full commits and a final one of 3392.
    if (mode == PutMode::batched && ((i + 1) % per_batch == 0 || i + 1 == w.count) &&
        !blockstore_batch_commit(batch, &error)) {
      die("commit", error);
    }
  }
  const double elapsed = seconds_since(start);
  blockstore_batch_free(batch);
  return elapsed;
}

// Works on its own copy of the list, so the caller's order survives the shuffle. The fixed seed
// gives lists of equal length the same order, so the plain and the hashing reads visit the blocks
// alike.
double get_all(BlockStore* store, std::vector<Bytes> mhs) {
  std::shuffle(mhs.begin(), mhs.end(), std::mt19937(7));
  OsError error{};
  const Clock::time_point start = Clock::now();
  for (const Bytes& mh : mhs) {
    unsigned char* data = nullptr;
    std::size_t data_sz = 0;
    if (!blockstore_get(store, mh.data(), mh.size(), &data, &data_sz, &error)) die("get", error);
    // Each get hands over a malloc'd buffer that the caller must free; that cost is part of the
    // measured time.
    std::free(data);
  }
  return seconds_since(start);
}

// The cost of the checksums every read verifies: the data database a store
// left at `dir` read directly, every block in a shuffled order, with and
// without verify_checksums, alternated over `rounds`. Returns the median
// nanoseconds per block of each in *checked and *unchecked.
void checksum_cost(const std::string& dir, int rounds, double* checked, double* unchecked) {
  leveldb::DB* db = nullptr;
  if (!leveldb::DB::Open(leveldb::Options(), dir + "/data", &db).ok()) {
    std::fprintf(stderr, "blockstore_bench: cannot open %s/data\n", dir.c_str());
    std::exit(1);
  }
  std::vector<std::string> keys;
  {
    std::unique_ptr<leveldb::Iterator> it(db->NewIterator(leveldb::ReadOptions()));
    for (it->SeekToFirst(); it->Valid(); it->Next()) keys.push_back(it->key().ToString());
  }
  if (keys.empty()) {
    delete db;
    *checked = 0;
    *unchecked = 0;
    return;
  }
  std::shuffle(keys.begin(), keys.end(), std::mt19937(3));
  std::vector<double> with;
  std::vector<double> without;
  std::string value;
  for (int round = 0; round < rounds; ++round) {
    for (const bool verify : {true, false}) {
      leveldb::ReadOptions read;
      read.verify_checksums = verify;
      read.fill_cache = false;
      const Clock::time_point start = Clock::now();
      for (const std::string& key : keys) {
        if (!db->Get(read, key, &value).ok()) std::abort();
      }
      (verify ? with : without)
          .push_back(seconds_since(start) * 1e9 / static_cast<double>(keys.size()));
    }
  }
  delete db;
  *checked = median(with);
  *unchecked = median(without);
}

// Seconds blockstore_verify takes over the store at `dir` (every block
// re-hashed, on the cores it uses).
double verify_all(const std::string& dir) {
  BlockStore* store = open_store(dir, 0, 0);
  OsError error{};
  std::uint64_t checked = 0;
  std::uint64_t bad = 0;
  const Clock::time_point start = Clock::now();
  if (!blockstore_verify(store, nullptr, nullptr, &checked, &bad, &error)) die("verify", error);
  const double elapsed = seconds_since(start);
  blockstore_close(store);
  if (bad != 0) std::abort();
  return elapsed;
}

// The anchor of verify: `openssl dgst -sha256` over the same bytes, from a
// file in the page cache.
double openssl_digest(const std::string& dir, const Workload& w) {
  const std::string file = dir + "/bytes";
  {
    const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 ||
        write(fd, w.content.data(), w.content.size()) != static_cast<ssize_t>(w.content.size())) {
      std::perror("openssl input");
      std::exit(1);
    }
    close(fd);
  }
  const std::string command = "openssl dgst -sha256 " + file + " > /dev/null";
  if (std::system(command.c_str()) != 0) std::abort();  // once to warm the cache
  const Clock::time_point start = Clock::now();
  if (std::system(command.c_str()) != 0) std::abort();
  const double elapsed = seconds_since(start);
  std::filesystem::remove(file);
  return elapsed;
}

void report_checksum_cost(const char* name, double checked, double unchecked) {
  if (checked == 0 && unchecked == 0) {
    std::printf("%-44s (no block in data/: they are in packs, whose reads check a CRC-32C)\n",
                name);
    return;
  }
  std::printf("%-44s %10.0f ns per block verified, %.0f unverified: +%.0f ns (%.1f%%)\n", name,
              checked, unchecked, checked - unchecked, 100.0 * (checked - unchecked) / unchecked);
}

std::string hex(const Bytes& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (const unsigned char b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// The baseline: each block hashed and written to a file of its own, named by
// its multihash in one of 256 directories, fsync'd before the next.
double files_put(const std::string& dir, const Workload& w, std::vector<std::string>* names) {
  // All 256 directories, 00 to ff, are made before the clock starts, so only the work on the files
  // is timed.
  for (int i = 0; i < 256; ++i) {
    char sub[8];
    std::snprintf(sub, sizeof sub, "/%02x", i);
    mkdir((dir + sub).c_str(), 0700);
  }
  names->clear();
  const Clock::time_point start = Clock::now();
  for (std::size_t i = 0; i < w.count; ++i) {
    Bytes mh(KESTRO_HASHING_MULTIHASH_MAX);
    std::size_t mh_sz = mh.size();
    if (kestro_crypto_hashing_multihash(MH_H_SHA2_256, w.block(i), w.block_sz, mh.data(), &mh_sz) !=
        KESTRO_HASHING_OK) {
      std::abort();
    }
    mh.resize(mh_sz);
    const std::string name = hex(mh);
    // The directory comes from the last byte of the digest. The leading bytes would not do: every
    // SHA2-256 multihash starts with 12 20, which would put all files in one directory.
    const std::string path = dir + "/" + name.substr(name.size() - 2) + "/" + name;
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // The tests run from left to right and stop at the first failure, so the data is written, then
    // synced, then closed. A short write counts as a failure.
    if (fd < 0 || write(fd, w.block(i), w.block_sz) != static_cast<ssize_t>(w.block_sz) ||
        fsync(fd) != 0 || close(fd) != 0) {
      std::perror("baseline write");
      std::exit(1);
    }
    names->push_back(path);
  }
  return seconds_since(start);
}

// Uses the same seed as get_all, so equal block counts are read in the same order. A buffer is
// allocated and freed for each block inside the timed loop, as a store get also returns a new one
// each time.
double files_get(std::vector<std::string> names, std::size_t block_sz) {
  std::shuffle(names.begin(), names.end(), std::mt19937(7));
  const Clock::time_point start = Clock::now();
  for (const std::string& name : names) {
    const int fd = open(name.c_str(), O_RDONLY | O_CLOEXEC);
    auto* buffer = static_cast<unsigned char*>(std::malloc(block_sz));
    if (fd < 0 || read(fd, buffer, block_sz) != static_cast<ssize_t>(block_sz)) {
      std::perror("baseline read");
      std::exit(1);
    }
    close(fd);
    std::free(buffer);
  }
  return seconds_since(start);
}

// Deletes whatever stands under that name in the chosen directory, so each case starts empty. A
// store opened there earlier must be closed before this call.
std::string fresh_dir(const Options& options, const char* name) {
  const std::string dir = options.dir + "/" + name;
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

// Turns each run's seconds into a rate, where amount is the megabytes or the operations of one
// run. For example, 1073.7 MB in 2 s is reported as 536.9 MB/s.
void report(const char* name, const std::vector<double>& secs, double amount, const char* unit) {
  std::vector<double> rates;
  for (const double s : secs) rates.push_back(amount / s);
  std::printf("%-44s %10.1f %s  (runs:", name, median(rates), unit);
  for (const double r : rates) std::printf(" %.1f", r);
  std::printf(")\n");
  // Shows each result at once even when standard output is a pipe or a file, which would otherwise
  // be buffered.
  std::fflush(stdout);
}

// Runs the 256 KiB and the 1 KiB cases.
void run(const Options& options) {
  const std::size_t big = 256 * 1024;
  const Workload large = make_workload(big, options.mib * 1024 * 1024 / big);
  const double large_mb = static_cast<double>(large.count * big) / 1e6;
  std::printf("256 KiB blocks: %zu blocks, %.1f MB per run, %d runs; medians\n", large.count,
              large_mb, options.runs);

  std::vector<double> batched_sync, batched_nosync, single_sync, single_nosync, get_plain,
      get_hashed, file_put, file_get;
  std::uint64_t disk = 0;
  double large_checked = 0;
  double large_unchecked = 0;
  std::vector<double> verify_secs, openssl_secs;
  for (int run_index = 0; run_index < options.runs; ++run_index) {
    std::vector<Bytes> mhs;
    for (const int no_sync : {0, 1}) {
      for (const PutMode mode : {PutMode::batched, PutMode::single}) {
        const std::string dir = fresh_dir(options, "store");
        BlockStore* store = open_store(dir, no_sync, 0);
        const double s = put_all(store, large, mode, &mhs);
        (mode == PutMode::batched ? (no_sync ? batched_nosync : batched_sync)
                                  : (no_sync ? single_nosync : single_sync))
            .push_back(s);
        if (no_sync == 0 && mode == PutMode::batched) {
          get_plain.push_back(get_all(store, mhs));
          blockstore_close(store);
          store = open_store(dir, 0, 1);
          get_hashed.push_back(get_all(store, mhs));
          blockstore_close(store);
          disk = disk_usage(dir);
          if (run_index == 0) checksum_cost(dir, 5, &large_checked, &large_unchecked);
          verify_secs.push_back(verify_all(dir));
          openssl_secs.push_back(openssl_digest(options.dir, large));
        } else {
          blockstore_close(store);
        }
      }
    }
    const std::string dir = fresh_dir(options, "files");
    std::vector<std::string> names;
    file_put.push_back(files_put(dir, large, &names));
    file_get.push_back(files_get(names, big));
  }
  report("put, batched 8 MiB, synced (NoSync false)", batched_sync, large_mb, "MB/s");
  report("put, batched 8 MiB, NoSync true", batched_nosync, large_mb, "MB/s");
  report("put, one at a time, synced", single_sync, large_mb, "MB/s");
  report("put, one at a time, NoSync true", single_nosync, large_mb, "MB/s");
  report("baseline: one file per block, fsync", file_put, large_mb, "MB/s");
  report("get, HashOnRead false", get_plain, large_mb, "MB/s");
  report("get, HashOnRead true", get_hashed, large_mb, "MB/s");
  report("baseline: read one file per block", file_get, large_mb, "MB/s");
  report_checksum_cost("read of a block, checksums verified", large_checked, large_unchecked);
  report("verify (every block re-hashed)", verify_secs, large_mb, "MB/s");
  report("anchor: openssl dgst -sha256, same bytes", openssl_secs, large_mb, "MB/s");
  cpu_set_t cores;
  CPU_ZERO(&cores);
  const int usable = sched_getaffinity(0, sizeof cores, &cores) == 0 ? CPU_COUNT(&cores) : 0;
  std::printf("ratio of medians: verify / openssl dgst %.2f (%d cores usable)\n",
              median(openssl_secs) / median(verify_secs), usable);
  std::printf(
      "ratios of medians: batched synced put / file baseline %.2f; get / file read %.2f; "
      "HashOnRead get / plain get %.2f\n",
      median(file_put) / median(batched_sync), median(file_get) / median(get_plain),
      median(get_plain) / median(get_hashed));
  const double stored = static_cast<double>(large.count * big);
  std::printf(
      "size on disk after the batched synced put: %llu bytes for %.0f bytes stored "
      "(%.2f%% over; the 32 MiB reserve aside)\n",
      static_cast<unsigned long long>(disk), stored,
      100.0 * (static_cast<double>(disk) - stored) / stored);

  // 1 KiB blocks: operations per second. Synced single puts and the file
  // baseline wait for the disk on every block, so they get fewer blocks.
  const std::size_t small = 1024;
  const Workload many = make_workload(small, 200000);
  const Workload few = make_workload(small, 5000);
  std::printf("\n1 KiB blocks: %zu blocks (%zu for the synced one-at-a-time cases), %d runs\n",
              many.count, few.count, options.runs);
  std::vector<double> s_batched, s_single_sync, s_single_nosync, s_get, s_get_hashed, s_file_put,
      s_file_get;
  double small_checked = 0;
  double small_unchecked = 0;
  for (int run_index = 0; run_index < options.runs; ++run_index) {
    std::vector<Bytes> mhs;
    std::string dir = fresh_dir(options, "store");
    BlockStore* store = open_store(dir, 0, 0);
    s_batched.push_back(put_all(store, many, PutMode::batched, &mhs));
    s_get.push_back(get_all(store, mhs));
    blockstore_close(store);
    store = open_store(dir, 0, 1);
    s_get_hashed.push_back(get_all(store, mhs));
    blockstore_close(store);
    if (run_index == 0) checksum_cost(dir, 5, &small_checked, &small_unchecked);

    dir = fresh_dir(options, "store");
    store = open_store(dir, 1, 0);
    s_single_nosync.push_back(put_all(store, many, PutMode::single, &mhs));
    blockstore_close(store);

    dir = fresh_dir(options, "store");
    store = open_store(dir, 0, 0);
    s_single_sync.push_back(put_all(store, few, PutMode::single, &mhs));
    blockstore_close(store);

    dir = fresh_dir(options, "files");
    std::vector<std::string> names;
    s_file_put.push_back(files_put(dir, few, &names));
    s_file_get.push_back(files_get(names, small));
  }
  const auto n_many = static_cast<double>(many.count);
  const auto n_few = static_cast<double>(few.count);
  report("put, batched 8 MiB, synced", s_batched, n_many, "ops/s");
  report("put, one at a time, NoSync true", s_single_nosync, n_many, "ops/s");
  report("put, one at a time, synced", s_single_sync, n_few, "ops/s");
  report("baseline: one file per block, fsync", s_file_put, n_few, "ops/s");
  report("get, HashOnRead false", s_get, n_many, "ops/s");
  report("get, HashOnRead true", s_get_hashed, n_many, "ops/s");
  report("baseline: read one file per block", s_file_get, n_few, "ops/s");
  report_checksum_cost("read of a block, checksums verified", small_checked, small_unchecked);
  std::filesystem::remove_all(options.dir + "/store");
  std::filesystem::remove_all(options.dir + "/files");
}

// Where blocks of a few KiB are best kept: batched synced puts and gets of
// each size, all in data/ against all in packs.
void run_threshold(const Options& options) {
  const std::size_t mib = options.mib_given ? options.mib : 256;
  std::printf(
      "blocks in data/ (LevelDB) against blocks in packs: %zu MiB per run, %d runs, "
      "batched synced puts; medians\n",
      mib, options.runs);
  std::printf("%-8s %14s %14s %7s %14s %14s %7s\n", "block", "put data/", "put packs", "ratio",
              "get data/", "get packs", "ratio");
  for (const std::size_t kib : {4, 8, 16, 32, 64}) {
    const Workload w = make_workload(kib * 1024, mib * 1024 / kib);
    std::vector<double> put_secs[2];
    std::vector<double> get_secs[2];
    for (int run_index = 0; run_index < options.runs; ++run_index) {
      for (const int packed : {0, 1}) {
        const std::string dir = fresh_dir(options, "store");
        BlockStore* store = open_store(dir, 0, 0);
        store->pack_min = packed ? 0 : SIZE_MAX;
        std::vector<Bytes> mhs;
        put_secs[packed].push_back(put_all(store, w, PutMode::batched, &mhs));
        get_secs[packed].push_back(get_all(store, mhs));
        blockstore_close(store);
      }
    }
    const double mb = static_cast<double>(w.content.size()) / 1e6;
    std::printf("%4zu KiB %9.1f MB/s %9.1f MB/s %6.2fx %9.1f MB/s %9.1f MB/s %6.2fx\n", kib,
                mb / median(put_secs[0]), mb / median(put_secs[1]),
                median(put_secs[0]) / median(put_secs[1]), mb / median(get_secs[0]),
                mb / median(get_secs[1]), median(get_secs[0]) / median(get_secs[1]));
    std::fflush(stdout);
  }
  std::filesystem::remove_all(options.dir + "/store");
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--dir" && i + 1 < argc) {
      options.dir = argv[++i];
    } else if (arg == "--runs" && i + 1 < argc) {
      options.runs = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--mib" && i + 1 < argc) {
      options.mib = static_cast<std::size_t>(std::max(1, std::atoi(argv[++i])));
      options.mib_given = true;
    } else if (arg == "--threshold") {
      options.threshold = true;
    } else {
      std::fprintf(stderr,
                   "usage: blockstore_bench [--dir DIR] [--runs N] [--mib M] [--threshold]\n");
      return 2;
    }
  }
  bool made = false;
  if (options.dir.empty()) {
    char dir_template[] = "/tmp/blockstore-bench.XXXXXX";
    if (mkdtemp(dir_template) == nullptr) {
      std::perror("mkdtemp");
      return 1;
    }
    options.dir = dir_template;
    made = true;
  }
  if (options.threshold) {
    run_threshold(options);
  } else {
    run(options);
  }
  if (made) std::filesystem::remove_all(options.dir);
  return 0;
}
