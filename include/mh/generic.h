#pragma once

#include <cstddef>

// Layout of a multihash as this library reads and writes it:
//
//   offset 0  1 byte   hash function code          0x00-0x7f
//   offset 1  1 byte   digest length in bytes      0x00-0x7f (1-127 to be readable)
//   offset 2  n bytes  digest
//
// Both header fields are single bytes; a byte with MH_VARINT_BIT set would
// start a multi-byte varint, which is refused.

// Bytes in front of the digest: the code byte and the length byte.
inline constexpr std::size_t MH_HEADER_SIZE = 2;
// Highest function code a single code byte can hold.
inline constexpr unsigned MH_MAX_CODE = 0x7f;
// Longest digest a single length byte can announce.
inline constexpr std::size_t MH_MAX_DIGEST_LENGTH = 0x7f;
// Top bit of a header byte; set, it marks a varint continuation.
inline constexpr unsigned MH_VARINT_BIT = 0x80;
