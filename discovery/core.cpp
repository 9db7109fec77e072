// Local discovery's logic: the records the node announces, the answers to
// queries, and the addresses taken from other nodes' announcements, with the
// bounds of zavu/discovery/mdns.h.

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
constexpr unsigned char kAny[4] = {0, 0, 0, 0};  // a swarm address bound to every interface

}  // namespace

struct DiscoveryCore {
  std::string peer_id;
  std::vector<NetAddress> addresses;  // IPv4 ones only
  std::uint64_t interval_ms = 0;
  DnsName service{}, enumeration{}, instance{}, host{};
  std::deque<std::string> pending;
  std::map<std::string, std::uint64_t> recent;     // address -> when it was queued
  std::map<std::string, std::uint64_t> connected;  // peer id -> when it was found connected
  std::uint64_t window_start_ms = 0;
  unsigned window_dials = 0;
  bool window_open = false;
  std::map<unsigned, std::uint64_t> last_answer_ms;  // per interface
  std::map<unsigned, bool> deferred;  // an answer owed, per interface: with the service list?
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
    if (a.family == AF_INET) c->addresses.push_back(a);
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

bool same_network(const unsigned char* a, const unsigned char* b, const unsigned char* mask) {
  for (int i = 0; i < 4; ++i) {
    if ((a[i] & mask[i]) != (b[i] & mask[i])) return false;
  }
  return true;
}

// The node's addresses on `iface`: those bound to its IP, and those bound to
// every interface with its IP put in; with the peer id.
std::vector<std::string> addresses_on(const DiscoveryCore* core, const DiscoveryInterface* iface) {
  std::vector<std::string> texts;
  for (const NetAddress& bound : core->addresses) {
    if (std::memcmp(bound.ip, iface->ip, 4) != 0 && std::memcmp(bound.ip, kAny, 4) != 0) continue;
    NetAddress a = bound;
    std::memcpy(a.ip, iface->ip, 4);
    std::memcpy(a.peer_id, core->peer_id.c_str(), core->peer_id.size() + 1);
    char text[NET_ADDRESS_TEXT_SIZE];
    if (net_address_format(&a, text, sizeof text) == 1) texts.emplace_back(text);
  }
  return texts;
}

// PTR (shared), then SRV, TXT and A (the node's own: cache-flush), all as
// answers; with the service enumeration's PTR when it was asked for.
std::size_t write_records(const DiscoveryCore* core, const DiscoveryInterface* iface,
                          std::uint32_t ttl, bool enumeration, unsigned char* out,
                          std::size_t cap) {
  const std::vector<std::string> addrs = addresses_on(core, iface);
  if (addrs.empty()) return 0;
  NetAddress first{};
  if (net_address_parse(addrs[0].c_str(), &first, nullptr) == 0) return 0;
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
  for (const std::string& a : addrs) {
    const std::size_t len = std::strlen(kAddrKey) + a.size();
    if (len > 255) continue;
    txt.push_back(static_cast<char>(len));
    txt += kAddrKey;
    txt += a;
  }
  dns_write_record(&w, DNS_ANSWER, &core->instance, DNS_TYPE_TXT, flush, ttl,
                   reinterpret_cast<const unsigned char*>(txt.data()), txt.size());
  dns_write_record(&w, DNS_ANSWER, &core->host, DNS_TYPE_A, flush, ttl, iface->ip, 4);
  return w.failed ? 0 : w.sz;
}

// Whether `a` is one of the node's own addresses on `iface`, whoever claims it.
bool own_address(const DiscoveryCore* core, const DiscoveryInterface* iface, const NetAddress& a) {
  for (const NetAddress& bound : core->addresses) {
    const bool ip = std::memcmp(bound.ip, a.ip, 4) == 0 ||
                    (std::memcmp(bound.ip, kAny, 4) == 0 && std::memcmp(a.ip, iface->ip, 4) == 0);
    if (ip && bound.port == a.port) return true;
  }
  return false;
}

// Queues `text`, an address another node announced on `iface` under the
// instance label `label`, when it passes every check and bound.
void take_address(DiscoveryCore* core, const DiscoveryInterface* iface, const char* label,
                  const std::string& text, std::uint64_t now_ms) {
  NetAddress a{};
  if (net_address_parse(text.c_str(), &a, nullptr) == 0 || a.family != AF_INET ||
      !same_network(a.ip, iface->ip, iface->mask) || a.port == 0) {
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
  const auto seen = core->recent.find(canonical);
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
  core->recent[canonical] = now_ms;
  core->window_dials++;
  core->pending.emplace_back(canonical);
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

// Whether a question asks for one of the node's records; *enumeration when
// it asks which services there are.
bool asks_for_us(const DiscoveryCore* core, const DnsQuestion& q, bool* enumeration) {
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
  if (dns_name_equal(&q.name, &core->host)) return any || q.type == DNS_TYPE_A;
  return false;
}

}  // namespace

std::size_t discovery_core_announce(const DiscoveryCore* core, const DiscoveryInterface* iface,
                                    std::uint32_t ttl_s, unsigned char* out, std::size_t cap) {
  return write_records(core, iface, ttl_s, false, out, cap);
}

std::size_t discovery_core_receive(DiscoveryCore* core, const DiscoveryInterface* iface,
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
    ours = asks_for_us(core, message->questions[i], &enumeration) || ours;
  }
  if (!ours) return 0;
  const auto last = core->last_answer_ms.find(iface->ifindex);
  if (last != core->last_answer_ms.end() && now_ms - last->second < kAnswerGapMs) {
    // Owed, and sent once the second is over (discovery_core_deferred).
    core->stats.answers_limited++;
    core->deferred[iface->ifindex] = core->deferred[iface->ifindex] || enumeration;
    return 0;
  }
  const std::size_t n = write_records(core, iface, DISCOVERY_TTL_S, enumeration, reply, reply_cap);
  if (n == 0) return 0;
  core->last_answer_ms[iface->ifindex] = now_ms;
  core->stats.answered++;
  return n;
}

std::size_t discovery_core_deferred(DiscoveryCore* core, const DiscoveryInterface* iface,
                                    std::uint64_t now_ms, unsigned char* reply,
                                    std::size_t reply_cap) {
  const auto owed = core->deferred.find(iface->ifindex);
  if (owed == core->deferred.end()) return 0;
  const auto last = core->last_answer_ms.find(iface->ifindex);
  if (last != core->last_answer_ms.end() && now_ms - last->second < kAnswerGapMs) return 0;
  const bool enumeration = owed->second;
  core->deferred.erase(owed);
  const std::size_t n = write_records(core, iface, DISCOVERY_TTL_S, enumeration, reply, reply_cap);
  if (n == 0) return 0;
  core->last_answer_ms[iface->ifindex] = now_ms;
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

int discovery_core_next_dial(DiscoveryCore* core, char* out, std::size_t cap) {
  if (core->pending.empty() || core->pending.front().size() + 1 > cap) return 0;
  std::memcpy(out, core->pending.front().c_str(), core->pending.front().size() + 1);
  core->pending.pop_front();
  return 1;
}

void discovery_core_stats(const DiscoveryCore* core, DiscoveryStats* stats) {
  *stats = core->stats;
}
