#pragma once

// DNS messages as multicast DNS carries them (RFC 1035 section 4, RFC 6762):
// a strict, bounded decoder and a small writer for the records local
// discovery sends.
//
// The decoder takes any bytes (a packet from anyone on the link): names are
// read through their compression pointers, each of which must point before
// the place it is read from, so that no loop or forward jump is followed; a
// name is at most 255 bytes in its wire form, a label at most 63; the counts
// of questions and records are bounded; every record's data must end where
// its length says, and the message where its last record does. Names keep
// their bytes as they are (any byte may stand in a label); they are compared
// without regard to ASCII case.
//
// The functions work on caller buffers and allocate nothing. Decoded records
// point into the decoder's input, which must outlive them.

#include <cstddef>
#include <cstdint>

// DNS_MESSAGE_MAX is the largest message read or written (RFC 6762 section
// 17: a multicast DNS packet of at most 9000 bytes).
inline constexpr std::size_t DNS_MESSAGE_MAX = 9000;
// DNS_NAME_MAX is the longest name in wire form, its root label included.
inline constexpr std::size_t DNS_NAME_MAX = 255;
inline constexpr std::size_t DNS_LABEL_MAX = 63;
// The most questions and records (answers, authority and additional ones
// together) a message may carry; one with more is refused.
inline constexpr unsigned DNS_QUESTIONS_MAX = 32;
inline constexpr unsigned DNS_RECORDS_MAX = 64;

enum DnsType : std::uint16_t {
  DNS_TYPE_A = 1,
  DNS_TYPE_PTR = 12,
  DNS_TYPE_TXT = 16,
  DNS_TYPE_AAAA = 28,
  DNS_TYPE_SRV = 33,
  DNS_TYPE_ANY = 255,
};
inline constexpr std::uint16_t DNS_CLASS_IN = 1;
// The top bit of a question's class asks for a unicast answer, of a
// record's class that caches flush older records of the name (RFC 6762).
inline constexpr std::uint16_t DNS_CLASS_TOP_BIT = 0x8000;
// The QR bit of the header's flags: the message is a response.
inline constexpr std::uint16_t DNS_FLAG_RESPONSE = 0x8000;
inline constexpr std::uint16_t DNS_FLAG_AUTHORITATIVE = 0x0400;

// A name in uncompressed wire form: labels, each its length byte and bytes,
// then the root label 0. sz counts every byte, the root label included.
struct DnsName {
  std::size_t sz;
  unsigned char bytes[DNS_NAME_MAX];
};

struct DnsQuestion {
  DnsName name;
  std::uint16_t type;
  std::uint16_t klass;  // with DNS_CLASS_TOP_BIT as sent
};

enum DnsSection { DNS_ANSWER = 0, DNS_AUTHORITY = 1, DNS_ADDITIONAL = 2 };

struct DnsRecord {
  DnsName name;
  int section;  // a DnsSection
  std::uint16_t type;
  std::uint16_t klass;  // with DNS_CLASS_TOP_BIT as sent
  std::uint32_t ttl;
  const unsigned char* rdata;  // into the message
  std::size_t rdata_sz;
  // PTR: the name pointed at; SRV: the target. Empty (sz 0) otherwise.
  DnsName target;
  std::uint16_t srv_priority, srv_weight, srv_port;  // SRV only
};

struct DnsMessage {
  std::uint16_t id;
  std::uint16_t flags;
  unsigned question_cnt;
  DnsQuestion questions[DNS_QUESTIONS_MAX];
  unsigned record_cnt;
  DnsRecord records[DNS_RECORDS_MAX];
};

// dns_message_decode reads the message of sz bytes at `bytes` into *out.
// Returns 1; 0 with the reason (a static text) in *opt_reason and *out in
// an unspecified state for anything malformed or beyond the bounds above.
// A/AAAA data must be 4/16 bytes, SRV data 6 bytes and a name, PTR data a
// name, TXT data a sequence of length-prefixed strings, each exactly filling
// the record.
[[nodiscard]] int dns_message_decode(const unsigned char* bytes, std::size_t sz, DnsMessage* out,
                                     const char** opt_reason);

// dns_name_from_labels makes *out from label_cnt labels (each 1 to 63 bytes,
// any bytes, NUL-terminated texts), the root label added. Returns 1; 0 with
// *out untouched when a label is empty or too long or the name too long.
[[nodiscard]] int dns_name_from_labels(const char* const* labels, std::size_t label_cnt,
                                       DnsName* out);

// dns_name_equal returns 1 when the names are the same, ASCII letters
// compared without regard to case; else 0.
int dns_name_equal(const DnsName* a, const DnsName* b);

// dns_name_first_label copies the first label of *name into `out`
// (capacity out_cap) with a NUL after it. Returns its length; -1 with `out`
// untouched when the name has no label, the label does not fit or holds a
// NUL byte.
int dns_name_first_label(const DnsName* name, char* out, std::size_t out_cap);

// dns_name_rest sets *out to *name without its first label. Returns 1; 0
// with *out untouched when the name has no label.
int dns_name_rest(const DnsName* name, DnsName* out);

// A message being written: dns_writer_init, then the questions and records
// in section order with the header's counts kept up to date. Each call
// returns 1, or 0 once the capacity is exceeded (the writer stays failed and
// writes nothing more). Names are written uncompressed.
struct DnsWriter {
  unsigned char* buf;
  std::size_t cap;
  std::size_t sz;
  int failed;
};

void dns_writer_init(DnsWriter* w, unsigned char* buf, std::size_t cap, std::uint16_t id,
                     std::uint16_t flags);
int dns_write_question(DnsWriter* w, const DnsName* name, std::uint16_t type, std::uint16_t klass);
// dns_write_record writes a record with the rdata_sz bytes at rdata in
// `section`; sections must come in order (answers, authority, additional).
int dns_write_record(DnsWriter* w, int section, const DnsName* name, std::uint16_t type,
                     std::uint16_t klass, std::uint32_t ttl, const unsigned char* rdata,
                     std::size_t rdata_sz);
