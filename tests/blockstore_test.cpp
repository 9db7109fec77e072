#include "zavu/repo/blockstore/blockstore.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <leveldb/db.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "hex.h"
#include "kestro/crypto/hashing/hashing.h"
#include "mh/hashes.h"
#include "repo/blockstore/store.h"
#include "small_disk.h"

// Whether `fd` is a file whose path holds `part` (null: none is) and ends
// with `suffix`.
bool fd_path_has(int fd, const char* part, std::string_view suffix) {
  if (part == nullptr) return false;
  char link[64];
  char path[4096] = {};
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  return readlink(link, path, sizeof path - 1) > 0 && std::strstr(path, part) != nullptr &&
         std::string_view(path).ends_with(suffix);
}

// LevelDB syncs its logs with fdatasync. This definition takes the place of
// the C library's for the whole test program, so that a test can make the
// sync of every file whose path holds g_failing_sync fail as a disk would
// (EIO), after the bytes were written.
std::atomic<const char*> g_failing_sync{nullptr};
// Every fdatasync of the program is counted here.
std::atomic<int> g_syncs{0};

extern "C" int fdatasync(int fd) {
  g_syncs.fetch_add(1);
  if (fd_path_has(fd, g_failing_sync.load(), "")) {
    errno = EIO;
    return -1;
  }
  return static_cast<int>(syscall(SYS_fdatasync, fd));
}

// In the same way, writes to every log file (".log") whose path holds
// g_failing_write fail with ENOSPC, as on a full disk, and write nothing.
std::atomic<const char*> g_failing_write{nullptr};

extern "C" ssize_t write(int fd, const void* buf, size_t n) {
  if (fd_path_has(fd, g_failing_write.load(), ".log")) {
    errno = ENOSPC;
    return -1;
  }
  return static_cast<ssize_t>(syscall(SYS_write, fd, buf, n));
}

// And pwritev, with which the store appends to its pack files: to every
// pack (".pack") whose path holds g_failing_write, it fails with ENOSPC
// after writing the first g_failing_pack_bytes bytes, as a disk that fills
// in the middle of a record.
std::atomic<std::size_t> g_failing_pack_bytes{0};

extern "C" ssize_t pwritev(int fd, const struct iovec* iov, int iovcnt, off_t offset) {
  if (fd_path_has(fd, g_failing_write.load(), ".pack")) {
    const std::size_t part = std::min(g_failing_pack_bytes.load(), iov[0].iov_len);
    if (part > 0 && syscall(SYS_pwrite64, fd, iov[0].iov_base, part, offset) < 0) return -1;
    errno = ENOSPC;
    return -1;
  }
  return static_cast<ssize_t>(syscall(SYS_pwritev, fd, iov, iovcnt, offset, 0));
}

namespace {

using Bytes = std::vector<unsigned char>;

// Block sizes that the store keeps in the data database and in packs.
constexpr std::size_t kSmallBlock = BLOCKSTORE_PACK_MIN / 2;
constexpr std::size_t kPackedBlock = 70000;
static_assert(kPackedBlock >= BLOCKSTORE_PACK_MIN);

// The bytes of every pack file of the datastore at `path`, and their number.
std::uintmax_t pack_bytes(const std::string& path, std::size_t* opt_files = nullptr) {
  std::uintmax_t bytes = 0;
  std::size_t files = 0;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(path + "/packs", error)) {
    bytes += entry.file_size();
    ++files;
  }
  if (opt_files != nullptr) *opt_files = files;
  return bytes;
}

// The size of a pack holding `count` records of SHA2-256 blocks of `size` bytes.
std::uintmax_t pack_size_of(std::size_t count, std::size_t size) {
  return 8 + count * (6 + 34 + 4 + size);
}

Bytes random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  Bytes out(n);
  for (auto& b : out) b = static_cast<unsigned char>(rng());
  return out;
}

// The multihash of `data`, computed by the hashing library alone.
Bytes multihash_of(int code, const Bytes& data) {
  Bytes out(KESTRO_HASHING_MULTIHASH_MAX);
  std::size_t out_sz = out.size();
  EXPECT_EQ(kestro_crypto_hashing_multihash(code, data.data(), data.size(), out.data(), &out_sz),
            KESTRO_HASHING_OK);
  out.resize(out_sz);
  return out;
}

class BlockStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir_template[] = "/tmp/blockstore-test.XXXXXX";
    ASSERT_NE(mkdtemp(dir_template), nullptr);
    root_ = dir_template;
    path_ = root_ + "/datastore";
  }
  void TearDown() override {
    blockstore_close(store_);
    std::filesystem::remove_all(root_);
  }

  BlockStore* open_store(int hash_on_read = 0, std::uint64_t storage_max = 0) {
    blockstore_close(store_);
    store_ = nullptr;
    BlockStoreSettings settings{path_.c_str(), 0, hash_on_read, storage_max};
    OsError error{};
    EXPECT_EQ(blockstore_open(&settings, &store_, &error), 1) << error.message;
    return store_;
  }

  void close_store() {
    blockstore_close(store_);
    store_ = nullptr;
  }

  Bytes put(const Bytes& data, int code = MH_H_SHA2_256) {
    Bytes mh(KESTRO_HASHING_MULTIHASH_MAX);
    std::size_t mh_sz = mh.size();
    OsError error{};
    EXPECT_EQ(blockstore_put(store_, data.data(), data.size(), code, mh.data(), &mh_sz, &error), 1)
        << error.message;
    mh.resize(mh_sz);
    return mh;
  }

  // The stored bytes of a block, or the errno of the refusal.
  int get(const Bytes& mh, Bytes* out) {
    unsigned char* data = nullptr;
    std::size_t data_sz = 0;
    OsError error{};
    if (!blockstore_get(store_, mh.data(), mh.size(), &data, &data_sz, &error)) {
      last_error_ = error.message;
      return error.errno_value;
    }
    out->assign(data, data + data_sz);
    std::free(data);
    return 0;
  }

  BlockStoreStat stat() {
    BlockStoreStat s{};
    blockstore_stat(store_, &s);
    return s;
  }

  // Puts `block` into `batch` under SHA2-256: the result of
  // blockstore_batch_put, the multihash in *opt_mh, a refusal in last_error_.
  int batch_put(BlockStoreBatch* batch, const Bytes& block, Bytes* opt_mh = nullptr) {
    unsigned char mh[KESTRO_HASHING_MULTIHASH_MAX];
    std::size_t mh_sz = sizeof mh;
    OsError error{};
    const int ok =
        blockstore_batch_put(batch, block.data(), block.size(), MH_H_SHA2_256, mh, &mh_sz, &error);
    last_error_ = error.message;
    if (ok && opt_mh != nullptr) opt_mh->assign(mh, mh + mh_sz);
    return ok;
  }

  // Each of `blocks` is stored whole under its SHA2-256 multihash, the store
  // holds `count` blocks and verify checks them all and finds none bad.
  void expect_stored(const std::vector<Bytes>& blocks, std::uint64_t count) {
    for (const Bytes& block : blocks) {
      Bytes out;
      ASSERT_EQ(get(multihash_of(MH_H_SHA2_256, block), &out), 0) << last_error_;
      EXPECT_EQ(out, block);
    }
    EXPECT_EQ(stat().block_count, count);
    std::uint64_t checked = 0;
    std::uint64_t bad = 0;
    OsError error{};
    ASSERT_EQ(blockstore_verify(store_, nullptr, nullptr, &checked, &bad, &error), 1)
        << error.message;
    EXPECT_EQ(checked, count);
    EXPECT_EQ(bad, 0u);
  }

  // The records of the data database, counted behind the store's back: the
  // store must be closed.
  std::size_t data_records() {
    leveldb::DB* db = nullptr;
    EXPECT_TRUE(leveldb::DB::Open(leveldb::Options(), path_ + "/data", &db).ok());
    if (db == nullptr) return 0;
    std::unique_ptr<leveldb::Iterator> it(db->NewIterator(leveldb::ReadOptions()));
    std::size_t records = 0;
    for (it->SeekToFirst(); it->Valid(); it->Next()) ++records;
    it.reset();
    delete db;
    return records;
  }

  std::string root_;
  std::string path_;
  BlockStore* store_ = nullptr;
  std::string last_error_;
};

TEST_F(BlockStoreTest, RoundTripsForBothVersionsAndEveryFunction) {
  open_store();
  struct Case {
    int version;
    std::uint64_t codec;
    int code;
    std::size_t size;
  };
  const Case cases[] = {
      {0, CID_PROTOBUF, MH_H_SHA2_256, 1000},
      {1, CID_RAW, MH_H_SHA2_256, 262144},
      {1, CID_RAW, MH_H_SHA2_512, 4096},
      {1, CID_PROTOBUF, MH_H_SHA2_512, 1},
      {1, CID_RAW, MH_H_IDENTITY, 40},
      {1, CID_RAW, MH_H_SHA2_256, 0},
      {1, CID_RAW, MH_H_SHA2_256, BLOCKSTORE_BLOCK_MAX},
  };
  unsigned seed = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE("version " + std::to_string(c.version) + ", code " + std::to_string(c.code) +
                 ", " + std::to_string(c.size) + " bytes");
    const Bytes data = random_bytes(c.size, seed++);
    CidBinary cid{};
    OsError error{};
    ASSERT_EQ(blockstore_put_cid(store_, data.data(), data.size(), c.version, c.codec, c.code, &cid,
                                 &error),
              1)
        << error.message;
    CidBinaryParts parts{};
    ASSERT_EQ(cid_binary_parse(cid.bytes, cid.sz, &parts), 1);
    EXPECT_EQ(parts.version, c.version);
    EXPECT_EQ(parts.codec, c.codec);
    const Bytes mh(parts.multihash, parts.multihash + parts.multihash_sz);
    EXPECT_EQ(mh, multihash_of(c.code, data));

    Bytes back;
    ASSERT_EQ(get(mh, &back), 0) << last_error_;
    EXPECT_EQ(back, data);
    int found = 0;
    ASSERT_EQ(blockstore_has(store_, mh.data(), mh.size(), &found, &error), 1);
    EXPECT_EQ(found, 1);
    std::uint64_t size = 0;
    ASSERT_EQ(blockstore_size(store_, mh.data(), mh.size(), &size, &error), 1);
    EXPECT_EQ(size, data.size());
  }
  const BlockStoreStat before = stat();
  EXPECT_EQ(before.block_count, std::size(cases));
  // The figures survive a reopen.
  open_store();
  EXPECT_EQ(stat().block_count, before.block_count);
  EXPECT_EQ(stat().bytes, before.bytes);
}

TEST_F(BlockStoreTest, BothVersionsAndRepeatedPutsShareOneBlock) {
  open_store();
  const Bytes data = random_bytes(5000, 9);
  CidBinary v0{};
  CidBinary v1{};
  OsError error{};
  ASSERT_EQ(blockstore_put_cid(store_, data.data(), data.size(), 0, CID_PROTOBUF, MH_H_SHA2_256,
                               &v0, &error),
            1);
  ASSERT_EQ(blockstore_put_cid(store_, data.data(), data.size(), 1, CID_PROTOBUF, MH_H_SHA2_256,
                               &v1, &error),
            1);
  CidBinaryParts p0{}, p1{};
  ASSERT_EQ(cid_binary_parse(v0.bytes, v0.sz, &p0), 1);
  ASSERT_EQ(cid_binary_parse(v1.bytes, v1.sz, &p1), 1);
  EXPECT_EQ(Bytes(p0.multihash, p0.multihash + p0.multihash_sz),
            Bytes(p1.multihash, p1.multihash + p1.multihash_sz));
  put(data);
  EXPECT_EQ(stat().block_count, 1u);
  EXPECT_EQ(stat().bytes, 5000u);
  // A batch holding a stored block and the same new block twice adds one.
  BlockStoreBatch* batch = nullptr;
  ASSERT_EQ(blockstore_batch_new(store_, &batch, &error), 1);
  const Bytes other = random_bytes(100, 10);
  for (const Bytes* block : {&data, &other, &other}) {
    ASSERT_EQ(batch_put(batch, *block), 1) << last_error_;
  }
  ASSERT_EQ(blockstore_batch_commit(batch, &error), 1) << error.message;
  blockstore_batch_free(batch);
  EXPECT_EQ(stat().block_count, 2u);
  EXPECT_EQ(stat().bytes, 5100u);
  std::uint64_t checked = 0;
  std::uint64_t bad = 0;
  ASSERT_EQ(blockstore_verify(store_, nullptr, nullptr, &checked, &bad, &error), 1);
  EXPECT_EQ(checked, 2u);
  EXPECT_EQ(bad, 0u);
}

// Two writers that store the same new block, each unaware of the other:
// batches that both took it, and a put between a batch's put and its
// commit. The block is stored once and counted once, and no second copy of
// its bytes is left behind.
TEST_F(BlockStoreTest, ABlockStoredByTwoWritersAtOnceIsStoredOnce) {
  open_store();
  OsError error{};
  BlockStoreBatch* first = nullptr;
  BlockStoreBatch* second = nullptr;
  ASSERT_EQ(blockstore_batch_new(store_, &first, &error), 1);
  ASSERT_EQ(blockstore_batch_new(store_, &second, &error), 1);
  const Bytes x = random_bytes(3000, 21);
  const Bytes y = random_bytes(700, 22);
  ASSERT_EQ(batch_put(first, x), 1) << last_error_;
  ASSERT_EQ(batch_put(first, y), 1) << last_error_;
  ASSERT_EQ(batch_put(second, y), 1) << last_error_;
  const Bytes x_mh = put(x);
  ASSERT_EQ(blockstore_batch_commit(second, &error), 1) << error.message;
  ASSERT_EQ(blockstore_batch_commit(first, &error), 1) << error.message;
  blockstore_batch_free(first);
  blockstore_batch_free(second);
  EXPECT_EQ(stat().block_count, 2u);
  EXPECT_EQ(stat().bytes, 3700u);
  Bytes out;
  ASSERT_EQ(get(x_mh, &out), 0);
  EXPECT_EQ(out, x);

  // Removing both leaves an empty store, in its figures and on disk.
  ASSERT_EQ(blockstore_delete(store_, x_mh.data(), x_mh.size(), &error), 1) << error.message;
  const Bytes y_mh = multihash_of(MH_H_SHA2_256, y);
  ASSERT_EQ(blockstore_delete(store_, y_mh.data(), y_mh.size(), &error), 1) << error.message;
  EXPECT_EQ(stat().block_count, 0u);
  EXPECT_EQ(stat().bytes, 0u);
  close_store();
  EXPECT_EQ(data_records(), 0u) << "bytes of a block stored twice were left behind";
}

TEST_F(BlockStoreTest, BlockSizeAndStorageMaxRefusals) {
  open_store(0, 3000);
  OsError error{};
  unsigned char mh[KESTRO_HASHING_MULTIHASH_MAX];
  std::size_t mh_sz = sizeof mh;
  const Bytes too_big(BLOCKSTORE_BLOCK_MAX + 1, 0x61);
  EXPECT_EQ(
      blockstore_put(store_, too_big.data(), too_big.size(), MH_H_SHA2_256, mh, &mh_sz, &error), 0);
  EXPECT_EQ(error.errno_value, EFBIG);
  EXPECT_NE(std::string(error.message).find("1048577"), std::string::npos) << error.message;

  put(random_bytes(2000, 1));
  const Bytes over = random_bytes(1001, 2);
  mh_sz = sizeof mh;
  EXPECT_EQ(blockstore_put(store_, over.data(), over.size(), MH_H_SHA2_256, mh, &mh_sz, &error), 0);
  EXPECT_EQ(error.errno_value, ENOSPC);
  EXPECT_EQ(std::string(error.message),
            "storing 1001 more bytes would exceed StorageMax: 2000 bytes stored of 3000 allowed");
  EXPECT_EQ(stat().block_count, 1u);

  // A batch counts its own blocks against the limit.
  BlockStoreBatch* batch = nullptr;
  ASSERT_EQ(blockstore_batch_new(store_, &batch, &error), 1);
  const Bytes half = random_bytes(600, 3);
  const Bytes rest = random_bytes(600, 4);
  mh_sz = sizeof mh;
  ASSERT_EQ(
      blockstore_batch_put(batch, half.data(), half.size(), MH_H_SHA2_256, mh, &mh_sz, &error), 1);
  mh_sz = sizeof mh;
  EXPECT_EQ(
      blockstore_batch_put(batch, rest.data(), rest.size(), MH_H_SHA2_256, mh, &mh_sz, &error), 0);
  EXPECT_EQ(error.errno_value, ENOSPC);
  ASSERT_EQ(blockstore_batch_commit(batch, &error), 1);
  blockstore_batch_free(batch);
  EXPECT_EQ(stat().bytes, 2600u);

  // Exactly up to the limit is allowed.
  put(random_bytes(400, 5));
  EXPECT_EQ(stat().bytes, 3000u);

  // A version 0 CID exists only for protobuf nodes and SHA2-256: refused
  // before anything is stored.
  CidBinary cid{};
  const Bytes small = random_bytes(10, 6);
  EXPECT_EQ(blockstore_put_cid(store_, small.data(), small.size(), 0, CID_RAW, MH_H_SHA2_256, &cid,
                               &error),
            0);
  EXPECT_EQ(error.errno_value, EINVAL);
  EXPECT_EQ(blockstore_put(store_, small.data(), small.size(), 0x11, mh, &mh_sz, &error), 0);
  EXPECT_EQ(error.errno_value, EINVAL) << "SHA-1 is not computed here";
  EXPECT_EQ(stat().bytes, 3000u);
}

TEST_F(BlockStoreTest, StorageMaxTexts) {
  struct Case {
    const char* text;
    bool ok;
    std::uint64_t bytes;
  };
  const Case cases[] = {
      {"10GB", true, 10000000000},
      {"500MB", true, 500000000},
      {"1TB", true, 1000000000000},
      {"3kB", true, 3000},
      {"3KB", true, 3000},
      {"42", true, 42},
      {"42B", true, 42},
      {"0", true, 0},
      {"18446744073709551615", true, UINT64_MAX},
      {"", false, 0},                      // nothing
      {"GB", false, 0},                    // no digits
      {"10 GB", false, 0},                 // a space
      {"-1GB", false, 0},                  // a sign
      {"1.5GB", false, 0},                 // a fraction
      {"10GiB", false, 0},                 // binary units are not StorageMax's
      {"10gb", false, 0},                  // the unit's case
      {"18446744073709551616", false, 0},  // over 2^64 - 1
      {"20000PB", false, 0},               // over 2^64 - 1 once scaled
  };
  for (const Case& c : cases) {
    std::uint64_t bytes = 7;
    OsError error{};
    EXPECT_EQ(repo_config_datastore_storage_max(c.text, &bytes, &error), c.ok ? 1 : 0) << c.text;
    EXPECT_EQ(bytes, c.ok ? c.bytes : 7) << c.text;
    if (!c.ok) {
      EXPECT_EQ(error.errno_value, EINVAL);
      EXPECT_NE(std::string(error.message).find(std::string("\"") + c.text + "\""),
                std::string::npos)
          << error.message;
    }
  }
  // The config's record: a StorageMax that cannot be read refuses the store.
  // The record's texts are its own (malloc'd by the reader); arrays stand in.
  Datastore datastore{};
  char path[] = "/r/datastore";
  char leveldb[] = "leveldb";
  char flatfs[] = "flatfs";
  char unreadable_size[] = "ten gigabytes";
  char ten_gb[] = "10GB";
  datastore.type = leveldb;
  datastore.path = path;
  datastore.storage_max = unreadable_size;
  BlockStoreSettings settings{};
  OsError error{};
  EXPECT_EQ(blockstore_settings_from_datastore(&datastore, &settings, &error), 0);
  EXPECT_NE(std::string(error.message).find("Datastore.StorageMax"), std::string::npos);
  datastore.storage_max = ten_gb;
  datastore.type = flatfs;
  EXPECT_EQ(blockstore_settings_from_datastore(&datastore, &settings, &error), 0);
  EXPECT_NE(std::string(error.message).find("Datastore.Type"), std::string::npos);
  datastore.type = leveldb;
  datastore.no_sync = 1;
  datastore.hash_on_read = 1;
  ASSERT_EQ(blockstore_settings_from_datastore(&datastore, &settings, &error), 1);
  EXPECT_STREQ(settings.path, path);
  EXPECT_EQ(settings.no_sync, 1);
  EXPECT_EQ(settings.hash_on_read, 1);
  EXPECT_EQ(settings.storage_max, 10000000000u);
}

TEST_F(BlockStoreTest, DeleteIterateAndMissingBlocks) {
  open_store();
  std::vector<Bytes> mhs;
  for (unsigned i = 0; i < 20; ++i) mhs.push_back(put(random_bytes(100 + i, i)));
  OsError error{};
  for (unsigned i = 0; i < 20; i += 2) {
    ASSERT_EQ(blockstore_delete(store_, mhs[i].data(), mhs[i].size(), &error), 1) << i;
  }
  EXPECT_EQ(blockstore_delete(store_, mhs[0].data(), mhs[0].size(), &error), 0);
  EXPECT_EQ(error.errno_value, ENOENT);
  Bytes out;
  EXPECT_EQ(get(mhs[0], &out), ENOENT);
  int found = 1;
  ASSERT_EQ(blockstore_has(store_, mhs[0].data(), mhs[0].size(), &found, &error), 1);
  EXPECT_EQ(found, 0);
  std::uint64_t size = 0;
  EXPECT_EQ(blockstore_size(store_, mhs[0].data(), mhs[0].size(), &size, &error), 0);
  EXPECT_EQ(error.errno_value, ENOENT);
  // A key that is not a multihash is a bad argument, not a missing block.
  const Bytes not_mh = {0x12, 0x20, 0x01};
  EXPECT_EQ(get(not_mh, &out), EINVAL);

  struct Seen {
    std::vector<std::pair<std::string, std::uint64_t>> blocks;
  } seen;
  ASSERT_EQ(blockstore_iterate(
                store_,
                [](void* context, const unsigned char* key, std::size_t key_sz,
                   std::uint64_t block_size) {
                  static_cast<Seen*>(context)->blocks.emplace_back(hex_of(key, key_sz), block_size);
                  return 1;
                },
                &seen, &error),
            1);
  std::vector<std::pair<std::string, std::uint64_t>> expected;
  for (unsigned i = 1; i < 20; i += 2)
    expected.emplace_back(hex_of(mhs[i].data(), mhs[i].size()), 100 + i);
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(seen.blocks, expected);
  EXPECT_EQ(stat().block_count, 10u);

  // Removed bytes are gone from the data after a reopen, too.
  open_store();
  EXPECT_EQ(get(mhs[2], &out), ENOENT);
  ASSERT_EQ(get(mhs[3], &out), 0);
  EXPECT_EQ(out, random_bytes(103, 3));
}

// Many blocks removed at once cost one sync, not one per block; what is
// not stored is skipped, and the removal holds after a reopen.
TEST_F(BlockStoreTest, ManyBlocksAreRemovedWithOneSync) {
  open_store();
  std::vector<Bytes> mhs;
  for (unsigned i = 0; i < 100; ++i) mhs.push_back(put(random_bytes(300 + i, i)));
  const Bytes absent = multihash_of(MH_H_SHA2_256, random_bytes(10, 999));
  std::vector<const unsigned char*> keys;
  std::vector<std::size_t> sizes;
  std::uint64_t expected_bytes = 0;
  for (unsigned i = 0; i < 100; i += 2) {
    keys.push_back(mhs[i].data());
    sizes.push_back(mhs[i].size());
    expected_bytes += 300 + i;
  }
  keys.push_back(absent.data());
  sizes.push_back(absent.size());
  std::uint64_t removed = 0;
  std::uint64_t removed_bytes = 0;
  OsError error{};
  const int syncs_before = g_syncs.load();
  ASSERT_EQ(blockstore_delete_many(store_, keys.data(), sizes.data(), keys.size(), &removed,
                                   &removed_bytes, &error),
            1)
      << error.message;
  EXPECT_EQ(g_syncs.load() - syncs_before, 1);
  EXPECT_EQ(removed, 50u);
  EXPECT_EQ(removed_bytes, expected_bytes);
  EXPECT_EQ(stat().block_count, 50u);
  // A malformed multihash among them: nothing is removed.
  const Bytes not_mh = {0x12, 0x20, 0x01};
  const unsigned char* bad_keys[] = {mhs[1].data(), not_mh.data()};
  const std::size_t bad_sizes[] = {mhs[1].size(), not_mh.size()};
  EXPECT_EQ(blockstore_delete_many(store_, bad_keys, bad_sizes, 2, nullptr, nullptr, &error), 0);
  EXPECT_EQ(error.errno_value, EINVAL);
  open_store();
  EXPECT_EQ(stat().block_count, 50u);
  for (unsigned i = 0; i < 100; ++i) {
    Bytes out;
    EXPECT_EQ(get(mhs[i], &out), i % 2 == 0 ? ENOENT : 0) << i;
  }
}

TEST_F(BlockStoreTest, RecordsUnderACallersPrefix) {
  open_store();
  OsError error{};
  const unsigned char key[] = {1, 2, 3};
  const unsigned char value[] = {'r'};
  ASSERT_EQ(blockstore_record_put(store_, "/pins/", key, 3, value, 1, &error), 1);
  ASSERT_EQ(blockstore_record_put(store_, "/pins/", key, 2, nullptr, 0, &error), 1);
  ASSERT_EQ(blockstore_record_put(store_, "/other/", key, 3, value, 1, &error), 1);
  unsigned char* got = nullptr;
  std::size_t got_sz = 0;
  ASSERT_EQ(blockstore_record_get(store_, "/pins/", key, 3, &got, &got_sz, &error), 1);
  ASSERT_EQ(got_sz, 1u);
  EXPECT_EQ(got[0], 'r');
  std::free(got);
  int count = 0;
  ASSERT_EQ(
      blockstore_record_iterate(
          store_, "/pins/",
          [](void* context, const unsigned char*, std::size_t, const unsigned char*, std::size_t) {
            ++*static_cast<int*>(context);
            return 1;
          },
          &count, &error),
      1);
  EXPECT_EQ(count, 2) << "only the records under /pins/";
  ASSERT_EQ(blockstore_record_delete(store_, "/pins/", key, 3, &error), 1);
  EXPECT_EQ(blockstore_record_get(store_, "/pins/", key, 3, &got, &got_sz, &error), 0);
  EXPECT_EQ(error.errno_value, ENOENT);
  EXPECT_EQ(blockstore_record_delete(store_, "/pins/", key, 3, &error), 0);
  EXPECT_EQ(error.errno_value, ENOENT);
  // Records are not blocks.
  EXPECT_EQ(stat().block_count, 0u);
  for (const char* prefix : {"/blocks/", "/meta/", "/trash/", "pins/", "/pins", "//", ""}) {
    EXPECT_EQ(blockstore_record_put(store_, prefix, key, 3, value, 1, &error), 0) << prefix;
    EXPECT_EQ(error.errno_value, EINVAL) << prefix;
  }
}

TEST_F(BlockStoreTest, BatchLargerThanItsMemoryAndBatchDropped) {
  // Small blocks are written ahead to the data database in parts; packed
  // ones go to their pack as they come. Either way 8 MiB and more.
  for (const std::size_t size : {kSmallBlock, std::size_t{262144}}) {
    SCOPED_TRACE(size);
    std::filesystem::remove_all(path_);
    const unsigned count = static_cast<unsigned>(10u * 1024 * 1024 / size);
    open_store();
    OsError error{};
    BlockStoreBatch* batch = nullptr;
    ASSERT_EQ(blockstore_batch_new(store_, &batch, &error), 1);
    std::vector<Bytes> mhs;
    for (unsigned i = 0; i < count; ++i) {
      ASSERT_EQ(batch_put(batch, random_bytes(size, 100 + i), &mhs.emplace_back()), 1)
          << last_error_;
    }
    Bytes out;
    EXPECT_EQ(get(mhs[0], &out), ENOENT) << "not readable before the commit";
    ASSERT_EQ(blockstore_batch_commit(batch, &error), 1) << error.message;
    for (unsigned i = 0; i < count; ++i) {
      ASSERT_EQ(get(mhs[i], &out), 0);
      EXPECT_EQ(out, random_bytes(size, 100 + i));
    }
    // The same batch gathers more; dropped without a commit, it leaves nothing.
    for (unsigned i = 0; i < count; ++i) {
      ASSERT_EQ(batch_put(batch, random_bytes(size, 100000 + i)), 1) << last_error_;
    }
    blockstore_batch_free(batch);
    EXPECT_EQ(stat().block_count, count);
    open_store();
    EXPECT_EQ(stat().block_count, count);
    EXPECT_EQ(stat().bytes, count * size);
    // The dropped bytes are gone from the data database, or were cut off
    // the pack's tail by the open.
    close_store();
    const bool packed = size >= BLOCKSTORE_PACK_MIN;
    EXPECT_EQ(data_records(), packed ? 0u : count);
    EXPECT_EQ(pack_bytes(path_), packed ? pack_size_of(count, size) : 0u);
  }
}

// A hashed put keeps a block under the multihash its caller gives and does
// not hash it again: a wrong digest is stored as given (the caller is
// trusted), and then HashOnRead and verify are what catch it. Small blocks
// and blocks large enough for a pack alike.
TEST_F(BlockStoreTest, HashedBatchPutKeepsTheGivenMultihash) {
  for (const std::size_t size : {std::size_t{3000}, std::size_t{70000}}) {
    SCOPED_TRACE(size);
    close_store();
    std::filesystem::remove_all(path_);
    open_store();
    OsError error{};
    BlockStoreBatch* batch = nullptr;
    ASSERT_EQ(blockstore_batch_new(store_, &batch, &error), 1);
    const Bytes good = random_bytes(size + 2000, 1);
    const Bytes good_mh = multihash_of(MH_H_SHA2_256, good);
    const Bytes liar = random_bytes(size, 2);
    const Bytes liar_mh = multihash_of(MH_H_SHA2_256, random_bytes(size, 3));
    for (const auto& [block, mh] : {std::pair{good, good_mh}, std::pair{liar, liar_mh}}) {
      ASSERT_EQ(blockstore_batch_put_hashed(batch, block.data(), block.size(), mh.data(), mh.size(),
                                            &error),
                1)
          << error.message;
    }
    // Put twice, in the batch and once stored: kept once.
    ASSERT_EQ(blockstore_batch_put_hashed(batch, good.data(), good.size(), good_mh.data(),
                                          good_mh.size(), &error),
              1);
    ASSERT_EQ(blockstore_batch_commit(batch, &error), 1) << error.message;
    ASSERT_EQ(blockstore_batch_put_hashed(batch, good.data(), good.size(), good_mh.data(),
                                          good_mh.size(), &error),
              1);
    ASSERT_EQ(blockstore_batch_commit(batch, &error), 1) << error.message;
    blockstore_batch_free(batch);
    EXPECT_EQ(stat().block_count, 2u);
    EXPECT_EQ(stat().bytes, 2 * size + 2000);
    std::uintmax_t packed = 0;
    if (std::filesystem::exists(path_ + "/packs")) {
      for (const auto& entry : std::filesystem::directory_iterator(path_ + "/packs")) {
        packed += entry.file_size();
      }
    }
    EXPECT_EQ(packed >= 2 * size + 2000, size >= BLOCKSTORE_PACK_MIN) << packed;

    Bytes out;
    ASSERT_EQ(get(good_mh, &out), 0) << last_error_;
    EXPECT_EQ(out, good);
    ASSERT_EQ(get(liar_mh, &out), 0) << "kept under the digest it was given";
    EXPECT_EQ(out, liar);
    const Bytes liar_true_mh = multihash_of(MH_H_SHA2_256, liar);
    int found = 1;
    ASSERT_EQ(blockstore_has(store_, liar_true_mh.data(), liar_true_mh.size(), &found, &error), 1);
    EXPECT_EQ(found, 0) << "the store did not hash it itself";

    std::uint64_t checked = 0;
    std::uint64_t bad = 0;
    std::vector<Bytes> reported;
    ASSERT_EQ(blockstore_verify(
                  store_,
                  [](void* ctx, const unsigned char* mh, std::size_t mh_sz, int) {
                    static_cast<std::vector<Bytes>*>(ctx)->emplace_back(mh, mh + mh_sz);
                    return 1;
                  },
                  &reported, &checked, &bad, &error),
              1);
    EXPECT_EQ(checked, 2u);
    EXPECT_EQ(bad, 1u);
    EXPECT_EQ(reported, std::vector<Bytes>{liar_mh});
    open_store(1);
    EXPECT_EQ(get(liar_mh, &out), EBADMSG);
    ASSERT_EQ(get(good_mh, &out), 0) << last_error_;
    EXPECT_EQ(out, good);
  }
}

TEST_F(BlockStoreTest, HashedBatchPutRefusesWhatIsNotASha256Multihash) {
  open_store();
  OsError error{};
  BlockStoreBatch* batch = nullptr;
  ASSERT_EQ(blockstore_batch_new(store_, &batch, &error), 1);
  const Bytes block = random_bytes(100, 4);
  const Bytes sha256 = multihash_of(MH_H_SHA2_256, block);
  const Bytes sha512 = multihash_of(MH_H_SHA2_512, block);
  Bytes short_length = sha256;
  short_length[1] = 31;
  const Bytes cut(sha256.begin(), sha256.end() - 1);
  Bytes longer = sha256;
  longer.push_back(0);
  for (const Bytes& mh : {sha512, short_length, cut, longer, Bytes{}}) {
    EXPECT_EQ(blockstore_batch_put_hashed(batch, block.data(), block.size(), mh.data(), mh.size(),
                                          &error),
              0);
    EXPECT_EQ(error.errno_value, EINVAL) << hex_of(mh.data(), mh.size());
  }
  const Bytes big(BLOCKSTORE_BLOCK_MAX + 1, 7);
  const Bytes big_mh = multihash_of(MH_H_SHA2_256, big);
  EXPECT_EQ(blockstore_batch_put_hashed(batch, big.data(), big.size(), big_mh.data(), big_mh.size(),
                                        &error),
            0);
  EXPECT_EQ(error.errno_value, EFBIG);
  ASSERT_EQ(blockstore_batch_commit(batch, &error), 1) << error.message;
  blockstore_batch_free(batch);
  EXPECT_EQ(stat().block_count, 0u);
}

// The index's sync fails as the batch commits: LevelDB then cannot tell
// whether its log holds the entries (they come back when it reopens), so the
// commit fails and the store stops writing. However it ends, every block of
// the batch is afterwards either absent or present and whole: its bytes were
// not dropped under an index entry that names them.
TEST_F(BlockStoreTest, AFailedIndexSyncNeverLeavesEntriesWithoutBytes) {
  open_store();
  OsError error{};
  BlockStoreBatch* batch = nullptr;
  ASSERT_EQ(blockstore_batch_new(store_, &batch, &error), 1);
  std::vector<Bytes> blocks;
  std::vector<Bytes> mhs;
  // Past BLOCKSTORE_BATCH_FLUSH_BYTES, so that some bytes were written ahead.
  for (unsigned i = 0; i < 40; ++i) {
    blocks.push_back(random_bytes(262144, 700 + i));
    ASSERT_EQ(batch_put(batch, blocks.back(), &mhs.emplace_back()), 1) << last_error_;
  }
  const std::string index_dir = path_ + "/index/";
  g_failing_sync = index_dir.c_str();
  EXPECT_EQ(blockstore_batch_commit(batch, &error), 0);
  g_failing_sync = nullptr;
  EXPECT_NE(std::strstr(error.message, "writing the batch's index"), nullptr) << error.message;
  blockstore_batch_free(batch);

  open_store();
  std::size_t present = 0;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    int found = 0;
    ASSERT_EQ(blockstore_has(store_, mhs[i].data(), mhs[i].size(), &found, &error), 1);
    if (!found) continue;
    ++present;
    Bytes out;
    ASSERT_EQ(get(mhs[i], &out), 0) << "block " << i << " is named but " << last_error_;
    EXPECT_EQ(out, blocks[i]);
  }
  EXPECT_EQ(stat().block_count, present);
  std::uint64_t checked = 0;
  std::uint64_t bad = 0;
  ASSERT_EQ(blockstore_verify(store_, nullptr, nullptr, &checked, &bad, &error), 1);
  EXPECT_EQ(bad, 0u);
}

// A write of the index fails (the disk is full) as a block is put. Whatever
// the store acknowledges afterwards must be there when it reopens, and what
// it refused must have left nothing: no entry, and no bytes that no entry
// names. LevelDB's log then holds a record cut short, and it drops the
// records that follow one when it reads the log back: the next write
// reopens the databases in place, and LevelDB starts a new log.
TEST_F(BlockStoreTest, AfterAFailedIndexWriteNothingAcknowledgedIsLost) {
  open_store();
  const Bytes a = random_bytes(3000, 31);
  const Bytes mh_a = put(a);
  const Bytes b = random_bytes(3000, 32);
  Bytes mh(KESTRO_HASHING_MULTIHASH_MAX);
  std::size_t mh_sz = mh.size();
  OsError error{};
  const std::string index_dir = path_ + "/index/";
  g_failing_write = index_dir.c_str();
  EXPECT_EQ(blockstore_put(store_, b.data(), b.size(), MH_H_SHA2_256, mh.data(), &mh_sz, &error),
            0);
  g_failing_write = nullptr;
  EXPECT_NE(std::strstr(error.message, "writing the block index"), nullptr) << error.message;
  const Bytes mh_b = multihash_of(MH_H_SHA2_256, b);

  // Writes of every kind after the failure: each one acknowledged must last.
  const Bytes c = random_bytes(3000, 33);
  mh_sz = mh.size();
  const int put_c =
      blockstore_put(store_, c.data(), c.size(), MH_H_SHA2_256, mh.data(), &mh_sz, &error);
  const int removed_a = blockstore_delete(store_, mh_a.data(), mh_a.size(), &error);
  const unsigned char key[] = {'k'};
  const unsigned char value[] = {'v'};
  const int record = blockstore_record_put(store_, "/notes/", key, 1, value, 1, &error);
  EXPECT_EQ(put_c + removed_a + record, 3) << "the store took no writes again: " << error.message;
  Bytes out;
  EXPECT_EQ(get(mh_a, &out), removed_a ? ENOENT : 0) << "reads go on";

  open_store();
  const Bytes mh_c = multihash_of(MH_H_SHA2_256, c);
  EXPECT_EQ(get(mh_a, &out), removed_a ? ENOENT : 0) << last_error_;
  EXPECT_EQ(get(mh_b, &out), ENOENT) << last_error_;
  EXPECT_EQ(get(mh_c, &out), put_c ? 0 : ENOENT) << last_error_;
  unsigned char* got = nullptr;
  std::size_t got_sz = 0;
  EXPECT_EQ(blockstore_record_get(store_, "/notes/", key, 1, &got, &got_sz, &error), record);
  std::free(got);
  // Reopened, the store writes again.
  put(c);
  ASSERT_EQ(get(mh_c, &out), 0) << last_error_;
  EXPECT_EQ(out, c);
  const std::uint64_t count = stat().block_count;
  close_store();
  EXPECT_EQ(data_records(), count) << "bytes left that no entry names";
}

// A batch's bytes are written ahead and that write fails. Afterwards the
// store is as if those blocks were never put: not taken for blocks the batch
// holds, not stored by a commit (which fails, so that nobody takes the puts
// acknowledged before the failure for stored), and after a reopen neither
// entries nor bytes of them. The batch then goes on: a put of the same
// block is committed whole, as is one after the store is opened again.
TEST_F(BlockStoreTest, AFailedWriteAheadLeavesNothingOfItsBlocks) {
  open_store();
  OsError error{};
  BlockStoreBatch* batch = nullptr;
  ASSERT_EQ(blockstore_batch_new(store_, &batch, &error), 1);
  std::vector<Bytes> blocks;
  std::vector<Bytes> mhs;
  const std::size_t block_sz = kSmallBlock;
  const std::size_t count = BLOCKSTORE_BATCH_FLUSH_BYTES / block_sz;  // the last one writes ahead
  for (std::size_t i = 0; i < count; ++i) {
    blocks.push_back(random_bytes(block_sz, 900 + static_cast<unsigned>(i)));
    mhs.push_back(multihash_of(MH_H_SHA2_256, blocks.back()));
  }
  for (std::size_t i = 0; i + 1 < count; ++i) ASSERT_EQ(batch_put(batch, blocks[i]), 1);
  const std::string data_dir = path_ + "/data/";
  g_failing_write = data_dir.c_str();
  EXPECT_EQ(batch_put(batch, blocks.back()), 0);
  g_failing_write = nullptr;
  EXPECT_NE(last_error_.find("writing the batch"), std::string::npos) << last_error_;
  // Put again, the block is not skipped as one the batch holds.
  EXPECT_EQ(batch_put(batch, blocks.back()), 0) << "taken for a block already held";
  EXPECT_EQ(blockstore_batch_commit(batch, &error), 0);
  EXPECT_NE(std::strstr(error.message, "dropped"), nullptr) << error.message;
  Bytes out;
  EXPECT_EQ(get(mhs.back(), &out), ENOENT);
  ASSERT_EQ(batch_put(batch, blocks.front()), 1) << last_error_;
  ASSERT_EQ(blockstore_batch_commit(batch, &error), 1) << error.message;
  blockstore_batch_free(batch);
  ASSERT_EQ(get(mhs.front(), &out), 0) << last_error_;

  open_store();
  for (std::size_t i = 1; i < count; ++i) {
    int found = 0;
    ASSERT_EQ(blockstore_has(store_, mhs[i].data(), mhs[i].size(), &found, &error), 1);
    EXPECT_EQ(found, 0) << "block " << i;
    if (found) {
      EXPECT_EQ(get(mhs[i], &out), 0) << "block " << i << ": " << last_error_;
    }
  }
  EXPECT_EQ(stat().block_count, 1u);
  ASSERT_EQ(get(mhs.front(), &out), 0) << last_error_;
  EXPECT_EQ(out, blocks.front());
  put(blocks.back());
  ASSERT_EQ(get(mhs.back(), &out), 0) << last_error_;
  EXPECT_EQ(out, blocks.back());
  close_store();
  EXPECT_EQ(data_records(), 2u);
}

// One write of each kind fails as on a full disk (an append to a log, a sync
// of a pack or of the index), and space is then free again. The store takes
// writes again without being closed (it reopens its databases in place):
// puts, a batch, removals and a pack's compaction succeed, a batch that held
// blocks from before the failure says that they were dropped, verify finds
// nothing bad, and after a close and an open everything acknowledged is
// there and no bytes are left that no entry names. Readers on other
// threads read throughout, the reopen included, and never fail.
TEST_F(BlockStoreTest, AfterAFailedWriteTheStoreTakesWritesAgainInPlace) {
  // Puts blocks of `sizes` into a new batch and commits it; blocks the
  // failure may have left go to *maybe. Returns the first failure's result.
  const auto batch_of = [this](const std::vector<std::size_t>& sizes, unsigned seed,
                               std::vector<Bytes>* maybe) {
    BlockStoreBatch* batch = nullptr;
    OsError error{};
    EXPECT_EQ(blockstore_batch_new(store_, &batch, &error), 1);
    int ok = 1;
    for (std::size_t i = 0; ok && i < sizes.size(); ++i) {
      maybe->push_back(random_bytes(sizes[i], seed + static_cast<unsigned>(i)));
      ok = batch_put(batch, maybe->back());
    }
    ok = ok && blockstore_batch_commit(batch, &error);
    blockstore_batch_free(batch);
    return ok;
  };
  struct Case {
    const char* what;
    const char* dir;  // where the write fails
    bool sync;        // the sync fails, not the write
    std::function<int(std::vector<Bytes>* maybe)> fail;
  };
  const std::vector<std::size_t> written_ahead(BLOCKSTORE_BATCH_FLUSH_BYTES / kSmallBlock + 1,
                                               kSmallBlock);
  const std::vector<Case> cases = {
      {"the index's log, as a block is put", "index", false,
       [&](std::vector<Bytes>* maybe) {
         maybe->push_back(random_bytes(kSmallBlock, 500));
         Bytes mh(KESTRO_HASHING_MULTIHASH_MAX);
         std::size_t mh_sz = mh.size();
         OsError error{};
         return blockstore_put(store_, maybe->back().data(), maybe->back().size(), MH_H_SHA2_256,
                               mh.data(), &mh_sz, &error);
       }},
      {"data/'s log, as a batch writes ahead", "data", false,
       [&](std::vector<Bytes>* maybe) { return batch_of(written_ahead, 600, maybe); }},
      {"the sync of a pack, as a batch commits", "packs", true,
       [&](std::vector<Bytes>* maybe) {
         return batch_of({kPackedBlock, kSmallBlock, kPackedBlock}, 700, maybe);
       }},
      {"the sync of the index, as a batch commits", "index", true,
       [&](std::vector<Bytes>* maybe) {
         return batch_of({kPackedBlock, kSmallBlock}, 800, maybe);
       }},
  };
  for (std::size_t c = 0; c < cases.size(); ++c) {
    SCOPED_TRACE(cases[c].what);
    path_ = root_ + "/store" + std::to_string(c);
    const auto seed = static_cast<unsigned>(c * 10);
    open_store();
    std::vector<Bytes> acked = {random_bytes(kSmallBlock, seed),
                                random_bytes(kPackedBlock, seed + 1),
                                random_bytes(kPackedBlock, seed + 2)};
    for (const Bytes& block : acked) put(block);
    // A batch from before the failure, holding a block in a pack.
    BlockStoreBatch* before = nullptr;
    OsError error{};
    ASSERT_EQ(blockstore_batch_new(store_, &before, &error), 1);
    ASSERT_EQ(batch_put(before, random_bytes(kPackedBlock, seed + 3)), 1) << last_error_;
    std::atomic<bool> stop{false};
    std::atomic<int> reads{0};
    std::atomic<int> failed_reads{0};
    std::vector<std::thread> readers;
    struct Joined {  // however the case ends
      std::atomic<bool>* stop;
      std::vector<std::thread>* threads;
      ~Joined() {
        *stop = true;
        for (std::thread& thread : *threads) {
          if (thread.joinable()) thread.join();
        }
      }
    } joined{&stop, &readers};
    for (int r = 0; r < 2; ++r) {
      readers.emplace_back([&, r] {
        const Bytes mh = multihash_of(MH_H_SHA2_256, acked[static_cast<std::size_t>(r)]);
        while (!stop.load()) {
          unsigned char* data = nullptr;
          std::size_t data_sz = 0;
          OsError read_error{};
          if (blockstore_get(store_, mh.data(), mh.size(), &data, &data_sz, &read_error) == 1) {
            reads.fetch_add(1);
          } else {
            failed_reads.fetch_add(1);
          }
          std::free(data);
        }
      });
    }

    const std::string dir = path_ + "/" + cases[c].dir + "/";
    (cases[c].sync ? g_failing_sync : g_failing_write) = dir.c_str();
    std::vector<Bytes> maybe;
    const int failed = cases[c].fail(&maybe);
    g_failing_sync = nullptr;
    g_failing_write = nullptr;
    ASSERT_EQ(failed, 0);
    ASSERT_EQ(store_->write_failed.load(), 1) << "the failure did not stop the store's writes";

    // Space is free again: every kind of write goes on, on the same store.
    for (const Bytes& block :
         {random_bytes(kSmallBlock, seed + 4), random_bytes(kPackedBlock, seed + 5)}) {
      put(block);
      acked.push_back(block);
    }
    EXPECT_EQ(blockstore_batch_commit(before, &error), 0) << "a block from before was committed";
    EXPECT_NE(std::strstr(error.message, "dropped"), nullptr) << error.message;
    acked.push_back(random_bytes(kPackedBlock, seed + 6));
    ASSERT_EQ(batch_put(before, acked.back()), 1) << last_error_;
    ASSERT_EQ(blockstore_batch_commit(before, &error), 1) << error.message;
    blockstore_batch_free(before);
    stop = true;
    for (std::thread& reader : readers) reader.join();
    EXPECT_GT(reads.load(), 0);
    EXPECT_EQ(failed_reads.load(), 0);
    const Bytes removed = multihash_of(MH_H_SHA2_256, acked[1]);
    const unsigned char* keys[] = {removed.data()};
    const std::size_t key_sizes[] = {removed.size()};
    std::uint64_t count = 0;
    ASSERT_EQ(blockstore_delete_many(store_, keys, key_sizes, 1, &count, nullptr, &error), 1)
        << error.message;
    EXPECT_EQ(count, 1u);
    ASSERT_EQ(blockstore_compact(store_, &error), 1) << error.message;
    acked.erase(acked.begin() + 1);

    // What is stored, in this store and after it is opened again.
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(round == 0 ? "in place" : "opened again");
      if (round == 1) open_store();
      std::uint64_t stored = acked.size();
      std::uint64_t small = 0;
      for (const Bytes& block : acked) small += block.size() < BLOCKSTORE_PACK_MIN ? 1 : 0;
      for (const Bytes& block : maybe) {
        const Bytes mh = multihash_of(MH_H_SHA2_256, block);
        int found = 0;
        ASSERT_EQ(blockstore_has(store_, mh.data(), mh.size(), &found, &error), 1);
        stored += found;
        small += found && block.size() < BLOCKSTORE_PACK_MIN ? 1 : 0;
      }
      expect_stored(acked, stored);
      if (round == 1) {
        close_store();
        EXPECT_EQ(data_records(), small) << "bytes left that no entry names";
      }
    }
  }
}

// Blocks put and removed while the store is verified: verify lists the index
// and reads the bytes from a snapshot taken a moment apart, and a block put
// or removed in between must not be reported missing. Every block here is
// whole, so any report is false. The moment is short: the test verifies
// from several threads for a second to meet it.
TEST_F(BlockStoreTest, VerifyReportsNoBlockPutOrRemovedMeanwhile) {
  BlockStoreSettings settings{path_.c_str(), 1, 0, 0};
  OsError error{};
  ASSERT_EQ(blockstore_open(&settings, &store_, &error), 1) << error.message;
  put(random_bytes(100, 1));
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (unsigned i = 0; !stop; ++i) {
      const Bytes block = random_bytes(64, 2000 + i % 64);
      unsigned char mh[KESTRO_HASHING_MULTIHASH_MAX];
      std::size_t mh_sz = sizeof mh;
      OsError e{};
      if (blockstore_put(store_, block.data(), block.size(), MH_H_SHA2_256, mh, &mh_sz, &e)) {
        (void)blockstore_delete(store_, mh, mh_sz, &e);
      }
    }
  });
  std::atomic<std::uint64_t> reported{0};
  std::atomic<int> failures{0};
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  std::vector<std::thread> verifiers;
  for (int t = 0; t < 3; ++t) {
    verifiers.emplace_back([&] {
      while (std::chrono::steady_clock::now() < until) {
        std::uint64_t bad = 0;
        OsError e{};
        if (!blockstore_verify(store_, nullptr, nullptr, nullptr, &bad, &e)) ++failures;
        reported += bad;
      }
    });
  }
  for (std::thread& verifier : verifiers) verifier.join();
  stop = true;
  writer.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(reported.load(), 0u) << "blocks reported bad while every block is whole";
}

// The block's bytes are changed inside LevelDB, behind the store's back: with
// HashOnRead the read is refused and the bytes never returned; without it
// they come back (nothing else re-hashes); verify finds it either way.
TEST_F(BlockStoreTest, HashOnReadCatchesABlockChangedOnDisk) {
  open_store();
  const Bytes data = random_bytes(3000, 77);
  const Bytes good = random_bytes(3000, 78);
  const Bytes mh = put(data);
  const Bytes good_mh = put(good);
  close_store();

  {
    leveldb::DB* db = nullptr;
    ASSERT_TRUE(leveldb::DB::Open(leveldb::Options(), path_ + "/data", &db).ok());
    std::unique_ptr<leveldb::Iterator> it(db->NewIterator(leveldb::ReadOptions()));
    std::string key;
    for (it->SeekToFirst(); it->Valid(); it->Next()) {
      if (it->value() == leveldb::Slice(reinterpret_cast<const char*>(data.data()), data.size())) {
        key = it->key().ToString();
      }
    }
    it.reset();
    ASSERT_FALSE(key.empty());
    std::string changed(data.begin(), data.end());
    changed[1500] ^= 0x01;
    ASSERT_TRUE(db->Put(leveldb::WriteOptions(), key, changed).ok());
    delete db;
  }

  open_store(1);
  Bytes out{0xcc};
  EXPECT_EQ(get(mh, &out), EBADMSG);
  EXPECT_EQ(out, Bytes{0xcc}) << "nothing is returned";
  EXPECT_NE(last_error_.find("does not match its hash"), std::string::npos) << last_error_;
  ASSERT_EQ(get(good_mh, &out), 0);
  EXPECT_EQ(out, good);

  open_store(0);
  ASSERT_EQ(get(mh, &out), 0);
  EXPECT_NE(out, data);

  std::vector<std::string> bad;
  std::uint64_t checked = 0;
  std::uint64_t bad_count = 0;
  OsError error{};
  ASSERT_EQ(blockstore_verify(
                store_,
                [](void* context, const unsigned char* key, std::size_t key_sz, int result) {
                  EXPECT_EQ(result, KESTRO_HASHING_MISMATCH);
                  static_cast<std::vector<std::string>*>(context)->push_back(hex_of(key, key_sz));
                  return 1;
                },
                &bad, &checked, &bad_count, &error),
            1);
  EXPECT_EQ(checked, 2u);
  EXPECT_EQ(bad_count, 1u);
  EXPECT_EQ(bad, std::vector<std::string>{hex_of(mh.data(), mh.size())});
}

TEST_F(BlockStoreTest, StoreDirectoriesArePrivate) {
  open_store();
  for (const std::string& dir : {path_, path_ + "/index", path_ + "/data"}) {
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0) << dir;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << dir;
  }
  close_store();
  // A path whose parent is missing is reported with the reason.
  BlockStoreSettings settings{"/nonexistent-parent/datastore", 0, 0, 0};
  BlockStore* store = nullptr;
  OsError error{};
  EXPECT_EQ(blockstore_open(&settings, &store, &error), 0);
  EXPECT_EQ(error.errno_value, ENOENT);
  EXPECT_STREQ(error.message,
               "cannot create /nonexistent-parent/datastore: No such file or directory");
}

// Every file under `dir` with its size, in name order: what a refused open
// must leave as it was.
std::vector<std::pair<std::string, std::uintmax_t>> files_under(const std::string& dir) {
  std::vector<std::pair<std::string, std::uintmax_t>> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    if (entry.is_regular_file()) files.emplace_back(entry.path().string(), entry.file_size());
  }
  std::sort(files.begin(), files.end());
  return files;
}

struct Repaired {
  BlockStoreRepair report{};
  std::vector<std::string> lost;  // hex multihashes handed to the visitor
};

Repaired repair(const std::string& path) {
  Repaired out;
  BlockStoreSettings settings{path.c_str(), 0, 0, 0};
  OsError error{};
  EXPECT_EQ(blockstore_repair(
                &settings, &out.report,
                [](void* context, const unsigned char* key, std::size_t key_sz, std::uint64_t) {
                  static_cast<Repaired*>(context)->lost.push_back(hex_of(key, key_sz));
                  return 1;
                },
                &out, &error),
            1)
      << error.message;
  return out;
}

// A datastore missing a database, the CURRENT file that names one, or its
// packs, is refused and left exactly as it was (LevelDB would have made an
// empty database and deleted the old tables); the repair then keeps what
// the damage left: every block and pin when only CURRENT went, the pins
// (and blocks kept in packs) when data/ went, the pins when packs/ went,
// the blocks (named again) when index/ went. Once with small blocks, kept
// in data/, once with blocks kept in packs.
TEST_F(BlockStoreTest, ADamagedStoreIsRefusedUntouchedAndRepaired) {
  struct Case {
    const char* removed;
    const char* reason;
    bool small_kept;   // blocks of the data database kept
    bool packed_kept;  // blocks of packs kept
    bool pins_kept;
  };
  const Case cases[] = {
      {"data/CURRENT", "data/ holds tables and logs but its CURRENT file is missing", true, true,
       true},
      {"index/CURRENT", "index/ holds tables and logs but its CURRENT file is missing", true, true,
       true},
      {"data", "data/ is missing", false, true, true},
      {"index", "index/ is missing", true, true, false},
      {"packs", "packs/ is missing", true, false, true},
  };
  const unsigned char pin_key[] = {'k'};
  const unsigned char pin_value[] = {'v'};
  for (const std::size_t size : {kSmallBlock, kPackedBlock}) {
    const bool packed = size == kPackedBlock;
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.removed) + (packed ? ", packed blocks" : ", small blocks"));
      if (!packed && std::string_view(c.removed) == "packs") continue;  // none made
      const bool blocks_kept = packed ? c.packed_kept : c.small_kept;
      std::filesystem::remove_all(path_);
      open_store();
      std::vector<std::string> blocks;
      for (unsigned i = 0; i < 12; ++i) {
        const Bytes mh = put(random_bytes(size, i));
        blocks.push_back(hex_of(mh.data(), mh.size()));
      }
      std::sort(blocks.begin(), blocks.end());
      OsError error{};
      ASSERT_EQ(blockstore_record_put(store_, "/pins/", pin_key, 1, pin_value, 1, &error), 1);
      open_store();  // the logs are now tables as well
      close_store();
      std::filesystem::remove_all(path_ + "/" + c.removed);
      const auto before = files_under(path_);

      BlockStoreSettings settings{path_.c_str(), 0, 0, 0};
      EXPECT_EQ(blockstore_open(&settings, &store_, &error), 0);
      EXPECT_EQ(error.errno_value, EUCLEAN);
      EXPECT_EQ(std::string(error.message),
                "the datastore at " + path_ + " is damaged: " + c.reason + "; nothing was changed");
      EXPECT_EQ(files_under(path_), before);

      const Repaired repaired = repair(path_);
      EXPECT_EQ(repaired.report.blocks, blocks_kept ? 12u : 0u);
      EXPECT_EQ(repaired.report.lost_blocks, blocks_kept ? 0u : 12u);
      EXPECT_EQ(repaired.lost, blocks_kept ? std::vector<std::string>{} : blocks);
      EXPECT_EQ(repaired.report.reindexed_blocks, c.pins_kept ? 0u : 12u);
      EXPECT_EQ(repaired.report.records, c.pins_kept ? 1u : 0u);
      EXPECT_EQ(repaired.report.index_made, c.pins_kept ? 0 : 1);
      EXPECT_EQ(repaired.report.data_made, std::string_view(c.removed) == "data" ? 1 : 0);

      open_store();
      EXPECT_EQ(stat().block_count, blocks_kept ? 12u : 0u);
      EXPECT_EQ(stat().bytes, blocks_kept ? 12u * size : 0u);
      Bytes out;
      EXPECT_EQ(get(multihash_of(MH_H_SHA2_256, random_bytes(size, 3)), &out),
                blocks_kept ? 0 : ENOENT);
      if (blocks_kept) {
        EXPECT_EQ(out, random_bytes(size, 3));
      }
      unsigned char* value = nullptr;
      std::size_t value_sz = 0;
      EXPECT_EQ(blockstore_record_get(store_, "/pins/", pin_key, 1, &value, &value_sz, &error),
                c.pins_kept ? 1 : 0);
      std::free(value);
      // What the repair kept is stored as new puts expect: a put of a kept
      // block is the same block, a new one is added beside.
      put(random_bytes(size, 3));
      put(random_bytes(500, 99));
      EXPECT_EQ(stat().block_count, blocks_kept ? 13u : 2u);
      open_store();
      EXPECT_EQ(stat().block_count, blocks_kept ? 13u : 2u);
      std::uint64_t bad = 1;
      ASSERT_EQ(blockstore_verify(store_, nullptr, nullptr, nullptr, &bad, &error), 1);
      EXPECT_EQ(bad, 0u);
      close_store();
    }
  }
}

// Flips one byte in the middle of the first table (.ldb) or pack of `dir`.
void flip_table_byte(const std::string& dir) {
  std::string table;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const auto extension = entry.path().extension();
    if ((extension == ".ldb" || extension == ".pack") && table.empty()) {
      table = entry.path().string();
    }
  }
  ASSERT_FALSE(table.empty()) << dir;
  std::fstream file(table, std::ios::in | std::ios::out | std::ios::binary);
  const auto size = static_cast<std::streamoff>(std::filesystem::file_size(table));
  file.seekg(size / 2);
  const char byte = static_cast<char>(file.get() ^ 0x20);
  file.seekp(size / 2);
  file.put(byte);
}

// Flipped bytes in a table or a pack are a reported corruption, never wrong
// bytes or a missing block, whatever HashOnRead says: in the data or a
// pack, the block that held them is refused by get and verify while the
// others read back, and the repair drops just that block; in the index,
// the open is refused, and the repair names every block again from the
// data (the pin it held is lost with it).
TEST_F(BlockStoreTest, FlippedBytesInATableAreReportedCorruption) {
  for (const char* database : {"data", "index", "packs"}) {
    SCOPED_TRACE(database);
    const std::size_t size = std::string_view(database) == "packs" ? kPackedBlock : kSmallBlock;
    std::filesystem::remove_all(path_);
    open_store();
    std::vector<Bytes> mhs;
    for (unsigned i = 0; i < 12; ++i) mhs.push_back(put(random_bytes(size, i)));
    const unsigned char pin_key[] = {'k'};
    OsError error{};
    ASSERT_EQ(blockstore_record_put(store_, "/pins/", pin_key, 1, pin_key, 1, &error), 1);
    open_store();  // the logs are now tables
    close_store();
    flip_table_byte(path_ + "/" + database);

    BlockStoreSettings settings{path_.c_str(), 0, 0, 0};
    const bool in_data = std::string_view(database) != "index";
    ASSERT_EQ(blockstore_open(&settings, &store_, &error), in_data ? 1 : 0) << error.message;
    if (in_data) {
      unsigned readable = 0;
      for (unsigned i = 0; i < mhs.size(); ++i) {
        Bytes out;
        const int result = get(mhs[i], &out);
        if (result == 0) {
          EXPECT_EQ(out, random_bytes(size, i));
          ++readable;
        } else {
          EXPECT_EQ(result, EUCLEAN);
          EXPECT_NE(
              last_error_.find(size == kPackedBlock ? "the store is damaged: checksum mismatch"
                                                    : "the store is damaged: Corruption"),
              std::string::npos)
              << last_error_;
        }
      }
      EXPECT_EQ(readable, 11u);
      std::vector<int> results;
      std::uint64_t checked = 0;
      std::uint64_t bad_count = 0;
      ASSERT_EQ(blockstore_verify(
                    store_,
                    [](void* context, const unsigned char*, std::size_t, int result) {
                      static_cast<std::vector<int>*>(context)->push_back(result);
                      return 1;
                    },
                    &results, &checked, &bad_count, &error),
                1)
          << error.message;
      EXPECT_EQ(checked, 12u);
      EXPECT_EQ(results, std::vector<int>{BLOCKSTORE_VERIFY_DAMAGED});
      close_store();
    } else {
      EXPECT_EQ(error.errno_value, EUCLEAN);
      EXPECT_NE(std::string(error.message).find("the store is damaged: Corruption"),
                std::string::npos)
          << error.message;
    }

    const Repaired repaired = repair(path_);
    EXPECT_EQ(repaired.report.blocks, in_data ? 11u : 12u);
    EXPECT_EQ(repaired.report.lost_blocks, in_data ? 1u : 0u);
    EXPECT_EQ(repaired.report.reindexed_blocks, in_data ? 0u : 12u);
    EXPECT_EQ(repaired.report.records, in_data ? 1u : 0u);
    open_store();
    std::uint64_t checked = 0;
    std::uint64_t bad_count = 0;
    ASSERT_EQ(blockstore_verify(store_, nullptr, nullptr, &checked, &bad_count, &error), 1);
    EXPECT_EQ(checked, in_data ? 11u : 12u);
    EXPECT_EQ(bad_count, 0u);
    close_store();
  }
}

// On a disk filled by a put that failed for lack of space, a store opened
// for reading serves every block, its counts and a verify, and a writable
// open (that of `repo gc`) runs and removes blocks: it frees the store's
// reserve first.
TEST_F(BlockStoreTest, AFullDiskLeavesReadsAndRemovalsWorking) {
  const SmallDisk small(root_ + "/disk", "100m");
  if (!small.skip_reason.empty()) GTEST_SKIP() << small.skip_reason;
  const std::string& disk = small.dir;
  path_ = disk + "/datastore";

  open_store();
  std::vector<Bytes> kept;
  for (unsigned i = 0; i < 12; ++i) kept.push_back(put(random_bytes(70000, i)));
  close_store();
  ASSERT_TRUE(std::filesystem::exists(path_ + "/reserve"));

  // Fill the disk with a batch of 1 MiB blocks until a write fails.
  open_store();
  BlockStoreBatch* batch = nullptr;
  OsError error{};
  ASSERT_EQ(blockstore_batch_new(store_, &batch, &error), 1);
  int failed_errno = 0;
  for (unsigned i = 0; i < 200 && failed_errno == 0; ++i) {
    const Bytes block = random_bytes(BLOCKSTORE_BLOCK_MAX, 1000 + i);
    if (!batch_put(batch, block) || (i % 8 == 7 && !blockstore_batch_commit(batch, &error))) {
      failed_errno = 1;
    }
  }
  ASSERT_EQ(failed_errno, 1) << "the disk never filled";
  // LevelDB reports the full disk from the log or from a table it was
  // writing; either way there is no room left for a write buffer's table.
  struct statvfs fs {};
  ASSERT_EQ(statvfs(disk.c_str(), &fs), 0);
  EXPECT_LT(static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize, 16u << 20)
      << last_error_ << " / " << error.message;
  blockstore_batch_free(batch);
  close_store();

  BlockStoreSettings settings{path_.c_str(), 0, 0, 0};
  ASSERT_EQ(blockstore_open_for_reading(&settings, &store_, &error), 1) << error.message;
  for (unsigned i = 0; i < kept.size(); ++i) {
    Bytes out;
    ASSERT_EQ(get(kept[i], &out), 0) << last_error_;
    EXPECT_EQ(out, random_bytes(70000, i));
  }
  const std::uint64_t blocks = stat().block_count;
  EXPECT_GE(blocks, 12u);
  std::uint64_t checked = 0;
  std::uint64_t bad_count = 0;
  ASSERT_EQ(blockstore_verify(store_, nullptr, nullptr, &checked, &bad_count, &error), 1)
      << error.message;
  EXPECT_EQ(checked, blocks);
  EXPECT_EQ(bad_count, 0u);
  EXPECT_EQ(blockstore_delete(store_, kept[0].data(), kept[0].size(), &error), 0);
  EXPECT_EQ(error.errno_value, EROFS);
  close_store();

  ASSERT_EQ(blockstore_open(&settings, &store_, &error), 1) << error.message;
  ASSERT_EQ(blockstore_delete(store_, kept[0].data(), kept[0].size(), &error), 1) << error.message;
  EXPECT_EQ(stat().block_count, blocks - 1);
  close_store();
  ASSERT_EQ(blockstore_open_for_reading(&settings, &store_, &error), 1) << error.message;
  EXPECT_EQ(stat().block_count, blocks - 1);
  Bytes out;
  EXPECT_EQ(get(kept[0], &out), ENOENT);
  close_store();
}

// A write that would reopen a failed store while another thread's walk
// holds it (its visitor waits) waits about a second, is refused, and holds
// up other readers no longer; once the walk ends, the next write reopens
// the store and is stored.
TEST_F(BlockStoreTest, AReopenWaitsForALongCallOnlySoLong) {
  open_store();
  const Bytes first = put(random_bytes(kSmallBlock, 1));
  struct Walk {
    std::atomic<bool> inside{false};
    std::atomic<bool> release{false};
  } walk;
  // A walk of the blocks whose visitor waits for the test, 10 s at most.
  std::thread walker([&] {
    OsError walk_error{};
    EXPECT_EQ(blockstore_iterate(
                  store_,
                  [](void* context, const unsigned char*, std::size_t, std::uint64_t) {
                    auto* held = static_cast<Walk*>(context);
                    held->inside = true;
                    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
                    while (!held->release.load() && std::chrono::steady_clock::now() < until) {
                      std::this_thread::sleep_for(std::chrono::milliseconds(5));
                    }
                    return 0;
                  },
                  &walk, &walk_error),
              1)
        << walk_error.message;
  });
  while (!walk.inside.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));

  const Bytes block = random_bytes(kSmallBlock, 2);
  Bytes mh(KESTRO_HASHING_MULTIHASH_MAX);
  std::size_t mh_sz = mh.size();
  OsError error{};
  const std::string index_dir = path_ + "/index/";
  g_failing_write = index_dir.c_str();
  EXPECT_EQ(
      blockstore_put(store_, block.data(), block.size(), MH_H_SHA2_256, mh.data(), &mh_sz, &error),
      0);
  g_failing_write = nullptr;
  EXPECT_EQ(store_->write_failed.load(), 1);
  const auto start = std::chrono::steady_clock::now();
  mh_sz = mh.size();
  EXPECT_EQ(
      blockstore_put(store_, block.data(), block.size(), MH_H_SHA2_256, mh.data(), &mh_sz, &error),
      0);
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(error.errno_value, EIO) << error.message;
  Bytes out;
  EXPECT_EQ(get(first, &out), 0) << "reads wait for no reopen: " << last_error_;
  walk.release = true;
  walker.join();
  EXPECT_LT(waited, std::chrono::seconds(5)) << "the write waited for the walk";
  put(block);
  ASSERT_EQ(get(multihash_of(MH_H_SHA2_256, block), &out), 0) << last_error_;
  EXPECT_EQ(out, block);
}

// A disk that fills up as blocks are put, then has space freed: the same
// store takes puts and removals again, without being closed, and keeps
// everything it acknowledged.
TEST_F(BlockStoreTest, AFullDiskThatIsFreedAgainTakesWritesWithoutAReopen) {
  const SmallDisk small(root_ + "/disk", "100m");
  if (!small.skip_reason.empty()) GTEST_SKIP() << small.skip_reason;
  path_ = small.dir + "/datastore";
  open_store();
  std::vector<Bytes> acked;
  for (unsigned i = 0; i < 4; ++i)
    acked.push_back(random_bytes(i % 2 ? kPackedBlock : kSmallBlock, i));
  for (const Bytes& block : acked) put(block);
  // Another program fills the disk.
  const std::string filler = small.dir + "/filler";
  {
    std::ofstream out(filler, std::ios::binary);
    const std::string chunk(1 << 20, 'f');
    while (out.write(chunk.data(), static_cast<std::streamsize>(chunk.size())) && out.flush()) {
    }
  }
  // Small blocks go through LevelDB's log, whose append fails.
  OsError error{};
  int failed = 0;
  for (unsigned i = 0; i < 1000 && !failed; ++i) {
    const Bytes block = random_bytes(kSmallBlock, 100 + i);
    Bytes mh(KESTRO_HASHING_MULTIHASH_MAX);
    std::size_t mh_sz = mh.size();
    if (blockstore_put(store_, block.data(), block.size(), MH_H_SHA2_256, mh.data(), &mh_sz,
                       &error) == 1) {
      acked.push_back(block);
    } else {
      failed = 1;
    }
  }
  ASSERT_EQ(failed, 1) << "the disk never filled";
  EXPECT_NE(std::strstr(error.message, "No space left on device"), nullptr) << error.message;
  ASSERT_EQ(store_->write_failed.load(), 1) << error.message;

  ASSERT_EQ(unlink(filler.c_str()), 0);
  for (const Bytes& block : {random_bytes(kSmallBlock, 2000), random_bytes(kPackedBlock, 2001)}) {
    put(block);
    acked.push_back(block);
  }
  const Bytes removed = multihash_of(MH_H_SHA2_256, acked.front());
  ASSERT_EQ(blockstore_delete(store_, removed.data(), removed.size(), &error), 1) << error.message;
  acked.erase(acked.begin());
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "in place" : "opened again");
    if (round == 1) open_store();
    expect_stored(acked, acked.size());
  }
  close_store();
}

// Every file under `dir` with its size and modification time.
std::vector<std::tuple<std::string, std::uintmax_t, std::int64_t>> files_and_times(
    const std::string& dir) {
  std::vector<std::tuple<std::string, std::uintmax_t, std::int64_t>> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    struct stat st {};
    if (entry.is_regular_file() && ::stat(entry.path().c_str(), &st) == 0) {
      files.emplace_back(
          entry.path().string(), entry.file_size(),
          static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec);
    }
  }
  std::sort(files.begin(), files.end());
  return files;
}

// A store closed cleanly leaves nothing to replay: opening it again, for
// writing or for reading, and reading from it changes no file (LevelDB
// would write a table, a new log and a new manifest at every open). Puts
// then append as before and survive the next open.
TEST_F(BlockStoreTest, ACleanlyClosedStoreOpensWithoutWrites) {
  open_store();
  std::vector<Bytes> mhs;
  for (unsigned i = 0; i < 10; ++i) mhs.push_back(put(random_bytes(5000, i)));
  close_store();
  const auto before = files_and_times(path_);
  for (const bool writable : {true, false}) {
    SCOPED_TRACE(writable ? "writable" : "for reading");
    BlockStoreSettings settings{path_.c_str(), 0, 0, 0};
    OsError error{};
    ASSERT_EQ(
        (writable ? blockstore_open : blockstore_open_for_reading)(&settings, &store_, &error), 1)
        << error.message;
    Bytes out;
    ASSERT_EQ(get(mhs[4], &out), 0);
    EXPECT_EQ(stat().block_count, 10u);
    close_store();
    EXPECT_EQ(files_and_times(path_), before);
  }
  open_store();
  const Bytes added = put(random_bytes(5000, 99));
  open_store();
  Bytes out;
  ASSERT_EQ(get(added, &out), 0);
  EXPECT_EQ(stat().block_count, 11u);
}

// A crash may leave a manifest ending in a record cut short. The store opens
// (LevelDB reads up to the cut), and the opens after it still do: nothing is
// appended behind the cut, where the next open would read the cut header
// over the new records and refuse the whole store.
TEST_F(BlockStoreTest, AManifestCutShortByACrashIsNotAppendedTo) {
  const struct {
    const char* name;
    std::string tail;
  } tails[] = {
      {"part of a header", std::string("\x12\x34\x56", 3)},
      // A header of a full record of 40 bytes, 10 of them written.
      {"a header and part of its payload",
       std::string("\x12\x34\x56\x78\x28\x00\x01", 7) + std::string(10, 'x')},
  };
  for (const auto& tail : tails) {
    for (const bool writable_first : {true, false}) {
      SCOPED_TRACE(std::string(tail.name) + (writable_first ? ", then a put" : ", then a read"));
      std::filesystem::remove_all(path_);
      open_store();
      std::vector<Bytes> mhs;
      for (unsigned i = 0; i < 10; ++i) mhs.push_back(put(random_bytes(3000, i)));
      close_store();
      for (const char* db : {"/index", "/data"}) {
        std::ifstream current(path_ + db + "/CURRENT");
        std::string manifest;
        std::getline(current, manifest);
        std::ofstream(path_ + db + "/" + manifest, std::ios::app | std::ios::binary) << tail.tail;
      }
      BlockStoreSettings settings{path_.c_str(), 0, 0, 0};
      OsError error{};
      ASSERT_EQ((writable_first ? blockstore_open : blockstore_open_for_reading)(&settings, &store_,
                                                                                 &error),
                1)
          << error.message;
      if (writable_first) mhs.push_back(put(random_bytes(3000, 10)));
      close_store();
      for (unsigned open = 0; open < 2; ++open) {
        SCOPED_TRACE("open " + std::to_string(open + 2));
        ASSERT_NE(open_store(), nullptr);
        for (const Bytes& mh : mhs) {
          Bytes out;
          EXPECT_EQ(get(mh, &out), 0) << last_error_;
        }
        mhs.push_back(put(random_bytes(3000, 20 + open)));
        close_store();
      }
    }
  }
}

// Where the store may make new databases: a missing or empty directory, or
// a first open interrupted before the data database was made; not a
// directory that holds something else.
TEST_F(BlockStoreTest, ANewStoreIsMadeOnlyWhereNothingIsLost) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;
    int errno_value;  // 0: opens as a new, empty store
  };
  const Case cases[] = {
      {"missing", [](const std::string&) {}, 0},
      {"empty", [](const std::string& p) { std::filesystem::create_directory(p); }, 0},
      {"empty databases",
       [](const std::string& p) {
         std::filesystem::create_directories(p + "/index");
         std::filesystem::create_directories(p + "/data");
       },
       0},
      {"an index alone, empty",
       [](const std::string& p) {
         leveldb::DB* db = nullptr;
         leveldb::Options options;
         options.create_if_missing = true;
         std::filesystem::create_directories(p);
         ASSERT_TRUE(leveldb::DB::Open(options, p + "/index", &db).ok());
         delete db;
       },
       0},
      {"a directory of other files",
       [](const std::string& p) {
         std::filesystem::create_directories(p);
         std::ofstream(p + "/photo.jpg") << "mine";
       },
       EEXIST},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(path_);
    c.make(path_);
    BlockStoreSettings settings{path_.c_str(), 0, 0, 0};
    OsError error{};
    ASSERT_EQ(blockstore_open(&settings, &store_, &error), c.errno_value == 0 ? 1 : 0)
        << error.message;
    if (c.errno_value != 0) {
      EXPECT_EQ(error.errno_value, c.errno_value);
      EXPECT_EQ(std::string(error.message),
                path_ +
                    " is not a datastore: it holds \"photo.jpg\"; a new store is made only "
                    "in a missing or empty directory");
      EXPECT_EQ(files_under(path_).size(), 1u);
      continue;
    }
    put(random_bytes(100, 1));
    open_store();
    EXPECT_EQ(stat().block_count, 1u);
    close_store();
  }
}

// A child process holds the store; this process is refused, then opens it
// once the child has gone, with the child's block intact.
TEST_F(BlockStoreTest, SecondProcessIsRefused) {
  int ready[2];
  int release[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(release), 0);
  const Bytes data = random_bytes(1234, 5);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(ready[0]);
    close(release[1]);
    BlockStoreSettings settings{path_.c_str(), 0, 0, 0};
    BlockStore* store = nullptr;
    if (!blockstore_open(&settings, &store, nullptr)) _exit(2);
    unsigned char mh[KESTRO_HASHING_MULTIHASH_MAX];
    std::size_t mh_sz = sizeof mh;
    if (!blockstore_put(store, data.data(), data.size(), MH_H_SHA2_256, mh, &mh_sz, nullptr)) {
      _exit(3);
    }
    if (write(ready[1], "r", 1) != 1) _exit(4);
    char byte;
    (void)read(release[0], &byte, 1);  // until the parent closes its end
    // Gone without a close, as a killed process goes: the lock goes with
    // it. (A close would wait for LevelDB's background thread, which a
    // child forked from this test program's threads does not have.)
    _exit(0);
  }
  close(ready[1]);
  close(release[0]);
  char byte = 0;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);

  BlockStoreSettings settings{path_.c_str(), 0, 0, 0};
  BlockStore* store = nullptr;
  OsError error{};
  EXPECT_EQ(blockstore_open(&settings, &store, &error), 0);
  EXPECT_EQ(error.errno_value, EAGAIN);
  EXPECT_STREQ(error.message, "the repository is in use by another zavu process");
  EXPECT_EQ(store, nullptr);

  close(release[1]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  close(ready[0]);
  open_store(1);
  Bytes out;
  ASSERT_EQ(get(multihash_of(MH_H_SHA2_256, data), &out), 0);
  EXPECT_EQ(out, data);
}

// A child puts blocks in a loop, single puts and batches, and prints each
// multihash once the put has returned; it is killed with SIGKILL at a random
// moment. Every block it acknowledged must then be in the store, whole. Three
// rounds on one store, so that each open also recovers the previous kill.
TEST_F(BlockStoreTest, KillDuringAcknowledgedPutsLosesNothing) {
  std::mt19937 rng(static_cast<unsigned>(std::random_device{}()));
  std::vector<std::string> acknowledged;
  for (int round = 0; round < 3; ++round) {
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    const unsigned base = static_cast<unsigned>(round) * 1000000u;
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(out[0]);
      BlockStoreSettings settings{path_.c_str(), 0, 0, 0};
      BlockStore* store = nullptr;
      if (!blockstore_open(&settings, &store, nullptr)) _exit(2);
      for (unsigned i = 0;; ++i) {
        std::string lines;
        const bool as_batch = i % 3 == 2;
        BlockStoreBatch* batch = nullptr;
        if (as_batch && !blockstore_batch_new(store, &batch, nullptr)) _exit(3);
        for (unsigned j = 0; j < (as_batch ? 6u : 1u); ++j) {
          const unsigned seed = base + i * 8 + j;
          const Bytes data = random_bytes(1 + (seed * 7919u) % 200000u, seed);
          unsigned char mh[KESTRO_HASHING_MULTIHASH_MAX];
          std::size_t mh_sz = sizeof mh;
          const int ok = as_batch ? blockstore_batch_put(batch, data.data(), data.size(),
                                                         MH_H_SHA2_256, mh, &mh_sz, nullptr)
                                  : blockstore_put(store, data.data(), data.size(), MH_H_SHA2_256,
                                                   mh, &mh_sz, nullptr);
          if (!ok) _exit(4);
          lines += hex_of(mh, mh_sz) + "\n";
        }
        if (as_batch) {
          if (!blockstore_batch_commit(batch, nullptr)) _exit(5);
          blockstore_batch_free(batch);
        }
        if (write(out[1], lines.data(), lines.size()) != static_cast<ssize_t>(lines.size())) {
          _exit(6);
        }
      }
    }
    close(out[1]);
    std::this_thread::sleep_for(std::chrono::milliseconds(50 + rng() % 400));
    kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended by itself: status " << status;
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = read(out[0], buffer, sizeof buffer)) > 0)
      text.append(buffer, static_cast<size_t>(n));
    close(out[0]);
    // Only whole lines were acknowledged (a write cut by the kill is not).
    for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos;
         start = end + 1) {
      acknowledged.push_back(text.substr(start, end - start));
    }

    open_store(1);
    for (const std::string& mh_hex : acknowledged) {
      Bytes data;
      ASSERT_EQ(get(from_hex(mh_hex), &data), 0) << mh_hex << ": " << last_error_;
      const Bytes mh = from_hex(mh_hex);
      EXPECT_EQ(kestro_crypto_hashing_verify(data.data(), data.size(), mh.data(), mh.size()),
                KESTRO_HASHING_OK);
    }
    std::uint64_t bad = 1;
    OsError error{};
    ASSERT_EQ(blockstore_verify(store_, nullptr, nullptr, nullptr, &bad, &error), 1);
    EXPECT_EQ(bad, 0u);
    EXPECT_GE(stat().block_count, acknowledged.size());
    close_store();
  }
  EXPECT_GT(acknowledged.size(), 0u) << "the child acknowledged nothing before the kills";
}

// The bytes of the file at `path`, empty when it cannot be read.
std::string read_file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The first pack of the datastore at `path`.
std::string first_pack(const std::string& path) { return path + "/packs/0000000000000001.pack"; }

// A pack's tail that a power loss tore (half a record after the last
// committed one) and a pack begun after the last commit are what the
// writable open removes; a store opened for reading leaves both and reads
// every committed block; new blocks follow the committed ones.
TEST_F(BlockStoreTest, ATornPackTailIsCutAtTheCommittedEnd) {
  open_store();
  std::vector<Bytes> blocks = {random_bytes(kPackedBlock, 0), random_bytes(kPackedBlock, 1),
                               random_bytes(kPackedBlock, 2), random_bytes(100, 9)};
  std::vector<Bytes> mhs;
  for (const Bytes& block : blocks) mhs.push_back(put(block));
  close_store();
  const std::uintmax_t committed = pack_size_of(3, kPackedBlock);
  ASSERT_EQ(std::filesystem::file_size(first_pack(path_)), committed);
  {
    std::ofstream torn(first_pack(path_), std::ios::binary | std::ios::app);
    const Bytes half = random_bytes(30000, 77);
    torn.write(reinterpret_cast<const char*>(half.data()),
               static_cast<std::streamsize>(half.size()));
    std::ofstream(path_ + "/packs/0000000000000002.pack") << "zvpack begun after the last commit";
  }
  const auto expect_blocks = [&] {
    for (unsigned i = 0; i < mhs.size(); ++i) {
      Bytes out;
      ASSERT_EQ(get(mhs[i], &out), 0) << i << ": " << last_error_;
      EXPECT_EQ(out, blocks[i]);
    }
  };
  const auto files = files_under(path_ + "/packs");
  BlockStoreSettings settings{path_.c_str(), 0, 0, 0};
  OsError error{};
  ASSERT_EQ(blockstore_open_for_reading(&settings, &store_, &error), 1) << error.message;
  expect_blocks();
  close_store();
  EXPECT_EQ(files_under(path_ + "/packs"), files) << "a store opened for reading changed packs";

  open_store();
  EXPECT_EQ(std::filesystem::file_size(first_pack(path_)), committed);
  EXPECT_FALSE(std::filesystem::exists(path_ + "/packs/0000000000000002.pack"));
  expect_blocks();
  blocks.push_back(random_bytes(kPackedBlock, 3));
  mhs.push_back(put(blocks.back()));
  open_store();
  EXPECT_EQ(std::filesystem::file_size(first_pack(path_)), pack_size_of(4, kPackedBlock));
  expect_blocks();
  std::uint64_t bad = 1;
  ASSERT_EQ(blockstore_verify(store_, nullptr, nullptr, nullptr, &bad, &error), 1);
  EXPECT_EQ(bad, 0u);
}

// Appends `value` as a varint, as the store encodes its fields.
void append_varint(std::string* out, std::uint64_t value) {
  for (; value >= 0x80; value >>= 7) out->push_back(static_cast<char>((value & 0x7f) | 0x80));
  out->push_back(static_cast<char>(value));
}

// A store in the layout of the version before packs, written with LevelDB
// as that version wrote it (every block's bytes in data/ under a sequence,
// a state record of three fields), is read as it is: its blocks, big ones
// too, counts, pins and verify; new big blocks go to a pack beside them,
// and old ones can be removed.
TEST_F(BlockStoreTest, AStoreOfThePreviousLayoutIsReadAsItIs) {
  const std::vector<Bytes> blocks = {random_bytes(100, 1), random_bytes(262144, 2),
                                     random_bytes(kPackedBlock, 3)};
  std::vector<Bytes> mhs;
  ASSERT_EQ(mkdir(path_.c_str(), 0700), 0);
  {
    leveldb::Options options;
    options.create_if_missing = true;
    leveldb::DB* index = nullptr;
    leveldb::DB* data = nullptr;
    ASSERT_TRUE(leveldb::DB::Open(options, path_ + "/index", &index).ok());
    ASSERT_TRUE(leveldb::DB::Open(options, path_ + "/data", &data).ok());
    std::uint64_t bytes = 0;
    for (std::size_t i = 0; i < blocks.size(); ++i) {
      const std::uint64_t seq = i + 1;
      std::string key(8, '\0');
      key[7] = static_cast<char>(seq);
      ASSERT_TRUE(data->Put(leveldb::WriteOptions(), key,
                            leveldb::Slice(reinterpret_cast<const char*>(blocks[i].data()),
                                           blocks[i].size()))
                      .ok());
      mhs.push_back(multihash_of(MH_H_SHA2_256, blocks[i]));
      std::string entry;
      append_varint(&entry, seq);
      append_varint(&entry, blocks[i].size());
      ASSERT_TRUE(index
                      ->Put(leveldb::WriteOptions(),
                            "/blocks/" + std::string(mhs[i].begin(), mhs[i].end()), entry)
                      .ok());
      bytes += blocks[i].size();
    }
    std::string state;
    append_varint(&state, blocks.size());
    append_varint(&state, bytes);
    append_varint(&state, blocks.size());
    ASSERT_TRUE(index->Put(leveldb::WriteOptions(), "/meta/state", state).ok());
    ASSERT_TRUE(index->Put(leveldb::WriteOptions(), "/pins/k", "recursive").ok());
    delete data;
    delete index;
  }
  open_store();
  EXPECT_EQ(stat().block_count, 3u);
  EXPECT_EQ(stat().bytes, 100u + 262144 + kPackedBlock);
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    Bytes out;
    ASSERT_EQ(get(mhs[i], &out), 0) << i << ": " << last_error_;
    EXPECT_EQ(out, blocks[i]);
  }
  unsigned char* pin = nullptr;
  std::size_t pin_sz = 0;
  OsError error{};
  const unsigned char pin_key[] = {'k'};
  ASSERT_EQ(blockstore_record_get(store_, "/pins/", pin_key, 1, &pin, &pin_sz, &error), 1);
  std::free(pin);
  const Bytes fresh = random_bytes(262144, 4);
  const Bytes fresh_mh = put(fresh);
  EXPECT_EQ(pack_bytes(path_), pack_size_of(1, fresh.size()));
  ASSERT_EQ(blockstore_delete(store_, mhs[1].data(), mhs[1].size(), &error), 1) << error.message;
  std::uint64_t checked = 0;
  std::uint64_t bad = 1;
  ASSERT_EQ(blockstore_verify(store_, nullptr, nullptr, &checked, &bad, &error), 1);
  EXPECT_EQ(checked, 3u);
  EXPECT_EQ(bad, 0u);
  open_store();
  Bytes out;
  ASSERT_EQ(get(fresh_mh, &out), 0) << last_error_;
  EXPECT_EQ(out, fresh);
  ASSERT_EQ(get(mhs[2], &out), 0) << last_error_;
  EXPECT_EQ(get(mhs[1], &out), ENOENT);
  EXPECT_EQ(stat().block_count, 3u);
  close_store();
  EXPECT_EQ(data_records(), 2u);
}

// gc's removals and the packs: a pack whose blocks all went is deleted
// (and deleted again by the next open when a crash lost the deletion); at
// the end (blockstore_compact) a pack left less than half live has its
// blocks moved to the pack being written and goes, a pack mostly live
// stays. Packs of four blocks here.
TEST_F(BlockStoreTest, RemovalsDeleteEmptyPacksAndRewriteSparseOnes) {
  open_store();
  store_->pack_max = pack_size_of(4, kPackedBlock);
  std::vector<Bytes> mhs;
  for (unsigned i = 0; i < 16; ++i) mhs.push_back(put(random_bytes(kPackedBlock, i)));
  std::size_t files = 0;
  EXPECT_EQ(pack_bytes(path_, &files), 4 * pack_size_of(4, kPackedBlock));
  EXPECT_EQ(files, 4u);
  const std::string copy = root_ + "/pack-1";
  std::filesystem::copy_file(first_pack(path_), copy);
  const auto remove = [&](std::vector<unsigned> which) {
    std::vector<const unsigned char*> keys;
    std::vector<std::size_t> sizes;
    for (const unsigned i : which) {
      keys.push_back(mhs[i].data());
      sizes.push_back(mhs[i].size());
    }
    std::uint64_t removed = 0;
    OsError error{};
    ASSERT_EQ(blockstore_delete_many(store_, keys.data(), sizes.data(), keys.size(), &removed,
                                     nullptr, &error),
              1)
        << error.message;
    EXPECT_EQ(removed, which.size());
  };
  const auto packs = [&] {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(path_ + "/packs")) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  };
  remove({0, 1, 2, 3});  // pack 1, whole
  remove({4, 5, 6});     // three of pack 2
  remove({8});           // one of pack 3
  EXPECT_EQ(packs(), (std::vector<std::string>{"0000000000000002.pack", "0000000000000003.pack",
                                               "0000000000000004.pack"}))
      << "a removal rewrote a pack";
  OsError compact_error{};
  ASSERT_EQ(blockstore_compact(store_, &compact_error), 1) << compact_error.message;
  EXPECT_EQ(packs(), (std::vector<std::string>{"0000000000000003.pack", "0000000000000004.pack",
                                               "0000000000000005.pack"}));
  EXPECT_EQ(std::filesystem::file_size(path_ + "/packs/0000000000000005.pack"),
            pack_size_of(1, kPackedBlock))
      << "the live block of pack 2 was moved";
  const auto expect_kept = [&] {
    for (unsigned i = 0; i < 16; ++i) {
      Bytes out;
      const bool kept = i == 7 || i > 8;
      ASSERT_EQ(get(mhs[i], &out), kept ? 0 : ENOENT) << i << ": " << last_error_;
      if (kept) {
        EXPECT_EQ(out, random_bytes(kPackedBlock, i));
      }
    }
    EXPECT_EQ(stat().block_count, 8u);
    EXPECT_EQ(stat().bytes, 8u * kPackedBlock);
    OsError error{};
    std::uint64_t bad = 1;
    ASSERT_EQ(blockstore_verify(store_, nullptr, nullptr, nullptr, &bad, &error), 1);
    EXPECT_EQ(bad, 0u);
  };
  expect_kept();
  close_store();
  // A deletion the disk lost: the emptied pack is back, and the open removes it.
  std::filesystem::copy_file(copy, first_pack(path_));
  open_store();
  EXPECT_FALSE(std::filesystem::exists(first_pack(path_)));
  expect_kept();
}

// The pack being written, once removals leave nothing in it that an entry
// names, is deleted as any emptied pack is, so that a gc gives its space
// back at once (on a full disk, the only way to go on); the next put starts
// a pack of its own. A batch still writing into it keeps it.
TEST_F(BlockStoreTest, RemovalsThatEmptyThePackBeingWrittenDeleteIt) {
  open_store();
  const auto remove = [&](const std::vector<Bytes>& which) {
    for (const Bytes& mh : which) {
      OsError error{};
      ASSERT_EQ(blockstore_delete(store_, mh.data(), mh.size(), &error), 1) << error.message;
    }
  };
  const std::vector<Bytes> first = {put(random_bytes(kPackedBlock, 1)),
                                    put(random_bytes(kPackedBlock, 2))};
  std::size_t files = 0;
  EXPECT_EQ(pack_bytes(path_, &files), pack_size_of(2, kPackedBlock));
  remove(first);
  EXPECT_EQ(pack_bytes(path_, &files), 0u) << "the emptied pack being written stays";
  EXPECT_EQ(files, 0u);

  // A batch that appended to the pack being written keeps it when the
  // last committed block of that pack goes meanwhile.
  const Bytes kept = put(random_bytes(kPackedBlock, 3));
  BlockStoreBatch* batch = nullptr;
  OsError error{};
  ASSERT_EQ(blockstore_batch_new(store_, &batch, &error), 1) << error.message;
  Bytes in_batch;
  ASSERT_EQ(batch_put(batch, random_bytes(kPackedBlock, 4), &in_batch), 1) << last_error_;
  remove({kept});
  ASSERT_EQ(blockstore_batch_commit(batch, &error), 1) << error.message;
  blockstore_batch_free(batch);
  const Bytes later = put(random_bytes(kPackedBlock, 5));
  for (int reopened = 0; reopened < 2; ++reopened) {
    Bytes out;
    ASSERT_EQ(get(in_batch, &out), 0) << last_error_;
    EXPECT_EQ(out, random_bytes(kPackedBlock, 4));
    ASSERT_EQ(get(later, &out), 0) << last_error_;
    EXPECT_EQ(out, random_bytes(kPackedBlock, 5));
    for (const Bytes& gone : {first[0], first[1], kept}) EXPECT_EQ(get(gone, &out), ENOENT);
    EXPECT_EQ(stat().block_count, 2u);
    std::uint64_t bad = 1;
    ASSERT_EQ(blockstore_verify(store_, nullptr, nullptr, nullptr, &bad, &error), 1);
    EXPECT_EQ(bad, 0u);
    open_store();
  }
}

// A pack write that fails part way (a full disk) is cut off again: the put
// fails with ENOSPC, the store takes the next puts, and nothing of the
// failed record stays in the pack.
TEST_F(BlockStoreTest, AFailedPackWriteIsCutOffAndTheStoreGoesOn) {
  open_store();
  const Bytes first = put(random_bytes(kPackedBlock, 1));
  const Bytes block = random_bytes(kPackedBlock, 2);
  const std::string packs = path_ + "/packs/";
  g_failing_pack_bytes = 5;
  g_failing_write = packs.c_str();
  unsigned char mh[KESTRO_HASHING_MULTIHASH_MAX];
  std::size_t mh_sz = sizeof mh;
  OsError error{};
  EXPECT_EQ(blockstore_put(store_, block.data(), block.size(), MH_H_SHA2_256, mh, &mh_sz, &error),
            0);
  EXPECT_EQ(error.errno_value, ENOSPC) << error.message;
  BlockStoreBatch* batch = nullptr;
  ASSERT_EQ(blockstore_batch_new(store_, &batch, &error), 1);
  EXPECT_EQ(batch_put(batch, block), 0);
  g_failing_write = nullptr;
  g_failing_pack_bytes = 0;
  EXPECT_EQ(std::filesystem::file_size(first_pack(path_)), pack_size_of(1, kPackedBlock));
  // The batch goes on too: the block is put again and committed.
  ASSERT_EQ(batch_put(batch, block), 1) << last_error_;
  ASSERT_EQ(blockstore_batch_commit(batch, &error), 1) << error.message;
  blockstore_batch_free(batch);
  open_store();
  Bytes out;
  ASSERT_EQ(get(multihash_of(MH_H_SHA2_256, block), &out), 0) << last_error_;
  EXPECT_EQ(out, block);
  ASSERT_EQ(get(first, &out), 0) << last_error_;
  EXPECT_EQ(std::filesystem::file_size(first_pack(path_)), pack_size_of(2, kPackedBlock));
}

// A batch that fails (a full disk) and is given up gives its pack bytes
// back at once: the packs are cut back to the committed end, those after
// the committed one deleted, without waiting for the next writable open;
// bytes another batch still holds uncommitted stay, and its commit keeps
// them. The store takes puts again, and everything committed survives a
// reopen.
TEST_F(BlockStoreTest, AFailedBatchCutsItsPackBytesAtOnce) {
  struct Case {
    const char* name;
    std::uint64_t pack_max;  // 0: the default
    bool other_batch;        // another batch holds uncommitted bytes meanwhile
  };
  const Case cases[] = {
      {"in the committed pack", 0, false},
      {"in packs after the committed one", pack_size_of(2, kPackedBlock), false},
      {"beside another batch", 0, true},
  };
  unsigned seed = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(path_);
    open_store();
    if (c.pack_max != 0) store_->pack_max = c.pack_max;
    std::vector<Bytes> committed = {random_bytes(kPackedBlock, ++seed)};
    put(committed.front());
    const std::uintmax_t committed_bytes = pack_bytes(path_);
    OsError error{};
    BlockStoreBatch* other = nullptr;
    Bytes other_block;
    if (c.other_batch) {
      ASSERT_EQ(blockstore_batch_new(store_, &other, &error), 1);
      other_block = random_bytes(kPackedBlock, ++seed);
      ASSERT_EQ(batch_put(other, other_block), 1) << last_error_;
    }
    BlockStoreBatch* batch = nullptr;
    ASSERT_EQ(blockstore_batch_new(store_, &batch, &error), 1);
    for (int i = 0; i < 5; ++i) ASSERT_EQ(batch_put(batch, random_bytes(kPackedBlock, ++seed)), 1);
    const std::string packs = path_ + "/packs/";
    g_failing_pack_bytes = 5;
    g_failing_write = packs.c_str();
    EXPECT_EQ(batch_put(batch, random_bytes(kPackedBlock, ++seed)), 0);
    g_failing_write = nullptr;
    g_failing_pack_bytes = 0;
    EXPECT_NE(last_error_.find("No space left on device"), std::string::npos) << last_error_;
    EXPECT_GT(pack_bytes(path_), committed_bytes);
    blockstore_batch_free(batch);
    std::size_t files = 0;
    const std::uintmax_t left = pack_bytes(path_, &files);
    if (c.other_batch) {
      EXPECT_GT(left, committed_bytes);
      ASSERT_EQ(blockstore_batch_commit(other, &error), 1) << error.message;
      blockstore_batch_free(other);
      committed.push_back(other_block);
    } else {
      EXPECT_EQ(left, committed_bytes);
      EXPECT_EQ(files, 1u);
    }
    committed.push_back(random_bytes(kPackedBlock, ++seed));
    put(committed.back());
    expect_stored(committed, committed.size());
    open_store();
    expect_stored(committed, committed.size());
    close_store();
  }
}

// Reads everything `fd` gives until its end.
std::string read_all(int fd) {
  std::string text;
  char buffer[65536];
  for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) {
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

// blockstore_send writes a whole block to a file (at its offset), a file
// opened for appending, a pipe and a socket (those two with sendfile), for
// a block kept in a pack and one in data/; a missing block writes nothing;
// with HashOnRead a changed block is refused before any of it is written.
TEST_F(BlockStoreTest, SendWritesAWholeBlockToAnyDescriptor) {
  open_store();
  const Bytes packed = random_bytes(262144, 1);
  const Bytes small = random_bytes(kSmallBlock, 2);
  const Bytes packed_mh = put(packed);
  const Bytes small_mh = put(small);
  const std::string prefix = "written before: ";
  enum class Out { kFile, kAppend, kPipe, kSocket };
  for (const Out out : {Out::kFile, Out::kAppend, Out::kPipe, Out::kSocket}) {
    for (const bool in_pack : {true, false}) {
      SCOPED_TRACE(std::to_string(static_cast<int>(out)) + (in_pack ? " packed" : " small"));
      const Bytes& block = in_pack ? packed : small;
      const Bytes& mh = in_pack ? packed_mh : small_mh;
      int fds[2] = {-1, -1};
      const std::string file = root_ + "/out";
      if (out == Out::kPipe) {
        ASSERT_EQ(pipe(fds), 0);
      } else if (out == Out::kSocket) {
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
      } else {
        std::ofstream(file) << prefix;
        fds[1] = open(file.c_str(), O_WRONLY | O_CLOEXEC | (out == Out::kAppend ? O_APPEND : 0));
        ASSERT_GE(fds[1], 0);
        ASSERT_EQ(lseek(fds[1], static_cast<off_t>(prefix.size()), SEEK_SET),
                  static_cast<off_t>(prefix.size()));
      }
      // A reader drains the pipe or socket while the block goes in.
      std::string received;
      std::thread reader;
      if (fds[0] >= 0) reader = std::thread([&] { received = read_all(fds[0]); });
      std::uint64_t sent = 0;
      OsError error{};
      EXPECT_EQ(blockstore_send(store_, mh.data(), mh.size(), fds[1], &sent, &error), 1)
          << error.message;
      EXPECT_EQ(sent, block.size());
      close(fds[1]);
      if (reader.joinable()) {
        reader.join();
        close(fds[0]);
      } else {
        received = read_file_bytes(file).substr(prefix.size());
        EXPECT_EQ(read_file_bytes(file).substr(0, prefix.size()), prefix);
      }
      EXPECT_EQ(received, std::string(block.begin(), block.end()));
    }
  }

  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const Bytes absent = multihash_of(MH_H_SHA2_256, random_bytes(100, 3));
  std::uint64_t sent = 1;
  OsError error{};
  EXPECT_EQ(blockstore_send(store_, absent.data(), absent.size(), fds[1], &sent, &error), 0);
  EXPECT_EQ(error.errno_value, ENOENT);
  EXPECT_EQ(sent, 0u);
  // A byte of the packed block changed on disk: with HashOnRead it is read
  // and checked first (its record's checksum refuses it), and nothing leaves.
  close_store();
  {
    std::fstream pack(first_pack(path_), std::ios::in | std::ios::out | std::ios::binary);
    pack.seekp(-100, std::ios::end);
    pack.put('\x5a');
  }
  open_store(1);
  EXPECT_EQ(blockstore_send(store_, packed_mh.data(), packed_mh.size(), fds[1], &sent, &error), 0);
  EXPECT_EQ(error.errno_value, EUCLEAN) << error.message;
  EXPECT_EQ(sent, 0u);
  close(fds[1]);
  EXPECT_EQ(read_all(fds[0]), "");
  close(fds[0]);
}

// Without HashOnRead too, a packed block whose bytes changed on disk is
// refused with the store's reason before any of it is written, to a pipe
// and a socket (which take the pack's bytes with sendfile) as to a file; a
// block of the same pack that is whole still goes.
TEST_F(BlockStoreTest, SendRefusesADamagedPackedBlockOnEveryDescriptor) {
  open_store();
  const Bytes damaged = random_bytes(262144, 4);
  const Bytes whole = random_bytes(262144, 5);
  const Bytes damaged_mh = put(damaged);
  const Bytes whole_mh = put(whole);
  close_store();
  {
    // Within the bytes of the first record, which begin at 52.
    std::fstream pack(first_pack(path_), std::ios::in | std::ios::out | std::ios::binary);
    pack.seekp(100000);
    pack.write("XXXX", 4);
  }
  open_store();
  enum class Out { kFile, kPipe, kSocket };
  for (const Out out : {Out::kFile, Out::kPipe, Out::kSocket}) {
    for (const bool is_damaged : {true, false}) {
      SCOPED_TRACE(std::to_string(static_cast<int>(out)) + (is_damaged ? " damaged" : " whole"));
      int fds[2] = {-1, -1};
      const std::string file = root_ + "/out";
      if (out == Out::kPipe) {
        ASSERT_EQ(pipe(fds), 0);
      } else if (out == Out::kSocket) {
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
      } else {
        fds[1] = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(fds[1], 0);
      }
      std::string received;
      std::thread reader;
      if (fds[0] >= 0) reader = std::thread([&] { received = read_all(fds[0]); });
      const Bytes& mh = is_damaged ? damaged_mh : whole_mh;
      std::uint64_t sent = 1;
      OsError error{};
      const int result = blockstore_send(store_, mh.data(), mh.size(), fds[1], &sent, &error);
      close(fds[1]);
      if (reader.joinable()) {
        reader.join();
        close(fds[0]);
      } else {
        received = read_file_bytes(file);
      }
      if (is_damaged) {
        EXPECT_EQ(result, 0);
        EXPECT_EQ(error.errno_value, EUCLEAN);
        EXPECT_NE(std::string(error.message).find("the store is damaged: checksum mismatch"),
                  std::string::npos)
            << error.message;
        EXPECT_EQ(sent, 0u);
        EXPECT_EQ(received.size(), 0u);
      } else {
        EXPECT_EQ(result, 1) << error.message;
        EXPECT_EQ(sent, whole.size());
        EXPECT_TRUE(received == std::string(whole.begin(), whole.end()))
            << received.size() << " bytes received";
      }
    }
  }
}

// The pack records' checksum is CRC-32C whatever the size: the standard
// check value, and sizes around the point where it splits the bytes into
// lanes, against a bit-by-bit computation.
TEST(PackChecksum, IsCrc32cAtEverySize) {
  const auto bitwise = [](const Bytes& data) {
    std::uint32_t crc = ~0u;
    for (const unsigned char byte : data) {
      crc ^= byte;
      for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0x82f63b78u & (0u - (crc & 1u)));
    }
    return ~crc;
  };
  const unsigned char check[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
  EXPECT_EQ(blockstore_impl::pack_checksum(check, sizeof check), 0xe3069283u);
  for (const std::size_t size : {0, 1, 7, 16383, 16384, 16385, 16391, 100003, 262144, 1048576}) {
    const Bytes data = random_bytes(size, static_cast<unsigned>(size));
    EXPECT_EQ(blockstore_impl::pack_checksum(data.data(), data.size()), bitwise(data)) << size;
  }
}

// What a power loss in the middle of a close leaves: the block's record in
// an older log beside an empty newer one, and the manifest's last edit cut
// short. Every open, for reading first, then for writing, reads both blocks
// and leaves a store that opens again: LevelDB must not append to the torn
// manifest (it did, and from then on the index was refused as corrupt).
TEST_F(BlockStoreTest, AManifestTornByAPowerLossIsNotAppendedTo) {
  open_store();
  const Bytes first = random_bytes(3000, 1);
  const Bytes first_mh = put(first);
  close_store();
  const Bytes second = random_bytes(4000, 2);
  const Bytes second_mh = multihash_of(MH_H_SHA2_256, second);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Gone without a close, as a killed process goes.
    BlockStoreSettings settings{path_.c_str(), 0, 0, 0};
    BlockStore* store = nullptr;
    unsigned char mh[KESTRO_HASHING_MULTIHASH_MAX];
    std::size_t mh_sz = sizeof mh;
    const bool ok =
        blockstore_open(&settings, &store, nullptr) &&
        blockstore_put(store, second.data(), second.size(), MH_H_SHA2_256, mh, &mh_sz, nullptr);
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  for (const char* database : {"index", "data"}) {
    const std::string dir = path_ + "/" + database;
    std::string manifest;
    std::uint64_t last_log = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with("MANIFEST-")) manifest = entry.path().string();
      if (name.ends_with(".log")) last_log = std::max<std::uint64_t>(last_log, std::stoull(name));
    }
    ASSERT_FALSE(manifest.empty()) << dir;
    // The newer log a flush had begun, and half an edit: a header that
    // promises 60 bytes, 20 of them there.
    char log_name[32];
    std::snprintf(log_name, sizeof log_name, "/%06llu.log",
                  static_cast<unsigned long long>(last_log + 100));
    std::ofstream(dir + log_name).close();
    std::ofstream torn(manifest, std::ios::binary | std::ios::app);
    const unsigned char header[7] = {0x12, 0x34, 0x56, 0x78, 60, 0, 1};
    torn.write(reinterpret_cast<const char*>(header), sizeof header);
    torn.write("twenty bytes of edit", 20);
  }
  BlockStoreSettings settings{path_.c_str(), 0, 0, 0};
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    OsError error{};
    ASSERT_EQ(blockstore_open_for_reading(&settings, &store_, &error), 1) << error.message;
    Bytes out;
    ASSERT_EQ(get(first_mh, &out), 0) << last_error_;
    EXPECT_EQ(out, first);
    ASSERT_EQ(get(second_mh, &out), 0) << last_error_;
    EXPECT_EQ(out, second);
    close_store();
  }
  open_store();
  Bytes out;
  ASSERT_EQ(get(second_mh, &out), 0) << last_error_;
  put(random_bytes(5000, 3));
  open_store();
  EXPECT_EQ(stat().block_count, 3u);
}

// A datastore that lost both databases but holds packs is refused as
// damaged, not taken for a new store (which would delete the packs as
// written after its last commit); the repair names their blocks again.
TEST_F(BlockStoreTest, PacksWithoutTheirDatabasesAreRepairedNotDropped) {
  open_store();
  std::vector<Bytes> mhs;
  for (unsigned i = 0; i < 3; ++i) mhs.push_back(put(random_bytes(kPackedBlock, i)));
  close_store();
  std::filesystem::remove_all(path_ + "/index");
  std::filesystem::remove_all(path_ + "/data");
  const auto before = files_under(path_);
  BlockStoreSettings settings{path_.c_str(), 0, 0, 0};
  OsError error{};
  EXPECT_EQ(blockstore_open(&settings, &store_, &error), 0);
  EXPECT_EQ(error.errno_value, EUCLEAN) << error.message;
  EXPECT_EQ(std::string(error.message),
            "the datastore at " + path_ + " is damaged: index/ is missing; nothing was changed");
  EXPECT_EQ(files_under(path_), before);
  const Repaired repaired = repair(path_);
  EXPECT_EQ(repaired.report.reindexed_blocks, 3u);
  open_store();
  for (unsigned i = 0; i < 3; ++i) {
    Bytes out;
    ASSERT_EQ(get(mhs[i], &out), 0) << last_error_;
    EXPECT_EQ(out, random_bytes(kPackedBlock, i));
  }
}

}  // namespace
