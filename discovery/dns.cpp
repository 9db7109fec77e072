// The DNS message decoder and writer of multicast DNS.

#include "zavu/discovery/dns.h"

#include <cstring>

namespace {

// Turns multicast DNS packets into questions and records, and builds such packets in a caller's
// buffer. Decoding checks the size and the header's counts, then carries one offset through the
// questions and the three record sections; one bad length or name refuses the whole message. Names
// are held uncompressed, as length-prefixed labels ending in a zero byte, the form that the
// comparing, splitting and writing functions share. Writing starts with dns_writer_init and
// appends; a failure stays in the writer.
constexpr std::size_t kHeaderSz = 12;

std::uint16_t get16(const unsigned char* p) {
  return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

std::uint32_t get32(const unsigned char* p) {
  return (static_cast<std::uint32_t>(p[0]) << 24) | (static_cast<std::uint32_t>(p[1]) << 16) |
         (static_cast<std::uint32_t>(p[2]) << 8) | p[3];
}

void put16(unsigned char* p, std::uint16_t v) {
  p[0] = static_cast<unsigned char>(v >> 8);
  p[1] = static_cast<unsigned char>(v);
}

// Reads the name at *at in the message of sz bytes, following compression
// pointers; each must point before the label sequence it continues, so the
// jumps strictly go backwards and end. *at moves past the name as it stands
// at its place (its pointer included), never past `end`.
bool read_name(const unsigned char* msg, std::size_t sz, std::size_t end, std::size_t* at,
               DnsName* out, const char** reason) {
  std::size_t pos = *at;
  std::size_t limit = end;   // the current sequence must lie before this
  std::size_t lowest = pos;  // a pointer must go below every place read so far
  std::size_t resume = 0;    // where the name ends at its own place, once a pointer is taken
  bool jumped = false;
  out->sz = 0;
  while (true) {
    if (pos >= limit) {
      *reason = "a name runs past its record";
      return false;
    }
    const unsigned char len = msg[pos];
    if ((len & 0xc0) == 0xc0) {
      if (pos + 1 >= limit) {
        *reason = "a compression pointer is cut";
        return false;
      }
      const std::size_t target = static_cast<std::size_t>(((len & 0x3f) << 8) | msg[pos + 1]);
      if (target >= lowest) {
        *reason = "a compression pointer does not point back";
        return false;
      }
      // Only the first pointer fixes where the name ends at its own place. A name at 40 that is
      // just the bytes c0 0c jumps to 12: resume becomes 42, limit 40 and lowest 12, so labels
      // read from 12 must end by 40 and a further pointer must go below 12.
      if (!jumped) resume = pos + 2;
      jumped = true;
      limit = lowest;  // what the pointer reaches must end before where it came from
      lowest = target;
      pos = target;
      continue;
    }
    if ((len & 0xc0) != 0) {
      *reason = "a label of an unknown type";
      return false;
    }
    if (pos + 1 + len > limit || pos + 1 + len > sz) {
      *reason = "a label runs past its record";
      return false;
    }
    // The final zero byte counts too: it arrives here as a label of length 0, is stored like the
    // others, and only then ends the loop.
    if (out->sz + 1 + len > DNS_NAME_MAX) {
      *reason = "a name longer than 255 bytes";
      return false;
    }
    out->bytes[out->sz] = len;
    std::memcpy(out->bytes + out->sz + 1, msg + pos + 1, len);
    out->sz += 1 + static_cast<std::size_t>(len);
    pos += 1 + static_cast<std::size_t>(len);
    if (len == 0) break;
  }
  *at = jumped ? resume : pos;
  return true;
}

// Reads count records and leaves *at after the last one. The caller must have checked the total of
// all sections against the records array, since nothing here bounds record_cnt.
bool read_records(const unsigned char* msg, std::size_t sz, std::size_t* at, unsigned count,
                  int section, DnsMessage* out, const char** reason) {
  for (unsigned i = 0; i < count; ++i) {
    DnsRecord& r = out->records[out->record_cnt++];
    r = DnsRecord{};
    r.section = section;
    if (!read_name(msg, sz, sz, at, &r.name, reason)) return false;
    if (sz - *at < 10) {
      *reason = "a record is cut";
      return false;
    }
    r.type = get16(msg + *at);
    r.klass = get16(msg + *at + 2);
    r.ttl = get32(msg + *at + 4);
    r.rdata_sz = get16(msg + *at + 8);
    *at += 10;
    if (r.rdata_sz > sz - *at) {
      *reason = "a record's data runs past the message";
      return false;
    }
    // Points into the caller's message, not to a copy, so the packet must outlive the records.
    r.rdata = msg + *at;
    const std::size_t data_end = *at + r.rdata_sz;
    std::size_t pos = *at;
    switch (r.type) {
      case DNS_TYPE_A:
        if (r.rdata_sz != 4) {
          *reason = "an A record's data is not 4 bytes";
          return false;
        }
        break;
      case DNS_TYPE_AAAA:
        if (r.rdata_sz != 16) {
          *reason = "an AAAA record's data is not 16 bytes";
          return false;
        }
        break;
      case DNS_TYPE_PTR:
        // The name may point back to earlier parts of the message, but its own bytes must fill the
        // data exactly.
        if (!read_name(msg, sz, data_end, &pos, &r.target, reason)) return false;
        if (pos != data_end) {
          *reason = "a PTR record's data goes on after its name";
          return false;
        }
        break;
      case DNS_TYPE_SRV:
        if (r.rdata_sz < 7) {
          *reason = "an SRV record's data is cut";
          return false;
        }
        r.srv_priority = get16(msg + pos);
        r.srv_weight = get16(msg + pos + 2);
        r.srv_port = get16(msg + pos + 4);
        pos += 6;
        if (!read_name(msg, sz, data_end, &pos, &r.target, reason)) return false;
        if (pos != data_end) {
          *reason = "an SRV record's data goes on after its target";
          return false;
        }
        break;
      case DNS_TYPE_TXT:
        while (pos < data_end) pos += 1 + static_cast<std::size_t>(msg[pos]);
        // The strings must end exactly at data_end: 5 bytes of data may hold a length of 4 and its
        // text, while a length of 5 would take pos to 6 bytes. read_announcement in core.cpp walks
        // the strings without a bounds check of its own and relies on this.
        if (pos != data_end) {
          *reason = "a TXT record's strings run past its data";
          return false;
        }
        break;
      default:
        break;  // kept as bytes
    }
    *at = data_end;
  }
  return true;
}

unsigned char lower(unsigned char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + 32) : c;
}

}  // namespace

// Returns 1, or 0 with a reason when opt_reason is given; after a failure *out may be half filled.
// On success the reason is left unwritten.
int dns_message_decode(const unsigned char* bytes, std::size_t sz, DnsMessage* out,
                       const char** opt_reason) {
  const char* reason_store = nullptr;
  const char** reason = opt_reason != nullptr ? opt_reason : &reason_store;
  if (sz > DNS_MESSAGE_MAX) {
    *reason = "a message longer than 9000 bytes";
    return 0;
  }
  if (sz < kHeaderSz) {
    *reason = "a message shorter than its header";
    return 0;
  }
  out->id = get16(bytes);
  out->flags = get16(bytes + 2);
  const unsigned qd = get16(bytes + 4);
  const unsigned an = get16(bytes + 6);
  const unsigned ns = get16(bytes + 8);
  const unsigned ar = get16(bytes + 10);
  if (qd > DNS_QUESTIONS_MAX) {
    *reason = "more than 32 questions";
    return 0;
  }
  // Each count is at most 65535, so the sum cannot wrap. It bounds record_cnt over the three
  // read_records calls below.
  if (an + ns + ar > DNS_RECORDS_MAX) {
    *reason = "more than 64 records";
    return 0;
  }
  out->question_cnt = 0;
  out->record_cnt = 0;
  std::size_t at = kHeaderSz;
  for (unsigned i = 0; i < qd; ++i) {
    DnsQuestion& q = out->questions[out->question_cnt++];
    if (!read_name(bytes, sz, sz, &at, &q.name, reason)) return 0;
    if (sz - at < 4) {
      *reason = "a question is cut";
      return 0;
    }
    q.type = get16(bytes + at);
    q.klass = get16(bytes + at + 2);
    at += 4;
  }
  // The sections follow each other without markers, so they must be read in this order with the
  // same offset carried on.
  if (!read_records(bytes, sz, &at, an, DNS_ANSWER, out, reason) ||
      !read_records(bytes, sz, &at, ns, DNS_AUTHORITY, out, reason) ||
      !read_records(bytes, sz, &at, ar, DNS_ADDITIONAL, out, reason)) {
    return 0;
  }
  if (at != sz) {
    *reason = "bytes after the last record";
    return 0;
  }
  return 1;
}

// Builds in a local, so *out is untouched on failure. The labels _udp and local become 4 _udp 5
// local 0, which is 12 bytes.
int dns_name_from_labels(const char* const* labels, std::size_t label_cnt, DnsName* out) {
  DnsName name{};
  for (std::size_t i = 0; i < label_cnt; ++i) {
    const std::size_t len = std::strlen(labels[i]);
    // An empty label would read as the end of the name; the last + 1 keeps room for the closing
    // zero byte.
    if (len == 0 || len > DNS_LABEL_MAX || name.sz + 1 + len + 1 > DNS_NAME_MAX) return 0;
    name.bytes[name.sz] = static_cast<unsigned char>(len);
    std::memcpy(name.bytes + name.sz + 1, labels[i], len);
    name.sz += 1 + len;
  }
  name.bytes[name.sz++] = 0;
  *out = name;
  return 1;
}

int dns_name_equal(const DnsName* a, const DnsName* b) {
  if (a->sz != b->sz) return 0;
  // The length bytes are below 64 and so never letters: one loop compares both.
  for (std::size_t i = 0; i < a->sz; ++i) {
    if (lower(a->bytes[i]) != lower(b->bytes[i])) return 0;
  }
  return 1;
}

// Returns the label's length, or -1 for the root name, for a buffer too small, or for a label with
// a zero byte inside, which as a C string would look shorter than it is.
int dns_name_first_label(const DnsName* name, char* out, std::size_t out_cap) {
  if (name->sz < 2 || name->bytes[0] == 0) return -1;
  const std::size_t len = name->bytes[0];
  if (len + 1 > out_cap || std::memchr(name->bytes + 1, 0, len) != nullptr) return -1;
  std::memcpy(out, name->bytes + 1, len);
  out[len] = '\0';
  return static_cast<int>(len);
}

// The name must be well formed, as skip is not checked against its size. memmove allows out to be
// name itself.
int dns_name_rest(const DnsName* name, DnsName* out) {
  if (name->sz < 2 || name->bytes[0] == 0) return 0;
  const std::size_t skip = 1 + static_cast<std::size_t>(name->bytes[0]);
  out->sz = name->sz - skip;
  std::memmove(out->bytes, name->bytes + skip, out->sz);
  return 1;
}

void dns_writer_init(DnsWriter* w, unsigned char* buf, std::size_t cap, std::uint16_t id,
                     std::uint16_t flags) {
  w->buf = buf;
  w->cap = cap < DNS_MESSAGE_MAX ? cap : DNS_MESSAGE_MAX;
  w->sz = 0;
  w->failed = cap < kHeaderSz;
  if (w->failed) return;
  std::memset(buf, 0, kHeaderSz);
  put16(buf, id);
  put16(buf + 2, flags);
  w->sz = kHeaderSz;
}

namespace {

// Failure sticks: after one write that did not fit, later ones are refused too, so nothing follows
// a gap and the caller need only look at failed at the end. sz stays within cap, so the
// subtraction cannot wrap.
bool room(DnsWriter* w, std::size_t n) {
  if (w->failed || w->cap - w->sz < n) {
    w->failed = 1;
    return false;
  }
  return true;
}

// The counts live in the header itself: questions at 4, answers at 6, authority at 8, additional
// at 10.
void count_up(DnsWriter* w, std::size_t offset) {
  put16(w->buf + offset, static_cast<std::uint16_t>(get16(w->buf + offset) + 1));
}

}  // namespace

int dns_write_question(DnsWriter* w, const DnsName* name, std::uint16_t type, std::uint16_t klass) {
  if (!room(w, name->sz + 4)) return 0;
  std::memcpy(w->buf + w->sz, name->bytes, name->sz);
  w->sz += name->sz;
  put16(w->buf + w->sz, type);
  put16(w->buf + w->sz + 2, klass);
  w->sz += 4;
  count_up(w, 4);
  return 1;
}

// Appends whatever the section, so the caller must write answers before authority and authority
// before additional records, the order in which a message is read. Names are written whole,
// without pointers.
int dns_write_record(DnsWriter* w, int section, const DnsName* name, std::uint16_t type,
                     std::uint16_t klass, std::uint32_t ttl, const unsigned char* rdata,
                     std::size_t rdata_sz) {
  if (rdata_sz > 0xffff || !room(w, name->sz + 10 + rdata_sz)) {
    w->failed = 1;
    return 0;
  }
  unsigned char* p = w->buf + w->sz;
  std::memcpy(p, name->bytes, name->sz);
  p += name->sz;
  put16(p, type);
  put16(p + 2, klass);
  put16(p + 4, static_cast<std::uint16_t>(ttl >> 16));
  put16(p + 6, static_cast<std::uint16_t>(ttl));
  put16(p + 8, static_cast<std::uint16_t>(rdata_sz));
  if (rdata_sz > 0) std::memcpy(p + 10, rdata, rdata_sz);
  w->sz += name->sz + 10 + rdata_sz;
  count_up(w, section == DNS_ANSWER ? 6 : section == DNS_AUTHORITY ? 8 : 10);
  return 1;
}
