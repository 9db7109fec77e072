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

// What the state record holds. A store written before pack files has the
// first three fields only; its pack fields read as 0 (no pack committed).
struct State {
  std::uint64_t count = 0;
  std::uint64_t bytes = 0;
  std::uint64_t committed_seq = 0;  // highest sequence an index entry names
  std::uint64_t pack = 0;           // highest pack an index entry names, 0 for none
  std::uint64_t pack_end = 0;       // the end of the last record committed in that pack
};

// Where a block's bytes are: in data/ under a sequence, or in a pack file.
struct Entry {
  std::uint64_t seq = 0;     // its key in data/; 0 for a block in a pack
  std::uint64_t size = 0;    // the block's bytes
  std::uint64_t pack = 0;    // the pack's number, for seq 0
  std::uint64_t offset = 0;  // where the block's bytes begin in the pack
};

// The blocks and bytes an index entry names in one pack.
struct PackLive {
  std::uint64_t count = 0;
  std::uint64_t bytes = 0;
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

// The values of the state record and of a block's index entry, and their
// readers: false for a value that is neither form.
std::string state_value(const State& state);
std::string index_value(std::uint64_t seq, std::uint64_t size);
std::string entry_value(const Entry& entry);
bool read_state(const std::string& value, State* state);
bool read_entry(const std::string& value, Entry* entry);

// The index key of a pack's live record, "/meta/pack/" + 8-byte number,
// and its value: varint(blocks) varint(bytes) its index entries name.
inline constexpr char kPackLivePrefix[] = "/meta/pack/";
std::string pack_live_key(std::uint64_t pack);
std::string pack_live_value(const PackLive& live);

}  // namespace blockstore_impl
