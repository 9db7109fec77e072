// The frame codec of docs/protocol.md, sections 3 and 4.

#include "zavu/net/frame.h"

#include <cstring>

namespace {

// Most significant byte first: bytes 00 01 00 02 give 65538. Each byte is widened to 32 unsigned
// bits before its shift, because a plain byte promotes to int and 0xff shifted by 24 would not fit
// one. The caller must have checked that four bytes are there.
std::uint32_t load32(const unsigned char* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}

void store32(std::uint32_t v, unsigned char* p) {
  p[0] = static_cast<unsigned char>(v >> 24);
  p[1] = static_cast<unsigned char>(v >> 16);
  p[2] = static_cast<unsigned char>(v >> 8);
  p[3] = static_cast<unsigned char>(v);
}

// A refusal: the code and the rule, for net_frame_decode's outputs.
struct Refusal {
  std::uint32_t code;
  const char* reason;
};

// Section 4.2: a protocol name is 1 to 64 bytes of visible ASCII.
bool protocol_name_ok(const unsigned char* p, std::size_t n) {
  if (n == 0 || n > NET_FRAME_PROTOCOL_MAX) return false;
  for (std::size_t i = 0; i < n; ++i) {
    // The range leaves out space (0x20) and DEL (0x7f), and every byte from 0x80 up.
    if (p[i] < 0x21 || p[i] > 0x7e) return false;
  }
  return true;
}

// Section 4.6: a reason is printable ASCII (space included), so that it can
// be logged as it stands.
bool reason_ok(const unsigned char* p, std::size_t n) {
  // An empty reason passes without p being read, so the encoder may hand in a null pointer with
  // length 0.
  if (n > NET_FRAME_REASON_MAX) return false;
  for (std::size_t i = 0; i < n; ++i) {
    if (p[i] < 0x20 || p[i] > 0x7e) return false;
  }
  return true;
}

// The rules that the header alone decides (sections 3 and 4): null when the
// header is acceptable.
const Refusal* header_refusal(std::uint8_t type, std::uint8_t flags, std::size_t length,
                              std::uint32_t stream_field) {
  // The refusals are static because the callers keep the returned pointer, and net_frame_decode
  // passes its text on to its own caller.
  static const Refusal kUnknownType{NET_ERR_PROTOCOL, "unknown frame type"};
  static const Refusal kTooLong{NET_ERR_FRAME_SIZE, "payload longer than 16384 bytes"};
  static const Refusal kReservedBit{NET_ERR_PROTOCOL, "reserved stream id bit set"};
  static const Refusal kFlags{NET_ERR_PROTOCOL, "reserved flag set"};
  static const Refusal kNeedsStream{NET_ERR_PROTOCOL, "stream frame on stream 0"};
  static const Refusal kNeedsZero{NET_ERR_PROTOCOL, "connection frame on a stream"};
  static const Refusal kSize{NET_ERR_FRAME_SIZE, "payload of the wrong size for its type"};
  static const Refusal kEmptyData{NET_ERR_PROTOCOL, "empty DATA frame without END"};

  // The order of the tests decides which refusal is reported when several apply. The type comes
  // first because the flag, stream and size rules below depend on it. The default cases treat a
  // type that no other case names as CLOSE, so a new type needs its own case in each switch.
  if (type > NET_FRAME_CLOSE) return &kUnknownType;
  if (length > NET_FRAME_PAYLOAD_MAX) return &kTooLong;
  // Tested on the raw field, before the stream rules: a field of 0x80000000 is refused for its
  // reserved bit and not taken for a nonzero stream id.
  if ((stream_field & 0x80000000u) != 0) return &kReservedBit;
  const std::uint8_t allowed = type == NET_FRAME_DATA   ? NET_FRAME_FLAG_END
                               : type == NET_FRAME_PING ? NET_FRAME_FLAG_ACK
                                                        : 0;
  if ((flags & ~allowed) != 0) return &kFlags;
  const bool on_stream =
      type == NET_FRAME_DATA || type == NET_FRAME_OPEN || type == NET_FRAME_RESET;
  // WINDOW is in neither group, so it is accepted on stream 0 as well as on a numbered stream.
  const bool on_zero = type == NET_FRAME_PING || type == NET_FRAME_CLOSE;
  if (on_stream && stream_field == 0) return &kNeedsStream;
  if (on_zero && stream_field != 0) return &kNeedsZero;
  switch (type) {
    case NET_FRAME_DATA:
      // Without payload a DATA frame can only carry the END flag; with neither it would say
      // nothing.
      if (length == 0 && (flags & NET_FRAME_FLAG_END) == 0) return &kEmptyData;
      break;
    case NET_FRAME_OPEN:
      if (length == 0 || length > NET_FRAME_PROTOCOL_MAX) return &kSize;
      break;
    case NET_FRAME_RESET:
    case NET_FRAME_WINDOW:
      if (length != 4) return &kSize;
      break;
    case NET_FRAME_PING:
      if (length != 8) return &kSize;
      break;
    default:  // CLOSE
      // Eight fixed bytes, the code and the last stream id, then the reason, which may be empty.
      if (length < 8 || length > 8 + NET_FRAME_REASON_MAX) return &kSize;
      break;
  }
  return nullptr;
}

// The rules on the payload's content, once it is all in: null when the frame
// is acceptable, with *frame filled.
const Refusal* payload_refusal(const unsigned char* payload, std::size_t length, NetFrame* frame) {
  static const Refusal kName{NET_ERR_PROTOCOL, "protocol name not visible ASCII"};
  static const Refusal kIncrement{NET_ERR_PROTOCOL, "window increment of 0 or above 2^31-1"};
  static const Refusal kLastStream{NET_ERR_PROTOCOL, "last stream id with the reserved bit"};
  static const Refusal kReason{NET_ERR_PROTOCOL, "close reason not printable ASCII"};

  // Lengths are not tested again here. The fixed-size reads, and length - 8 for CLOSE, hold only
  // because header_refusal has accepted the same type and length first.
  switch (frame->type) {
    case NET_FRAME_DATA:
      // The frame points into the caller's input and copies nothing, so it is good only while that
      // buffer stays unchanged. No payload is given as null with size 0.
      frame->bytes = length > 0 ? payload : nullptr;
      frame->bytes_sz = length;
      break;
    case NET_FRAME_OPEN:
      if (!protocol_name_ok(payload, length)) return &kName;
      frame->bytes = payload;
      frame->bytes_sz = length;
      break;
    case NET_FRAME_RESET:
      frame->code = load32(payload);
      break;
    case NET_FRAME_WINDOW:
      frame->value = load32(payload);
      if (frame->value == 0 || frame->value > NET_FRAME_WINDOW_MAX) return &kIncrement;
      break;
    case NET_FRAME_PING:
      std::memcpy(frame->ping, payload, 8);
      break;
    default:  // CLOSE
      frame->code = load32(payload);
      frame->value = load32(payload + 4);
      if (frame->value > NET_FRAME_STREAM_MAX) return &kLastStream;
      if (!reason_ok(payload + 8, length - 8)) return &kReason;
      frame->bytes = length > 8 ? payload + 8 : nullptr;
      frame->bytes_sz = length - 8;
      break;
  }
  return nullptr;
}

}  // namespace

// Returns 1 for a whole frame, 0 when more input is needed and -1 for a refusal. The frame is
// built in a local and copied out at the end, so *frame and *used are written only on 1. Bytes
// after the frame are left alone; *used tells where the next one starts.
int net_frame_decode(const unsigned char* in, std::size_t in_sz, NetFrame* frame, std::size_t* used,
                     std::size_t* opt_need, std::uint32_t* opt_code, const char** opt_reason) {
  const Refusal* refusal = nullptr;
  NetFrame decoded{};
  std::size_t length = 0;
  if (in_sz < NET_FRAME_HEADER_SZ) {
    if (opt_need != nullptr) *opt_need = NET_FRAME_HEADER_SZ;
    return 0;
  }
  decoded.type = in[0];
  decoded.flags = in[1];
  // Big-endian: bytes 01 2c give 300.
  length = (std::size_t{in[2]} << 8) | in[3];
  const std::uint32_t stream_field = load32(in + 4);
  decoded.stream = stream_field;
  // The header is judged before its payload has arrived, so a bad one is refused at once instead
  // of after waiting for bytes it has announced.
  refusal = header_refusal(decoded.type, decoded.flags, length, stream_field);
  if (refusal == nullptr) {
    // The subtraction cannot wrap, as in_sz covers the header by now. The need reported is the
    // size of the whole frame, header included, not what is still to come.
    if (in_sz - NET_FRAME_HEADER_SZ < length) {
      if (opt_need != nullptr) *opt_need = NET_FRAME_HEADER_SZ + length;
      return 0;
    }
    refusal = payload_refusal(in + NET_FRAME_HEADER_SZ, length, &decoded);
  }
  if (refusal != nullptr) {
    if (opt_code != nullptr) *opt_code = refusal->code;
    if (opt_reason != nullptr) *opt_reason = refusal->reason;
    return -1;
  }
  *frame = decoded;
  *used = NET_FRAME_HEADER_SZ + length;
  return 1;
}

// Fixed-size types ignore bytes_sz. Nothing is validated here; net_frame_encode does that.
std::size_t net_frame_encoded_sz(const NetFrame* frame) {
  switch (frame->type) {
    case NET_FRAME_RESET:
    case NET_FRAME_WINDOW:
      return NET_FRAME_HEADER_SZ + 4;
    case NET_FRAME_PING:
      return NET_FRAME_HEADER_SZ + 8;
    case NET_FRAME_CLOSE:
      return NET_FRAME_HEADER_SZ + 8 + frame->bytes_sz;
    default:
      return NET_FRAME_HEADER_SZ + frame->bytes_sz;
  }
}

// Returns the bytes written, or 0 when the frame breaks a rule or does not fit; out is untouched
// then, since all tests come before the first write.
std::size_t net_frame_encode(const NetFrame* frame, unsigned char* out, std::size_t out_cap) {
  if (frame->bytes_sz > 0 && frame->bytes == nullptr) return 0;
  // Bounding bytes_sz before the sizes are added up keeps the sum from wrapping.
  if (frame->bytes_sz > NET_FRAME_PAYLOAD_MAX) return 0;
  const std::size_t sz = net_frame_encoded_sz(frame);
  const std::size_t length = sz - NET_FRAME_HEADER_SZ;
  // The decoder's own header rules, so that both directions agree on what is acceptable.
  if (header_refusal(frame->type, frame->flags, length, frame->stream) != nullptr) return 0;
  // The payload rules, checked on a copy laid out as the decoder will see it.
  unsigned char fixed[8] = {};
  const unsigned char* payload = frame->bytes;
  switch (frame->type) {
    case NET_FRAME_RESET:
      store32(frame->code, fixed);
      payload = fixed;
      break;
    case NET_FRAME_WINDOW:
      store32(frame->value, fixed);
      payload = fixed;
      break;
    case NET_FRAME_PING:
      std::memcpy(fixed, frame->ping, 8);
      payload = fixed;
      break;
    // CLOSE is laid out in two pieces: fixed holds its first eight bytes and the reason stays in
    // frame->bytes. That is why payload is not set here and the copy below has a branch of its
    // own.
    case NET_FRAME_CLOSE:
      store32(frame->code, fixed);
      store32(frame->value, fixed + 4);
      if (frame->value > NET_FRAME_STREAM_MAX || !reason_ok(frame->bytes, frame->bytes_sz)) {
        return 0;
      }
      break;
    default:
      break;
  }
  if (frame->type == NET_FRAME_OPEN && !protocol_name_ok(frame->bytes, frame->bytes_sz)) return 0;
  if (frame->type == NET_FRAME_WINDOW &&
      (frame->value == 0 || frame->value > NET_FRAME_WINDOW_MAX)) {
    return 0;
  }
  if (out_cap < sz) return 0;

  out[0] = frame->type;
  out[1] = frame->flags;
  // The length fits two bytes because header_refusal caps it at 16384, which is 0x4000.
  out[2] = static_cast<unsigned char>(length >> 8);
  out[3] = static_cast<unsigned char>(length);
  store32(frame->stream, out + 4);
  unsigned char* p = out + NET_FRAME_HEADER_SZ;
  if (frame->type == NET_FRAME_CLOSE) {
    std::memcpy(p, fixed, 8);
    if (frame->bytes_sz > 0) std::memcpy(p + 8, frame->bytes, frame->bytes_sz);
  } else if (length > 0) {
    std::memcpy(p, payload, length);
  }
  return sz;
}

// The code is the index, so the order of the names is part of the protocol: 2 gives FRAME_SIZE, 10
// gives CANCEL, and 11 or more gives UNKNOWN. The strings are static and must not be freed.
const char* net_error_name(std::uint32_t code) {
  static const char* const kNames[] = {
      "NONE",    "PROTOCOL", "FRAME_SIZE", "FLOW_CONTROL", "STREAM_LIMIT", "STREAM_CLOSED",
      "REFUSED", "INTERNAL", "IDLE",       "LIMIT",        "CANCEL"};
  return code < sizeof kNames / sizeof kNames[0] ? kNames[code] : "UNKNOWN";
}
