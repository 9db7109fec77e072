#pragma once

// A Cid record as the CID targets see it: a sentinel that a refused call
// must leave as it was, and the fields every accepted version 0 text or
// multihash gives.

#include <cstddef>

#include "zavu/cid/cid.h"

namespace zavu_fuzz {

inline unsigned char cid_marker = 0;

inline Cid sentinel_cid() { return Cid{7, 'x', &cid_marker, 99}; }

inline bool is_sentinel(const Cid& cid) {
  return cid.version == 7 && cid.codec == 'x' && cid.hash == &cid_marker && cid.hash_length == 99;
}

inline bool is_v0_protobuf(const Cid& cid, std::size_t hash_length) {
  return cid.version == 0 && cid.codec == static_cast<char>(CID_PROTOBUF) &&
         cid.hash_length == hash_length;
}

}  // namespace zavu_fuzz
