#pragma once

// File records: the Data of every protobuf node of a file graph, a protobuf
// message with field 1 `Type` (varint: FILEGRAPH_TYPE_*), field 2 `Data`
// (bytes, left out when empty), field 3 `filesize` (varint) and field 4
// `blocksizes` (repeated varint, one per link: the file bytes under that
// child), in that order and no others.
//
// As for nodes there is exactly one encoding: the decoder refuses unknown
// fields, another order, a repeated field other than blocksizes, packed
// blocksizes, a present but empty Data, varints not in their shortest form or
// over 9 bytes, and values above 2^63 - 1. Which fields a Type may hold is the
// block layer's rule (block.h). Results are FilegraphReason codes (reason.h).
//
// Ownership: a decoded record's blocksizes array comes from malloc and is
// released by filegraph_record_free; `data` points into the decoded bytes.

#include <cstddef>
#include <cstdint>

#include "zavu/filegraph/reason.h"

// File record types.
inline constexpr int FILEGRAPH_TYPE_RAW = 0;
inline constexpr int FILEGRAPH_TYPE_DIRECTORY = 1;
inline constexpr int FILEGRAPH_TYPE_FILE = 2;
inline constexpr int FILEGRAPH_TYPE_METADATA = 3;
inline constexpr int FILEGRAPH_TYPE_SYMLINK = 4;
inline constexpr int FILEGRAPH_TYPE_SHARDED_DIRECTORY = 5;

struct FilegraphRecord {
  int type;                   // FILEGRAPH_TYPE_*
  const unsigned char* data;  // the Data field; null when absent
  std::size_t data_sz;
  int has_filesize;  // 1 when the filesize field is present
  std::uint64_t filesize;
  std::uint64_t* blocksizes;  // blocksize_cnt entries; malloc'd by the decoder
  std::size_t blocksize_cnt;
};

// filegraph_record_size gives the size in bytes of the encoding of *record;
// filegraph_record_data_offset where its Data bytes begin within it (the
// size when Data is empty and left out). Neither reads the data.
[[nodiscard]] std::size_t filegraph_record_size(const FilegraphRecord* record);
[[nodiscard]] std::size_t filegraph_record_data_offset(const FilegraphRecord* record);

// filegraph_record_encode writes *record into out[out_cap] and sets *out_sz.
// Data is written only when data_sz > 0, filesize only when has_filesize is 1.
// record->data may already lie in `out` at filegraph_record_data_offset (it
// is then not copied); any other overlap is not allowed. Returns FILEGRAPH_OK;
// FILEGRAPH_E_CAPACITY (out and *out_sz untouched); FILEGRAPH_E_TYPE for a
// type outside 0-5; FILEGRAPH_E_SIZE_OVERFLOW for a value above 2^63 - 1.
[[nodiscard]] int filegraph_record_encode(const FilegraphRecord* record, unsigned char* out,
                                          std::size_t out_cap, std::size_t* out_sz);

// filegraph_record_decode reads the `sz` bytes at `bytes` as one file record
// into *record. Returns FILEGRAPH_OK; FILEGRAPH_E_TRUNCATED,
// FILEGRAPH_E_VARINT, FILEGRAPH_E_FIELD, FILEGRAPH_E_ORDER,
// FILEGRAPH_E_MISSING (no Type), FILEGRAPH_E_TYPE, FILEGRAPH_E_EMPTY_DATA, or
// FILEGRAPH_E_MEMORY when the blocksizes array cannot be allocated. On
// failure *record is zeroed and nothing is allocated.
[[nodiscard]] int filegraph_record_decode(const unsigned char* bytes, std::size_t sz,
                                          FilegraphRecord* record);

// filegraph_record_free releases record->blocksizes and zeroes the record;
// safe on a zeroed or already freed record.
void filegraph_record_free(FilegraphRecord* record);
