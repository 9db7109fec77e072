// Local discovery's logic: the records the node announces, the answers to
// queries, and the addresses taken from other nodes' announcements, with the
// bounds of zavu/discovery/mdns.h.

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "zavu/discovery/dns.h"
#include "zavu/discovery/mdns.h"
#include "zavu/net/address.h"

namespace {

constexpr const char* kServiceLabels[] = {"_zavu", "_udp", "local"};
constexpr const char* kEnumerationLabels[] = {"_services", "_dns-sd", "_udp", "local"};
constexpr const char* kAddrKey = "addr=";
constexpr std::uint64_t kAnswerGapMs = 1000;
// A swarm address bound to every interface (0.0.0.0 or ::), or an interface
// without an IPv4 address.
constexpr unsigned char kAny[16] = {};

// An address queued to dial, and the interface to dial it through when it
// is IPv6 link-local.
struct Dial {
  std::string address;
  unsigned scope_id;
};

}  // namespace

struct DiscoveryCore {
  std::string peer_id;
  std::vector<NetAddress> addresses;
  std::uint64_t interval_ms = 0;
  DnsName service{}, enumeration{}, instance{}, host{};
  std::deque<Dial> pending;
  // address (with "%<scope id>" when link-local) -> when it was queued
  std::map<std::string, std::uint64_t> recent;
  std::map<std::string, std::uint64_t> connected;  // peer id -> when it was found connected
  std::uint64_t window_start_ms = 0;
  unsigned window_dials = 0;
  bool window_open = false;
  // Per interface and family (answer_key): when the last answer went, and
  // whether one is owed (with the service list?).
  std::map<unsigned, std::uint64_t> last_answer_ms;
  std::map<unsigned, bool> deferred;
  DiscoveryStats stats{};
};

int discovery_core_new(const DiscoveryOptions* options, DiscoveryCore** core, OsError* opt_error) {
  *core = nullptr;
  if (options->peer_id == nullptr ||
      std::strlen(options->peer_id) + 1 != REPO_CONFIG_PEER_ID_SIZE) {
    os_error_set(opt_error, 0, "discovery: the node's peer id is missing or malformed");
    return 0;
  }
  auto* c = new (std::nothrow) DiscoveryCore;
  if (c == nullptr) {
    os_error_set(opt_error, ENOMEM, "discovery: out of memory");
    return 0;
  }
  c->peer_id = options->peer_id;
  c->interval_ms =
      1000ull * (options->interval_s != 0 ? options->interval_s : DISCOVERY_INTERVAL_DEFAULT_S);
  for (std::size_t i = 0; i < options->address_cnt; ++i) {
    NetAddress a{};
    if (net_address_parse(options->addresses[i], &a, opt_error) == 0) {
      os_error_prefix(opt_error, "discovery");
      delete c;
      return 0;
    }
    c->addresses.push_back(a);
  }
  const char* instance[] = {options->peer_id, "_zavu", "_udp", "local"};
  const char* host[] = {options->peer_id, "local"};
  if (dns_name_from_labels(kServiceLabels, 3, &c->service) == 0 ||
      dns_name_from_labels(kEnumerationLabels, 4, &c->enumeration) == 0 ||
      dns_name_from_labels(instance, 4, &c->instance) == 0 ||
      dns_name_from_labels(host, 2, &c->host) == 0) {
    os_error_set(opt_error, 0, "discovery: cannot make the service's names");
    delete c;
    return 0;
  }
  *core = c;
  return 1;
}

void discovery_core_free(DiscoveryCore* core) { delete core; }

std::size_t discovery_core_query(const DiscoveryCore* core, unsigned char* out, std::size_t cap) {
  DnsWriter w{};
  dns_writer_init(&w, out, cap, 0, 0);
  dns_write_question(&w, &core->service, DNS_TYPE_PTR, DNS_CLASS_IN);
  return w.failed ? 0 : w.sz;
}

namespace {

unsigned answer_key(const DiscoveryInterface* iface, int family) {
  return iface->ifindex * 2 + (family == AF_INET6 ? 1 : 0);
}

bool same_network(const unsigned char* a, const unsigned char* b, const unsigned char* mask) {
  for (int i = 0; i < 4; ++i) {
    if ((a[i] & mask[i]) != (b[i] & mask[i])) return false;
  }
  return true;
}

// Whether the first `bits` bits of the IPv6 addresses a and b are equal.
bool same_prefix(const unsigned char* a, const unsigned char* b, unsigned bits) {
  for (unsigned i = 0; i < 16 && bits > 0; ++i, bits = bits > 8 ? bits - 8 : 0) {
    const unsigned char mask = bits >= 8 ? 0xff : static_cast<unsigned char>(0xff << (8 - bits));
    if ((a[i] & mask) != (b[i] & mask)) return false;
  }
  return true;
}

bool has_ip4(const DiscoveryInterface* iface) { return std::memcmp(iface->ip, kAny, 4) != 0; }

bool link_local6(const unsigned char* ip) { return ip[0] == 0xfe && (ip[1] & 0xc0) == 0x80; }

// Whether `ip` is an IPv6 address a peer may be dialed at: not unspecified,
// loopback, multicast, IPv4-mapped or -compatible (those would name an IPv4
// address outside the IPv4 rules).
bool dialable6(const unsigned char* ip) {
  static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(ip, kAny, 12) == 0 || std::memcmp(ip, kMapped, 12) == 0) return false;
  return ip[0] != 0xff;
}

// The node's addresses on `iface`: those bound to one of its IPs, and those
// bound to every interface with each of its IPs of that family put in; with
// the peer id.
std::vector<NetAddress> addresses_on(const DiscoveryCore* core, const DiscoveryInterface* iface) {
  std::vector<NetAddress> out;
  for (const NetAddress& bound : core->addresses) {
    NetAddress a = bound;
    std::memcpy(a.peer_id, core->peer_id.c_str(), core->peer_id.size() + 1);
    if (bound.family == AF_INET) {
      if (!has_ip4(iface) ||
          (std::memcmp(bound.ip, iface->ip, 4) != 0 && std::memcmp(bound.ip, kAny, 4) != 0)) {
        continue;
      }
      std::memcpy(a.ip, iface->ip, 4);
      out.push_back(a);
      continue;
    }
    const bool any = std::memcmp(bound.ip, kAny, 16) == 0;
    for (unsigned i = 0; i < iface->ip6_cnt && i < DISCOVERY_IP6_MAX; ++i) {
      if (!any && std::memcmp(bound.ip, iface->ip6[i].ip, 16) != 0) continue;
      std::memcpy(a.ip, iface->ip6[i].ip, 16);
      out.push_back(a);
    }
  }
  return out;
}

// PTR (shared), then SRV, TXT, A and AAAA (the node's own: cache-flush),
// all as answers; with the service enumeration's PTR when it was asked for.
// A and AAAA name the interface's IPs that the swarm listens on, one each.
std::size_t write_records(const DiscoveryCore* core, const DiscoveryInterface* iface,
                          std::uint32_t ttl, bool enumeration, unsigned char* out,
                          std::size_t cap) {
  const std::vector<NetAddress> addrs = addresses_on(core, iface);
  if (addrs.empty()) return 0;
  const NetAddress& first = addrs[0];
  DnsWriter w{};
  dns_writer_init(&w, out, cap, 0, DNS_FLAG_RESPONSE | DNS_FLAG_AUTHORITATIVE);
  const std::uint16_t flush = DNS_CLASS_IN | DNS_CLASS_TOP_BIT;
  if (enumeration) {
    dns_write_record(&w, DNS_ANSWER, &core->enumeration, DNS_TYPE_PTR, DNS_CLASS_IN, ttl,
                     core->service.bytes, core->service.sz);
  }
  dns_write_record(&w, DNS_ANSWER, &core->service, DNS_TYPE_PTR, DNS_CLASS_IN, ttl,
                   core->instance.bytes, core->instance.sz);
  unsigned char srv[6 + DNS_NAME_MAX] = {0, 0, 0, 0};
  srv[4] = static_cast<unsigned char>(first.port >> 8);
  srv[5] = static_cast<unsigned char>(first.port);
  std::memcpy(srv + 6, core->host.bytes, core->host.sz);
  dns_write_record(&w, DNS_ANSWER, &core->instance, DNS_TYPE_SRV, flush, ttl, srv,
                   6 + core->host.sz);
  std::string txt;
  for (const NetAddress& a : addrs) {
    char text[NET_ADDRESS_TEXT_SIZE];
    if (net_address_format(&a, text, sizeof text) == 0) continue;
    const std::size_t len = std::strlen(kAddrKey) + std::strlen(text);
    if (len > 255) continue;
    txt.push_back(static_cast<char>(len));
    txt += kAddrKey;
    txt += text;
  }
  dns_write_record(&w, DNS_ANSWER, &core->instance, DNS_TYPE_TXT, flush, ttl,
                   reinterpret_cast<const unsigned char*>(txt.data()), txt.size());
  std::vector<const NetAddress*> ips;  // each IP once, in the order of addrs
  for (const NetAddress& a : addrs) {
    bool seen = false;
    for (const NetAddress* p : ips) {
      seen = seen || (p->family == a.family && std::memcmp(p->ip, a.ip, 16) == 0);
    }
    if (!seen) ips.push_back(&a);
  }
  for (const NetAddress* a : ips) {
    const bool v4 = a->family == AF_INET;
    dns_write_record(&w, DNS_ANSWER, &core->host, v4 ? DNS_TYPE_A : DNS_TYPE_AAAA, flush, ttl,
                     a->ip, v4 ? 4 : 16);
  }
  return w.failed ? 0 : w.sz;
}

// Whether `a` is one of the node's own addresses on `iface`, whoever claims it.
bool own_address(const DiscoveryCore* core, const DiscoveryInterface* iface, const NetAddress& a) {
  for (const NetAddress& own : addresses_on(core, iface)) {
    if (own.family == a.family && std::memcmp(own.ip, a.ip, 16) == 0 && own.port == a.port) {
      return true;
    }
  }
  for (const NetAddress& bound : core->addresses) {
    if (bound.family == a.family && std::memcmp(bound.ip, a.ip, 16) == 0 && bound.port == a.port) {
      return true;
    }
  }
  return false;
}

// Whether `a` lies in a network of `iface` that the node uses; *scope_id is
// set to the interface for an IPv6 link-local address, else 0.
bool in_networks(const DiscoveryInterface* iface, const NetAddress& a, unsigned* scope_id) {
  *scope_id = 0;
  if (a.family == AF_INET) return has_ip4(iface) && same_network(a.ip, iface->ip, iface->mask);
  if (a.family != AF_INET6 || !dialable6(a.ip)) return false;
  for (unsigned i = 0; i < iface->ip6_cnt && i < DISCOVERY_IP6_MAX; ++i) {
    const DiscoveryIp6& net = iface->ip6[i];
    if (net.prefix_bits == 0) continue;
    if (same_prefix(a.ip, net.ip, net.prefix_bits)) {
      *scope_id = link_local6(a.ip) ? iface->ifindex : 0;
      return true;
    }
  }
  return false;
}

// Queues `text`, an address another node announced on `iface` under the
// instance label `label`, when it passes every check and bound.
void take_address(DiscoveryCore* core, const DiscoveryInterface* iface, const char* label,
                  const std::string& text, std::uint64_t now_ms) {
  NetAddress a{};
  unsigned scope_id = 0;
  if (net_address_parse(text.c_str(), &a, nullptr) == 0 || !in_networks(iface, a, &scope_id) ||
      a.port == 0) {
    core->stats.refused_network++;
    return;
  }
  if (std::strcmp(a.peer_id, label) != 0 || core->peer_id == a.peer_id ||
      own_address(core, iface, a)) {
    core->stats.refused_id++;
    return;
  }
  const auto up = core->connected.find(a.peer_id);
  if (up != core->connected.end() &&
      now_ms - up->second < DISCOVERY_CONNECTED_INTERVALS * core->interval_ms) {
    core->stats.connected++;
    return;
  }
  if (!core->window_open || now_ms - core->window_start_ms >= core->interval_ms) {
    core->window_open = true;
    core->window_start_ms = now_ms;
    core->window_dials = 0;
  }
  char canonical[NET_ADDRESS_TEXT_SIZE];
  if (net_address_format(&a, canonical, sizeof canonical) == 0) return;
  // A link-local address is another peer's on each interface.
  const std::string key = scope_id == 0 ? std::string(canonical)
                                        : std::string(canonical) + "%" + std::to_string(scope_id);
  const auto seen = core->recent.find(key);
  if (seen != core->recent.end() && now_ms - seen->second < core->interval_ms) {
    core->stats.repeated++;
    return;
  }
  if (core->window_dials >= DISCOVERY_DIALS_PER_INTERVAL ||
      core->pending.size() >= DISCOVERY_PENDING_MAX) {
    core->stats.dropped++;
    return;
  }
  if (core->recent.size() >= DISCOVERY_RECENT_MAX) {
    for (auto it = core->recent.begin(); it != core->recent.end();) {
      it = now_ms - it->second >= core->interval_ms ? core->recent.erase(it) : std::next(it);
    }
    if (core->recent.size() >= DISCOVERY_RECENT_MAX) {
      core->stats.dropped++;
      return;
    }
  }
  core->recent[key] = now_ms;
  core->window_dials++;
  core->pending.push_back(Dial{canonical, scope_id});
  core->stats.found++;
}

// The addresses of the TXT records of instances of the service.
void read_announcement(DiscoveryCore* core, const DiscoveryInterface* iface, const DnsMessage* m,
                       std::uint64_t now_ms) {
  unsigned taken = 0;
  for (unsigned i = 0; i < m->record_cnt; ++i) {
    const DnsRecord& r = m->records[i];
    DnsName rest{};
    char label[DNS_LABEL_MAX + 1];
    if (r.type != DNS_TYPE_TXT || r.ttl == 0 ||
        dns_name_first_label(&r.name, label, sizeof label) < 0 ||
        dns_name_rest(&r.name, &rest) == 0 || dns_name_equal(&rest, &core->service) == 0) {
      continue;
    }
    std::size_t at = 0;
    while (at < r.rdata_sz && taken < DISCOVERY_ADDRESSES_PER_PACKET) {
      const std::size_t len = r.rdata[at];
      const std::string entry(reinterpret_cast<const char*>(r.rdata + at + 1), len);
      at += 1 + len;
      if (entry.rfind(kAddrKey, 0) != 0) continue;
      taken++;
      take_address(core, iface, label, entry.substr(std::strlen(kAddrKey)), now_ms);
    }
  }
}

// Whether a question asks for one of the node's records on `iface`;
// *enumeration when it asks which services there are.
bool asks_for_us(const DiscoveryCore* core, const DiscoveryInterface* iface, const DnsQuestion& q,
                 bool* enumeration) {
  if ((q.klass & ~DNS_CLASS_TOP_BIT) != DNS_CLASS_IN && (q.klass & ~DNS_CLASS_TOP_BIT) != 255) {
    return false;
  }
  const bool any = q.type == DNS_TYPE_ANY;
  if (dns_name_equal(&q.name, &core->enumeration) && (any || q.type == DNS_TYPE_PTR)) {
    *enumeration = true;
    return true;
  }
  if (dns_name_equal(&q.name, &core->service)) return any || q.type == DNS_TYPE_PTR;
  if (dns_name_equal(&q.name, &core->instance)) {
    return any || q.type == DNS_TYPE_SRV || q.type == DNS_TYPE_TXT;
  }
  if (!dns_name_equal(&q.name, &core->host)) return false;
  if (any) return true;
  const int family = q.type == DNS_TYPE_A ? AF_INET : q.type == DNS_TYPE_AAAA ? AF_INET6 : 0;
  for (const NetAddress& a : addresses_on(core, iface)) {
    if (a.family == family) return true;
  }
  return false;
}

}  // namespace

std::size_t discovery_core_announce(const DiscoveryCore* core, const DiscoveryInterface* iface,
                                    std::uint32_t ttl_s, unsigned char* out, std::size_t cap) {
  return write_records(core, iface, ttl_s, false, out, cap);
}

std::size_t discovery_core_receive(DiscoveryCore* core, const DiscoveryInterface* iface, int family,
                                   const unsigned char* packet, std::size_t sz,
                                   std::uint64_t now_ms, unsigned char* reply,
                                   std::size_t reply_cap) {
  core->stats.packets++;
  // Too large for the stack of the network thread's callers to hold twice.
  auto message = std::make_unique<DnsMessage>();
  if (dns_message_decode(packet, sz, message.get(), nullptr) == 0) {
    core->stats.malformed++;
    return 0;
  }
  if ((message->flags & DNS_FLAG_RESPONSE) != 0) {
    read_announcement(core, iface, message.get(), now_ms);
    return 0;
  }
  bool ours = false;
  bool enumeration = false;
  for (unsigned i = 0; i < message->question_cnt; ++i) {
    ours = asks_for_us(core, iface, message->questions[i], &enumeration) || ours;
  }
  if (!ours) return 0;
  const unsigned key = answer_key(iface, family);
  const auto last = core->last_answer_ms.find(key);
  if (last != core->last_answer_ms.end() && now_ms - last->second < kAnswerGapMs) {
    // Owed, and sent once the second is over (discovery_core_deferred).
    core->stats.answers_limited++;
    core->deferred[key] = core->deferred[key] || enumeration;
    return 0;
  }
  const std::size_t n = write_records(core, iface, DISCOVERY_TTL_S, enumeration, reply, reply_cap);
  if (n == 0) return 0;
  core->last_answer_ms[key] = now_ms;
  core->stats.answered++;
  return n;
}

std::size_t discovery_core_deferred(DiscoveryCore* core, const DiscoveryInterface* iface,
                                    int family, std::uint64_t now_ms, unsigned char* reply,
                                    std::size_t reply_cap) {
  const unsigned key = answer_key(iface, family);
  const auto owed = core->deferred.find(key);
  if (owed == core->deferred.end()) return 0;
  const auto last = core->last_answer_ms.find(key);
  if (last != core->last_answer_ms.end() && now_ms - last->second < kAnswerGapMs) return 0;
  const bool enumeration = owed->second;
  core->deferred.erase(owed);
  const std::size_t n = write_records(core, iface, DISCOVERY_TTL_S, enumeration, reply, reply_cap);
  if (n == 0) return 0;
  core->last_answer_ms[key] = now_ms;
  core->stats.answered++;
  return n;
}

void discovery_core_dialed(DiscoveryCore* core, const char* address, int connected,
                           std::uint64_t now_ms) {
  NetAddress a{};
  if (net_address_parse(address, &a, nullptr) == 0 || a.peer_id[0] == '\0') return;
  if (connected == 0) {
    core->connected.erase(a.peer_id);
    return;
  }
  if (core->connected.size() >= DISCOVERY_RECENT_MAX) {
    const std::uint64_t span = DISCOVERY_CONNECTED_INTERVALS * core->interval_ms;
    for (auto it = core->connected.begin(); it != core->connected.end();) {
      it = now_ms - it->second >= span ? core->connected.erase(it) : std::next(it);
    }
    if (core->connected.size() >= DISCOVERY_RECENT_MAX) return;
  }
  core->connected[a.peer_id] = now_ms;
}

int discovery_core_next_dial(DiscoveryCore* core, char* out, std::size_t cap, unsigned* scope_id) {
  if (core->pending.empty() || core->pending.front().address.size() + 1 > cap) return 0;
  const Dial& next = core->pending.front();
  std::memcpy(out, next.address.c_str(), next.address.size() + 1);
  *scope_id = next.scope_id;
  core->pending.pop_front();
  return 1;
}

void discovery_core_stats(const DiscoveryCore* core, DiscoveryStats* stats) {
  *stats = core->stats;
}
