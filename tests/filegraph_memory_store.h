#pragma once

// A block store in memory behind the file graph's store interface, for the
// file graph's and the gateway's tests: blocks by CID bytes, with counts of
// what was done, safe for the gateway's threads (a test changes `blocks`
// only between requests); and
// crafted nodes stored under made-up CIDs (the store does not check that a
// block hashes to its CID), so that graphs no honest importer makes (cycles,
// forged sizes, hostile names) can be built.

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "zavu/filegraph/node.h"
#include "zavu/filegraph/record.h"
#include "zavu/filegraph/store.h"

struct MemoryStore {
  std::mutex mutex;                           // held by the store's functions
  std::map<std::string, std::string> blocks;  // CID bytes -> block bytes
  int puts = 0;
  int hashed_puts = 0;  // of them, puts of a block handed over with its multihash
  int commits = 0;
  std::vector<std::string> put_order;  // CID bytes of every block put, in order
  int puts_since_commit = 0;
  int most_puts_between_commits = 0;
  mutable int gets = 0;
  int sends = 0;            // blocks written whole by send
  int fail_put_after = -1;  // puts allowed before every put fails (-1: never)

  static std::string key(const CidBinary* cid) {
    return {reinterpret_cast<const char*>(cid->bytes), cid->sz};
  }

  // With `hashed`, the importer hashes blocks on its pool and hands them over
  // with their multihash, which put_hashed checks against the block. With
  // `sends`, readers may pass raw leaves to send instead of getting them.
  FilegraphStore store(bool hashed = true, bool sending = false) {
    return FilegraphStore{this,
                          put,
                          commit,
                          get,
                          has,
                          hashed ? put_hashed : nullptr,
                          sending ? size : nullptr,
                          sending ? send : nullptr};
  }

  static int put(void* ctx, const unsigned char* block, std::size_t sz, int version,
                 std::uint64_t codec, CidBinary* cid, OsError* opt_error) {
    auto* self = static_cast<MemoryStore*>(ctx);
    const std::lock_guard lock(self->mutex);
    if (self->fail_put_after >= 0 && self->puts >= self->fail_put_after) {
      os_error_set(opt_error, 28, "the memory store is full");
      return 0;
    }
    if (filegraph_cid_of_block(block, sz, version, codec, cid, opt_error) == 0) return 0;
    ++self->puts;
    self->put_order.push_back(key(cid));
    self->most_puts_between_commits =
        std::max(self->most_puts_between_commits, ++self->puts_since_commit);
    self->blocks[key(cid)] = std::string(reinterpret_cast<const char*>(block), sz);
    return 1;
  }
  static int put_hashed(void* ctx, const unsigned char* block, std::size_t sz,
                        const unsigned char* multihash, std::size_t multihash_sz, int version,
                        std::uint64_t codec, CidBinary* cid, OsError* opt_error) {
    CidBinary named{};
    if (filegraph_cid_of_multihash(multihash, multihash_sz, version, codec, &named, opt_error) ==
        0) {
      return 0;
    }
    if (put(ctx, block, sz, version, codec, cid, opt_error) == 0) return 0;
    {
      const std::lock_guard lock(static_cast<MemoryStore*>(ctx)->mutex);
      ++static_cast<MemoryStore*>(ctx)->hashed_puts;
    }
    if (key(cid) == key(&named)) return 1;
    os_error_set(opt_error, 22, "a block handed over with another block's multihash");
    return 0;
  }
  static int commit(void* ctx, OsError*) {
    auto* self = static_cast<MemoryStore*>(ctx);
    const std::lock_guard lock(self->mutex);
    ++self->commits;
    self->puts_since_commit = 0;
    return 1;
  }
  // The bytes of the block *cid, under the mutex; null when it is missing
  // (with the store's message).
  const std::string* find(const CidBinary* cid, OsError* opt_error) const {
    const auto it = blocks.find(key(cid));
    if (it != blocks.end()) return &it->second;
    filegraph_store_missing(cid, opt_error);
    return nullptr;
  }
  static int get(void* ctx, const CidBinary* cid, FilegraphBuffer* buf, OsError* opt_error) {
    auto* self = static_cast<MemoryStore*>(ctx);
    const std::lock_guard lock(self->mutex);
    ++self->gets;
    const std::string* block = self->find(cid, opt_error);
    if (block == nullptr || filegraph_buffer_reserve(buf, block->size() + 1) == 0) return 0;
    block->copy(reinterpret_cast<char*>(buf->bytes), block->size());
    buf->sz = block->size();
    return 1;
  }
  static int size(void* ctx, const CidBinary* cid, std::uint64_t* out, OsError* opt_error) {
    auto* self = static_cast<MemoryStore*>(ctx);
    const std::lock_guard lock(self->mutex);
    const std::string* block = self->find(cid, opt_error);
    if (block == nullptr) return 0;
    *out = block->size();
    return 1;
  }
  static int send(void* ctx, const CidBinary* cid, int fd, OsError* opt_error) {
    auto* self = static_cast<MemoryStore*>(ctx);
    const std::lock_guard lock(self->mutex);
    const std::string* block = self->find(cid, opt_error);
    if (block == nullptr) return 0;
    ++self->sends;
    if (write(fd, block->data(), block->size()) != static_cast<ssize_t>(block->size())) {
      os_error_set(opt_error, errno, "cannot write");
      return 0;
    }
    return 1;
  }
  static int has(void* ctx, const CidBinary* cid, OsError*) {
    auto* self = static_cast<MemoryStore*>(ctx);
    const std::lock_guard lock(self->mutex);
    return self->blocks.count(key(cid)) ? 1 : 0;
  }
};

// A made-up version 0 CID, the digest filled with `n`.
inline CidBinary fake_cid(unsigned char n) {
  CidBinary cid{};
  cid.bytes[0] = 0x12;
  cid.bytes[1] = 0x20;
  std::memset(cid.bytes + 2, n, 32);
  cid.sz = 34;
  return cid;
}

struct CraftedLink {
  CidBinary cid;
  std::string name;
  std::uint64_t tsize;
  std::uint64_t blocksize;
};

// Encodes a node of Type `type` over `children` with `data` and stores it
// under `cid`; returns the block's size.
inline std::size_t put_node(MemoryStore* mem, const CidBinary& cid, int type,
                            const std::vector<CraftedLink>& children, const std::string& data = "",
                            std::uint64_t* opt_filesize = nullptr) {
  std::vector<FilegraphLink> links;
  std::vector<std::uint64_t> sizes;
  std::uint64_t filesize = data.size();
  for (const CraftedLink& c : children) {
    links.push_back({c.cid.bytes, c.cid.sz, reinterpret_cast<const unsigned char*>(c.name.data()),
                     c.name.size(), c.tsize});
    sizes.push_back(c.blocksize);
    filesize += c.blocksize;
  }
  FilegraphRecord rec{};
  rec.type = type;
  rec.data = reinterpret_cast<const unsigned char*>(data.data());
  rec.data_sz = data.size();
  if (type == FILEGRAPH_TYPE_FILE) {
    rec.has_filesize = 1;
    rec.filesize = opt_filesize ? *opt_filesize : filesize;
    rec.blocksizes = sizes.data();
    rec.blocksize_cnt = sizes.size();
  }
  std::vector<unsigned char> record(filegraph_record_size(&rec));
  std::size_t written = 0;
  EXPECT_EQ(filegraph_record_encode(&rec, record.data(), record.size(), &written), FILEGRAPH_OK);
  std::vector<unsigned char> node(filegraph_node_size(links.data(), links.size(), record.size()));
  EXPECT_EQ(filegraph_node_encode(links.data(), links.size(), record.data(), record.size(),
                                  node.data(), node.size(), &written),
            FILEGRAPH_OK);
  mem->blocks[MemoryStore::key(&cid)] = std::string(node.begin(), node.end());
  return node.size();
}
