#pragma once

// A block store in memory behind the file graph's store interface, for the
// file graph's tests: blocks by CID bytes, with counts of what was done.

#include <map>
#include <string>

#include "zavu/filegraph/store.h"

struct MemoryStore {
  std::map<std::string, std::string> blocks;  // CID bytes -> block bytes
  int puts = 0;
  int commits = 0;
  int fail_put_after = -1;  // puts allowed before every put fails (-1: never)

  static std::string key(const FilegraphCid* cid) {
    return {reinterpret_cast<const char*>(cid->bytes), cid->sz};
  }

  FilegraphStore store() { return FilegraphStore{this, put, commit, get, has}; }

  static int put(void* ctx, const unsigned char* block, std::size_t sz, int version,
                 std::uint64_t codec, FilegraphCid* cid, OsError* opt_error) {
    auto* self = static_cast<MemoryStore*>(ctx);
    if (self->fail_put_after >= 0 && self->puts >= self->fail_put_after) {
      os_error_set(opt_error, 28, "the memory store is full");
      return 0;
    }
    if (filegraph_cid_of_block(block, sz, version, codec, cid, opt_error) == 0) return 0;
    ++self->puts;
    self->blocks[key(cid)] = std::string(reinterpret_cast<const char*>(block), sz);
    return 1;
  }
  static int commit(void* ctx, OsError*) {
    ++static_cast<MemoryStore*>(ctx)->commits;
    return 1;
  }
  static int get(void* ctx, const FilegraphCid* cid, FilegraphBuffer* buf, OsError* opt_error) {
    auto* self = static_cast<MemoryStore*>(ctx);
    const auto it = self->blocks.find(key(cid));
    if (it == self->blocks.end()) {
      filegraph_store_missing(cid, opt_error);
      return 0;
    }
    if (filegraph_buffer_reserve(buf, it->second.size() + 1) == 0) return 0;
    it->second.copy(reinterpret_cast<char*>(buf->bytes), it->second.size());
    buf->sz = it->second.size();
    return 1;
  }
  static int has(void* ctx, const FilegraphCid* cid, OsError*) {
    return static_cast<MemoryStore*>(ctx)->blocks.count(key(cid)) ? 1 : 0;
  }
};
