/*
 * Converts exchange messages between wire bytes and structs. A receiver reads the length prefix
 * first, then passes the body without that prefix to exchange_message_decode, which picks a
 * decoder from the type byte. Decoded entries and block data point into the caller's body, so that
 * buffer must outlive the message, and wantlist entries are unpacked one at a time on request. The
 * encoders write the prefix themselves and return the bytes written, or 0 on refusal. Both
 * directions apply the same checks to wantlist entries.
 */
#include "zavu/exchange/message.h"

#include <cstring>

namespace {

// Bits outside this mask are reserved, and an entry that sets one is refused in both directions.
constexpr std::uint8_t kEntryFlags =
    EXCHANGE_ENTRY_CANCEL | EXCHANGE_ENTRY_HAVE_ONLY | EXCHANGE_ENTRY_SEND_DONT_HAVE;
// An entry's fixed part: flags (1), priority (4), CID length (1).
constexpr std::size_t kEntryFixed = 6;

std::uint32_t get32(const unsigned char* p) {
  // Each byte is widened before shifting, because a plain byte promotes to signed int and 0x80 <<
  // 24 would not fit in it.
  return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
         static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}

void put32(unsigned char* p, std::uint32_t v) {
  p[0] = static_cast<unsigned char>(v >> 24);
  p[1] = static_cast<unsigned char>(v >> 16);
  p[2] = static_cast<unsigned char>(v >> 8);
  p[3] = static_cast<unsigned char>(v);
}

// Returns false so that callers can refuse in one statement; in the functions returning int it
// becomes 0. Reasons are string literals, so the caller never frees them.
bool refuse(const char** opt_reason, const char* reason) {
  if (opt_reason != nullptr) *opt_reason = reason;
  return false;
}

// Reads a CID length byte and that many bytes of a whole binary CID at
// in[*at], advancing *at.
bool read_cid(const unsigned char* in, std::size_t sz, std::size_t* at, CidBinary* cid,
              const char** opt_reason) {
  if (*at >= sz) return refuse(opt_reason, "the body ends before a CID's length");
  const std::size_t len = in[*at];
  if (len == 0 || len > CID_BINARY_MAX) return refuse(opt_reason, "a CID length out of range");
  // Subtracting from sz cannot wrap, since *at < sz was checked above. With sz 10 and *at 4, at
  // most 5 CID bytes remain.
  if (sz - *at - 1 < len) return refuse(opt_reason, "the body ends inside a CID");
  if (cid_binary_parse(in + *at + 1, len, nullptr) == 0) {
    return refuse(opt_reason, "a malformed CID");
  }
  std::memcpy(cid->bytes, in + *at + 1, len);
  cid->sz = len;
  *at += 1 + len;
  return true;
}

// A CANCEL must stand alone, with no other flag and priority 0. The CID is parsed again here
// because the encoder passes in wants that never went through read_cid.
bool entry_valid(const ExchangeWant& want) {
  if ((want.flags & ~kEntryFlags) != 0) return false;
  if ((want.flags & EXCHANGE_ENTRY_CANCEL) != 0 &&
      (want.flags != EXCHANGE_ENTRY_CANCEL || want.priority != 0)) {
    return false;
  }
  return want.cid.sz > 0 && want.cid.sz <= CID_BINARY_MAX &&
         cid_binary_parse(want.cid.bytes, want.cid.sz, nullptr) == 1;
}

}  // namespace

// Needs four readable bytes at prefix. The length counts everything after the prefix: 00 00 00 26
// means 38 bytes, such as a HAVE with its type, CID length and a 36-byte CID. On refusal *length
// is left alone.
int exchange_message_length(const unsigned char* prefix, std::size_t* length) {
  const std::uint32_t n = get32(prefix);
  if (n == 0 || n > EXCHANGE_MESSAGE_MAX) return 0;
  *length = n;
  return 1;
}

int exchange_wantlist_decode(const unsigned char* body, std::size_t sz, ExchangeMessage* msg,
                             const char** opt_reason) {
  if (sz < 3) return refuse(opt_reason, "a WANTLIST shorter than its header");
  const std::uint8_t list_flags = body[0];
  if ((list_flags & ~EXCHANGE_LIST_FULL) != 0) {
    return refuse(opt_reason, "a reserved WANTLIST flag set");
  }
  // The count is big-endian, so bytes 01 02 mean 258 entries.
  const std::size_t count = static_cast<std::size_t>(body[1]) << 8 | body[2];
  if (count > EXCHANGE_WANTLIST_ENTRIES_MAX) return refuse(opt_reason, "too many WANTLIST entries");
  // Zero entries are accepted only with the FULL flag.
  if (count == 0 && list_flags != EXCHANGE_LIST_FULL) {
    return refuse(opt_reason, "an empty WANTLIST that is not FULL");
  }
  std::size_t at = 3;
  for (std::size_t i = 0; i < count; ++i) {
    // The loop keeps at <= sz, so the subtraction cannot wrap. Checking all six fixed bytes here
    // also covers the flag and priority reads below.
    if (sz - at < kEntryFixed) return refuse(opt_reason, "the body ends inside an entry");
    ExchangeWant want{};
    want.flags = body[at];
    want.priority = get32(body + at + 1);
    // Stops on the CID length byte, the sixth fixed byte, because read_cid consumes it itself.
    at += 5;
    if (!read_cid(body, sz, &at, &want.cid, opt_reason)) return 0;
    if ((want.flags & ~kEntryFlags) != 0) return refuse(opt_reason, "a reserved entry flag set");
    // The CID and the reserved bits have already passed, so the CANCEL rule is the only check in
    // entry_valid that can still fail, which is why the reason names it.
    if (!entry_valid(want)) return refuse(opt_reason, "a CANCEL with other flags or a priority");
  }
  if (at != sz) return refuse(opt_reason, "bytes after the last entry");
  // The result is built locally and copied out last, so a refused body leaves *msg unchanged.
  ExchangeMessage out{};
  out.type = EXCHANGE_WANTLIST;
  out.list_flags = list_flags;
  out.entry_cnt = count;
  out.entries = count > 0 ? body + 3 : nullptr;
  *msg = out;
  return 1;
}

int exchange_presence_decode(std::uint8_t type, const unsigned char* body, std::size_t sz,
                             ExchangeMessage* msg, const char** opt_reason) {
  // The type is checked here too, since this function can be called without going through
  // exchange_message_decode.
  if (type != EXCHANGE_HAVE && type != EXCHANGE_DONT_HAVE) {
    return refuse(opt_reason, "not a HAVE or DONT_HAVE");
  }
  ExchangeMessage out{};
  std::size_t at = 0;
  if (!read_cid(body, sz, &at, &out.cid, opt_reason)) return 0;
  if (at != sz) return refuse(opt_reason, "bytes after the CID");
  out.type = type;
  *msg = out;
  return 1;
}

int exchange_block_decode(const unsigned char* body, std::size_t sz, ExchangeMessage* msg,
                          const char** opt_reason) {
  ExchangeMessage out{};
  std::size_t at = 0;
  if (!read_cid(body, sz, &at, &out.cid, opt_reason)) return 0;
  // Whatever follows the CID is the block, so no separate block length is read. An empty block is
  // accepted and gets a null pointer with size 0.
  if (sz - at > EXCHANGE_BLOCK_MAX) return refuse(opt_reason, "a block over 1 MiB");
  out.type = EXCHANGE_BLOCK;
  out.block_sz = sz - at;
  out.block = out.block_sz > 0 ? body + at : nullptr;
  *msg = out;
  return 1;
}

int exchange_message_decode(const unsigned char* body, std::size_t sz, ExchangeMessage* msg,
                            const char** opt_reason) {
  if (sz == 0) return refuse(opt_reason, "an empty message");
  if (sz > EXCHANGE_MESSAGE_MAX) return refuse(opt_reason, "a message over the size limit");
  switch (body[0]) {
    case EXCHANGE_WANTLIST:
      return exchange_wantlist_decode(body + 1, sz - 1, msg, opt_reason);
    case EXCHANGE_HAVE:
    case EXCHANGE_DONT_HAVE:
      return exchange_presence_decode(body[0], body + 1, sz - 1, msg, opt_reason);
    case EXCHANGE_BLOCK:
      return exchange_block_decode(body + 1, sz - 1, msg, opt_reason);
    default:
      return refuse(opt_reason, "an unknown message type");
  }
}

// Entries vary in length, so each lookup walks from the first one and reading a whole list by
// index takes quadratic time. The walk has no bounds checks of its own and relies on msg coming
// from exchange_wantlist_decode with its body still alive.
int exchange_wantlist_entry(const ExchangeMessage* msg, std::size_t index, ExchangeWant* want) {
  if (msg->type != EXCHANGE_WANTLIST || index >= msg->entry_cnt) return 0;
  // Entries were checked by the decoder; walk to the one asked for.
  const unsigned char* p = msg->entries;
  // p[5] is the CID length. With 36-byte CIDs each step is 42 bytes, so index 2 starts 84 bytes
  // in.
  for (std::size_t i = 0; i < index; ++i) p += kEntryFixed + p[5];
  ExchangeWant out{};
  out.flags = p[0];
  out.priority = get32(p + 1);
  out.cid.sz = p[5];
  std::memcpy(out.cid.bytes, p + kEntryFixed, out.cid.sz);
  *want = out;
  return 1;
}

std::size_t exchange_wantlist_encoded_sz(const ExchangeWant* wants, std::size_t want_cnt) {
  // The 4 covers the type, the list flags and the two count bytes. One want with a 36-byte CID
  // comes to 4 + 4 + 42 = 50 bytes.
  std::size_t n = EXCHANGE_LENGTH_SZ + 4;
  for (std::size_t i = 0; i < want_cnt; ++i) n += kEntryFixed + wants[i].cid.sz;
  return n;
}

std::size_t exchange_wantlist_encode(std::uint8_t list_flags, const ExchangeWant* wants,
                                     std::size_t want_cnt, unsigned char* out,
                                     std::size_t out_cap) {
  if ((list_flags & ~EXCHANGE_LIST_FULL) != 0 || want_cnt > EXCHANGE_WANTLIST_ENTRIES_MAX ||
      (want_cnt == 0 && list_flags != EXCHANGE_LIST_FULL)) {
    return 0;
  }
  // All wants are checked before the first write, so a refusal leaves out untouched. It also
  // bounds each CID size before the total is summed and the size is cast to one byte.
  for (std::size_t i = 0; i < want_cnt; ++i) {
    if (!entry_valid(wants[i])) return 0;
  }
  const std::size_t total = exchange_wantlist_encoded_sz(wants, want_cnt);
  if (total > out_cap) return 0;
  // The prefix does not count itself: a 50-byte message carries 46.
  put32(out, static_cast<std::uint32_t>(total - EXCHANGE_LENGTH_SZ));
  out[4] = EXCHANGE_WANTLIST;
  out[5] = list_flags;
  out[6] = static_cast<unsigned char>(want_cnt >> 8);
  out[7] = static_cast<unsigned char>(want_cnt);
  std::size_t at = 8;
  for (std::size_t i = 0; i < want_cnt; ++i) {
    out[at] = wants[i].flags;
    put32(out + at + 1, wants[i].priority);
    out[at + 5] = static_cast<unsigned char>(wants[i].cid.sz);
    std::memcpy(out + at + kEntryFixed, wants[i].cid.bytes, wants[i].cid.sz);
    at += kEntryFixed + wants[i].cid.sz;
  }
  return total;
}

namespace {

// Writes the prefix, type, CID length and CID. tail_sz is added to the prefix but those bytes are
// neither written nor counted in the result. For a 36-byte CID and a 1000-byte block the prefix
// says 1038 and the return value is 42.
std::size_t cid_message_header(std::uint8_t type, const CidBinary* cid, std::size_t tail_sz,
                               unsigned char* out, std::size_t out_cap) {
  if (cid->sz == 0 || cid->sz > CID_BINARY_MAX ||
      cid_binary_parse(cid->bytes, cid->sz, nullptr) == 0) {
    return 0;
  }
  const std::size_t header = EXCHANGE_LENGTH_SZ + 2 + cid->sz;
  if (header > out_cap) return 0;
  put32(out, static_cast<std::uint32_t>(2 + cid->sz + tail_sz));
  out[4] = type;
  out[5] = static_cast<unsigned char>(cid->sz);
  std::memcpy(out + 6, cid->bytes, cid->sz);
  return header;
}

}  // namespace

std::size_t exchange_presence_encode(std::uint8_t type, const CidBinary* cid, unsigned char* out,
                                     std::size_t out_cap) {
  if (type != EXCHANGE_HAVE && type != EXCHANGE_DONT_HAVE) return 0;
  return cid_message_header(type, cid, 0, out, out_cap);
}

// The caller must send exactly block_sz bytes of block data right after this header, or the prefix
// will not match the stream. out needs room for the header only.
std::size_t exchange_block_header_encode(const CidBinary* cid, std::size_t block_sz,
                                         unsigned char* out, std::size_t out_cap) {
  if (block_sz > EXCHANGE_BLOCK_MAX) return 0;
  return cid_message_header(EXCHANGE_BLOCK, cid, block_sz, out, out_cap);
}

const char* exchange_message_name(std::uint8_t type) {
  switch (type) {
    case EXCHANGE_WANTLIST:
      return "WANTLIST";
    case EXCHANGE_HAVE:
      return "HAVE";
    case EXCHANGE_DONT_HAVE:
      return "DONT_HAVE";
    case EXCHANGE_BLOCK:
      return "BLOCK";
    default:
      return "UNKNOWN";
  }
}
