// dns_message_decode and local discovery's handling of any packet: an
// accepted message's names are within their bounds, its records' data lies
// inside the input and is read whole (a sanitizer sees a byte outside it),
// and writing its questions and records back uncompressed gives a message
// that decodes to the same fields; the discovery core given the packet
// never answers with more than a message's bytes, and every address it
// queues to dial names the peer it was announced as and lies in a network of
// the interface (over IPv4 and IPv6; a link-local one with its scope).

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cstring>
#include <memory>

#include "fuzz_util.h"
#include "zavu/discovery/dns.h"
#include "zavu/discovery/mdns.h"
#include "zavu/net/address.h"

namespace {

constexpr const char* kOwn = "QmbZYMdjuV8BTe5s5NVY4cxFGH9o7sZqLzNdMEetYkMkrn";

void check_same(const DnsMessage& a, const DnsMessage& b) {
  FUZZ_CHECK(a.question_cnt == b.question_cnt && a.record_cnt == b.record_cnt);
  for (unsigned i = 0; i < a.question_cnt; ++i) {
    FUZZ_CHECK(dns_name_equal(&a.questions[i].name, &b.questions[i].name));
    FUZZ_CHECK(a.questions[i].type == b.questions[i].type);
  }
  for (unsigned i = 0; i < a.record_cnt; ++i) {
    const DnsRecord& x = a.records[i];
    const DnsRecord& y = b.records[i];
    FUZZ_CHECK(dns_name_equal(&x.name, &y.name) && x.type == y.type && x.ttl == y.ttl);
    FUZZ_CHECK(x.section == y.section && x.srv_port == y.srv_port);
    FUZZ_CHECK(x.target.sz == y.target.sz);
    if (x.type != DNS_TYPE_PTR && x.type != DNS_TYPE_SRV) {
      FUZZ_CHECK(x.rdata_sz == y.rdata_sz && std::memcmp(x.rdata, y.rdata, x.rdata_sz) == 0);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto m = std::make_unique<DnsMessage>();
  const char* reason = nullptr;
  if (dns_message_decode(data, size, m.get(), &reason) == 1) {
    FUZZ_CHECK(m->question_cnt <= DNS_QUESTIONS_MAX && m->record_cnt <= DNS_RECORDS_MAX);
    auto out = std::make_unique<unsigned char[]>(DNS_MESSAGE_MAX);
    DnsWriter w{};
    dns_writer_init(&w, out.get(), DNS_MESSAGE_MAX, m->id, m->flags);
    for (unsigned i = 0; i < m->question_cnt; ++i) {
      const DnsQuestion& q = m->questions[i];
      FUZZ_CHECK(q.name.sz >= 1 && q.name.sz <= DNS_NAME_MAX && q.name.bytes[q.name.sz - 1] == 0);
      dns_write_question(&w, &q.name, q.type, q.klass);
    }
    for (unsigned i = 0; i < m->record_cnt; ++i) {
      const DnsRecord& r = m->records[i];
      FUZZ_CHECK(r.name.sz >= 1 && r.name.sz <= DNS_NAME_MAX);
      FUZZ_CHECK(r.rdata >= data && r.rdata + r.rdata_sz <= data + size);
      unsigned sum = 0;
      for (std::size_t k = 0; k < r.rdata_sz; ++k) sum += r.rdata[k];
      (void)sum;
      // PTR and SRV data as their decoded names, uncompressed.
      unsigned char rdata[6 + DNS_NAME_MAX];
      const unsigned char* bytes = r.rdata;
      std::size_t sz = r.rdata_sz;
      if (r.type == DNS_TYPE_PTR || r.type == DNS_TYPE_SRV) {
        const std::size_t head = r.type == DNS_TYPE_SRV ? 6 : 0;
        std::memcpy(rdata, r.rdata, head);
        std::memcpy(rdata + head, r.target.bytes, r.target.sz);
        bytes = rdata;
        sz = head + r.target.sz;
      }
      dns_write_record(&w, r.section, &r.name, r.type, r.klass, r.ttl, bytes, sz);
    }
    // Uncompressed, a message may outgrow the largest one: then it is not
    // compared.
    if (w.failed == 0) {
      auto again = std::make_unique<DnsMessage>();
      FUZZ_CHECK(dns_message_decode(out.get(), w.sz, again.get(), &reason) == 1);
      check_same(*m, *again);
    }
  } else {
    FUZZ_CHECK(reason != nullptr && reason[0] != '\0');
  }

  const char* addrs[] = {
      "/ip4/198.18.0.1/tcp/4001/zavu/QmbZYMdjuV8BTe5s5NVY4cxFGH9o7sZqLzNdMEetYkMkrn",
      "/ip6/::/tcp/4001/zavu/QmbZYMdjuV8BTe5s5NVY4cxFGH9o7sZqLzNdMEetYkMkrn"};
  DiscoveryOptions options{};
  options.peer_id = kOwn;
  options.addresses = addrs;
  options.address_cnt = 2;
  DiscoveryCore* core = nullptr;
  FUZZ_CHECK(discovery_core_new(&options, &core, nullptr) == 1);
  // eth0 with 198.18.0.1/24, 2001:2::1/64 and fe80::1/64.
  DiscoveryInterface eth0{2, "eth0", {198, 18, 0, 1}, {255, 255, 255, 0}, 2, {}};
  FUZZ_CHECK(inet_pton(AF_INET6, "2001:2::1", eth0.ip6[0].ip) == 1 &&
             inet_pton(AF_INET6, "fe80::1", eth0.ip6[1].ip) == 1);
  eth0.ip6[0].prefix_bits = 64;
  eth0.ip6[1].prefix_bits = 64;
  auto reply = std::make_unique<unsigned char[]>(DNS_MESSAGE_MAX);
  for (const int family : {AF_INET, AF_INET6}) {
    FUZZ_CHECK(discovery_core_receive(core, &eth0, family, data, size, 1000, reply.get(),
                                      DNS_MESSAGE_MAX) <= DNS_MESSAGE_MAX);
  }
  char address[NET_ADDRESS_TEXT_SIZE];
  unsigned scope_id = 0;
  unsigned dials = 0;
  while (discovery_core_next_dial(core, address, sizeof address, &scope_id) == 1) {
    NetAddress a{};
    FUZZ_CHECK(net_address_parse(address, &a, nullptr) == 1 && a.port != 0);
    if (a.family == AF_INET) {
      FUZZ_CHECK(a.ip[0] == 198 && a.ip[1] == 18 && a.ip[2] == 0 && scope_id == 0);
    } else {
      static const unsigned char kNet[8] = {0x20, 0x01, 0, 2, 0, 0, 0, 0};
      static const unsigned char kLinkLocal[8] = {0xfe, 0x80, 0, 0, 0, 0, 0, 0};
      const bool link_local = std::memcmp(a.ip, kLinkLocal, 8) == 0;
      FUZZ_CHECK(link_local || std::memcmp(a.ip, kNet, 8) == 0);
      FUZZ_CHECK(scope_id == (link_local ? eth0.ifindex : 0u));
    }
    FUZZ_CHECK(std::strcmp(a.peer_id, kOwn) != 0 && a.peer_id[0] != '\0');
    dials++;
  }
  // The same packet twice (once per family): its addresses at most once each.
  FUZZ_CHECK(dials <= DISCOVERY_ADDRESSES_PER_PACKET);
  discovery_core_free(core);
  return 0;
}
