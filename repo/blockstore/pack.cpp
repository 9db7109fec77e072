#include "repo/blockstore/pack.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#if defined(__x86_64__)
#include <nmmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <map>
#include <string_view>

#include "repo/blockstore/store.h"
#include "zavu/os/dir.h"

namespace blockstore_impl {

namespace {

// Open packs kept for reading; past this many one is closed.
constexpr std::size_t kPackReadersMax = 64;

std::string pack_dir(const std::string& path) { return path + "/" + kPackDir; }

void put_be(unsigned char* out, std::uint64_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) {
    out[i] = static_cast<unsigned char>(value & 0xff);
    value >>= 8;
  }
}

std::uint64_t get_be(const unsigned char* in, int bytes) {
  std::uint64_t value = 0;
  for (int i = 0; i < bytes; ++i) value = (value << 8) | in[i];
  return value;
}

// pwrite of every byte of the iovecs at `offset`: 0, or the errno.
int write_fully(int fd, iovec* parts, int count, std::uint64_t offset) {
  while (count > 0) {
    const ssize_t n = pwritev(fd, parts, count, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;
    offset += static_cast<std::uint64_t>(n);
    auto left = static_cast<std::size_t>(n);
    while (count > 0 && left >= parts->iov_len) {
      left -= parts->iov_len;
      ++parts;
      --count;
    }
    if (count > 0) {
      parts->iov_base = static_cast<char*>(parts->iov_base) + left;
      parts->iov_len -= left;
    }
  }
  return 0;
}

// pread of `size` bytes at `offset`: 1, 0 when the file ends first, -1
// with errno set.
int read_fully(int fd, unsigned char* out, std::size_t size, std::uint64_t offset) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = pread(fd, out + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) return 0;
    done += static_cast<std::size_t>(n);
  }
  return 1;
}

std::uint32_t crc32c_table_entry(std::uint32_t byte) {
  std::uint32_t crc = byte;
  for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0x82f63b78u & (0u - (crc & 1u)));
  return crc;
}

std::uint32_t crc32c_soft(std::uint32_t crc, const unsigned char* data, std::size_t size) {
  static const auto table = [] {
    std::array<std::uint32_t, 256> made{};
    for (std::uint32_t i = 0; i < 256; ++i) made[i] = crc32c_table_entry(i);
    return made;
  }();
  for (std::size_t i = 0; i < size; ++i) crc = table[(crc ^ data[i]) & 0xff] ^ (crc >> 8);
  return crc;
}

#if defined(__x86_64__)
__attribute__((target("sse4.2"))) std::uint32_t crc32c_sse42(std::uint32_t crc,
                                                             const unsigned char* data,
                                                             std::size_t size) {
  std::uint64_t wide = crc;
  for (; size >= 8; data += 8, size -= 8) {
    std::uint64_t word;
    std::memcpy(&word, data, sizeof word);
    wide = _mm_crc32_u64(wide, word);
  }
  auto narrow = static_cast<std::uint32_t>(wide);
  for (; size > 0; ++data, --size) narrow = _mm_crc32_u8(narrow, *data);
  return narrow;
}

// Three lanes of `lane` bytes each (a multiple of 8) at data, data + lane
// and data + 2 * lane, in one loop: the instruction takes three cycles and
// can start one each cycle, so three independent lanes run three times as
// fast as one. Their running values go in and out through crc[3].
__attribute__((target("sse4.2"))) void crc32c_sse42_lanes(std::uint32_t crc[3],
                                                          const unsigned char* data,
                                                          std::size_t lane) {
  std::uint64_t a = crc[0];
  std::uint64_t b = crc[1];
  std::uint64_t c = crc[2];
  for (std::size_t at = 0; at < lane; at += 8) {
    std::uint64_t wa;
    std::uint64_t wb;
    std::uint64_t wc;
    std::memcpy(&wa, data + at, sizeof wa);
    std::memcpy(&wb, data + lane + at, sizeof wb);
    std::memcpy(&wc, data + 2 * lane + at, sizeof wc);
    a = _mm_crc32_u64(a, wa);
    b = _mm_crc32_u64(b, wb);
    c = _mm_crc32_u64(c, wc);
  }
  crc[0] = static_cast<std::uint32_t>(a);
  crc[1] = static_cast<std::uint32_t>(b);
  crc[2] = static_cast<std::uint32_t>(c);
}
#endif

// The reflected polynomial of CRC-32C.
constexpr std::uint32_t kCrc32cPoly = 0x82f63b78u;

// a(x) b(x) modulo the polynomial, in the reflected bit order of the CRC.
std::uint32_t crc32c_multiply(std::uint32_t a, std::uint32_t b) {
  std::uint32_t product = 0;
  for (std::uint32_t m = 1u << 31; m != 0; m >>= 1) {
    if ((a & m) != 0) product ^= b;
    b = (b & 1) != 0 ? (b >> 1) ^ kCrc32cPoly : b >> 1;
  }
  return product;
}

// x^(8 * bytes) modulo the polynomial: what a CRC is multiplied by when
// `bytes` more bytes follow the data it covers.
std::uint32_t crc32c_shift(std::uint64_t bytes) {
  std::uint32_t power = 1u << 30;                                     // x^1
  for (int i = 0; i < 3; ++i) power = crc32c_multiply(power, power);  // x^8
  std::uint32_t result = 1u << 31;                                    // x^0
  for (; bytes != 0; bytes >>= 1) {
    if ((bytes & 1) != 0) result = crc32c_multiply(result, power);
    power = crc32c_multiply(power, power);
  }
  return result;
}

// The CRC of A then B from the CRC of A, that of B and B's length.
std::uint32_t crc32c_combine(std::uint32_t first, std::uint32_t second, std::uint64_t second_sz) {
  return crc32c_multiply(crc32c_shift(second_sz), first) ^ second;
}

std::shared_ptr<PackFile> pack_file_of(std::uint64_t number, int fd) {
  auto file = std::make_shared<PackFile>();
  file->number = number;
  file->fd = fd;
  return file;
}

// Makes pack `number` the pack being written, from `end` on: a new one
// (`fresh`: its magic written, not synced) or one a commit ended at `end`.
// Under pack_mutex.
bool open_writer(BlockStore* store, std::uint64_t number, bool fresh, std::uint64_t end,
                 OsError* opt_error) {
  if (fresh && !os_dir_make(pack_dir(store->path).c_str(), 0700, nullptr, opt_error)) {
    return false;
  }
  const std::string file = pack_path(store->path, number);
  const int fd = open(file.c_str(), O_RDWR | O_CLOEXEC | (fresh ? O_CREAT | O_TRUNC : 0), 0600);
  if (fd < 0) {
    os_error_set_errno(opt_error, errno, "cannot open %s", file.c_str());
    return false;
  }
  std::shared_ptr<PackFile> opened = pack_file_of(number, fd);
  if (fresh) {
    iovec magic{const_cast<char*>(kPackMagic), sizeof kPackMagic};
    const int error = write_fully(fd, &magic, 1, 0);
    if (error != 0) {
      os_error_set_errno(opt_error, error, "cannot write %s", file.c_str());
      opened.reset();
      (void)unlink(file.c_str());
      return false;
    }
    end = sizeof kPackMagic;
    store->pack_next = number + 1;
    store->pack_dir_unsynced = true;
  }
  store->pack_writer = opened;
  store->pack_writer_end = end;
  store->pack_writer_flushed = end;
  store->pack_readers[number] = opened;
  return true;
}

void note_unsynced(BlockStore* store, const std::shared_ptr<PackFile>& file) {
  for (const auto& held : store->pack_unsynced) {
    if (held == file) return;
  }
  store->pack_unsynced.push_back(file);
}

}  // namespace

std::uint32_t pack_checksum(const unsigned char* data, std::size_t data_sz) {
#if defined(__x86_64__)
  static const bool sse42 = __builtin_cpu_supports("sse4.2");
  // Below this, the two combinations cost more than the lanes save.
  constexpr std::size_t kLanesMin = 16384;
  if (sse42 && data_sz >= kLanesMin) {
    const std::size_t lane = data_sz / 3 / 8 * 8;
    std::uint32_t crc[3] = {~0u, ~0u, ~0u};
    crc32c_sse42_lanes(crc, data, lane);
    const std::uint32_t last = ~crc32c_sse42(crc[2], data + 3 * lane, data_sz - 3 * lane);
    return crc32c_combine(crc32c_combine(~crc[0], ~crc[1], lane), last, data_sz - 2 * lane);
  }
  if (sse42) return ~crc32c_sse42(~0u, data, data_sz);
#endif
  return ~crc32c_soft(~0u, data, data_sz);
}

PackFile::~PackFile() {
  if (fd >= 0) close(fd);
}

std::string pack_path(const std::string& path, std::uint64_t number) {
  char name[32];
  std::snprintf(name, sizeof name, "/%016" PRIx64 ".pack", number);
  std::string file = pack_dir(path);
  file += name;
  return file;
}

std::uint64_t pack_number_of(const std::string& name) {
  if (name.size() != 21 || !std::string_view(name).ends_with(".pack")) return 0;
  std::uint64_t number = 0;
  for (std::size_t i = 0; i < 16; ++i) {
    const char c = name[i];
    const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (digit < 0) return 0;
    number = (number << 4) | static_cast<std::uint64_t>(digit);
  }
  return number;
}

int pack_numbers(const std::string& path, std::vector<std::uint64_t>* numbers) {
  numbers->clear();
  DIR* listing = opendir(pack_dir(path).c_str());
  if (listing == nullptr) return errno;
  while (const dirent* entry = readdir(listing)) {
    const std::uint64_t number = pack_number_of(entry->d_name);
    if (number != 0) numbers->push_back(number);
  }
  closedir(listing);
  return 0;
}

bool pack_any(const std::string& path) {
  std::vector<std::uint64_t> numbers;
  return pack_numbers(path, &numbers) == 0 && !numbers.empty();
}

bool pack_append(BlockStore* store, const unsigned char* multihash, std::size_t multihash_sz,
                 const unsigned char* data, std::size_t data_sz, Entry* entry,
                 std::vector<std::uint64_t>* opt_written, OsError* opt_error) {
  const std::uint64_t record = kPackRecordHead + multihash_sz + kPackChecksum + data_sz;
  unsigned char checksum[kPackChecksum];
  put_be(checksum, pack_checksum(data, data_sz), kPackChecksum);
  std::unique_lock<std::mutex> hold(store->pack_mutex);
  if (refuse_writes(store, opt_error)) return false;
  if (!store->pack_writer || store->pack_writer_end + record > store->pack_max) {
    if (!open_writer(store, store->pack_next, true, 0, opt_error)) return false;
  }
  const std::shared_ptr<PackFile>& file = store->pack_writer;
  const std::uint64_t at = store->pack_writer_end;
  unsigned char head[kPackRecordHead];
  put_be(head, data_sz, 4);
  put_be(head + 4, multihash_sz, 2);
  iovec parts[4] = {{head, sizeof head},
                    {const_cast<unsigned char*>(multihash), multihash_sz},
                    {checksum, sizeof checksum},
                    {const_cast<unsigned char*>(data), data_sz}};
  const int error = write_fully(file->fd, parts, 4, at);
  if (error != 0) {
    os_error_set_errno(opt_error, error, "cannot write %s",
                       pack_path(store->path, file->number).c_str());
    // Cut back, so that the next record follows the last whole one.
    if (ftruncate(file->fd, static_cast<off_t>(at)) != 0) store->write_failed.store(1);
    return false;
  }
  store->pack_writer_end = at + record;
  note_unsynced(store, file);
  *entry = Entry{0, data_sz, file->number, at + record - data_sz};
  if (opt_written != nullptr &&
      std::find(opt_written->begin(), opt_written->end(), file->number) == opt_written->end()) {
    opt_written->push_back(file->number);
    store->pack_in_flight[file->number] += 1;
  }
  // Write-back of what was appended starts now, in the background, so that
  // the disk writes while the caller goes on and the commit's sync finds
  // little left to write: left to the kernel, a group of 64 MiB waits in
  // the page cache until its commit, and the caller waits for all of it.
  const std::uint64_t from = store->pack_writer_flushed;
  if (store->no_sync || store->pack_writer_end - from < kPackWriteBehind) return true;
  store->pack_writer_flushed = store->pack_writer_end;
  const std::shared_ptr<PackFile> started = file;
  hold.unlock();
  // Best effort: the commit's fdatasync writes whatever this leaves.
  (void)sync_file_range(started->fd, static_cast<off_t>(from),
                        static_cast<off_t>(at + record - from), SYNC_FILE_RANGE_WRITE);
  return true;
}

bool pack_sync(BlockStore* store, OsError* opt_error) {
  std::lock_guard<std::mutex> syncing(store->pack_syncs);
  std::vector<std::shared_ptr<PackFile>> files;
  bool dir = false;
  {
    std::lock_guard<std::mutex> hold(store->pack_mutex);
    files.swap(store->pack_unsynced);
    dir = store->pack_dir_unsynced;
    store->pack_dir_unsynced = false;
  }
  if (store->no_sync) return true;
  for (const auto& file : files) {
    if (fdatasync(file->fd) != 0) {
      os_error_set_errno(opt_error, errno, "cannot sync %s",
                         pack_path(store->path, file->number).c_str());
      store->write_failed.store(1);
      return false;
    }
  }
  if (dir && !os_dir_sync(pack_dir(store->path).c_str(), opt_error)) {
    store->write_failed.store(1);
    return false;
  }
  return true;
}

int pack_open_file(BlockStore* store, std::uint64_t number, std::shared_ptr<PackFile>* file,
                   OsError* opt_error) {
  std::lock_guard<std::mutex> hold(store->pack_mutex);
  const auto held = store->pack_readers.find(number);
  if (held != store->pack_readers.end()) {
    *file = held->second;
    return 1;
  }
  const std::string path = pack_path(store->path, number);
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return 0;
    os_error_set_errno(opt_error, errno, "cannot open %s", path.c_str());
    return -1;
  }
  if (store->pack_readers.size() >= kPackReadersMax) {
    // Any but the one being written: the first in number order.
    auto victim = store->pack_readers.begin();
    if (store->pack_writer && victim->first == store->pack_writer->number) ++victim;
    if (victim != store->pack_readers.end()) store->pack_readers.erase(victim);
  }
  *file = pack_file_of(number, fd);
  store->pack_readers[number] = *file;
  return 1;
}

int pack_read(BlockStore* store, const Entry& entry, unsigned char* out, OsError* opt_error) {
  std::shared_ptr<PackFile> file;
  const int opened = pack_open_file(store, entry.pack, &file, opt_error);
  if (opened <= 0) {
    if (opened == 0) os_error_set(opt_error, EIO, "the block's bytes are missing from the store");
    return opened;
  }
  unsigned char checksum[kPackChecksum];
  int got = entry.offset < kPackChecksum
                ? 0
                : read_fully(file->fd, checksum, sizeof checksum, entry.offset - kPackChecksum);
  if (got == 1) got = read_fully(file->fd, out, entry.size, entry.offset);
  if (got < 0) {
    os_error_set_errno(opt_error, errno, "cannot read %s",
                       pack_path(store->path, entry.pack).c_str());
  } else if (got == 0) {
    os_error_set(opt_error, EIO, "the block's bytes are missing from the store");
  } else if (get_be(checksum, kPackChecksum) != pack_checksum(out, entry.size)) {
    os_error_set(opt_error, EUCLEAN,
                 "reading the block: the store is damaged: checksum mismatch at %" PRIu64 " in %s",
                 entry.offset, pack_path(store->path, entry.pack).c_str());
    return -1;
  }
  return got;
}

void pack_release(BlockStore* store, const std::vector<std::uint64_t>& numbers) {
  std::lock_guard<std::mutex> hold(store->pack_mutex);
  for (const std::uint64_t number : numbers) {
    const auto held = store->pack_in_flight.find(number);
    if (held != store->pack_in_flight.end() && --held->second <= 0) {
      store->pack_in_flight.erase(held);
    }
  }
}

void pack_trim(BlockStore* store) {
  std::lock_guard<std::mutex> hold(store->mutex);
  std::lock_guard<std::mutex> packs(store->pack_mutex);
  const State& state = store->state;
  if (store->read_only || store->write_failed.load() != 0 || !store->pack_in_flight.empty() ||
      !store->pack_writer || store->pack_writer->number < state.pack) {
    return;
  }
  const std::uint64_t writing = store->pack_writer->number;
  if (writing == state.pack) {
    if (store->pack_writer_end <= state.pack_end) return;
    if (ftruncate(store->pack_writer->fd, static_cast<off_t>(state.pack_end)) != 0) {
      store->write_failed.store(1);
      return;
    }
    store->pack_writer_end = state.pack_end;
    store->pack_writer_flushed = std::min(store->pack_writer_flushed, state.pack_end);
    return;
  }
  // Every pack after the committed one holds only uncommitted bytes.
  store->pack_writer.reset();
  for (std::uint64_t number = state.pack + 1; number <= writing; ++number) {
    store->pack_readers.erase(number);
    std::erase_if(store->pack_unsynced,
                  [&](const std::shared_ptr<PackFile>& file) { return file->number == number; });
    store->pack_live.erase(number);
    // Not synced: an open deletes a pack after the committed one again.
    (void)unlink(pack_path(store->path, number).c_str());
  }
  if (state.pack == 0) return;
  const std::string last = pack_path(store->path, state.pack);
  struct stat st {};
  if (stat(last.c_str(), &st) == 0 && static_cast<std::uint64_t>(st.st_size) > state.pack_end &&
      truncate(last.c_str(), static_cast<off_t>(state.pack_end)) != 0) {
    store->write_failed.store(1);
  }
}

bool pack_load_live(BlockStore* store, OsError* opt_error) {
  std::unique_ptr<leveldb::Iterator> it(store->index->NewIterator(read_options(true)));
  const std::string_view prefix(kPackLivePrefix);
  for (it->Seek(kPackLivePrefix); it->Valid() && it->key().starts_with(kPackLivePrefix);
       it->Next()) {
    leveldb::Slice number = it->key();
    number.remove_prefix(prefix.size());
    std::uint64_t fields[2];
    if (number.size() != 8 || !read_varints(it->value().ToString(), fields, 2)) {
      os_error_set(opt_error, EIO, "reading the block index: a damaged pack record");
      return false;
    }
    store->pack_live[seq_of_key(number)] = PackLive{fields[0], fields[1]};
  }
  if (!it->status().ok()) {
    leveldb_error(opt_error, "reading the block index", it->status());
    return false;
  }
  return true;
}

bool pack_recover(BlockStore* store, OsError* opt_error) {
  const std::string dir = pack_dir(store->path);
  std::vector<std::uint64_t> numbers;
  const int listed = pack_numbers(store->path, &numbers);
  if (listed == ENOENT) return true;
  if (listed != 0) {
    os_error_set_errno(opt_error, listed, "cannot read %s", dir.c_str());
    return false;
  }
  const State& state = store->state;
  bool removed = false;
  bool resumable = false;
  for (const std::uint64_t number : numbers) {
    const std::string file = pack_path(store->path, number);
    const auto live = store->pack_live.find(number);
    const bool named = live != store->pack_live.end() && live->second.count > 0;
    if (number > state.pack || (number < state.pack && !named)) {
      // Written after the last commit, or emptied by a gc: nothing names it.
      if (unlink(file.c_str()) != 0 && errno != ENOENT) {
        os_error_set_errno(opt_error, errno, "cannot remove %s", file.c_str());
        return false;
      }
      removed = true;
      continue;
    }
    if (number != state.pack) continue;
    struct stat st {};
    if (stat(file.c_str(), &st) != 0) {
      os_error_set_errno(opt_error, errno, "cannot use %s", file.c_str());
      return false;
    }
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (size > state.pack_end) {
      // A torn tail: what follows the last committed record was never named.
      const int fd = open(file.c_str(), O_RDWR | O_CLOEXEC);
      const bool cut = fd >= 0 && ftruncate(fd, static_cast<off_t>(state.pack_end)) == 0 &&
                       (store->no_sync || fdatasync(fd) == 0);
      const int error = errno;
      if (fd >= 0) close(fd);
      if (!cut) {
        os_error_set_errno(opt_error, error, "cannot cut %s back to its committed end",
                           file.c_str());
        return false;
      }
    }
    // A pack shorter than its committed end lost bytes: its blocks are
    // reported by verify, and nothing is appended after the gap.
    resumable = size >= state.pack_end && state.pack_end < store->pack_max;
  }
  if (removed && !os_dir_sync(dir.c_str(), opt_error)) return false;
  std::lock_guard<std::mutex> hold(store->pack_mutex);
  store->pack_next = state.pack + 1;
  if (resumable && !open_writer(store, state.pack, false, state.pack_end, opt_error)) return false;
  return true;
}

int pack_scan(const std::string& file, PackScanVisit visit, void* context, std::uint64_t* end,
              std::uint64_t* damaged, OsError* opt_error) {
  const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    os_error_set_errno(opt_error, errno, "cannot open %s", file.c_str());
    return 0;
  }
  unsigned char magic[sizeof kPackMagic];
  int got = read_fully(fd, magic, sizeof magic, 0);
  if (got <= 0 || std::memcmp(magic, kPackMagic, sizeof magic) != 0) {
    if (got < 0) {
      os_error_set_errno(opt_error, errno, "cannot read %s", file.c_str());
    } else {
      os_error_set(opt_error, EINVAL, "%s is not a pack", file.c_str());
    }
    close(fd);
    return 0;
  }
  std::vector<unsigned char> bytes;
  std::uint64_t at = sizeof kPackMagic;
  for (;;) {
    unsigned char head[kPackRecordHead];
    got = read_fully(fd, head, sizeof head, at);
    const std::uint64_t data_sz = got == 1 ? get_be(head, 4) : 0;
    const std::uint64_t multihash_sz = got == 1 ? get_be(head + 4, 2) : 0;
    if (got != 1 || data_sz > BLOCKSTORE_BLOCK_MAX || multihash_sz == 0 ||
        multihash_sz > BLOCKSTORE_MULTIHASH_MAX) {
      break;
    }
    bytes.resize(multihash_sz + kPackChecksum + data_sz);
    got = read_fully(fd, bytes.data(), bytes.size(), at + sizeof head);
    if (got != 1) break;
    const std::uint64_t offset = at + sizeof head + multihash_sz + kPackChecksum;
    at = offset + data_sz;
    const unsigned char* data = bytes.data() + multihash_sz + kPackChecksum;
    if (get_be(bytes.data() + multihash_sz, kPackChecksum) != pack_checksum(data, data_sz)) {
      *damaged += 1;
      continue;
    }
    if (!visit(context, offset, bytes.data(), multihash_sz, data, data_sz)) break;
  }
  close(fd);
  if (got < 0) {
    os_error_set_errno(opt_error, errno, "cannot read %s", file.c_str());
    return 0;
  }
  *end = at;
  return 1;
}

namespace {

// Deletes pack `number`, which no entry names, unless a batch holds bytes
// in it or it is being written. Under the store's mutex.
void delete_pack(BlockStore* store, std::uint64_t number) {
  {
    std::lock_guard<std::mutex> hold(store->pack_mutex);
    if (store->pack_in_flight.count(number) != 0 ||
        (store->pack_writer && store->pack_writer->number == number)) {
      return;
    }
    store->pack_readers.erase(number);
    for (auto it = store->pack_unsynced.begin(); it != store->pack_unsynced.end(); ++it) {
      if ((*it)->number == number) {
        store->pack_unsynced.erase(it);
        break;
      }
    }
  }
  // Not synced: an open finds it again with nothing named in it and
  // deletes it then.
  if (unlink(pack_path(store->path, number).c_str()) == 0 || errno == ENOENT) {
    store->pack_live.erase(number);
  }
}

// The size of pack `number`, 0 when unknown.
std::uint64_t pack_size(const BlockStore* store, std::uint64_t number) {
  struct stat st {};
  if (stat(pack_path(store->path, number).c_str(), &st) != 0) return 0;
  return static_cast<std::uint64_t>(st.st_size);
}

// Copies the live blocks of the packs `numbers` to the pack being written
// and points their entries there, then deletes the packs. Under the store's
// mutex, so that no entry changes meanwhile.
bool rewrite_packs(BlockStore* store, const std::vector<std::uint64_t>& numbers,
                   OsError* opt_error) {
  struct Moved {
    std::string key;
    Entry from;
    Entry to;
  };
  std::vector<Moved> moved;
  std::vector<unsigned char> bytes;
  std::unique_ptr<leveldb::Iterator> it(store->index->NewIterator(read_options(false)));
  const std::string_view prefix(BLOCKSTORE_PREFIX_BLOCKS);
  for (it->Seek(BLOCKSTORE_PREFIX_BLOCKS); it->Valid() && it->key().starts_with(prefix.data());
       it->Next()) {
    Entry entry;
    if (!read_entry(it->value().ToString(), &entry) || entry.seq != 0 ||
        std::find(numbers.begin(), numbers.end(), entry.pack) == numbers.end()) {
      continue;
    }
    bytes.resize(entry.size);
    if (pack_read(store, entry, bytes.data(), opt_error) != 1) return false;
    Moved one{it->key().ToString(), entry, Entry{}};
    const auto* multihash = reinterpret_cast<const unsigned char*>(one.key.data()) + prefix.size();
    if (!pack_append(store, multihash, one.key.size() - prefix.size(), bytes.data(), bytes.size(),
                     &one.to, nullptr, opt_error)) {
      return false;
    }
    moved.push_back(std::move(one));
  }
  if (!it->status().ok()) {
    leveldb_error(opt_error, "reading the block index", it->status());
    return false;
  }
  it.reset();
  if (!pack_sync(store, opt_error)) return false;
  State next = store->state;
  std::map<std::uint64_t, PackLive> live;
  for (const Moved& one : moved) {
    for (const Entry* side : {&one.from, &one.to}) {
      if (live.count(side->pack) == 0) live[side->pack] = store->pack_live[side->pack];
    }
    live[one.from.pack].count -= 1;
    live[one.from.pack].bytes -= one.from.size;
    live[one.to.pack].count += 1;
    live[one.to.pack].bytes += one.to.size;
    note_pack_end(&next, one.to);
  }
  leveldb::WriteBatch index;
  for (const Moved& one : moved) index.Put(one.key, entry_value(one.to));
  for (const auto& [number, counts] : live) put_pack_live(&index, number, counts);
  index.Put(kStateKey, state_value(next));
  if (!store_write(store, true, write_options(store), &index, "moving blocks out of a pack",
                   opt_error)) {
    return false;
  }
  store->state = next;
  for (const auto& [number, counts] : live) store->pack_live[number] = counts;
  for (const std::uint64_t number : numbers) {
    if (store->pack_live[number].count == 0) delete_pack(store, number);
  }
  return true;
}

}  // namespace

bool pack_collect(BlockStore* store, bool rewrite, OsError* opt_error) {
  std::uint64_t writing = 0;
  {
    std::lock_guard<std::mutex> hold(store->pack_mutex);
    if (store->pack_writer) writing = store->pack_writer->number;
    // The pack being written is given up once nothing in it is named and
    // nothing was appended to it past what is committed (no put or batch is
    // writing into it): it is then deleted below as any emptied pack, and
    // the next put starts a new one. Without that its dead bytes would stay
    // until it filled, and a gc on a full disk would give nothing back.
    const auto live = store->pack_live.find(writing);
    const std::uint64_t committed =
        store->state.pack == writing ? store->state.pack_end : sizeof kPackMagic;
    if (writing != 0 && (live == store->pack_live.end() || live->second.count == 0) &&
        store->pack_in_flight.count(writing) == 0 && store->pack_writer_end <= committed) {
      store->pack_writer.reset();
      writing = 0;
    }
  }
  std::vector<std::uint64_t> empty;
  std::vector<std::uint64_t> sparse;
  for (const auto& [number, live] : store->pack_live) {
    if (number == writing) continue;
    if (live.count == 0) {
      empty.push_back(number);
      continue;
    }
    const std::uint64_t size = rewrite ? pack_size(store, number) : 0;
    if (size > sizeof kPackMagic && live.bytes < (size - sizeof kPackMagic) / 2) {
      sparse.push_back(number);
    }
  }
  for (const std::uint64_t number : empty) delete_pack(store, number);
  {
    // A pack a batch is writing into is left for a later gc.
    std::lock_guard<std::mutex> hold(store->pack_mutex);
    std::erase_if(sparse,
                  [&](std::uint64_t number) { return store->pack_in_flight.count(number) != 0; });
  }
  return sparse.empty() || rewrite_packs(store, sparse, opt_error);
}

}  // namespace blockstore_impl
