// Local discovery without sockets: the DNS decoder against malformed and
// hostile messages (a reason per row), names with every byte written and read
// back, compressed names read; the node's records as another responder reads
// them; queries answered at most once a second; announcements of other
// nodes checked (peer id, network) and their addresses dialed within the
// bounds, once per interval each; the same over IPv6 (AAAA, /ip6/ addresses
// within the interface's networks, link-local ones with its scope).

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "kestro/crypto/encoding/base58.h"
#include "zavu/discovery/dns.h"
#include "zavu/discovery/mdns.h"
#include "zavu/net/address.h"

namespace {

using Bytes = std::vector<unsigned char>;

// A valid peer id, different for each n: a SHA2-256 multihash in Base58.
std::string peer_id(unsigned n) {
  // The first two bytes are the multihash prefix: the code for SHA2-256 and the digest length,
  // 0x20 = 32. The digest itself is no real hash, just a run of consecutive bytes: n = 1 gives 7,
  // 8 and so on up to 38.
  unsigned char mh[34] = {0x12, 0x20};
  for (int i = 0; i < 32; ++i)
    mh[2 + i] = static_cast<unsigned char>(n * 7 + static_cast<unsigned>(i));
  unsigned char text[64];
  unsigned char* out = text;
  std::size_t sz = sizeof text;
  // The encoder is handed a pointer to the buffer and its capacity. The result is then read as a C
  // string, so the text must end in a NUL within the 64 bytes; 34 bytes take about 46 Base58
  // digits.
  EXPECT_EQ(kestro_crypto_encoding_base58_encode(mh, sizeof mh, &out, &sz), 1);
  return std::string(reinterpret_cast<char*>(text));
}

// The message id is 0 and the high byte of each count is fixed at 0, so counts must stay below
// 256. Flags of 0 make a query, 0x8400 an authoritative response. The header takes 12 bytes, so
// the first name starts at offset 12, which is what the compression pointers written by hand below
// count from.
Bytes header(unsigned flags, unsigned qd, unsigned an, unsigned ns = 0, unsigned ar = 0) {
  return {0,
          0,
          static_cast<unsigned char>(flags >> 8),
          static_cast<unsigned char>(flags),
          0,
          static_cast<unsigned char>(qd),
          0,
          static_cast<unsigned char>(an),
          0,
          static_cast<unsigned char>(ns),
          0,
          static_cast<unsigned char>(ar)};
}

void append(Bytes* b, const Bytes& more) { b->insert(b->end(), more.begin(), more.end()); }

// The labels of a name as wire bytes, root label included.
Bytes name(const std::vector<std::string>& labels) {
  // The length goes out as one unchecked byte. Callers keep labels within 63 bytes, since a length
  // of 64 would be 0x40 and its top two bits would be read as a label type.
  Bytes b;
  for (const std::string& l : labels) {
    b.push_back(static_cast<unsigned char>(l.size()));
    b.insert(b.end(), l.begin(), l.end());
  }
  b.push_back(0);
  return b;
}

// A record's fixed part: type, class IN, TTL 120, the data's length.
Bytes fixed(unsigned type, std::size_t rdlen) {
  // Only the low byte of the type is written, which is enough for types below 256. The time to
  // live sits at indexes 4 to 7, where announcement() patches it. rdlen is what the record claims,
  // and several cases below follow it with more or fewer bytes on purpose.
  return {0,
          static_cast<unsigned char>(type),
          0,
          1,
          0,
          0,
          0,
          120,
          static_cast<unsigned char>(rdlen >> 8),
          static_cast<unsigned char>(rdlen)};
}

// The decoder reports one reason per message, so each case is well formed up to the single rule it
// breaks. Reasons are compared as whole strings, and rewording one in the decoder means changing
// it here too.
TEST(DnsDecode, RefusesMalformedMessagesWithTheirReason) {
  struct Case {
    const char* what;
    Bytes bytes;
    const char* reason;
  };
  std::vector<Case> cases;
  // A DNS header is 12 bytes, so 11 is the longest input that is still too short for one.
  cases.push_back({"cut header", Bytes(11, 0), "a message shorter than its header"});
  // No question follows the header, so this reason can only come out if the count is checked
  // before the first question is read.
  cases.push_back({"too many questions", header(0, 33, 0), "more than 32 questions"});
  // The limit is on the three record sections together: 30 + 20 + 15 = 65, while no single count
  // exceeds 64.
  cases.push_back({"too many records", header(0x8400, 0, 30, 20, 15), "more than 64 records"});
  {
    Bytes b = header(0, 1, 0);
    // The top two bits of a length byte give its type: 00 is a plain label, 11 a pointer. 0x40 has
    // 01, which is neither.
    append(&b, {0x40, 0, 0, 12, 0, 1});
    cases.push_back({"label type 01", b, "a label of an unknown type"});
  }
  {
    Bytes b = header(0, 1, 0);
    append(&b, {0xc0, 12, 0, 12, 0, 1});  // points at itself
    cases.push_back({"pointer to itself", b, "a compression pointer does not point back"});
  }
  {
    Bytes b = header(0, 1, 0);
    append(&b, {0xc0, 14, 0, 0, 0, 12, 0, 1});  // points forward
    cases.push_back({"pointer forward", b, "a compression pointer does not point back"});
  }
  {
    // Name at 12: "a" then a pointer to 12 (a loop through a label).
    Bytes b = header(0, 1, 0);
    // The pointer stands at offset 14 and its target, 12, does lie before it. It is still refused,
    // because 12 is where this very name began: a target has to lie before the start of the part
    // being read, not merely before the pointer.
    append(&b, {1, 'a', 0xc0, 12, 0, 12, 0, 1});
    cases.push_back({"pointer loop", b, "a compression pointer does not point back"});
  }
  {
    // Five names, each four 60-byte labels... kept short: each name is a
    // 60-byte label and a pointer to the one before; the fifth is 300 bytes.
    Bytes b = header(0, 5, 0);
    // Every name adds a 61-byte label to the one before, so the expanded names take 62, 123, 184,
    // 245 and 306 bytes and the fifth is the first to pass 255. The pointers all lead to an
    // earlier name, so the rule about pointing back is kept and the length alone is at fault.
    std::size_t previous = 0;
    for (int i = 0; i < 5; ++i) {
      const std::size_t at = b.size();
      b.push_back(60);
      b.insert(b.end(), 60, static_cast<unsigned char>('a' + i));
      if (i == 0) {
        b.push_back(0);
      } else {
        // A pointer is 14 bits of offset under two set bits. The second name points at the first,
        // at offset 12, and so ends in 0xc0 0x0c.
        b.push_back(static_cast<unsigned char>(0xc0 | (previous >> 8)));
        b.push_back(static_cast<unsigned char>(previous));
      }
      append(&b, {0, 12, 0, 1});
      previous = at;
    }
    cases.push_back({"name over 255 bytes", b, "a name longer than 255 bytes"});
  }
  {
    Bytes b = header(0, 1, 0);
    // The label claims three bytes and the message ends after two.
    append(&b, {3, 'a', 'b'});
    cases.push_back({"label past the end", b, "a label runs past its record"});
  }
  {
    Bytes b = header(0, 1, 0);
    // The name and the type are complete, and the class is missing altogether.
    append(&b, {1, 'a', 0, 0, 12});
    cases.push_back({"question cut", b, "a question is cut"});
  }
  {
    Bytes b = header(0x8400, 0, 1);
    append(&b, name({"h", "local"}));
    // The declared length agrees with the three bytes that follow, so the record fits its message
    // and fails only on the size its type demands.
    append(&b, fixed(1, 3));
    append(&b, {1, 2, 3});
    cases.push_back({"A of 3 bytes", b, "an A record's data is not 4 bytes"});
  }
  {
    Bytes b = header(0x8400, 0, 1);
    append(&b, name({"h", "local"}));
    append(&b, fixed(28, 4));
    append(&b, {1, 2, 3, 4});
    cases.push_back({"AAAA of 4 bytes", b, "an AAAA record's data is not 16 bytes"});
  }
  {
    Bytes b = header(0x8400, 0, 1);
    append(&b, name({"h", "local"}));
    // Eight bytes are declared and four are there. Eight is also a wrong size for an A record, so
    // the expected reason shows that the length is held against the message before the type's own
    // rule is applied.
    append(&b, fixed(1, 8));
    append(&b, {1, 2, 3, 4});
    cases.push_back({"data past the end", b, "a record's data runs past the message"});
  }
  {
    Bytes b = header(0x8400, 0, 1);
    append(&b, name({"i", "local"}));
    append(&b, fixed(16, 4));
    // The record's data is four bytes, as declared, but the string inside claims five after its
    // length byte.
    append(&b, {5, 'a', 'b', 'c'});
    cases.push_back({"TXT string past its data", b, "a TXT record's strings run past its data"});
  }
  {
    Bytes b = header(0x8400, 0, 1);
    append(&b, name({"s", "local"}));
    append(&b, fixed(33, 6));
    // These six bytes are priority 0, weight 0 and port 0x0fa1 = 4001. The data ends where the
    // target name should begin.
    append(&b, {0, 0, 0, 0, 0x0f, 0xa1});
    cases.push_back({"SRV without target", b, "an SRV record's data is cut"});
  }
  {
    // The PTR's name ends before its data does.
    Bytes b = header(0x8400, 0, 1);
    append(&b, name({"s", "local"}));
    append(&b, fixed(12, 4));
    // The name "x" takes three of the four data bytes, and the 9 is left over.
    append(&b, {1, 'x', 0, 9});
    cases.push_back(
        {"PTR with bytes after its name", b, "a PTR record's data goes on after its name"});
  }
  {
    // The PTR's name runs on past its data into the next bytes.
    Bytes b = header(0x8400, 0, 1);
    append(&b, name({"s", "local"}));
    // Two bytes of data cover the label "x" but not the root label after it. That zero byte is
    // present in the message, so a check against the end of the message alone would let the name
    // through.
    append(&b, fixed(12, 2));
    append(&b, {1, 'x', 0});
    cases.push_back({"PTR name past its data", b, "a name runs past its record"});
  }
  {
    Bytes b = header(0, 1, 0);
    append(&b, name({"a"}));
    append(&b, {0, 12, 0, 1, 0});
    cases.push_back({"trailing byte", b, "bytes after the last record"});
  }
  // An all-zero header announces no questions and no records, so without the size limit coming
  // first this would be reported as bytes after the last record.
  cases.push_back({"over 9000 bytes", Bytes(9001, 0), "a message longer than 9000 bytes"});
  // One message object serves all the cases, so a decode must not depend on what an earlier,
  // refused one left in it.
  auto m = std::make_unique<DnsMessage>();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const char* reason = nullptr;
    EXPECT_EQ(dns_message_decode(c.bytes.data(), c.bytes.size(), m.get(), &reason), 0);
    ASSERT_NE(reason, nullptr);
    EXPECT_STREQ(reason, c.reason);
  }
}

TEST(DnsDecode, ReadsCompressedNamesAndRecordData) {
  // Question "_zavu._udp.local" PTR at 12; an answer whose owner points at
  // it and whose PTR data is "x" plus a pointer to it; an SRV whose target
  // is "h" plus a pointer to "local" inside the question's name.
  Bytes b = header(0x8400, 1, 2);
  // The offsets used below come from this name: "_zavu" starts at 12 and takes 6 bytes, "_udp"
  // starts at 18 and takes 5, so "local" starts at 23.
  append(&b, name({"_zavu", "_udp", "local"}));
  append(&b, {0, 12, 0, 1});
  append(&b, {0xc0, 12});
  append(&b, fixed(12, 4));
  append(&b, {1, 'x', 0xc0, 12});
  append(&b, {0xc0, 12});
  // The data is 6 bytes of priority, weight and port, then 4 for the target: the label "h" with
  // its length byte and a two-byte pointer.
  append(&b, fixed(33, 6 + 4));
  append(&b, {0, 1, 0, 2, 0x0f, 0xa1, 1, 'h', 0xc0, 23});
  auto m = std::make_unique<DnsMessage>();
  const char* reason = nullptr;
  ASSERT_EQ(dns_message_decode(b.data(), b.size(), m.get(), &reason), 1) << reason;
  ASSERT_EQ(m->question_cnt, 1u);
  ASSERT_EQ(m->record_cnt, 2u);
  // The expected names are built from plain labels, so the comparisons hold only if the decoder
  // stores names expanded, with the pointers already followed.
  DnsName service{}, instance{}, host{};
  const char* s[] = {"_zavu", "_udp", "local"};
  const char* i[] = {"x", "_zavu", "_udp", "local"};
  const char* h[] = {"h", "local"};
  ASSERT_TRUE(dns_name_from_labels(s, 3, &service) && dns_name_from_labels(i, 4, &instance) &&
              dns_name_from_labels(h, 2, &host));
  EXPECT_TRUE(dns_name_equal(&m->questions[0].name, &service));
  EXPECT_TRUE(dns_name_equal(&m->records[0].name, &service));
  EXPECT_TRUE(dns_name_equal(&m->records[0].target, &instance));
  EXPECT_TRUE(dns_name_equal(&m->records[1].target, &host));
  EXPECT_EQ(m->records[1].srv_priority, 1);
  EXPECT_EQ(m->records[1].srv_weight, 2);
  EXPECT_EQ(m->records[1].srv_port, 4001);
  EXPECT_EQ(m->records[1].ttl, 120u);
}

TEST(DnsDecode, NamesWithEveryByteGoThroughAndCompareByAsciiCaseOnly) {
  // The 256 byte values in two names (one cannot hold them all), in labels
  // of up to 63 bytes; the first label of the first name holds a NUL.
  std::string all;
  for (int v = 0; v < 256; ++v) all.push_back(static_cast<char>(v));
  Bytes msg = header(0, 2, 0);
  std::vector<Bytes> wires;
  for (std::size_t half = 0; half < 2; ++half) {
    std::vector<std::string> labels;
    // Each half of 128 bytes is cut into labels of 63, 63 and 2 bytes. With three length bytes and
    // the root label that makes a name of 132 bytes on the wire; all 256 values in a single name
    // would pass the limit of 255.
    for (std::size_t at = half * 128; at < half * 128 + 128; at += 63) {
      labels.push_back(all.substr(at, std::min<std::size_t>(63, half * 128 + 128 - at)));
    }
    wires.push_back(name(labels));
    append(&msg, wires.back());
    append(&msg, {0, 255, 0, 1});
  }
  auto m = std::make_unique<DnsMessage>();
  const char* reason = nullptr;
  ASSERT_EQ(dns_message_decode(msg.data(), msg.size(), m.get(), &reason), 1) << reason;
  ASSERT_EQ(m->question_cnt, 2u);
  unsigned char out[512];
  DnsWriter w{};
  // The id and flags match those of header(0, 2, 0), but no count is passed in. The comparison of
  // the whole message below therefore also checks that the writer enters the two questions in the
  // header. The names end in different labels, so compression would have nothing to shorten.
  dns_writer_init(&w, out, sizeof out, 0, 0);
  for (unsigned q = 0; q < 2; ++q) {
    ASSERT_EQ(m->questions[q].name.sz, wires[q].size());
    EXPECT_EQ(std::memcmp(m->questions[q].name.bytes, wires[q].data(), wires[q].size()), 0);
    // Written back byte for byte by the writer.
    ASSERT_EQ(dns_write_question(&w, &m->questions[q].name, DNS_TYPE_ANY, DNS_CLASS_IN), 1);
  }
  ASSERT_EQ(w.sz, msg.size());
  EXPECT_EQ(std::memcmp(out, msg.data(), msg.size()), 0);

  // Case folds for ASCII letters alone: 'A' = 'a', but 0xC1 != 0xE1.
  DnsName a{}, b{}, c{}, d{};
  const char* upper[] = {"ABC", "local"};
  const char* lower[] = {"abc", "LOCAL"};
  // 0xC1 and 0xE1 differ in bit 0x20, the same bit that separates 'A' from 'a'. Folding by setting
  // that bit without first checking for a letter would make these two equal.
  const char* hi1[] = {"\xC1"};
  const char* hi2[] = {"\xE1"};
  ASSERT_TRUE(dns_name_from_labels(upper, 2, &a) && dns_name_from_labels(lower, 2, &b) &&
              dns_name_from_labels(hi1, 1, &c) && dns_name_from_labels(hi2, 1, &d));
  EXPECT_TRUE(dns_name_equal(&a, &b));
  EXPECT_FALSE(dns_name_equal(&c, &d));
  // A label of 64 bytes or none is refused.
  const std::string long_label(64, 'x');
  const char* too_long[] = {long_label.c_str()};
  const char* empty[] = {""};
  EXPECT_EQ(dns_name_from_labels(too_long, 1, &a), 0);
  EXPECT_EQ(dns_name_from_labels(empty, 1, &a), 0);
  // A first label holding a NUL is not handed out as text.
  char label[64];
  // The label starts with the byte 0, so as a C string it would look empty and different labels
  // could pass for the same text. The answer is -1 rather than a shortened label.
  EXPECT_EQ(dns_name_first_label(&m->questions[0].name, label, sizeof label), -1);
}

TEST(DnsWriter, StopsAtItsCapacity) {
  // After the 12-byte header 28 bytes are left. The first question needs 46: a 40-byte label with
  // its length byte, the root label, and 4 bytes of type and class.
  unsigned char out[40];
  DnsWriter w{};
  dns_writer_init(&w, out, sizeof out, 7, DNS_FLAG_RESPONSE);
  DnsName n{};
  const char* labels[] = {"0123456789012345678901234567890123456789"};
  ASSERT_EQ(dns_name_from_labels(labels, 1, &n), 1);
  EXPECT_EQ(dns_write_question(&w, &n, DNS_TYPE_A, DNS_CLASS_IN), 0);
  EXPECT_EQ(w.failed, 1);
  // The size is back at the header's 12 bytes, so nothing of the question that did not fit stays
  // in the message.
  EXPECT_EQ(w.sz, 12u);
  const char* small[] = {"a"};
  ASSERT_EQ(dns_name_from_labels(small, 1, &n), 1);
  // This question takes 7 bytes and would fit in the space left. It is refused because a failure
  // sticks, which lets a caller write several items and look at the result once at the end.
  EXPECT_EQ(dns_write_question(&w, &n, DNS_TYPE_A, DNS_CLASS_IN), 0);  // stays failed
}

DiscoveryIp6 ip6(const char* text, unsigned prefix_bits) {
  DiscoveryIp6 out{};
  EXPECT_EQ(inet_pton(AF_INET6, text, out.ip), 1) << text;
  out.prefix_bits = prefix_bits;
  return out;
}

DiscoveryInterface interface4(unsigned ifindex, const char* name, std::vector<unsigned char> ip,
                              std::vector<unsigned char> mask) {
  // Value initialization leaves ip6_cnt at 0, which makes this an interface without IPv6. Both
  // vectors must hold at least four bytes, since exactly four are copied from each.
  DiscoveryInterface out{};
  out.ifindex = ifindex;
  std::snprintf(out.name, sizeof out.name, "%s", name);
  std::memcpy(out.ip, ip.data(), 4);
  std::memcpy(out.mask, mask.data(), 4);
  return out;
}

// A node on eth0 (198.18.0.1/24, ifindex 2) listening on 198.18.0.1:4001,
// on 0.0.0.0:4002 and on another interface's 10.9.0.1:4003; and over IPv6
// on [::]:4004 and [2001:2::1]:4005, which lie on eth2 (ifindex 4: no IPv4,
// 2001:2::1/64 and fe80::1/64).
class DiscoveryCoreTest : public ::testing::Test {
 protected:
  // The order of these addresses matters to the tests: announcements list them in this order, and
  // the SRV record takes its port from the first one that applies to the interface.
  void SetUp() override {
    own = peer_id(0);
    addrs = {"/ip4/198.18.0.1/tcp/4001/zavu/" + own, "/ip4/0.0.0.0/tcp/4002/zavu/" + own,
             "/ip4/10.9.0.1/tcp/4003/zavu/" + own, "/ip6/::/tcp/4004/zavu/" + own,
             "/ip6/2001:2::1/tcp/4005/zavu/" + own};
    // The pointers lead into the strings of addrs, so addrs must be complete before this loop and
    // stay unchanged until the core has been created.
    std::vector<const char*> texts;
    for (const std::string& a : addrs) texts.push_back(a.c_str());
    DiscoveryOptions options{};
    options.peer_id = own.c_str();
    options.addresses = texts.data();
    options.address_cnt = texts.size();
    // The times passed to the core are in milliseconds, so one interval is a step of 10000 in the
    // tests.
    options.interval_s = 10;
    OsError err{};
    ASSERT_EQ(discovery_core_new(&options, &core, &err), 1) << err.message;
    eth0 = interface4(2, "eth0", {198, 18, 0, 1}, {255, 255, 255, 0});
    eth2 = DiscoveryInterface{};
    eth2.ifindex = 4;
    std::snprintf(eth2.name, sizeof eth2.name, "eth2");
    eth2.ip6_cnt = 2;
    // The announcement tests expect the IPv6 addresses in this order, the global one before the
    // link-local one.
    eth2.ip6[0] = ip6("2001:2::1", 64);
    eth2.ip6[1] = ip6("fe80::1", 64);
  }
  void TearDown() override { discovery_core_free(core); }

  // Another node's announcement: instance label `label`, TXT strings `txt`.
  static Bytes announcement(const std::string& label, const std::vector<std::string>& txt,
                            std::uint32_t ttl = 120) {
    Bytes rdata;
    // Each TXT string carries a one-byte length, so a string passed in must not exceed 255 bytes.
    for (const std::string& t : txt) {
      rdata.push_back(static_cast<unsigned char>(t.size()));
      rdata.insert(rdata.end(), t.begin(), t.end());
    }
    Bytes b = header(0x8400, 0, 1);
    append(&b, name({label, "_zavu", "_udp", "local"}));
    Bytes f = fixed(16, rdata.size());
    // The first and the last of the four TTL bytes are replaced and the middle two stay 0 from
    // fixed(). That covers the values used here: 120, and 0 for a goodbye.
    f[4] = static_cast<unsigned char>(ttl >> 24);
    f[7] = static_cast<unsigned char>(ttl);
    append(&b, f);
    append(&b, rdata);
    return b;
  }

  // Returns the length of the reply the core wrote, 0 when it has nothing to say at once. Without
  // an interface given the packet counts as arriving on eth0. The core reads no clock here: the
  // time is whatever the test passes, so limits can be tried to the millisecond.
  std::size_t feed(const Bytes& packet, std::uint64_t now_ms, Bytes* reply = nullptr,
                   const DiscoveryInterface* iface = nullptr, int family = AF_INET) {
    unsigned char out[DNS_MESSAGE_MAX];
    const std::size_t n =
        discovery_core_receive(core, iface != nullptr ? iface : &eth0, family, packet.data(),
                               packet.size(), now_ms, out, sizeof out);
    if (reply != nullptr) reply->assign(out, out + n);
    return n;
  }

  // The queued addresses with the interface each is to be dialed through.
  std::vector<std::pair<std::string, unsigned>> scoped_dials() {
    std::vector<std::pair<std::string, unsigned>> out;
    char a[NET_ADDRESS_TEXT_SIZE];
    // Neither 0 nor an interface index used in these tests, so a scope the core failed to set
    // shows up in the comparison instead of passing for "no scope".
    unsigned scope = 99;
    while (discovery_core_next_dial(core, a, sizeof a, &scope) == 1) out.emplace_back(a, scope);
    return out;
  }

  // For tests in which no link-local address is queued: the scope must be 0 and is checked here,
  // then dropped. Like scoped_dials() it empties the queue, so a second call returns just what was
  // queued in between.
  std::vector<std::string> dials() {
    std::vector<std::string> out;
    for (const auto& [address, scope] : scoped_dials()) {
      EXPECT_EQ(scope, 0u) << address;
      out.push_back(address);
    }
    return out;
  }

  DiscoveryStats stats() {
    DiscoveryStats s{};
    discovery_core_stats(core, &s);
    return s;
  }

  std::string own;
  std::vector<std::string> addrs;
  DiscoveryCore* core = nullptr;
  DiscoveryInterface eth0{};
  DiscoveryInterface eth2{};
};

TEST_F(DiscoveryCoreTest, AnnouncesPtrSrvTxtAndAOfTheInterface) {
  unsigned char out[DNS_MESSAGE_MAX];
  const std::size_t n = discovery_core_announce(core, &eth0, 120, out, sizeof out);
  ASSERT_GT(n, 0u);
  auto m = std::make_unique<DnsMessage>();
  const char* reason = nullptr;
  ASSERT_EQ(dns_message_decode(out, n, m.get(), &reason), 1) << reason;
  EXPECT_EQ(m->flags & DNS_FLAG_RESPONSE, DNS_FLAG_RESPONSE);
  ASSERT_EQ(m->record_cnt, 4u);
  DnsName service{}, instance{}, host{};
  const char* s[] = {"_zavu", "_udp", "local"};
  const char* i[] = {own.c_str(), "_zavu", "_udp", "local"};
  const char* h[] = {own.c_str(), "local"};
  // The instance and the host are both named after the peer id: the PTR leads from the service to
  // the instance, and the SRV from the instance to the host that owns the A record.
  ASSERT_TRUE(dns_name_from_labels(s, 3, &service) && dns_name_from_labels(i, 4, &instance) &&
              dns_name_from_labels(h, 2, &host));
  const DnsRecord* r = m->records;
  EXPECT_EQ(r[0].type, DNS_TYPE_PTR);
  EXPECT_TRUE(dns_name_equal(&r[0].name, &service) && dns_name_equal(&r[0].target, &instance));
  EXPECT_EQ(r[0].klass, DNS_CLASS_IN);  // shared: no cache flush
  EXPECT_EQ(r[1].type, DNS_TYPE_SRV);
  EXPECT_TRUE(dns_name_equal(&r[1].name, &instance) && dns_name_equal(&r[1].target, &host));
  // The port of the first address announced on this interface. The TXT record carries the second
  // one, with port 4002, as well.
  EXPECT_EQ(r[1].srv_port, 4001);
  // The top bit of the class is the cache-flush bit of mDNS. It belongs on records that a single
  // node owns, such as this SRV, and tells receivers to replace what they hold.
  EXPECT_EQ(r[1].klass, DNS_CLASS_IN | DNS_CLASS_TOP_BIT);
  EXPECT_EQ(r[2].type, DNS_TYPE_TXT);
  // The address on eth0 and the wildcard one with eth0's IP; not 10.9.0.1's.
  const std::string want1 = "addr=/ip4/198.18.0.1/tcp/4001/zavu/" + own;
  const std::string want2 = "addr=/ip4/198.18.0.1/tcp/4002/zavu/" + own;
  std::string txt;
  // TXT data is a row of strings, each behind a length byte. The whole data is compared, so an
  // extra string or another order would fail too.
  txt.push_back(static_cast<char>(want1.size()));
  txt += want1;
  txt.push_back(static_cast<char>(want2.size()));
  txt += want2;
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(r[2].rdata), r[2].rdata_sz), txt);
  EXPECT_EQ(r[3].type, DNS_TYPE_A);
  EXPECT_TRUE(dns_name_equal(&r[3].name, &host));
  ASSERT_EQ(r[3].rdata_sz, 4u);
  EXPECT_EQ(std::memcmp(r[3].rdata, eth0.ip, 4), 0);
  for (unsigned k = 0; k < 4; ++k) EXPECT_EQ(r[k].ttl, 120u);

  // The goodbye has time to live 0. On the other interface: its own address
  // and the wildcard one with its IP, and its IP in the A record.
  const std::size_t bye = discovery_core_announce(core, &eth0, 0, out, sizeof out);
  ASSERT_EQ(dns_message_decode(out, bye, m.get(), nullptr), 1);
  EXPECT_EQ(m->records[0].ttl, 0u);
  const DiscoveryInterface other = interface4(3, "eth1", {10, 9, 0, 1}, {255, 255, 0, 0});
  const std::size_t on_other = discovery_core_announce(core, &other, 120, out, sizeof out);
  ASSERT_EQ(dns_message_decode(out, on_other, m.get(), nullptr), 1);
  const std::string txt_other =
      std::string(reinterpret_cast<const char*>(m->records[2].rdata), m->records[2].rdata_sz);
  EXPECT_NE(txt_other.find("addr=/ip4/10.9.0.1/tcp/4003/zavu/"), std::string::npos) << txt_other;
  EXPECT_NE(txt_other.find("addr=/ip4/10.9.0.1/tcp/4002/zavu/"), std::string::npos) << txt_other;
  EXPECT_EQ(txt_other.find("198.18"), std::string::npos) << txt_other;
  EXPECT_EQ(std::memcmp(m->records[3].rdata, other.ip, 4), 0);
}

TEST_F(DiscoveryCoreTest, AnswersQueriesForItsNamesAtMostOnceASecond) {
  auto query = [](const std::vector<std::string>& labels, unsigned type) {
    Bytes b = header(0, 1, 0);
    append(&b, name(labels));
    // 0x80 0x01 is class IN with the top bit set, which in a question asks for a unicast reply.
    // All the queries in the table carry it, so the core has to mask the bit off before it
    // compares the class.
    append(&b, {static_cast<unsigned char>(type >> 8), static_cast<unsigned char>(type), 0x80, 1});
    return b;
  };
  struct Case {
    const char* what;
    Bytes packet;
    bool answered;
  };
  const Case cases[] = {
      {"service PTR, in capitals, unicast bit", query({"_ZAVU", "_UDP", "LOCAL"}, 12), true},
      {"service enumeration", query({"_services", "_dns-sd", "_udp", "local"}, 12), true},
      {"instance SRV", query({own, "_zavu", "_udp", "local"}, 33), true},
      {"instance TXT", query({own, "_zavu", "_udp", "local"}, 16), true},
      {"host A", query({own, "local"}, 1), true},
      {"host ANY", query({own, "local"}, 255), true},
      {"host AAAA", query({own, "local"}, 28), false},
      {"another service", query({"_http", "_tcp", "local"}, 12), false},
      {"another instance", query({peer_id(5), "_zavu", "_udp", "local"}, 33), false},
  };
  std::uint64_t now = 1000000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Every case comes a full second after the one before, so the rate limit cannot be the reason
    // for silence and the name and type alone decide. The host's AAAA question goes unanswered
    // because eth0 has no IPv6 address.
    now += 1000;
    Bytes reply;
    EXPECT_EQ(feed(c.packet, now, &reply) > 0, c.answered);
    if (c.answered) {
      auto m = std::make_unique<DnsMessage>();
      ASSERT_EQ(dns_message_decode(reply.data(), reply.size(), m.get(), nullptr), 1);
      EXPECT_GE(m->record_cnt, 4u);
    }
  }
  // Queries within the second are not answered at once, but once the
  // second is over, with one answer for all of them; one a second later is
  // answered at once.
  const Bytes q = query({"_zavu", "_udp", "local"}, 12);
  unsigned char out[DNS_MESSAGE_MAX];
  now += 1000;
  EXPECT_GT(feed(q, now), 0u);
  // The query was answered at once, so nothing is owed, even for a caller that asks straight away.
  EXPECT_EQ(discovery_core_deferred(core, &eth0, AF_INET, now + 10, out, sizeof out), 0u);
  EXPECT_EQ(feed(q, now + 500), 0u);
  EXPECT_EQ(feed(q, now + 999), 0u);
  // The counter runs from the creation of the core, so a total of 2 also shows that no query of
  // the table above was held back.
  EXPECT_EQ(stats().answers_limited, 2u);
  EXPECT_EQ(discovery_core_deferred(core, &eth0, AF_INET, now + 999, out, sizeof out), 0u);
  // The second is counted from the last answer and its end is inclusive: 999 ms is too early, 1000
  // ms is enough. Sending this answer settles both queries, so the next call finds nothing owed.
  EXPECT_GT(discovery_core_deferred(core, &eth0, AF_INET, now + 1000, out, sizeof out), 0u);
  EXPECT_EQ(discovery_core_deferred(core, &eth0, AF_INET, now + 2500, out, sizeof out), 0u);
  // The last answer went out at now + 1000, that is 1500 ms ago, so this one need not wait.
  EXPECT_GT(feed(q, now + 2500), 0u);
  EXPECT_EQ(discovery_core_deferred(core, &eth0, AF_INET, now + 4000, out, sizeof out), 0u);
}

TEST_F(DiscoveryCoreTest, TakesOnlyAddressesOfTheAnnouncedPeerInTheNetwork) {
  const std::string a = peer_id(1);
  const std::string b = peer_id(2);
  const std::string good = "/ip4/198.18.0.7/tcp/4001/zavu/" + a;
  struct Case {
    const char* what;
    Bytes packet;
    // A pointer to the counter that must go up lets one loop check every kind of refusal.
    std::uint64_t DiscoveryStats::*counter;
  };
  // The two cases with the node's own addresses name the peer that announces them, so their ids do
  // match; they count as refused_id because dialing them would reach the node itself. For port
  // 4002 the core has to see that its wildcard address covers eth0's IP. Port 0 and text that is
  // no address count under refused_network.
  const Case cases[] = {
      {"another peer's id", announcement(a, {"addr=/ip4/198.18.0.8/tcp/4001/zavu/" + b}),
       &DiscoveryStats::refused_id},
      {"the node's own id", announcement(own, {"addr=/ip4/198.18.0.9/tcp/4001/zavu/" + own}),
       &DiscoveryStats::refused_id},
      {"the node's own address", announcement(a, {"addr=/ip4/198.18.0.1/tcp/4001/zavu/" + a}),
       &DiscoveryStats::refused_id},
      {"the node's wildcard address", announcement(a, {"addr=/ip4/198.18.0.1/tcp/4002/zavu/" + a}),
       &DiscoveryStats::refused_id},
      {"no peer id", announcement(a, {"addr=/ip4/198.18.0.7/tcp/4001"}),
       &DiscoveryStats::refused_id},
      {"outside the network", announcement(a, {"addr=/ip4/198.18.1.7/tcp/4001/zavu/" + a}),
       &DiscoveryStats::refused_network},
      {"this machine's network", announcement(a, {"addr=/ip4/127.0.0.1/tcp/4001/zavu/" + a}),
       &DiscoveryStats::refused_network},
      {"IPv6", announcement(a, {"addr=/ip6/fe80::1/tcp/4001/zavu/" + a}),
       &DiscoveryStats::refused_network},
      {"port 0", announcement(a, {"addr=/ip4/198.18.0.7/tcp/0/zavu/" + a}),
       &DiscoveryStats::refused_network},
      {"not an address", announcement(a, {"addr=/dns/example/tcp/1/zavu/" + a}),
       &DiscoveryStats::refused_network},
      {"not a message", Bytes{1, 2, 3}, &DiscoveryStats::malformed},
  };
  std::uint64_t now = 5000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Counters add up across the cases, so each one is judged by the difference it makes.
    const DiscoveryStats before = stats();
    EXPECT_EQ(feed(c.packet, ++now), 0u);
    EXPECT_EQ(stats().*c.counter, before.*c.counter + 1);
    EXPECT_TRUE(dials().empty());
  }
  // Strings without the key, a goodbye (TTL 0) and another service's TXT
  // give nothing; the good address is dialed.
  EXPECT_EQ(feed(announcement(a, {"txtvers=1", "addr"}), ++now), 0u);
  // The goodbye names the same address that is announced for real two lines on. It must leave no
  // trace, since noting the address as seen would hold off that dial for an interval.
  EXPECT_EQ(feed(announcement(a, {"addr=" + good}, 0), ++now), 0u);
  EXPECT_TRUE(dials().empty());
  EXPECT_EQ(feed(announcement(a, {"txtvers=1", "addr=" + good}), ++now), 0u);
  EXPECT_EQ(dials(), std::vector<std::string>{good});
}

TEST_F(DiscoveryCoreTest, DialsEachAddressOncePerIntervalAndBoundsAFlood) {
  const std::string a = peer_id(1);
  const std::string good = "/ip4/198.18.0.7/tcp/4001/zavu/" + a;
  const Bytes ann = announcement(a, {"addr=" + good});
  std::uint64_t now = 100000;
  feed(ann, now);
  EXPECT_EQ(dials(), std::vector<std::string>{good});
  // The repeats come at 100 to 5000 ms, all within the interval of 10000 ms that began with the
  // first dial.
  for (int i = 1; i <= 50; ++i) feed(ann, now + static_cast<std::uint64_t>(i) * 100);
  EXPECT_TRUE(dials().empty());
  EXPECT_EQ(stats().repeated, 50u);
  feed(ann, now + 10000);  // an interval later: dialed again
  EXPECT_EQ(dials(), std::vector<std::string>{good});

  // A peer found connected is not queued again for six intervals, and then
  // is; one whose dial failed is queued again the next interval.
  discovery_core_dialed(core, good.c_str(), 1, now + 10000);
  const std::uint64_t connected_before = stats().connected;
  feed(ann, now + 20000);
  feed(ann, now + 69999);
  EXPECT_TRUE(dials().empty());
  // These two announcements came more than an interval after the last dial, so they are counted
  // under connected and not as repeats.
  EXPECT_EQ(stats().connected, connected_before + 2);
  feed(ann, now + 70000);
  EXPECT_EQ(dials(), std::vector<std::string>{good});
  discovery_core_dialed(core, good.c_str(), 0, now + 70000);
  feed(ann, now + 80000);
  EXPECT_EQ(dials(), std::vector<std::string>{good});
  now += 80000;

  // A flood of 300 peers, each announced with 20 addresses: at most 8 taken
  // a packet, DISCOVERY_PENDING_MAX waiting, DISCOVERY_DIALS_PER_INTERVAL an
  // interval, whatever the dialer takes meanwhile.
  now += 20000;
  std::set<std::string> dialed;
  unsigned first_interval = 0;
  for (unsigned p = 0; p < 300; ++p) {
    const std::string id = peer_id(100 + p);
    std::vector<std::string> txt;
    for (int k = 0; k < 20; ++k) {
      txt.push_back("addr=/ip4/198.18.0." + std::to_string(1 + (p % 250)) + "/tcp/" +
                    std::to_string(1000 + k) + "/zavu/" + id);
    }
    // The packets are a millisecond apart, so all 300 fall within one interval and share one
    // allowance.
    feed(announcement(id, txt), now + p);
    // Emptying the queue after every tenth packet makes room again, so the limit reached is the
    // one per interval and not the one on waiting addresses.
    if (p % 10 == 0) {
      for (const std::string& d : dials()) {
        EXPECT_TRUE(dialed.insert(d).second) << d << " dialed twice";
        first_interval++;
      }
    }
  }
  // Takes what was queued since the last emptying. The total must equal the bound exactly, so the
  // core may neither exceed it nor stop short.
  for (const std::string& d : dials()) first_interval += dialed.insert(d).second ? 1 : 0;
  EXPECT_EQ(first_interval, DISCOVERY_DIALS_PER_INTERVAL);
  EXPECT_GT(stats().dropped, 0u);
  // Without a dialer taking them, the queue stops at its bound.
  now += 10000;
  for (unsigned p = 0; p < 200; ++p) {
    const std::string id = peer_id(1000 + p);
    feed(announcement(id, {"addr=/ip4/198.18.0.9/tcp/" + std::to_string(2000 + p) + "/zavu/" + id}),
         now + p);
  }
  EXPECT_EQ(dials().size(), DISCOVERY_PENDING_MAX);
}

// The TXT record's strings of a decoded message, in order.
std::vector<std::string> txt_strings(const DnsMessage& m) {
  std::vector<std::string> out;
  for (unsigned i = 0; i < m.record_cnt; ++i) {
    const DnsRecord& r = m.records[i];
    if (r.type != DNS_TYPE_TXT) continue;
    // Steps from length byte to length byte. There is no bounds check on a string, because the
    // decoder refuses a TXT record whose strings run past its data.
    for (std::size_t at = 0; at < r.rdata_sz; at += 1 + r.rdata[at]) {
      out.emplace_back(reinterpret_cast<const char*>(r.rdata + at + 1), r.rdata[at]);
    }
  }
  return out;
}

// The addresses of the A and AAAA records of a decoded message, as text.
std::vector<std::string> address_records(const DnsMessage& m) {
  std::vector<std::string> out;
  for (unsigned i = 0; i < m.record_cnt; ++i) {
    const DnsRecord& r = m.records[i];
    char text[INET6_ADDRSTRLEN];
    // The decoder accepts an A record with exactly 4 bytes of data and an AAAA record with exactly
    // 16, which is what inet_ntop reads here.
    if (r.type == DNS_TYPE_A && inet_ntop(AF_INET, r.rdata, text, sizeof text) != nullptr) {
      out.push_back(std::string("A ") + text);
    }
    if (r.type == DNS_TYPE_AAAA && inet_ntop(AF_INET6, r.rdata, text, sizeof text) != nullptr) {
      out.push_back(std::string("AAAA ") + text);
    }
  }
  return out;
}

TEST_F(DiscoveryCoreTest, AnnouncesAaaaAndIp6AddressesWhereTheSwarmListensOnIpv6) {
  struct Case {
    const char* what;
    DiscoveryInterface iface;
    std::vector<std::string> txt;  // without the peer id
    std::vector<std::string> address_records;
    unsigned srv_port;
  };
  DiscoveryInterface dual = eth0;  // eth0 with eth2's IPv6 addresses too
  dual.ip6_cnt = 2;
  dual.ip6[0] = eth2.ip6[0];
  dual.ip6[1] = eth2.ip6[1];
  DiscoveryInterface elsewhere = eth2;  // an IPv6 network the specific address is not on
  elsewhere.ip6_cnt = 1;
  elsewhere.ip6[0] = ip6("fd00:5::9", 64);
  // The wildcard address on port 4004 becomes one string for each IPv6 address of the interface,
  // link-local included. The one on port 4005 appears just where the interface holds 2001:2::1, so
  // it is missing from the last case. With both families the IPv4 addresses were configured first
  // and the SRV port is 4001.
  const Case cases[] = {
      {"IPv6 alone: no A",
       eth2,
       {"addr=/ip6/2001:2::1/tcp/4004", "addr=/ip6/fe80::1/tcp/4004",
        "addr=/ip6/2001:2::1/tcp/4005"},
       {"AAAA 2001:2::1", "AAAA fe80::1"},
       4004},
      {"both families",
       dual,
       {"addr=/ip4/198.18.0.1/tcp/4001", "addr=/ip4/198.18.0.1/tcp/4002",
        "addr=/ip6/2001:2::1/tcp/4004", "addr=/ip6/fe80::1/tcp/4004",
        "addr=/ip6/2001:2::1/tcp/4005"},
       {"A 198.18.0.1", "AAAA 2001:2::1", "AAAA fe80::1"},
       4001},
      {"only the wildcard address",
       elsewhere,
       {"addr=/ip6/fd00:5::9/tcp/4004"},
       {"AAAA fd00:5::9"},
       4004},
  };
  auto m = std::make_unique<DnsMessage>();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    unsigned char out[DNS_MESSAGE_MAX];
    const std::size_t n = discovery_core_announce(core, &c.iface, 120, out, sizeof out);
    ASSERT_GT(n, 0u);
    const char* reason = nullptr;
    ASSERT_EQ(dns_message_decode(out, n, m.get(), &reason), 1) << reason;
    std::vector<std::string> want;
    for (const std::string& t : c.txt) want.push_back(t + "/zavu/" + own);
    EXPECT_EQ(txt_strings(*m), want);
    EXPECT_EQ(address_records(*m), c.address_records);
    // The SRV record stays second even when there is no A record, since the address records come
    // after PTR, SRV and TXT.
    ASSERT_EQ(m->records[1].type, DNS_TYPE_SRV);
    EXPECT_EQ(m->records[1].srv_port, c.srv_port);
    for (unsigned k = 0; k < m->record_cnt; ++k) {
      if (m->records[k].type == DNS_TYPE_AAAA) {
        EXPECT_EQ(m->records[k].klass, DNS_CLASS_IN | DNS_CLASS_TOP_BIT);
      }
    }
  }
}

TEST_F(DiscoveryCoreTest, TakesIpv6AddressesOnlyWithinTheInterfaceNetworks) {
  const std::string a = peer_id(1);
  const std::string b = peer_id(2);
  auto ann = [&](const std::string& address) { return announcement(a, {"addr=" + address}); };
  DiscoveryInterface eth3 = eth2;  // the same link-local network on another interface
  eth3.ifindex = 5;
  // The count is cut to 1, which leaves 2001:2::1 and drops fe80::1.
  DiscoveryInterface no_link_local = eth2;
  no_link_local.ip6_cnt = 1;
  struct Case {
    const char* what;
    const DiscoveryInterface* iface;
    std::string address;
    std::uint64_t DiscoveryStats::*counter;
    unsigned scope;  // of the dial, when taken
  };
  // The second and third cases announce the same address a millisecond apart, and both must be
  // found: a link-local address means another machine on another link, so the core has to tell
  // them apart by interface. 2001:2:0:1::7 is refused because it differs from 2001:2::1 in the
  // fourth group, which is still within the 64 prefix bits.
  const Case cases[] = {
      {"in the interface's network", &eth2, "/ip6/2001:2::7/tcp/4001/zavu/" + a,
       &DiscoveryStats::found, 0},
      {"link-local, through the interface", &eth2, "/ip6/fe80::7/tcp/4001/zavu/" + a,
       &DiscoveryStats::found, 4},
      {"the same link-local on another interface", &eth3, "/ip6/fe80::7/tcp/4001/zavu/" + a,
       &DiscoveryStats::found, 5},
      {"link-local where the node has none", &no_link_local, "/ip6/fe80::8/tcp/4001/zavu/" + a,
       &DiscoveryStats::refused_network, 0},
      {"outside the network", &eth2, "/ip6/2001:2:0:1::7/tcp/4001/zavu/" + a,
       &DiscoveryStats::refused_network, 0},
      {"loopback", &eth2, "/ip6/::1/tcp/4001/zavu/" + a, &DiscoveryStats::refused_network, 0},
      {"unspecified", &eth2, "/ip6/::/tcp/4001/zavu/" + a, &DiscoveryStats::refused_network, 0},
      {"multicast", &eth2, "/ip6/ff02::1/tcp/4001/zavu/" + a, &DiscoveryStats::refused_network, 0},
      {"IPv4-mapped", &eth2, "/ip6/::ffff:198.18.0.7/tcp/4001/zavu/" + a,
       &DiscoveryStats::refused_network, 0},
      {"IPv4-compatible", &eth2, "/ip6/::198.18.0.7/tcp/4001/zavu/" + a,
       &DiscoveryStats::refused_network, 0},
      {"IPv6 on an interface without", &eth0, "/ip6/2001:2::7/tcp/4001/zavu/" + a,
       &DiscoveryStats::refused_network, 0},
      {"IPv4 on an interface without", &eth2, "/ip4/198.18.0.7/tcp/4001/zavu/" + a,
       &DiscoveryStats::refused_network, 0},
      {"port 0", &eth2, "/ip6/2001:2::7/tcp/0/zavu/" + a, &DiscoveryStats::refused_network, 0},
      {"another peer's id", &eth2, "/ip6/2001:2::8/tcp/4001/zavu/" + b, &DiscoveryStats::refused_id,
       0},
      {"the node's own address", &eth2, "/ip6/2001:2::1/tcp/4005/zavu/" + a,
       &DiscoveryStats::refused_id, 0},
      {"the node's own link-local address", &eth2, "/ip6/fe80::1/tcp/4004/zavu/" + a,
       &DiscoveryStats::refused_id, 0},
  };
  std::uint64_t now = 5000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const DiscoveryStats before = stats();
    EXPECT_EQ(feed(ann(c.address), ++now, nullptr, c.iface, AF_INET6), 0u);
    EXPECT_EQ(stats().*c.counter, before.*c.counter + 1);
    const auto got = scoped_dials();
    if (c.counter == &DiscoveryStats::found) {
      // A link-local address is to be dialed through the interface it was heard on, so its scope
      // is that interface's index, 4 or 5. For a global address it is 0.
      const std::vector<std::pair<std::string, unsigned>> want = {{c.address, c.scope}};
      EXPECT_EQ(got, want);
    } else {
      EXPECT_TRUE(got.empty());
    }
  }
  // Each dialed at most once an interval, the link-local one per interface.
  feed(ann("/ip6/2001:2::7/tcp/4001/zavu/" + a), now + 100, nullptr, &eth2, AF_INET6);
  feed(ann("/ip6/fe80::7/tcp/4001/zavu/" + a), now + 200, nullptr, &eth3, AF_INET6);
  EXPECT_TRUE(scoped_dials().empty());
  // More than an interval after the first dial through eth2. The announcement is heard on eth2
  // alone, so just the entry with scope 4 returns, although the one of eth3 is due as well.
  feed(ann("/ip6/fe80::7/tcp/4001/zavu/" + a), now + 10000, nullptr, &eth2, AF_INET6);
  const std::vector<std::pair<std::string, unsigned>> again = {
      {"/ip6/fe80::7/tcp/4001/zavu/" + a, 4}};
  EXPECT_EQ(scoped_dials(), again);
}

TEST_F(DiscoveryCoreTest, AnswersOverEachFamilyAtMostOnceASecond) {
  Bytes q = header(0, 1, 0);
  append(&q, name({"_zavu", "_udp", "local"}));
  append(&q, {0, 12, 0, 1});
  // One interface with an address of each family, so that a query can arrive on it over either.
  DiscoveryInterface dual = eth0;
  dual.ip6_cnt = 1;
  dual.ip6[0] = eth2.ip6[0];
  const std::uint64_t now = 1000000;
  unsigned char out[DNS_MESSAGE_MAX];
  // One over IPv4 does not hold off one over IPv6 on the same interface.
  EXPECT_GT(feed(q, now, nullptr, &dual, AF_INET), 0u);
  Bytes reply;
  EXPECT_GT(feed(q, now + 10, &reply, &dual, AF_INET6), 0u);
  auto m = std::make_unique<DnsMessage>();
  ASSERT_EQ(dns_message_decode(reply.data(), reply.size(), m.get(), nullptr), 1);
  // The reply went out over IPv6 and still lists the A record: the records depend on the addresses
  // of the interface, not on the family that carried the question.
  const std::vector<std::string> both = {"A 198.18.0.1", "AAAA 2001:2::1"};
  EXPECT_EQ(address_records(*m), both);
  // Within its second, each family's owes one answer, sent over that family.
  EXPECT_EQ(feed(q, now + 500, nullptr, &dual, AF_INET6), 0u);
  // The second for IPv4 is long over at now + 1500, yet nothing is owed there, because the query
  // that was held back came over IPv6.
  EXPECT_EQ(discovery_core_deferred(core, &dual, AF_INET, now + 1500, out, sizeof out), 0u);
  EXPECT_EQ(discovery_core_deferred(core, &dual, AF_INET6, now + 1009, out, sizeof out), 0u);
  // The last answer over IPv6 was at now + 10, so its second ends at now + 1010, and 1009 is one
  // millisecond too early.
  EXPECT_GT(discovery_core_deferred(core, &dual, AF_INET6, now + 1010, out, sizeof out), 0u);
  // A host AAAA question is now one of the node's.
  Bytes aaaa = header(0, 1, 0);
  append(&aaaa, name({own, "local"}));
  append(&aaaa, {0, 28, 0, 1});
  // The same question is left unanswered on eth0 in the test for IPv4. eth2 has IPv6 addresses to
  // give, so here it gets a reply.
  EXPECT_GT(feed(aaaa, now + 5000, nullptr, &eth2, AF_INET6), 0u);
}

TEST(DiscoveryCore, RefusesBadOptions) {
  DiscoveryCore* core = nullptr;
  OsError err{};
  DiscoveryOptions options{};
  // No addresses are set yet, so the peer id is the one thing to object to. On refusal the
  // caller's pointer must still be null.
  options.peer_id = "short";
  EXPECT_EQ(discovery_core_new(&options, &core, &err), 0);
  EXPECT_EQ(core, nullptr);
  const std::string id = peer_id(3);
  // The peer id is valid this time, and the address has three numbers where an IPv4 address needs
  // four.
  const char* bad[] = {"/ip4/1.2.3/tcp/1"};
  options.peer_id = id.c_str();
  options.addresses = bad;
  options.address_cnt = 1;
  EXPECT_EQ(discovery_core_new(&options, &core, &err), 0);
  EXPECT_NE(std::string(err.message).find("discovery"), std::string::npos) << err.message;
}

}  // namespace
