#pragma once

// Protobuf wire primitives shared by the file graph's codecs: varints as
// LEB128 (7 bits per byte, low group first), at most 9 bytes and 63 bits, in
// their shortest form, and length-delimited fields. Private to the library.

#include <cstddef>
#include <cstdint>

#include "mh/varint.h"
#include "zavu/filegraph/reason.h"

namespace filegraph_wire {

inline constexpr std::uint64_t kValueMax = (std::uint64_t{1} << 63) - 1;

// Wire types.
inline constexpr unsigned kVarint = 0;
inline constexpr unsigned kLengthDelimited = 2;

// tag gives the key of field `number` with wire type `type`.
constexpr std::uint64_t tag(unsigned number, unsigned type) { return (number << 3) | type; }

// A cursor over bytes being decoded.
struct Reader {
  const unsigned char* p;
  const unsigned char* end;
};

inline bool at_end(const Reader& r) { return r.p == r.end; }

// read_varint reads one varint at r->p into *value and moves past it: the
// multihash library's varint, whose rules these are. Returns FILEGRAPH_OK,
// FILEGRAPH_E_TRUNCATED or FILEGRAPH_E_VARINT (too long, or not in its
// shortest form); on failure r and *value are unchanged.
inline int read_varint(Reader* r, std::uint64_t* value) {
  const int n = mh_varint_decode(r->p, static_cast<std::size_t>(r->end - r->p), value);
  if (n == MH_E_TRUNCATED) return FILEGRAPH_E_TRUNCATED;
  if (n < 0) return FILEGRAPH_E_VARINT;
  r->p += n;
  return FILEGRAPH_OK;
}

// read_bytes reads a varint length and that many bytes, which must all be
// there. Returns FILEGRAPH_OK with *data pointing at them, or the varint's
// refusal or FILEGRAPH_E_TRUNCATED; on failure nothing changes.
inline int read_bytes(Reader* r, const unsigned char** data, std::size_t* sz) {
  Reader probe = *r;
  std::uint64_t length = 0;
  const int reason = read_varint(&probe, &length);
  if (reason != FILEGRAPH_OK) return reason;
  if (length > static_cast<std::uint64_t>(probe.end - probe.p)) return FILEGRAPH_E_TRUNCATED;
  *data = probe.p;
  *sz = static_cast<std::size_t>(length);
  r->p = probe.p + length;
  return FILEGRAPH_OK;
}

// varint_size gives the bytes of the varint of `value`.
inline std::size_t varint_size(std::uint64_t value) {
  std::size_t n = 1;
  while (value >= 0x80) {
    value >>= 7;
    ++n;
  }
  return n;
}

// write_varint writes the varint of `value` at `out` and returns the byte
// after it.
inline unsigned char* write_varint(unsigned char* out, std::uint64_t value) {
  while (value >= 0x80) {
    *out++ = static_cast<unsigned char>(value | 0x80);
    value >>= 7;
  }
  *out++ = static_cast<unsigned char>(value);
  return out;
}

// Sizes of whole fields: key, then the value.
inline std::size_t varint_field_size(unsigned number, std::uint64_t value) {
  return varint_size(tag(number, kVarint)) + varint_size(value);
}
inline std::size_t bytes_field_size(unsigned number, std::size_t sz) {
  return varint_size(tag(number, kLengthDelimited)) + varint_size(sz) + sz;
}

}  // namespace filegraph_wire
