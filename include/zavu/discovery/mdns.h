#pragma once

// Local discovery: the node announces itself with multicast DNS and DNS
// service discovery (RFC 6762, RFC 6763) on the interfaces its swarm
// listens on, answers queries for its service, asks for the service every
// interval, and hands the peer addresses it learns to a dial callback.
//
// The service is "_zavu._udp.local", the instance "<peer id>._zavu._udp.local"
// and the host "<peer id>.local": a PTR record names the instance, its SRV
// record the host and swarm port, its TXT record one string
// "addr=/ip4/A/tcp/P/zavu/<peer id>" or "addr=/ip6/A/tcp/P/zavu/<peer id>"
// per swarm address on that interface, and the host's A and AAAA records the
// interface's addresses the swarm listens on. It speaks on 224.0.0.251 where
// the swarm listens on IPv4 and on ff02::fb (joined per interface) where it
// listens on IPv6; a query is answered over the family it came by.
//
// What comes in is treated as hostile: a packet must decode strictly
// (zavu/discovery/dns.h); an address is taken only from a TXT record of an
// instance whose label is the peer id the address names, never the node's
// own, and only when it lies in a network of the interface it came in on
// (an IPv6 link-local one is dialed through that interface; loopback,
// unspecified, multicast and IPv4-mapped IPv6 addresses never are); at most
// DISCOVERY_ADDRESSES_PER_PACKET per packet. An address is handed to
// the dial callback at most once per interval, at most
// DISCOVERY_DIALS_PER_INTERVAL addresses per interval, and at most
// DISCOVERY_PENDING_MAX wait; the rest are dropped and counted. Queries are
// answered at most once a second per interface: those within the second get
// one answer when it is over (IPv4 and IPv6 each have their own second).
//
// Calls return 1 on success and 0 with the reason in *opt_error (may be
// null). The library prints nothing: events go to the log callback.

#include <cstddef>
#include <cstdint>

#include "zavu/os/error.h"

inline constexpr unsigned DISCOVERY_INTERVAL_DEFAULT_S = 10;
inline constexpr unsigned DISCOVERY_DIALS_PER_INTERVAL = 64;
inline constexpr unsigned DISCOVERY_PENDING_MAX = 64;
inline constexpr unsigned DISCOVERY_ADDRESSES_PER_PACKET = 8;
// How many intervals a peer found connected is not dialed again.
inline constexpr unsigned DISCOVERY_CONNECTED_INTERVALS = 6;
// The most addresses remembered as dialed in the current interval.
inline constexpr unsigned DISCOVERY_RECENT_MAX = 1024;
inline constexpr unsigned DISCOVERY_INTERFACES_MAX = 16;
// The most IPv6 addresses of one interface that are used.
inline constexpr unsigned DISCOVERY_IP6_MAX = 8;
// Records' time to live, in seconds (RFC 6762 section 10).
inline constexpr std::uint32_t DISCOVERY_TTL_S = 120;
// The multicast DNS group and port.
inline constexpr const char* DISCOVERY_GROUP = "224.0.0.251";
inline constexpr const char* DISCOVERY_GROUP6 = "ff02::fb";
inline constexpr std::uint16_t DISCOVERY_PORT = 5353;

struct DiscoveryOptions {
  const char* peer_id;  // the node's own, 46 characters
  // The node's swarm addresses as its host bound them
  // ("/ip4/H/tcp/P/zavu/<peer id>" or "/ip6/H/tcp/P/zavu/<peer id>"; H may
  // be 0.0.0.0 or :: for every interface).
  const char* const* addresses;
  std::size_t address_cnt;
  unsigned interval_s;  // between queries; 0: DISCOVERY_INTERVAL_DEFAULT_S
  // Called with each address to dial ("/ip4/A/tcp/P/zavu/<peer id>" or
  // "/ip6/..."), on a thread of the discovery's own; may block. scope_id is
  // the index of the interface to dial an IPv6 link-local address through,
  // 0 for every other address. Returns 1 when the node is connected with
  // that peer (already or now), else 0.
  int (*dial)(void* ctx, const char* address, unsigned scope_id);
  void* dial_ctx;
  // Receives one line per event; may be null.
  void (*opt_log)(void* ctx, const char* line);
  void* opt_log_ctx;
};

// An IPv6 address of an interface and its network's prefix length.
struct DiscoveryIp6 {
  unsigned char ip[16];
  unsigned prefix_bits;  // 0 to 128
};

// An interface discovery speaks on: its IPv4 address and network mask
// (0.0.0.0 when it has none) and up to DISCOVERY_IP6_MAX IPv6 addresses.
struct DiscoveryInterface {
  unsigned ifindex;
  char name[16];
  unsigned char ip[4];
  unsigned char mask[4];
  unsigned ip6_cnt;
  DiscoveryIp6 ip6[DISCOVERY_IP6_MAX];
};

struct DiscoveryStats {
  std::uint64_t packets;          // received
  std::uint64_t malformed;        // refused by the decoder
  std::uint64_t answered;         // queries answered
  std::uint64_t answers_limited;  // queries answered late: one answer a second
  std::uint64_t found;            // addresses queued to dial
  std::uint64_t refused_id;       // addresses naming another peer than their instance, or ours
  std::uint64_t refused_network;  // addresses outside the interface's networks, or not dialable
  std::uint64_t repeated;         // addresses already queued in this interval
  std::uint64_t connected;        // addresses of peers the node is connected with
  std::uint64_t dropped;          // addresses over the per-interval or pending bounds
};

// The logic without sockets or threads, for the service below and for tests:
// it is fed packets and the time and says what to send and to dial.
struct DiscoveryCore;

// discovery_core_new checks the options (a peer id, addresses that parse)
// and copies them (the callbacks are not used by the core). Returns 1 with
// *core set; 0 with *core null and the reason.
[[nodiscard]] int discovery_core_new(const DiscoveryOptions* options, DiscoveryCore** core,
                                     OsError* opt_error);
void discovery_core_free(DiscoveryCore* core);

// discovery_core_query writes the query for the service (a PTR question)
// into out (capacity cap). Returns its size; 0 when it does not fit.
std::size_t discovery_core_query(const DiscoveryCore* core, unsigned char* out, std::size_t cap);

// discovery_core_announce writes the node's records for `iface` as an
// unsolicited response with time to live ttl_s (0: the goodbye when the
// node stops): the same records go over IPv4 and IPv6. Returns its size; 0
// when the node has no address on that interface or it does not fit.
std::size_t discovery_core_announce(const DiscoveryCore* core, const DiscoveryInterface* iface,
                                    std::uint32_t ttl_s, unsigned char* out, std::size_t cap);

// discovery_core_receive takes the packet of sz bytes that came in on
// `iface` over `family` (AF_INET or AF_INET6) at now_ms (any monotonic clock
// in milliseconds). Addresses it announces are queued to dial, within the
// bounds above. Returns the size of the answer to send to the group of that
// family on that interface, written into reply (capacity reply_cap), or 0
// when there is none.
std::size_t discovery_core_receive(DiscoveryCore* core, const DiscoveryInterface* iface, int family,
                                   const unsigned char* packet, std::size_t sz,
                                   std::uint64_t now_ms, unsigned char* reply,
                                   std::size_t reply_cap);

// discovery_core_deferred writes into reply the answer owed on `iface` over
// `family` to queries that came within a second of the last answer there,
// once that second is over (one answer for all of them). Returns its size;
// 0 when none is owed or the second is not over.
std::size_t discovery_core_deferred(DiscoveryCore* core, const DiscoveryInterface* iface,
                                    int family, std::uint64_t now_ms, unsigned char* reply,
                                    std::size_t reply_cap);

// discovery_core_dialed tells the core that dialing `address` ended
// (connected: 1 when the node is connected with its peer). The peer's
// addresses are then not queued for DISCOVERY_CONNECTED_INTERVALS intervals,
// so that peers already connected do not use up the dials of an interval.
void discovery_core_dialed(DiscoveryCore* core, const char* address, int connected,
                           std::uint64_t now_ms);

// discovery_core_next_dial takes the next queued address into out
// (capacity cap; NET_ADDRESS_TEXT_SIZE suffices) and the interface to dial
// it through into *scope_id (an IPv6 link-local address's, else 0).
// Returns 1; 0 with out and *scope_id untouched when none waits.
int discovery_core_next_dial(DiscoveryCore* core, char* out, std::size_t cap, unsigned* scope_id);

void discovery_core_stats(const DiscoveryCore* core, DiscoveryStats* stats);

// The service: a socket per family on the groups' port, joined on every
// interface that holds a swarm address of that family (every multicast
// interface but loopback for 0.0.0.0 and ::), a thread that announces,
// answers and queries, and one that dials.
struct Discovery;

// discovery_start finds the interfaces, opens the socket and starts the
// threads; it announces at once and queries every interval. Returns 1 with
// *discovery set; 0 with it null and the reason (bad options, no interface
// to speak on, the socket refused).
[[nodiscard]] int discovery_start(const DiscoveryOptions* options, Discovery** discovery,
                                  OsError* opt_error);

// discovery_interfaces copies up to cap of the interfaces in use into out
// and returns how many there are.
std::size_t discovery_interfaces(const Discovery* discovery, DiscoveryInterface* out,
                                 std::size_t cap);

void discovery_stats(Discovery* discovery, DiscoveryStats* stats);

// discovery_stop says goodbye on every interface, stops the threads (after
// the dial in progress returns) and releases the service. Null is allowed.
void discovery_stop(Discovery* discovery);
