#pragma once

// The block store's encodings of keys and values, as its header describes
// them: 8-byte big-endian sequences, varint fields, and the index's keys.
// Private to the library.

#include <leveldb/slice.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace blockstore_impl {

// The index key of the store's state record.
inline constexpr char kStateKey[] = "/meta/state";

// What the state record holds.
struct State {
  std::uint64_t count = 0;
  std::uint64_t bytes = 0;
  std::uint64_t committed_seq = 0;  // highest sequence an index entry names
};

// seq_key gives the data key of a sequence; seq_of_key reads one back.
std::string seq_key(std::uint64_t seq);
std::uint64_t seq_of_key(const leveldb::Slice& key);

// The index keys of a block, of a removal in progress and of a record.
std::string block_key(const unsigned char* multihash, std::size_t multihash_sz);
std::string trash_key(std::uint64_t seq);
std::string record_key(const char* prefix, const unsigned char* key, std::size_t key_sz);

// Appends `value` as a varint; reads `count` varints from `value`, false
// when it does not hold exactly them.
void append_varint(std::string* out, std::uint64_t value);
bool read_varints(const std::string& value, std::uint64_t* out, std::size_t count);

// The values of the state record and of a block's index entry.
std::string state_value(const State& state);
std::string index_value(std::uint64_t seq, std::uint64_t size);

}  // namespace blockstore_impl
