#include "repo/blockstore/coding.h"

#include "mh/varint.h"
#include "zavu/repo/blockstore/blockstore.h"

namespace blockstore_impl {

std::string seq_key(std::uint64_t seq) {
  std::string key(8, '\0');
  for (int i = 7; i >= 0; --i) {
    key[static_cast<std::size_t>(i)] = static_cast<char>(seq & 0xff);
    seq >>= 8;
  }
  return key;
}

std::uint64_t seq_of_key(const leveldb::Slice& key) {
  std::uint64_t seq = 0;
  for (std::size_t i = 0; i < 8 && i < key.size(); ++i) {
    seq = (seq << 8) | static_cast<unsigned char>(key[i]);
  }
  return seq;
}

std::string block_key(const unsigned char* multihash, std::size_t multihash_sz) {
  std::string key(BLOCKSTORE_PREFIX_BLOCKS);
  key.append(reinterpret_cast<const char*>(multihash), multihash_sz);
  return key;
}

void append_varint(std::string* out, std::uint64_t value) {
  unsigned char buffer[MH_VARINT_MAX_SIZE];
  const int n = mh_varint_encode(value, buffer, sizeof buffer);
  if (n > 0) out->append(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(n));
}

bool read_varints(const std::string& value, std::uint64_t* out, std::size_t count) {
  std::size_t at = 0;
  const auto* bytes = reinterpret_cast<const unsigned char*>(value.data());
  for (std::size_t i = 0; i < count; ++i) {
    const int n = mh_varint_decode(bytes + at, value.size() - at, &out[i]);
    if (n <= 0) return false;
    at += static_cast<std::size_t>(n);
  }
  return at == value.size();
}

std::string state_value(const State& state) {
  std::string value;
  append_varint(&value, state.count);
  append_varint(&value, state.bytes);
  append_varint(&value, state.committed_seq);
  return value;
}

std::string trash_key(std::uint64_t seq) {
  std::string key(BLOCKSTORE_PREFIX_TRASH);
  key += seq_key(seq);
  return key;
}

std::string index_value(std::uint64_t seq, std::uint64_t size) {
  std::string value;
  append_varint(&value, seq);
  append_varint(&value, size);
  return value;
}

std::string record_key(const char* prefix, const unsigned char* key, std::size_t key_sz) {
  std::string full(prefix);
  full.append(reinterpret_cast<const char*>(key), key_sz);
  return full;
}

}  // namespace blockstore_impl
