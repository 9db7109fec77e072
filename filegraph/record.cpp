/*
 * Encodes and decodes the record that describes a file or directory: its type, then optional data,
 * an optional file size and any number of blocksizes, in that order. Sizing and encoding apply the
 * same presence tests, so the computed size is what gets written. Decoding walks the bytes twice,
 * to count the blocksizes and then to store them. A decoded record owns its blocksizes array,
 * while its data points into the input, which must outlive it.
 */
#include "zavu/filegraph/record.h"

#include <cstdlib>
#include <cstring>

#include "filegraph/wire.h"

namespace {

namespace wire = filegraph_wire;

constexpr unsigned kType = 1;
constexpr unsigned kData = 2;
constexpr unsigned kFilesize = 3;
constexpr unsigned kBlocksizes = 4;

bool type_known(std::uint64_t type) {
  return type <= static_cast<std::uint64_t>(FILEGRAPH_TYPE_SHARDED_DIRECTORY);
}

// Walks the record once; with `sizes` null it only counts the blocksizes.
int walk_record(const unsigned char* bytes, std::size_t sz, FilegraphRecord* record,
                std::uint64_t* sizes) {
  static constexpr unsigned kTypes[] = {wire::kVarint, wire::kLengthDelimited, wire::kVarint,
                                        wire::kVarint};
  wire::Reader r{bytes, bytes + sz};
  unsigned last = 0;  // the number of the last field read
  std::size_t cnt = 0;
  while (!wire::at_end(r)) {
    std::uint64_t key = 0;
    int reason = wire::read_varint(&r, &key);
    if (reason != FILEGRAPH_OK) return reason;
    const std::uint64_t number = key >> 3;
    // Tested first, as number indexes kTypes. Each blocksize comes as its own varint field: key 34
    // is number 4 with wire type 2, and is refused as an unknown field.
    if (number < 1 || number > 4 || (key & 7) != kTypes[number - 1]) return FILEGRAPH_E_FIELD;
    // Numbers may not go down, and only blocksizes may repeat. After filesize (3), a data field
    // (2) or a second filesize is an order error.
    if (number < last || (number == last && number != kBlocksizes)) return FILEGRAPH_E_ORDER;
    if (last == 0 && number != kType) return FILEGRAPH_E_MISSING;
    last = static_cast<unsigned>(number);

    std::uint64_t value = 0;
    if (number == kData) {
      reason = wire::read_bytes(&r, &record->data, &record->data_sz);
      if (reason != FILEGRAPH_OK) return reason;
      // Size 0 stands for no data field at all, and the encoder then leaves the field out, so an
      // empty one is refused.
      if (record->data_sz == 0) return FILEGRAPH_E_EMPTY_DATA;
      continue;
    }
    reason = wire::read_varint(&r, &value);
    if (reason != FILEGRAPH_OK) return reason;
    if (number == kType) {
      // Checked while still 64 bits wide, before the cast to int could cut off high bits.
      if (!type_known(value)) return FILEGRAPH_E_TYPE;
      record->type = static_cast<int>(value);
    } else if (number == kFilesize) {
      // The flag tells a file size of 0 from an absent one.
      record->has_filesize = 1;
      record->filesize = value;
    } else {
      // sizes needs room for the count found by an earlier walk of the same bytes.
      if (sizes != nullptr) sizes[cnt] = value;
      ++cnt;
    }
  }
  // Only empty input gets here with no field read, and it lacks the required type.
  if (last == 0) return FILEGRAPH_E_MISSING;
  record->blocksize_cnt = cnt;
  return FILEGRAPH_OK;
}

}  // namespace

std::size_t filegraph_record_size(const FilegraphRecord* record) {
  std::size_t sz = wire::varint_field_size(kType, static_cast<std::uint64_t>(record->type));
  if (record->data_sz > 0) sz += wire::bytes_field_size(kData, record->data_sz);
  if (record->has_filesize) sz += wire::varint_field_size(kFilesize, record->filesize);
  for (std::size_t i = 0; i < record->blocksize_cnt; ++i) {
    sz += wire::varint_field_size(kBlocksizes, record->blocksizes[i]);
  }
  return sz;
}

// Gives the place where the encoder puts the data bytes; fields after the data do not affect it.
// For a one-byte type value and 200 data bytes it is 2 + (203 - 200) = 5.
std::size_t filegraph_record_data_offset(const FilegraphRecord* record) {
  std::size_t offset = wire::varint_field_size(kType, static_cast<std::uint64_t>(record->type));
  if (record->data_sz > 0)
    offset += wire::bytes_field_size(kData, record->data_sz) - record->data_sz;
  return offset;
}

int filegraph_record_encode(const FilegraphRecord* record, unsigned char* out, std::size_t out_cap,
                            std::size_t* out_sz) {
  // All checks come before the first write, so a refused record leaves out and out_sz untouched.
  if (record->type < 0 || !type_known(static_cast<std::uint64_t>(record->type))) {
    return FILEGRAPH_E_TYPE;
  }
  if (record->has_filesize && record->filesize > wire::kValueMax) return FILEGRAPH_E_SIZE_OVERFLOW;
  for (std::size_t i = 0; i < record->blocksize_cnt; ++i) {
    if (record->blocksizes[i] > wire::kValueMax) return FILEGRAPH_E_SIZE_OVERFLOW;
  }
  const std::size_t sz = filegraph_record_size(record);
  if (sz > out_cap) return FILEGRAPH_E_CAPACITY;

  unsigned char* p = wire::write_varint(out, wire::tag(kType, wire::kVarint));
  p = wire::write_varint(p, static_cast<std::uint64_t>(record->type));
  if (record->data_sz > 0) {
    p = wire::write_varint(p, wire::tag(kData, wire::kLengthDelimited));
    p = wire::write_varint(p, record->data_sz);
    // Data already placed at filegraph_record_data_offset in out is left where it is.
    if (p != record->data) std::memcpy(p, record->data, record->data_sz);
    p += record->data_sz;
  }
  if (record->has_filesize) {
    p = wire::write_varint(p, wire::tag(kFilesize, wire::kVarint));
    p = wire::write_varint(p, record->filesize);
  }
  for (std::size_t i = 0; i < record->blocksize_cnt; ++i) {
    p = wire::write_varint(p, wire::tag(kBlocksizes, wire::kVarint));
    p = wire::write_varint(p, record->blocksizes[i]);
  }
  *out_sz = sz;
  return FILEGRAPH_OK;
}

// Builds the result in a local and leaves record empty on failure. An earlier record is
// overwritten without being freed, so it must be freed first.
int filegraph_record_decode(const unsigned char* bytes, std::size_t sz, FilegraphRecord* record) {
  FilegraphRecord decoded{};
  int reason = walk_record(bytes, sz, &decoded, nullptr);
  if (reason == FILEGRAPH_OK && decoded.blocksize_cnt > 0) {
    decoded.blocksizes =
        static_cast<std::uint64_t*>(std::malloc(decoded.blocksize_cnt * sizeof(std::uint64_t)));
    if (decoded.blocksizes == nullptr) {
      reason = FILEGRAPH_E_MEMORY;
    } else {
      // The second walk needs a record to write to; this one is dropped, and decoded keeps the
      // fields and count of the first walk.
      FilegraphRecord again{};
      reason = walk_record(bytes, sz, &again, decoded.blocksizes);
    }
  }
  if (reason != FILEGRAPH_OK) {
    // Still null when the first walk or the allocation failed, which free accepts.
    std::free(decoded.blocksizes);
    *record = FilegraphRecord{};
    return reason;
  }
  *record = decoded;
  return FILEGRAPH_OK;
}

void filegraph_record_free(FilegraphRecord* record) {
  // data is not freed, as after decoding it points into the caller's bytes.
  std::free(record->blocksizes);
  *record = FilegraphRecord{};
}
