#pragma once

// Checks and readers shared by the binary and text operations of the CID
// module. Internal: not installed.

#include <cstddef>
#include <cstdint>

#include "zavu/cid/cid.h"
#include "zavu/multibase/multibase.h"

namespace zavu_cid {

// The refusals of the multibase decoder that CID text keeps as reasons of
// its own, with the text's prefix as value; their messages are the
// multibase module's.
struct TextReason {
  int cid;
  int multibase;
};
inline constexpr TextReason kTextReasons[] = {
    {CID_E_BAD_LENGTH, MULTIBASE_E_BAD_LENGTH},
    {CID_E_WRONG_CASE, MULTIBASE_E_WRONG_CASE},
    {CID_E_PADDING, MULTIBASE_E_PADDING},
    {CID_E_TRAILING_BITS, MULTIBASE_E_TRAILING_BITS},
};

// Fills *opt_error (when not null) and returns 0.
int fail(CidError* opt_error, int reason, std::size_t offset, std::uint64_t value);

// Whether the `size` bytes at `mh` are a SHA2-256 multihash with a 32-byte
// digest, the whole of a version 0 CID.
bool is_v0_multihash(const unsigned char* mh, std::size_t size);

// Whether version, codec and multihash make a CID: 1, or 0 with the reason
// (offsets inside the multihash are moved by base_offset).
int check_parts(int version, std::uint64_t codec, const unsigned char* multihash, std::size_t size,
                std::size_t base_offset, CidError* opt_error);

// Whether `cid` is a CID record: 1, or 0 with CID_E_UNSUPPORTED_VERSION or
// CID_E_BAD_RECORD.
int check_record(const Cid* cid, CidError* opt_error);

// The size of the binary form of `cid`, a record check_record accepted.
std::size_t bytes_size(const Cid* cid);

// Writes the binary form of `cid`, a record check_record accepted, as the
// bytes_size(cid) bytes at out.
void write_bytes(const Cid* cid, unsigned char* out);

// Reads a binary CID from the start of the `size` bytes at `bytes`; `whole`
// refuses bytes after it. On success *used (when not null) gets its size.
int read_bytes(const unsigned char* bytes, std::size_t size, bool whole, Cid* cid,
               std::size_t* used, CidError* opt_error);

}  // namespace zavu_cid
