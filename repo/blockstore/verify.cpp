#include <sched.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <string_view>
#include <thread>
#include <vector>

#include "kestro/crypto/hashing/hashing.h"
#include "repo/blockstore/store.h"

using namespace blockstore_impl;

namespace {

// A block listed by verify whose bytes its snapshot of the data lacks may
// have been put or removed between the snapshot and the listing. Looked up
// again under the store's mutex, where no put or removal is half done:
// 1 with its bytes in *bytes, 0 when the index no longer names it, -1 when
// its bytes are truly missing, -3 when they cannot be read for damage, -2
// on a failure (*opt_error).
int recheck_missing(BlockStore* store, const unsigned char* key, std::size_t key_sz,
                    std::string* bytes, OsError* opt_error) {
  std::lock_guard<std::mutex> hold(store->mutex);
  Entry entry;
  const int found = lookup(store, block_key(key, key_sz), &entry, opt_error);
  if (found <= 0) return found < 0 ? -2 : 0;
  OsError error{};
  const int got = read_block(store, read_options(false), entry, bytes, &error);
  if (got == 1) return 1;
  if (got == 0) return -1;
  if (error.errno_value == EUCLEAN) return -3;
  if (opt_error != nullptr) *opt_error = error;
  return -2;
}

}  // namespace

namespace {

// Blocks checked together: read and hashed by a few threads, then reported
// in index order by the caller's thread.
constexpr std::size_t kVerifyBatch = 4096;
constexpr unsigned kVerifyThreadsMax = 8;

// One index entry of a batch, and what checking it found.
struct Checked {
  std::string key;  // the multihash
  Entry entry;
  bool entry_ok = false;  // the index entry could be read
  int status = 0;         // 1 read, 0 not found in the snapshot, -1 damaged, -2 failure
  int result = BLOCKSTORE_VERIFY_MISSING;
  int failure_errno = 0;  // for -2: the failure
  std::string failure;
};

// Reads and hashes entries[next..] as they come, from any thread.
void check_some(BlockStore* store, const leveldb::ReadOptions& read, std::vector<Checked>* entries,
                std::atomic<std::size_t>* next) {
  std::string bytes;
  for (std::size_t i = next->fetch_add(1); i < entries->size(); i = next->fetch_add(1)) {
    Checked& one = (*entries)[i];
    if (!one.entry_ok) continue;
    OsError error{};
    const int got = read_block(store, read, one.entry, &bytes, &error);
    if (got == 1) {
      one.status = 1;
      one.result = kestro_crypto_hashing_verify(
          reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
          reinterpret_cast<const unsigned char*>(one.key.data()), one.key.size());
    } else if (got == 0) {
      one.status = 0;
    } else if (error.errno_value == EUCLEAN) {
      one.status = -1;
      one.result = BLOCKSTORE_VERIFY_DAMAGED;
    } else {
      one.status = -2;
      one.failure_errno = error.errno_value;
      one.failure = error.message;
    }
  }
}

// The cores this process may run on (its affinity), at least 1.
unsigned usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
}

// Checks a batch on `threads` threads, this one among them.
void check_batch(BlockStore* store, const leveldb::ReadOptions& read, std::vector<Checked>* entries,
                 unsigned threads) {
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> helpers;
  for (unsigned t = 1; t < threads; ++t) {
    helpers.emplace_back(check_some, store, std::cref(read), entries, &next);
  }
  check_some(store, read, entries, &next);
  for (std::thread& helper : helpers) helper.join();
}

}  // namespace

int blockstore_verify(BlockStore* store, BlockStoreVerifyVisit bad, void* context,
                      std::uint64_t* checked, std::uint64_t* bad_count, OsError* opt_error) {
  const StoreUse use(store, false, opt_error);
  if (!use.ok) return 0;
  const leveldb::ReadOptions options = read_options(false);
  const leveldb::Snapshot* snapshot = store->data->GetSnapshot();
  leveldb::ReadOptions data_options = options;
  data_options.snapshot = snapshot;
  // Two threads per core: while one waits on a read the other hashes.
  const unsigned threads = std::min(kVerifyThreadsMax, 2 * usable_cores());
  std::unique_ptr<leveldb::Iterator> it(store->index->NewIterator(options));
  const std::string_view prefix(BLOCKSTORE_PREFIX_BLOCKS);
  std::uint64_t seen = 0;
  std::uint64_t failed = 0;
  int ok = 1;
  bool stopped = false;
  std::vector<Checked> batch;
  std::string bytes;
  it->Seek(BLOCKSTORE_PREFIX_BLOCKS);
  while (ok && !stopped) {
    batch.clear();
    for (; batch.size() < kVerifyBatch && it->Valid() && it->key().starts_with(prefix.data());
         it->Next()) {
      Checked one;
      one.key.assign(it->key().data() + prefix.size(), it->key().size() - prefix.size());
      one.entry_ok = read_entry(it->value().ToString(), &one.entry);
      batch.push_back(std::move(one));
    }
    if (batch.empty()) break;
    check_batch(store, data_options, &batch, threads);
    for (Checked& one : batch) {
      const auto* key = reinterpret_cast<const unsigned char*>(one.key.data());
      if (one.entry_ok && one.status == -2) {
        os_error_set(opt_error, one.failure_errno, "%s", one.failure.c_str());
        ok = 0;
        break;
      }
      if (one.entry_ok && one.status == 0) {
        const int again = recheck_missing(store, key, one.key.size(), &bytes, opt_error);
        if (again == -2) {
          ok = 0;
          break;
        }
        if (again == 0) continue;  // removed meanwhile: no longer a block of the store
        if (again == 1) {
          one.result =
              kestro_crypto_hashing_verify(reinterpret_cast<const unsigned char*>(bytes.data()),
                                           bytes.size(), key, one.key.size());
        }
        if (again == -3) one.result = BLOCKSTORE_VERIFY_DAMAGED;
      }
      ++seen;
      if (one.result != KESTRO_HASHING_OK) {
        ++failed;
        if (bad != nullptr && !bad(context, key, one.key.size(), one.result)) {
          stopped = true;
          break;
        }
      }
    }
  }
  if (ok && !it->status().ok()) {
    leveldb_error(opt_error, "reading the block index", it->status());
    ok = 0;
  }
  it.reset();
  store->data->ReleaseSnapshot(snapshot);
  if (checked != nullptr) *checked = seen;
  if (bad_count != nullptr) *bad_count = failed;
  return ok;
}
