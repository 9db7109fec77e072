#pragma once

// The frames of a peer connection: the unit in which two nodes speak to each
// other once their TLS session is up. docs/protocol.md describes every byte;
// the section numbers below are that document's.
//
// A frame is an 8-byte header (type, flags, payload length, stream id; all
// integers big-endian) and a payload of at most NET_FRAME_PAYLOAD_MAX bytes
// whose layout the type fixes (section 4). net_frame_decode is the one strict
// decoder: it checks the header and the payload of every type before it
// fills anything, and net_frame_encode is its inverse, so that every frame
// the decoder accepts encodes back to exactly the bytes it took.
//
// The functions work on caller buffers, allocate nothing and keep no state.
// Decoded frames point into the decoder's input, which must outlive them.

#include <cstddef>
#include <cstdint>

// NET_FRAME_HEADER_SZ is the size of a frame header (section 3).
inline constexpr std::size_t NET_FRAME_HEADER_SZ = 8;

// NET_FRAME_PAYLOAD_MAX is the largest payload of any frame (section 3): one
// TLS record's worth of plaintext, so that a frame never waits on a second
// record and a small frame queued behind a large one waits at most 16 KiB.
inline constexpr std::size_t NET_FRAME_PAYLOAD_MAX = 16384;

// NET_FRAME_SIZE_MAX is the largest frame: header and payload.
inline constexpr std::size_t NET_FRAME_SIZE_MAX = NET_FRAME_HEADER_SZ + NET_FRAME_PAYLOAD_MAX;

// NET_FRAME_PROTOCOL_MAX is the longest protocol name an OPEN frame carries
// (section 4.2), NET_FRAME_REASON_MAX the longest reason of a CLOSE frame
// (section 4.6).
inline constexpr std::size_t NET_FRAME_PROTOCOL_MAX = 64;
inline constexpr std::size_t NET_FRAME_REASON_MAX = 256;

// NET_FRAME_STREAM_MAX is the largest stream id: the top bit of the field is
// reserved and always 0.
inline constexpr std::uint32_t NET_FRAME_STREAM_MAX = 0x7fffffff;

// NET_FRAME_WINDOW_MAX is the largest flow-control window and increment
// (section 5).
inline constexpr std::uint32_t NET_FRAME_WINDOW_MAX = 0x7fffffff;

// Frame types (section 4). Any other type is refused: a new type comes with a
// new protocol version in the TLS application protocol name.
enum NetFrameType : std::uint8_t {
  NET_FRAME_DATA = 0x00,    // stream bytes
  NET_FRAME_OPEN = 0x01,    // opens a stream for a named protocol
  NET_FRAME_RESET = 0x02,   // ends a stream at once, with an error code
  NET_FRAME_WINDOW = 0x03,  // grants flow-control credit
  NET_FRAME_PING = 0x04,    // keep-alive and round-trip time
  NET_FRAME_CLOSE = 0x05,   // ends the connection, with an error code and reason
};

// Flags (section 4): END on DATA ends the sender's half of the stream, ACK on
// PING marks the answer. Every other bit of every type is reserved and 0.
inline constexpr std::uint8_t NET_FRAME_FLAG_END = 0x01;
inline constexpr std::uint8_t NET_FRAME_FLAG_ACK = 0x01;

// Error codes carried by RESET and CLOSE (section 7). A receiver treats a
// code it does not know as NET_ERR_INTERNAL.
enum NetErrorCode : std::uint32_t {
  NET_ERR_NONE = 0,           // graceful close or cancelled stream
  NET_ERR_PROTOCOL = 1,       // a frame broke a rule of the protocol
  NET_ERR_FRAME_SIZE = 2,     // a payload longer than allowed or of the wrong size
  NET_ERR_FLOW_CONTROL = 3,   // more data than the window allowed
  NET_ERR_STREAM_LIMIT = 4,   // more open streams than allowed
  NET_ERR_STREAM_CLOSED = 5,  // a frame on a stream after it ended
  NET_ERR_REFUSED = 6,        // the stream's protocol is not served
  NET_ERR_INTERNAL = 7,       // the sender failed on its own
  NET_ERR_IDLE = 8,           // nothing was heard for the idle timeout
  NET_ERR_LIMIT = 9,          // the node is at its connection limit
  NET_ERR_CANCEL = 10,        // the stream is no longer wanted
};

// NetFrame is one decoded frame. Which fields hold what depends on the type;
// the others are 0 (null for `bytes`).
struct NetFrame {
  std::uint8_t type;           // a NetFrameType
  std::uint8_t flags;          // NET_FRAME_FLAG_* of the type
  std::uint32_t stream;        // stream id; 0 for PING and CLOSE
  const unsigned char* bytes;  // DATA: the stream bytes; OPEN: the protocol name;
                               // CLOSE: the reason (printable ASCII); else null
  std::size_t bytes_sz;        // bytes at `bytes`
  std::uint32_t code;          // RESET, CLOSE: the error code
  std::uint32_t value;         // WINDOW: the increment; CLOSE: the last stream id
  unsigned char ping[8];       // PING: the opaque data the answer echoes
};

// net_frame_decode reads the frame at the start of the in_sz bytes at `in`.
// Returns:
//   1  with *frame filled (pointing into `in`) and *used set to the frame's
//      size, NET_FRAME_HEADER_SZ + payload; bytes after it are not read;
//   0  when the bytes are a valid beginning of a frame but end before it
//      does (a header cut short, or a payload shorter than its length):
//      *frame and *used untouched; *opt_need, when not null, receives the
//      size of the whole frame once the header is in, else the header size;
//  -1  when the frame is refused: *opt_code (when not null) receives the
//      error code to close the connection with (NET_ERR_FRAME_SIZE for a
//      payload longer than NET_FRAME_PAYLOAD_MAX or of the wrong size for
//      its type, NET_ERR_PROTOCOL for everything else), *opt_reason the
//      static text of the broken rule; *frame and *used untouched.
// A length above NET_FRAME_PAYLOAD_MAX is refused from the header alone, so
// that a peer cannot make a receiver wait for or buffer more.
[[nodiscard]] int net_frame_decode(const unsigned char* in, std::size_t in_sz, NetFrame* frame,
                                   std::size_t* used, std::size_t* opt_need,
                                   std::uint32_t* opt_code, const char** opt_reason);

// net_frame_encoded_sz returns the size net_frame_encode writes for *frame:
// NET_FRAME_HEADER_SZ plus the payload its type gives (DATA, OPEN: bytes_sz;
// RESET, WINDOW: 4; PING: 8; CLOSE: 8 + bytes_sz). It does not check the frame.
std::size_t net_frame_encoded_sz(const NetFrame* frame);

// net_frame_encode writes *frame into `out`, whose capacity is out_cap bytes.
// Returns the frame's size; returns 0 with `out` untouched when the frame is
// one net_frame_decode would refuse (the same rules: an unknown type or flag,
// a stream id that the type forbids, a payload too long, an empty protocol
// name, a reason that is not printable ASCII, a window increment of 0, ...)
// or when out_cap is smaller than net_frame_encoded_sz.
[[nodiscard]] std::size_t net_frame_encode(const NetFrame* frame, unsigned char* out,
                                           std::size_t out_cap);

// net_error_name returns the static upper-case name of an error code
// ("PROTOCOL", "FLOW_CONTROL", ...), or "UNKNOWN" for one not listed above.
const char* net_error_name(std::uint32_t code);
