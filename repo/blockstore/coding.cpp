/*
 * Turns the store's numbers and structs into the byte strings kept in LevelDB, and back. Values
 * are bare runs of varints with no tag or field count, so the readers tell one form from another
 * by how many fields fill the value exactly. A writer and its reader must therefore change
 * together. The functions share no state.
 */
#include "repo/blockstore/coding.h"

#include "mh/varint.h"
#include "zavu/repo/blockstore/blockstore.h"

namespace blockstore_impl {

std::string seq_key(std::uint64_t seq) {
  std::string key(8, '\0');
  // Filled from the last byte back, so that LevelDB's default bytewise order is numeric order: 258
  // becomes six zero bytes, then 1 and 2.
  for (int i = 7; i >= 0; --i) {
    key[static_cast<std::size_t>(i)] = static_cast<char>(seq & 0xff);
    seq >>= 8;
  }
  return key;
}

std::uint64_t seq_of_key(const leveldb::Slice& key) {
  std::uint64_t seq = 0;
  for (std::size_t i = 0; i < 8 && i < key.size(); ++i) {
    // Without the cast a byte of 0x80 or more could sign-extend and overwrite the higher bits.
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
  // Bytes left over are a failure too, though `out` is already filled by then.
  return at == value.size();
}

std::string state_value(const State& state) {
  std::string value;
  append_varint(&value, state.count);
  append_varint(&value, state.bytes);
  append_varint(&value, state.committed_seq);
  // A store without packs keeps the form its first version wrote.
  if (state.pack != 0) {
    append_varint(&value, state.pack);
    append_varint(&value, state.pack_end);
  }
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

std::string entry_value(const Entry& entry) {
  if (entry.seq != 0) return index_value(entry.seq, entry.size);
  std::string value;
  // The 0 stands where a sequence would: size 5 at offset 40 of pack 2 is written as 0, 5, 2, 40.
  append_varint(&value, 0);
  append_varint(&value, entry.size);
  append_varint(&value, entry.pack);
  append_varint(&value, entry.offset);
  return value;
}

bool read_entry(const std::string& value, Entry* entry) {
  std::uint64_t fields[4] = {0, 0, 0, 0};
  // A pack entry fails here on its leftover bytes, and the four-field read below starts again from
  // the first.
  if (read_varints(value, fields, 2)) {
    if (fields[0] == 0) return false;  // sequences begin at 1
    *entry = Entry{fields[0], fields[1], 0, 0};
    return true;
  }
  if (!read_varints(value, fields, 4) || fields[0] != 0 || fields[2] == 0) return false;
  *entry = Entry{0, fields[1], fields[2], fields[3]};
  return true;
}

bool read_state(const std::string& value, State* state) {
  std::uint64_t fields[5] = {0, 0, 0, 0, 0};
  // After a three-field value the last two fields are still 0, meaning no pack.
  if (!read_varints(value, fields, 3) && !read_varints(value, fields, 5)) return false;
  *state = State{fields[0], fields[1], fields[2], fields[3], fields[4]};
  return true;
}

std::string pack_live_key(std::uint64_t pack) {
  std::string key(kPackLivePrefix);
  key += seq_key(pack);
  return key;
}

std::string pack_live_value(const PackLive& live) {
  std::string value;
  append_varint(&value, live.count);
  append_varint(&value, live.bytes);
  return value;
}

std::string record_key(const char* prefix, const unsigned char* key, std::size_t key_sz) {
  std::string full(prefix);
  // Appended by length, as a binary key may hold zero bytes; the prefix ends at its first.
  full.append(reinterpret_cast<const char*>(key), key_sz);
  return full;
}

}  // namespace blockstore_impl
