#include "zavu/filegraph/importer.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "kestro/crypto/hashing/hashing.h"
#include "zavu/filegraph/block.h"
#include "zavu/filegraph/node.h"
#include "zavu/filegraph/record.h"

namespace {

// Room before and after a chunk in the read buffer for the bytes a protobuf
// leaf puts around it (at most 10 before, 4 after).
constexpr std::size_t kHead = 16;
constexpr std::size_t kTail = 16;

struct Child {
  CidBinary cid;
  std::uint64_t tsize;
  std::uint64_t filesize;
};

// An entry imported and not yet reported: its path as shown to the user and
// as named in messages.
struct Unreported {
  FilegraphImported entry;
  std::string shown;
  std::string where;
};

// A leaf made in a chunk buffer: where its block lies in the buffer.
struct Leaf {
  const unsigned char* block;
  std::size_t block_sz;
  std::uint64_t codec;
};

// Makes a leaf of the `sz` bytes at buf + kHead, in the buffer of buf_sz
// bytes: a raw leaf is the chunk itself, a protobuf leaf is written around
// the chunk where it lies.
int encode_leaf(const FilegraphImportOptions* options, unsigned char* buf, std::size_t buf_sz,
                std::size_t sz, Leaf* out) {
  unsigned char* data = buf + kHead;
  if (options->raw_leaves) {
    *out = Leaf{data, sz, CID_RAW};
    return 1;
  }
  FilegraphRecord rec{};
  rec.type = FILEGRAPH_TYPE_FILE;
  rec.data = sz > 0 ? data : nullptr;
  rec.data_sz = sz;
  rec.has_filesize = 1;
  rec.filesize = sz;
  const std::size_t rec_sz = filegraph_record_size(&rec);
  const std::size_t rec_off = sz > 0 ? filegraph_record_data_offset(&rec) : 0;
  const std::size_t node_off = filegraph_node_data_offset(nullptr, 0, rec_sz);
  unsigned char* start = data - rec_off - node_off;
  const std::size_t room = static_cast<std::size_t>(buf + buf_sz - start);
  std::size_t written = 0;
  if (filegraph_record_encode(&rec, start + node_off, room - node_off, &written) != FILEGRAPH_OK ||
      filegraph_node_encode(nullptr, 0, start + node_off, rec_sz, start, room, &written) !=
          FILEGRAPH_OK) {
    return 0;
  }
  *out = Leaf{start, written, CID_PROTOBUF};
  return 1;
}

// A chunk read ahead: its buffer, and once a worker has made and hashed it,
// its leaf and the leaf's multihash. With `fd` set the worker reads the
// chunk itself, at `offset`, so that the copy out of the page cache runs on
// every worker instead of on the importer's one thread.
struct Slot {
  // kHead + chunk_size + kTail bytes, left uninitialised: a pool's slots
  // cost no page until a chunk is read into them.
  std::unique_ptr<unsigned char[]> buf;
  std::size_t buf_sz = 0;
  std::size_t got = 0;  // file bytes at buf + kHead
  const FilegraphImportOptions* options = nullptr;
  int fd = -1;
  off_t offset = 0;
  int read_errno = 0;  // the worker's read failed
  const unsigned char* block = nullptr;
  std::size_t block_sz = 0;
  std::uint64_t codec = 0;
  unsigned char multihash[KESTRO_HASHING_MULTIHASH_MAX];
  std::size_t multihash_sz = 0;
  int ok = 0;
  bool done = false;  // under Pool::mutex
};

// Chunks smaller than this are hashed on the importer's thread: handing
// one to a worker and back costs more than hashing it.
constexpr std::size_t kPoolChunkMin = 16384;

// Threads that make and hash leaves while the importer reads ahead; the
// importer stores them in file order, so the blocks and CIDs are those of
// one thread.
struct Pool {
  std::mutex mutex;
  std::condition_variable work;      // a slot was queued, or stop
  std::condition_variable finished;  // a slot is done
  std::deque<Slot*> queue;
  bool stop = false;
  std::vector<Slot> slots;
  std::vector<std::thread> threads;

  ~Pool() {
    {
      const std::lock_guard hold(mutex);
      stop = true;
    }
    work.notify_all();
    for (std::thread& t : threads) t.join();
  }
};

// Fills buf with up to `want` bytes, fewer only at the end of the input:
// read_some(p, n, done) reads at most n bytes into p, `done` already read,
// and returns the count, 0 at the end, or -1 with errno set. Returns 1, or
// 0 with errno set.
template <typename ReadSome>
int fill(const ReadSome& read_some, unsigned char* buf, std::size_t want, std::size_t* got) {
  std::size_t n = 0;
  while (n < want) {
    const ssize_t r = read_some(buf + n, want - n, n);
    if (r < 0) {
      if (errno == EINTR) continue;
      return 0;
    }
    if (r == 0) break;
    n += static_cast<std::size_t>(r);
  }
  *got = n;
  return 1;
}

// Reads up to `want` bytes at `offset` of `fd`, as fill does.
int read_full_at(int fd, unsigned char* buf, std::size_t want, off_t offset, std::size_t* got) {
  return fill(
      [fd, offset](unsigned char* p, std::size_t n, std::size_t done) {
        return pread(fd, p, n, offset + static_cast<off_t>(done));
      },
      buf, want, got);
}

// Reads the chunk of one slot when it has a file to read from, then makes
// and hashes its leaf, outside the pool's lock.
void slot_make(Pool* pool, Slot* slot) {
  Leaf leaf{};
  slot->multihash_sz = sizeof slot->multihash;
  slot->read_errno = 0;
  if (slot->fd >= 0 && read_full_at(slot->fd, slot->buf.get() + kHead, slot->buf_sz - kHead - kTail,
                                    slot->offset, &slot->got) == 0) {
    slot->read_errno = errno;
  }
  slot->ok =
      slot->read_errno == 0 &&
      encode_leaf(slot->options, slot->buf.get(), slot->buf_sz, slot->got, &leaf) &&
      kestro_crypto_hashing_multihash(KESTRO_HASHING_SHA2_256, leaf.block, leaf.block_sz,
                                      slot->multihash, &slot->multihash_sz) == KESTRO_HASHING_OK;
  slot->block = leaf.block;
  slot->block_sz = leaf.block_sz;
  slot->codec = leaf.codec;
  {
    const std::lock_guard hold(pool->mutex);
    slot->done = true;
  }
  pool->finished.notify_all();
}

void pool_work(Pool* pool) {
  for (;;) {
    Slot* slot = nullptr;
    {
      std::unique_lock hold(pool->mutex);
      pool->work.wait(hold, [pool] { return pool->stop || !pool->queue.empty(); });
      if (pool->queue.empty()) return;
      slot = pool->queue.front();
      pool->queue.pop_front();
    }
    slot_make(pool, slot);
  }
}

// The threads a pool gets: the CPUs this process may run on, at most 8,
// while the importer's thread reads ahead; 0 (no pool) with one CPU.
std::size_t pool_threads() {
  cpu_set_t set;
  CPU_ZERO(&set);
  const int cpus = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
  return cpus < 2 ? 0 : static_cast<std::size_t>(std::min(cpus, 8));
}

// Starts a pool with slots of `buf_sz` bytes, or returns null when it cannot
// (one CPU, no memory, no threads): the importer then works on one thread.
std::unique_ptr<Pool> pool_start(std::size_t buf_sz) {
  const std::size_t threads = pool_threads();
  if (threads == 0) return nullptr;
  std::unique_ptr<Pool> pool(new (std::nothrow) Pool);
  if (pool == nullptr) return nullptr;
  try {
    // Two chunks per thread: one being hashed, one read ahead.
    pool->slots.resize(2 * threads + 1);
    for (Slot& slot : pool->slots) {
      slot.buf.reset(new unsigned char[buf_sz]);
      slot.buf_sz = buf_sz;
    }
    for (std::size_t i = 0; i < threads; ++i) pool->threads.emplace_back(pool_work, pool.get());
  } catch (const std::exception&) {
    if (pool->threads.empty()) return nullptr;
  }
  return pool;
}

void pool_submit(Pool* pool, Slot* slot) {
  {
    const std::lock_guard hold(pool->mutex);
    slot->done = false;
    pool->queue.push_back(slot);
  }
  pool->work.notify_one();
}

void pool_wait(Pool* pool, const Slot* slot) {
  std::unique_lock hold(pool->mutex);
  pool->finished.wait(hold, [slot] { return slot->done; });
}

struct Import {
  const FilegraphImportOptions* options = nullptr;
  const FilegraphStore* store = nullptr;
  const FilegraphImportHooks* hooks = nullptr;
  std::uint64_t bytes_done = 0;
  std::vector<unsigned char> chunk;    // kHead + chunk_size + kTail bytes
  std::vector<unsigned char> scratch;  // parent, directory and symlink nodes
  std::vector<std::vector<Child>> levels;
  // Group commits: the blocks put since the last commit, and what was
  // imported with them, to be reported once a commit has made it durable.
  std::uint64_t uncommitted = 0;
  std::size_t uncommitted_blocks = 0;
  std::vector<Unreported> unreported;
  // Leaves are hashed on a pool when the store takes blocks hashed
  // (opt_put_hashed); started with the first file, `pool_tried` once tried.
  std::unique_ptr<Pool> pool;
  bool pool_tried = false;
};

Import import_new(const FilegraphImportOptions* options, const FilegraphStore* store,
                  const FilegraphImportHooks* opt_hooks) {
  Import im;
  im.options = options;
  im.store = store;
  im.hooks = opt_hooks;
  return im;
}

// Blocks are committed together up to this many bytes: a directory of small
// files costs one sync, not one per file, and what waits to be reported
// stays bounded.
constexpr std::uint64_t kGroupCommitBytes = 64u << 20;

// Whether what was put since the last commit is a group's worth: its bytes,
// or its count of blocks, which bounds what the store keeps per block until
// the commit (a file of small chunks is millions of blocks).
bool group_full(const Import* im) {
  return im->uncommitted >= kGroupCommitBytes ||
         im->uncommitted_blocks >= FILEGRAPH_GROUP_COMMIT_BLOCKS;
}

int commit(Import* im, OsError* opt_error, bool name_last = true);

// Stores one block; the store names it, or, with `opt_multihash` (the
// block's SHA2-256 multihash, hashed by the pool), takes that name. A
// group's worth of bytes is committed at once, inside a file too, so that
// what the store keeps for an uncommitted batch stays bounded whatever the
// file's size.
int put_block(Import* im, std::uint64_t codec, const unsigned char* block, std::size_t sz,
              const unsigned char* opt_multihash, std::size_t multihash_sz, CidBinary* cid,
              OsError* opt_error) {
  // Raw blocks have version 1 CIDs: a version 0 CID names a protobuf node.
  const int version = codec == CID_RAW ? 1 : im->options->cid_version;
  im->uncommitted += sz;
  ++im->uncommitted_blocks;
  const FilegraphStore* store = im->store;
  const int put = opt_multihash != nullptr
                      ? store->opt_put_hashed(store->ctx, block, sz, opt_multihash, multihash_sz,
                                              version, codec, cid, opt_error)
                      : store->put(store->ctx, block, sz, version, codec, cid, opt_error);
  if (put == 0) return 0;
  return group_full(im) ? commit(im, opt_error, false) : 1;
}

// Encodes a protobuf node of `links` around the record *rec into im->scratch
// and stores it.
int put_node(Import* im, const std::vector<FilegraphLink>& links, const FilegraphRecord* rec,
             CidBinary* cid, std::size_t* node_sz, OsError* opt_error) {
  const std::size_t rec_sz = filegraph_record_size(rec);
  const std::size_t sz = filegraph_node_size(links.data(), links.size(), rec_sz);
  if (sz > FILEGRAPH_BLOCK_MAX) {
    os_error_set(opt_error, EFBIG,
                 "a node of %zu links needs %zu bytes, over the 1 MiB block limit", links.size(),
                 sz);
    return 0;
  }
  im->scratch.resize(sz);
  unsigned char* out = im->scratch.data();
  const std::size_t rec_at = filegraph_node_data_offset(links.data(), links.size(), rec_sz);
  std::size_t written = 0;
  if (filegraph_record_encode(rec, out + rec_at, sz - rec_at, &written) != FILEGRAPH_OK ||
      filegraph_node_encode(links.data(), links.size(), out + rec_at, rec_sz, out, sz, &written) !=
          FILEGRAPH_OK) {
    os_error_set(opt_error, EINVAL, "cannot encode a node");
    return 0;
  }
  *node_sz = written;
  return put_block(im, CID_PROTOBUF, out, written, nullptr, 0, cid, opt_error);
}

// A file node over `children`, which it consumes.
int make_parent(Import* im, std::vector<Child>* children, Child* out, OsError* opt_error) {
  std::vector<FilegraphLink> links(children->size());
  std::vector<std::uint64_t> sizes(children->size());
  std::uint64_t filesize = 0;
  std::uint64_t tsize = 0;
  for (std::size_t i = 0; i < children->size(); ++i) {
    const Child& c = (*children)[i];
    // A link borrows the child's CID bytes, so the children must stay unchanged until put_node is
    // done. File links carry no name: their order is the order of the bytes.
    links[i] = FilegraphLink{c.cid.bytes, c.cid.sz, nullptr, 0, c.tsize};
    sizes[i] = c.filesize;
    filesize += c.filesize;
    tsize += c.tsize;
  }
  FilegraphRecord rec{};
  rec.type = FILEGRAPH_TYPE_FILE;
  rec.has_filesize = 1;
  rec.filesize = filesize;
  rec.blocksizes = sizes.data();
  rec.blocksize_cnt = sizes.size();
  std::size_t node_sz = 0;
  if (put_node(im, links, &rec, &out->cid, &node_sz, opt_error) == 0) return 0;
  out->tsize = tsize + node_sz;
  out->filesize = filesize;
  children->clear();
  return 1;
}

// Adds `child` at `level` of the tree being built. A level holding
// FILEGRAPH_LINKS_MAX children is full: it becomes one node of the level
// above before the new child starts the next one.
int push(Import* im, std::size_t level, const Child& child, OsError* opt_error) {
  if (im->levels.size() <= level) im->levels.resize(level + 1);
  // A full level is folded only when one more child arrives. With exactly FILEGRAPH_LINKS_MAX
  // leaves nothing is folded here, and finish makes the single parent. Folding late also means
  // that no level is empty when finish starts.
  if (im->levels[level].size() == FILEGRAPH_LINKS_MAX) {
    Child parent{};
    if (make_parent(im, &im->levels[level], &parent, opt_error) == 0) return 0;
    if (push(im, level + 1, parent, opt_error) == 0) return 0;
  }
  im->levels[level].push_back(child);
  return 1;
}

// Closes the tree: every level below the top becomes a node of the level
// above, until one node is left, the root.
int finish(Import* im, Child* root, OsError* opt_error) {
  // Needs at least one pushed child. One leaf alone is the root and gets no parent. With
  // FILEGRAPH_LINKS_MAX + 1 leaves, level 0 holds one leaf and level 1 one node; the leaf gets its
  // own parent, level 1 then holds two, and their parent at level 2 is the root.
  for (std::size_t level = 0;; ++level) {
    std::vector<Child>& here = im->levels[level];
    if (level + 1 == im->levels.size() && here.size() == 1) {
      *root = here[0];
      return 1;
    }
    Child parent{};
    if (make_parent(im, &here, &parent, opt_error) == 0) return 0;
    // `here` may dangle after this push, which can resize levels; the next turn takes a new
    // reference.
    if (push(im, level + 1, parent, opt_error) == 0) return 0;
  }
}

// Stores the leaf made of `sz` file bytes; `opt_multihash` as put_block.
int put_leaf(Import* im, const Leaf& leaf, std::size_t sz, const unsigned char* opt_multihash,
             std::size_t multihash_sz, Child* out, OsError* opt_error) {
  out->filesize = sz;
  out->tsize = leaf.block_sz;
  return put_block(im, leaf.codec, leaf.block, leaf.block_sz, opt_multihash, multihash_sz,
                   &out->cid, opt_error);
}

// Where a file's bytes come from: a descriptor, or a reader function.
// `positional`: fd is a regular file the importer opened itself, read from
// its start at offsets (pread), so that chunks can be read in parallel.
struct Source {
  int fd;
  FilegraphReadFn opt_read;
  void* read_cls;
  bool positional;
};

// Reads up to `want` bytes of `source`, as fill does.
int read_full(const Source& source, unsigned char* buf, std::size_t want, std::size_t* got) {
  return fill(
      [&source](unsigned char* p, std::size_t n, std::size_t) -> ssize_t {
        return source.opt_read != nullptr ? source.opt_read(source.read_cls, p, n)
                                          : read(source.fd, p, n);
      },
      buf, want, got);
}

// Commits what was put and then reports what it made durable, in the order
// it was imported: nothing is reported as added before it is on disk.
// A failed commit is named after the entry imported last when `name_last`
// (a commit inside a file is named by the file's import).
int commit(Import* im, OsError* opt_error, bool name_last) {
  if (im->store->commit(im->store->ctx, opt_error) == 0) {
    if (name_last && !im->unreported.empty()) {
      os_error_prefix(opt_error, "%s", im->unreported.back().where.c_str());
    }
    return 0;
  }
  im->uncommitted = 0;
  im->uncommitted_blocks = 0;
  std::vector<Unreported> done;
  done.swap(im->unreported);
  if (im->hooks == nullptr || im->hooks->opt_added == nullptr) return 1;
  for (const Unreported& one : done) {
    if (im->hooks->opt_added(im->hooks->ctx, &one.entry, one.shown.c_str(), opt_error) == 0) {
      return 0;
    }
  }
  return 1;
}

// Ends an import: commits what waits. After a failure (`imported` 0, the
// reason in *opt_error) the entries imported whole before it are still
// committed and reported, as a store that refused a block (StorageMax) may
// take them; the failure stays the import's result and reason.
int finish_import(Import* im, int imported, OsError* opt_error) {
  if (imported) return commit(im, opt_error);
  if (!im->unreported.empty()) (void)commit(im, nullptr);
  return 0;
}

// An entry is imported: it is reported with the commit that makes it
// durable, at once when a group's worth of bytes waits for one.
int report(Import* im, const FilegraphImported& entry, const std::string& shown,
           const std::string& where, OsError* opt_error) {
  im->unreported.push_back({entry, shown, where});
  return group_full(im) ? commit(im, opt_error) : 1;
}

// Fails when the regular file open at `fd` no longer has the size and
// modification time it had when it was opened (`before`): what was read may
// mix old and new bytes.
int unchanged(int fd, const struct stat& before, const std::string& where, OsError* opt_error) {
  struct stat after {};
  if (fstat(fd, &after) != 0) {
    os_error_set_errno(opt_error, errno, "cannot add %s", where.c_str());
    return 0;
  }
  if (after.st_size == before.st_size && after.st_mtim.tv_sec == before.st_mtim.tv_sec &&
      after.st_mtim.tv_nsec == before.st_mtim.tv_nsec) {
    return 1;
  }
  os_error_set(opt_error, EAGAIN,
               "cannot add %s: it changed while it was read (%jd bytes, then %jd): add it again "
               "when it is no longer written",
               where.c_str(), static_cast<intmax_t>(before.st_size),
               static_cast<intmax_t>(after.st_size));
  return 0;
}

// A leaf of `got` file bytes is in the tree: the hook hears of the bytes.
void leaf_done(Import* im, std::size_t got) {
  im->bytes_done += got;
  if (im->hooks != nullptr && im->hooks->opt_progress != nullptr) {
    im->hooks->opt_progress(im->hooks->ctx, im->bytes_done);
  }
}

// Reads the file's chunks and stores a leaf of each, on this thread. An
// empty file is one empty leaf.
int import_leaves(Import* im, const Source& source, const std::string& where, OsError* opt_error) {
  const std::size_t chunk_size = im->options->chunk_size;
  if (im->chunk.size() != kHead + chunk_size + kTail)
    im->chunk.assign(kHead + chunk_size + kTail, 0);
  bool first = true;
  for (;;) {
    std::size_t got = 0;
    if (read_full(source, im->chunk.data() + kHead, chunk_size, &got) == 0) {
      os_error_set_errno(opt_error, errno, "cannot read %s", where.c_str());
      return 0;
    }
    if (got == 0 && !first) return 1;
    Leaf leaf{};
    Child child{};
    if (encode_leaf(im->options, im->chunk.data(), im->chunk.size(), got, &leaf) == 0) {
      os_error_set(opt_error, EINVAL, "%s: cannot encode a leaf", where.c_str());
      return 0;
    }
    if (put_leaf(im, leaf, got, nullptr, 0, &child, opt_error) == 0 ||
        push(im, 0, child, opt_error) == 0) {
      os_error_prefix(opt_error, "%s", where.c_str());
      return 0;
    }
    first = false;
    leaf_done(im, got);
    if (got < chunk_size) return 1;
  }
}

// import_leaves with the leaves made and hashed on the pool: chunks are
// read into free slots ahead of the workers (by the workers themselves from
// a positional source), and each leaf is stored, in file order, once its
// worker is done. As with one thread, the first chunk that comes back short
// is the file's last; a positional source has chunks after it in flight,
// which are dropped. Every slot handed out is waited for before this
// returns, whatever the result.
int import_leaves_pooled(Import* im, const Source& source, const std::string& where,
                         OsError* opt_error) {
  Pool* pool = im->pool.get();
  const std::size_t chunk_size = im->options->chunk_size;
  const std::size_t ring = pool->slots.size();
  std::size_t read = 0;    // chunks read and handed out
  std::size_t stored = 0;  // leaves stored
  bool end = false;
  int ok = 1;
  while (ok) {
    while (!end && read - stored < ring) {
      Slot& slot = pool->slots[read % ring];
      slot.options = im->options;
      if (source.positional) {
        slot.fd = source.fd;
        slot.offset = static_cast<off_t>(read * chunk_size);
      } else {
        std::size_t got = 0;
        if (read_full(source, slot.buf.get() + kHead, chunk_size, &got) == 0) {
          os_error_set_errno(opt_error, errno, "cannot read %s", where.c_str());
          ok = 0;
          break;
        }
        if (got == 0 && read > 0) {
          end = true;
          break;
        }
        slot.fd = -1;
        slot.got = got;
        end = got < chunk_size;
      }
      pool_submit(pool, &slot);
      ++read;
    }
    if (!ok || stored == read) break;
    Slot& slot = pool->slots[stored % ring];
    pool_wait(pool, &slot);
    ++stored;
    if (source.positional && slot.read_errno == 0 && slot.got < chunk_size) {
      end = true;
      if (slot.got == 0 && stored > 1) break;  // the file ended with the chunk before
    }
    Child child{};
    if (slot.read_errno != 0) {
      os_error_set_errno(opt_error, slot.read_errno, "cannot read %s", where.c_str());
      ok = 0;
    } else if (slot.ok == 0) {
      os_error_set(opt_error, EINVAL, "%s: cannot make a leaf", where.c_str());
      ok = 0;
    } else if (put_leaf(im, Leaf{slot.block, slot.block_sz, slot.codec}, slot.got, slot.multihash,
                        slot.multihash_sz, &child, opt_error) == 0 ||
               push(im, 0, child, opt_error) == 0) {
      os_error_prefix(opt_error, "%s", where.c_str());
      ok = 0;
    } else {
      leaf_done(im, slot.got);
      if (source.positional && end) break;  // what is still in flight lies past the end
    }
  }
  for (; stored < read; ++stored) pool_wait(pool, &pool->slots[stored % ring]);
  return ok;
}

// Imports what `fd` holds as one file. `opt_opened`, for a regular file, is
// its state when it was opened: a file that changed while it was read is
// refused before it is reported.
int import_file(Import* im, const Source& source, const std::string& shown,
                const std::string& where, const struct stat* opt_opened, FilegraphImported* out,
                OsError* opt_error) {
  im->levels.clear();
  // A file that its size shows to be one chunk is one leaf: the pool would
  // only cost the start of its threads.
  const bool one_chunk = opt_opened != nullptr &&
                         static_cast<std::uint64_t>(opt_opened->st_size) <= im->options->chunk_size;
  if (!one_chunk && !im->pool_tried && im->store->opt_put_hashed != nullptr &&
      im->options->chunk_size >= kPoolChunkMin) {
    im->pool_tried = true;
    im->pool = pool_start(kHead + im->options->chunk_size + kTail);
  }
  const int leaves = im->pool != nullptr && !one_chunk
                         ? import_leaves_pooled(im, source, where, opt_error)
                         : import_leaves(im, source, where, opt_error);
  if (leaves == 0) return 0;
  Child root{};
  if (finish(im, &root, opt_error) == 0) {
    os_error_prefix(opt_error, "%s", where.c_str());
    return 0;
  }
  if (opt_opened != nullptr && unchanged(source.fd, *opt_opened, where, opt_error) == 0) return 0;
  *out = FilegraphImported{root.cid, root.tsize, root.filesize};
  return report(im, *out, shown, where, opt_error);
}

int import_symlink(Import* im, int dirfd, const char* name, const std::string& shown,
                   const std::string& where, FilegraphImported* out, OsError* opt_error) {
  std::vector<char> target(4096);
  ssize_t len = 0;
  for (;;) {
    len = readlinkat(dirfd, name, target.data(), target.size());
    if (len < 0) {
      os_error_set_errno(opt_error, errno, "cannot read the symbolic link %s", where.c_str());
      return 0;
    }
    if (static_cast<std::size_t>(len) < target.size()) break;
    target.resize(target.size() * 2);
  }
  FilegraphRecord rec{};
  rec.type = FILEGRAPH_TYPE_SYMLINK;
  rec.data = reinterpret_cast<const unsigned char*>(target.data());
  rec.data_sz = static_cast<std::size_t>(len);
  std::size_t node_sz = 0;
  if (put_node(im, {}, &rec, &out->cid, &node_sz, opt_error) == 0) {
    os_error_prefix(opt_error, "%s", where.c_str());
    return 0;
  }
  out->tsize = node_sz;
  out->filesize = 0;
  return report(im, *out, shown, where, opt_error);
}

const char* special_kind(mode_t mode) {
  if (S_ISFIFO(mode)) return "a fifo";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  return "not a regular file";
}

int import_at(Import* im, int dirfd, const char* name, const std::string& shown,
              const std::string& where, int depth, FilegraphImported* out, OsError* opt_error);

// Refuses a directory whose node could not fit in one block whatever its
// entries hold, before any entry is stored: each link is counted at its
// smallest (the shortest CID the options give, a one-byte size).
int directory_fits(const FilegraphImportOptions* options, const std::vector<std::string>& names,
                   const std::string& where, OsError* opt_error) {
  // A version 0 CID is a bare SHA2-256 multihash; a version 1 one adds a
  // version byte and a codec byte.
  static const unsigned char kShortestCid[36] = {};
  const std::size_t cid_sz = options->cid_version == 0 ? 34 : 36;
  std::vector<FilegraphLink> links(names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    links[i] =
        FilegraphLink{kShortestCid, cid_sz, reinterpret_cast<const unsigned char*>(names[i].data()),
                      names[i].size(), 0};
  }
  FilegraphRecord rec{};
  rec.type = FILEGRAPH_TYPE_DIRECTORY;
  const std::size_t sz =
      filegraph_node_size(links.data(), links.size(), filegraph_record_size(&rec));
  if (sz <= FILEGRAPH_BLOCK_MAX) return 1;
  os_error_set(opt_error, EFBIG,
               "cannot add %s: its %zu entries need at least %zu bytes in one directory node, "
               "over the 1 MiB block limit (none of them was stored)",
               where.c_str(), names.size(), sz);
  return 0;
}

// The names in the directory open at `fd`, "." and ".." left out.
int read_names(int fd, const std::string& where, std::vector<std::string>* names,
               OsError* opt_error) {
  const int list_fd = dup(fd);
  DIR* dir = list_fd < 0 ? nullptr : fdopendir(list_fd);
  if (dir == nullptr) {
    os_error_set_errno(opt_error, errno, "cannot read the directory %s", where.c_str());
    if (list_fd >= 0) close(list_fd);
    return 0;
  }
  errno = 0;
  while (const dirent* entry = readdir(dir)) {
    const std::string entry_name = entry->d_name;
    if (entry_name != "." && entry_name != "..") names->push_back(entry_name);
    errno = 0;
  }
  const int read_errno = errno;
  closedir(dir);
  if (read_errno != 0) {
    os_error_set_errno(opt_error, read_errno, "cannot read the directory %s", where.c_str());
    return 0;
  }
  return 1;
}

int import_directory(Import* im, int fd, const std::string& shown, const std::string& where,
                     int depth, FilegraphImported* out, OsError* opt_error) {
  std::vector<std::string> names;
  if (read_names(fd, where, &names, opt_error) == 0) return 0;
  std::sort(names.begin(), names.end());  // std::string orders bytes as unsigned
  if (directory_fits(im->options, names, where, opt_error) == 0) return 0;

  std::vector<FilegraphImported> children(names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (import_at(im, fd, names[i].c_str(), shown + "/" + names[i], where + "/" + names[i],
                  depth + 1, &children[i], opt_error) == 0) {
      return 0;
    }
  }
  std::vector<FilegraphLink> links(names.size());
  std::uint64_t tsize = 0;
  for (std::size_t i = 0; i < names.size(); ++i) {
    links[i] = FilegraphLink{children[i].cid.bytes, children[i].cid.sz,
                             reinterpret_cast<const unsigned char*>(names[i].data()),
                             names[i].size(), children[i].tsize};
    tsize += children[i].tsize;
  }
  FilegraphRecord rec{};
  rec.type = FILEGRAPH_TYPE_DIRECTORY;
  std::size_t node_sz = 0;
  if (put_node(im, links, &rec, &out->cid, &node_sz, opt_error) == 0) {
    os_error_prefix(opt_error, "%s", where.c_str());
    return 0;
  }
  out->tsize = tsize + node_sz;
  out->filesize = 0;
  return report(im, *out, shown, where, opt_error);
}

int import_at(Import* im, int dirfd, const char* name, const std::string& shown,
              const std::string& where, int depth, FilegraphImported* out, OsError* opt_error) {
  struct stat st {};
  if (fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    os_error_set_errno(opt_error, errno, "cannot add %s", where.c_str());
    return 0;
  }
  if (S_ISLNK(st.st_mode)) return import_symlink(im, dirfd, name, shown, where, out, opt_error);
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    os_error_set(opt_error, EINVAL, "cannot add %s: it is %s", where.c_str(),
                 special_kind(st.st_mode));
    return 0;
  }
  if (S_ISDIR(st.st_mode)) {
    if (!im->options->recursive) {
      os_error_set(opt_error, EISDIR, "%s is a directory: add it with -r", where.c_str());
      return 0;
    }
    if (depth >= FILEGRAPH_PATH_DEPTH_MAX) {
      os_error_set(opt_error, ELOOP, "cannot add %s: directories nest more than %d deep",
                   where.c_str(), FILEGRAPH_PATH_DEPTH_MAX);
      return 0;
    }
  }
  // The name may be replaced between the look and the open: O_NONBLOCK
  // keeps the open of a fifo put there from waiting for a writer for good,
  // and what was opened is checked to be what was looked at.
  const int flags =
      O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (S_ISDIR(st.st_mode) ? O_DIRECTORY : 0);
  const int fd = openat(dirfd, name, flags);
  if (fd < 0) {
    os_error_set_errno(opt_error, errno, "cannot open %s", where.c_str());
    return 0;
  }
  struct stat opened {};
  int ok = 0;
  if (fstat(fd, &opened) != 0) {
    os_error_set_errno(opt_error, errno, "cannot add %s", where.c_str());
  } else if (opened.st_dev != st.st_dev || opened.st_ino != st.st_ino ||
             (opened.st_mode & S_IFMT) != (st.st_mode & S_IFMT)) {
    os_error_set(opt_error, EAGAIN, "cannot add %s: it changed while it was read", where.c_str());
  } else if (S_ISDIR(st.st_mode)) {
    ok = import_directory(im, fd, shown, where, depth, out, opt_error);
  } else if (fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
    os_error_set_errno(opt_error, errno, "cannot read %s", where.c_str());
  } else {
    posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    ok = import_file(im, Source{fd, nullptr, nullptr, true}, shown, where, &opened, out, opt_error);
  }
  close(fd);
  return ok;
}

// Adds the bytes of the regular files at and below `name` in `dirfd` to
// *bytes, and refuses a directory there that directory_fits refuses. What
// cannot be looked at is left to the import, which says why.
int survey_at(const FilegraphImportOptions* options, int dirfd, const char* name,
              const std::string& where, int depth, std::uint64_t* bytes, OsError* opt_error) {
  struct stat st {};
  if (fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return 1;
  if (S_ISREG(st.st_mode)) *bytes += static_cast<std::uint64_t>(st.st_size);
  if (!S_ISDIR(st.st_mode) || !options->recursive || depth >= FILEGRAPH_PATH_DEPTH_MAX) return 1;
  const int fd = openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return 1;
  std::vector<std::string> names;
  int ok = 1;
  if (read_names(fd, where, &names, nullptr) == 1) {
    ok = directory_fits(options, names, where, opt_error);
    for (std::size_t i = 0; ok && i < names.size(); ++i) {
      ok = survey_at(options, fd, names[i].c_str(), where + "/" + names[i], depth + 1, bytes,
                     opt_error);
    }
  }
  close(fd);
  return ok;
}

int options_valid(const FilegraphImportOptions* options, OsError* opt_error) {
  if (options->cid_version != 0 && options->cid_version != 1) {
    os_error_set(opt_error, EINVAL, "CID version %d: only 0 and 1 exist", options->cid_version);
    return 0;
  }
  // A size of 0 would make each read come back empty, and any file would be imported as an empty
  // one.
  if (options->chunk_size == 0 || options->chunk_size > FILEGRAPH_CHUNK_MAX) {
    os_error_set(opt_error, EINVAL, "chunk size %zu: it must be 1 to %zu bytes",
                 options->chunk_size, FILEGRAPH_CHUNK_MAX);
    return 0;
  }
  return 1;
}

// The last component of `path`, trailing slashes left out.
std::string last_component(const char* path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  const std::size_t slash = p.rfind('/');
  if (slash == std::string::npos || p.size() == 1) return p;
  return p.substr(slash + 1);
}

}  // namespace

// With these values leaves are protobuf nodes, CIDs have version 0, and directories are refused
// until recursive is set.
void filegraph_import_options_default(FilegraphImportOptions* options) {
  options->cid_version = 0;
  options->raw_leaves = 0;
  options->chunk_size = FILEGRAPH_CHUNK_DEFAULT;
  options->recursive = 0;
}

int filegraph_import_fd(const FilegraphImportOptions* options, const FilegraphStore* store, int fd,
                        const char* shown, const FilegraphImportHooks* opt_hooks,
                        FilegraphImported* out, OsError* opt_error) {
  if (options_valid(options, opt_error) == 0) return 0;
  Import im = import_new(options, store, opt_hooks);
  return finish_import(
      &im,
      import_file(&im, Source{fd, nullptr, nullptr, false}, shown, shown, nullptr, out, opt_error),
      opt_error);
}

int filegraph_import_reader(const FilegraphImportOptions* options, const FilegraphStore* store,
                            FilegraphReadFn read, void* read_cls, const char* shown,
                            const FilegraphImportHooks* opt_hooks, FilegraphImported* out,
                            OsError* opt_error) {
  if (options_valid(options, opt_error) == 0) return 0;
  Import im = import_new(options, store, opt_hooks);
  return finish_import(
      &im,
      import_file(&im, Source{-1, read, read_cls, false}, shown, shown, nullptr, out, opt_error),
      opt_error);
}

int filegraph_import_path(const FilegraphImportOptions* options, const FilegraphStore* store,
                          const char* path, const FilegraphImportHooks* opt_hooks,
                          FilegraphImported* out, OsError* opt_error) {
  if (options_valid(options, opt_error) == 0) return 0;
  Import im = import_new(options, store, opt_hooks);
  return finish_import(
      &im, import_at(&im, AT_FDCWD, path, last_component(path), path, 0, out, opt_error),
      opt_error);
}

int filegraph_import_survey(const FilegraphImportOptions* options, const char* path,
                            std::uint64_t* bytes, OsError* opt_error) {
  *bytes = 0;
  return survey_at(options, AT_FDCWD, path, path, 0, bytes, opt_error);
}
