#pragma once

// The messages of the block exchange, the protocol "exchange/1" that two
// nodes speak over a stream of their connection (docs/protocol.md, section
// 11, describes every byte). On a stream, each message is a 4-byte length
// (big-endian) of what follows, a type byte and the type's body:
//
//   WANTLIST   what the sender wants: entries of a CID, a priority and
//              flags (the block, or only whether the receiver has it; a
//              DONT_HAVE wanted; cancel), the whole list or changes to it
//   HAVE       the sender holds the block of a CID
//   DONT_HAVE  the sender does not hold it
//   BLOCK      a CID and the bytes of its block
//
// The decoders are strict and bounded: they check every field of a body
// before they fill anything, and the encoders are their inverses, so that
// every message a decoder accepts encodes back to exactly its bytes. The
// functions work on caller buffers, allocate nothing and keep no state;
// decoded messages point into the decoder's input, which must outlive them.

#include <cstddef>
#include <cstdint>

#include "zavu/cid/cid_binary.h"

// EXCHANGE_PROTOCOL is the stream protocol's name.
inline constexpr char EXCHANGE_PROTOCOL[] = "exchange/1";

// Message types. Any other type is refused.
enum ExchangeMessageType : std::uint8_t {
  EXCHANGE_WANTLIST = 0x01,
  EXCHANGE_HAVE = 0x02,
  EXCHANGE_DONT_HAVE = 0x03,
  EXCHANGE_BLOCK = 0x04,
};

// EXCHANGE_LENGTH_SZ is the size of a message's length prefix.
inline constexpr std::size_t EXCHANGE_LENGTH_SZ = 4;

// EXCHANGE_BLOCK_MAX is the largest block a BLOCK carries (the block
// store's limit, 1 MiB); EXCHANGE_MESSAGE_MAX the largest length a prefix may
// give: a BLOCK's type byte, CID length byte, CID and block.
inline constexpr std::size_t EXCHANGE_BLOCK_MAX = 1048576;
inline constexpr std::size_t EXCHANGE_MESSAGE_MAX = 2 + CID_BINARY_MAX + EXCHANGE_BLOCK_MAX;

// EXCHANGE_WANTLIST_ENTRIES_MAX is the most entries of one WANTLIST.
inline constexpr std::size_t EXCHANGE_WANTLIST_ENTRIES_MAX = 1024;

// WANTLIST flags: FULL, the list replaces every want the sender had.
inline constexpr std::uint8_t EXCHANGE_LIST_FULL = 0x01;

// Entry flags: CANCEL withdraws a want (its other flags and priority are
// 0); HAVE_ONLY asks only whether the receiver holds the block (answered by
// HAVE), without it the block itself is wanted; SEND_DONT_HAVE asks for a
// DONT_HAVE when the receiver does not hold it (else it stays silent).
inline constexpr std::uint8_t EXCHANGE_ENTRY_CANCEL = 0x01;
inline constexpr std::uint8_t EXCHANGE_ENTRY_HAVE_ONLY = 0x02;
inline constexpr std::uint8_t EXCHANGE_ENTRY_SEND_DONT_HAVE = 0x04;

// One entry of a WANTLIST.
struct ExchangeWant {
  CidBinary cid;
  std::uint32_t priority;  // higher first
  std::uint8_t flags;      // EXCHANGE_ENTRY_*
};

// A decoded message. Which fields hold what depends on the type; the others
// are 0 (null for the pointers).
struct ExchangeMessage {
  std::uint8_t type;             // an ExchangeMessageType
  std::uint8_t list_flags;       // WANTLIST: EXCHANGE_LIST_*
  std::size_t entry_cnt;         // WANTLIST: entries, read with exchange_wantlist_entry
  const unsigned char* entries;  // WANTLIST: the entries' bytes within the input
  CidBinary cid;                 // HAVE, DONT_HAVE, BLOCK
  const unsigned char* block;    // BLOCK: the bytes (null when empty)
  std::size_t block_sz;
};

// exchange_message_length reads a length prefix (EXCHANGE_LENGTH_SZ bytes at
// `prefix`) into *length. Returns 1; 0 with *length untouched for 0 or more
// than EXCHANGE_MESSAGE_MAX, so that a receiver never buffers more.
[[nodiscard]] int exchange_message_length(const unsigned char* prefix, std::size_t* length);

// exchange_message_decode reads the sz bytes at `body` (what a length prefix
// announced: type byte and body) as one whole message. Returns 1 with *msg
// filled; 0 with *msg untouched and *opt_reason (may be null) set to the
// static text of the broken rule. It dispatches to the decoders below.
[[nodiscard]] int exchange_message_decode(const unsigned char* body, std::size_t sz,
                                          ExchangeMessage* msg, const char** opt_reason);

// The decoders of each type, for a body without its type byte; results as
// exchange_message_decode's.
[[nodiscard]] int exchange_wantlist_decode(const unsigned char* body, std::size_t sz,
                                           ExchangeMessage* msg, const char** opt_reason);
[[nodiscard]] int exchange_presence_decode(std::uint8_t type, const unsigned char* body,
                                           std::size_t sz, ExchangeMessage* msg,
                                           const char** opt_reason);
[[nodiscard]] int exchange_block_decode(const unsigned char* body, std::size_t sz,
                                        ExchangeMessage* msg, const char** opt_reason);

// exchange_wantlist_entry reads entry `index` (below msg->entry_cnt) of a
// decoded WANTLIST into *want. Returns 1; 0 for an index out of range.
[[nodiscard]] int exchange_wantlist_entry(const ExchangeMessage* msg, std::size_t index,
                                          ExchangeWant* want);

// exchange_wantlist_encoded_sz is the size of a whole WANTLIST message
// (prefix included) of `entry_cnt` entries with these CIDs.
std::size_t exchange_wantlist_encoded_sz(const ExchangeWant* wants, std::size_t want_cnt);

// exchange_wantlist_encode writes a whole WANTLIST message, length prefix
// first, into `out` (capacity out_cap). Returns its size; 0 with `out`
// untouched for a list the decoder would refuse (too many or no entries
// without FULL, unknown flags, a cancel with other flags or a priority, a
// malformed CID) or too little room.
[[nodiscard]] std::size_t exchange_wantlist_encode(std::uint8_t list_flags,
                                                   const ExchangeWant* wants, std::size_t want_cnt,
                                                   unsigned char* out, std::size_t out_cap);

// exchange_presence_encode writes a whole HAVE or DONT_HAVE message for *cid.
// Returns its size; 0 with `out` untouched for another type, a malformed CID
// or too little room (2 + EXCHANGE_LENGTH_SZ + CID_BINARY_MAX suffices).
[[nodiscard]] std::size_t exchange_presence_encode(std::uint8_t type, const CidBinary* cid,
                                                   unsigned char* out, std::size_t out_cap);

// exchange_block_header_encode writes the prefix, type and CID of a BLOCK
// message whose block is block_sz bytes: what goes on the stream before the
// block's bytes. Returns the header's size; 0 with `out` untouched for a
// malformed CID, a block over EXCHANGE_BLOCK_MAX or too little room
// (EXCHANGE_LENGTH_SZ + 2 + CID_BINARY_MAX suffices).
[[nodiscard]] std::size_t exchange_block_header_encode(const CidBinary* cid, std::size_t block_sz,
                                                       unsigned char* out, std::size_t out_cap);

// exchange_message_name is the static name of a type ("WANTLIST", ...), or
// "UNKNOWN".
const char* exchange_message_name(std::uint8_t type);
