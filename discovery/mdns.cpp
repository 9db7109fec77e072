// The local discovery service: a UDP socket per family on the multicast DNS
// port, joined to the family's group on each interface that holds a swarm
// address of that family; a thread that reads, answers, announces and
// queries; one that dials.

#include "zavu/discovery/mdns.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "zavu/discovery/dns.h"
#include "zavu/net/address.h"

// Runs local discovery with two threads around one DiscoveryCore. discovery_start builds the core,
// picks the interfaces, opens a socket per family in use and then starts the threads. The reader
// sends announcements and queries and hands packets to the core; addresses the core accepts wait
// in its queue until the dialer passes them to the dial callback. The mutex guards the core's
// changing state and is released around sends and dials. discovery_stop ends the reader, sends the
// goodbye, ends the dialer, and only then frees the sockets and the core.
struct Discovery {
  DiscoveryCore* core = nullptr;
  DiscoveryOptions options{};
  std::vector<DiscoveryInterface> interfaces;
  int fd = -1;       // IPv4, when an interface has an IPv4 address in use
  int fd6 = -1;      // IPv6, when an interface has an IPv6 address in use
  int wake = -1;     // an eventfd: the reader stops when it is written
  std::mutex mutex;  // the core, `stopping`
  std::condition_variable dial_ready;
  bool stopping = false;
  std::thread reader;
  std::thread dialer;
};

namespace {

// How often owed answers are looked for: they go out at most this late.
constexpr std::uint64_t kDeferredCheckMs = 100;

// Steady clock: the core subtracts these times unsigned, so a clock set back would make an
// interval look huge.
std::uint64_t now_ms() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

// find_interfaces leaves ip zero when the swarm listens on no IPv4 address of the interface.
bool uses_ip4(const DiscoveryInterface& iface) {
  static const unsigned char kNone[4] = {};
  return std::memcmp(iface.ip, kNone, 4) != 0;
}

void log_line(const Discovery* d, const std::string& line) {
  if (d->options.opt_log != nullptr) d->options.opt_log(d->options.opt_log_ctx, line.c_str());
}

// The length of the prefix of an IPv6 network mask (its leading one bits).
unsigned prefix_bits(const unsigned char* mask) {
  // Whole 0xff bytes first, then the leading bits of the next byte: seven 0xff bytes and 0xf0 give
  // 56 + 4 = 60. With all 16 bytes 0xff there is no next byte to read, hence the test against 128.
  unsigned bits = 0;
  for (int i = 0; i < 16 && mask[i] == 0xff; ++i) bits += 8;
  if (bits < 128) {
    for (unsigned char b = mask[bits / 8]; (b & 0x80) != 0;
         b = static_cast<unsigned char>(b << 1)) {
      bits++;
    }
  }
  return bits;
}

// The interfaces that hold a swarm address: multicast ones, up, not
// loopback; of each, the IPv4 address when the swarm listens on it and the
// IPv6 addresses it listens on.
bool find_interfaces(const DiscoveryOptions* options, std::vector<DiscoveryInterface>* out,
                     OsError* opt_error) {
  static const unsigned char kAny[16] = {};
  std::vector<NetAddress> bound;
  for (std::size_t i = 0; i < options->address_cnt; ++i) {
    NetAddress a{};
    if (net_address_parse(options->addresses[i], &a, nullptr) == 1) bound.push_back(a);
  }
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) {
    os_error_set_errno(opt_error, errno, "discovery: cannot list the interfaces");
    return false;
  }
  for (const ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    // getifaddrs gives one entry per address, so an interface can come up several times; its
    // entries are merged below by index.
    if (i->ifa_addr == nullptr || i->ifa_netmask == nullptr) continue;
    const int family = i->ifa_addr->sa_family;
    if ((family != AF_INET && family != AF_INET6) || (i->ifa_flags & IFF_UP) == 0 ||
        (i->ifa_flags & IFF_MULTICAST) == 0 || (i->ifa_flags & IFF_LOOPBACK) != 0) {
      continue;
    }
    unsigned char ip[16] = {};
    unsigned char mask[16] = {};
    if (family == AF_INET) {
      std::memcpy(ip, &reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr, 4);
      std::memcpy(mask, &reinterpret_cast<const sockaddr_in*>(i->ifa_netmask)->sin_addr, 4);
    } else {
      std::memcpy(ip, &reinterpret_cast<const sockaddr_in6*>(i->ifa_addr)->sin6_addr, 16);
      std::memcpy(mask, &reinterpret_cast<const sockaddr_in6*>(i->ifa_netmask)->sin6_addr, 16);
    }
    const std::size_t ip_sz = family == AF_INET ? 4 : 16;
    bool held = false;
    for (const NetAddress& a : bound) {
      // A swarm address of all zeros is bound to every interface and so matches any address of its
      // family.
      held = held || (a.family == family &&
                      (std::memcmp(a.ip, ip, ip_sz) == 0 || std::memcmp(a.ip, kAny, ip_sz) == 0));
    }
    // The index is 0 when the interface has gone in the meantime. It must not enter the list, as
    // read_one uses 0 for a packet that names no interface.
    const unsigned ifindex = if_nametoindex(i->ifa_name);
    if (!held || ifindex == 0) continue;
    DiscoveryInterface* iface = nullptr;
    for (DiscoveryInterface& known : *out) {
      if (known.ifindex == ifindex) iface = &known;
    }
    if (iface == nullptr) {
      // At the limit new interfaces are left out, while further addresses of those already listed
      // are still added.
      if (out->size() >= DISCOVERY_INTERFACES_MAX) continue;
      out->push_back(DiscoveryInterface{});
      iface = &out->back();
      iface->ifindex = ifindex;
      std::snprintf(iface->name, sizeof iface->name, "%s", i->ifa_name);
    }
    // The first matching IPv4 address is kept and later ones are dropped; IPv6 addresses are
    // collected up to DISCOVERY_IP6_MAX.
    if (family == AF_INET && std::memcmp(iface->ip, kAny, 4) == 0) {
      std::memcpy(iface->ip, ip, 4);
      std::memcpy(iface->mask, mask, 4);
    } else if (family == AF_INET6 && iface->ip6_cnt < DISCOVERY_IP6_MAX) {
      DiscoveryIp6& ip6 = iface->ip6[iface->ip6_cnt++];
      std::memcpy(ip6.ip, ip, 16);
      ip6.prefix_bits = prefix_bits(mask);
    }
  }
  freeifaddrs(list);
  if (out->empty()) {
    os_error_set(opt_error, 0,
                 "discovery: no swarm address lies on a multicast interface (loopback is not one)");
    return false;
  }
  return true;
}

// On failure the socket stays in d->fd, and release closes it. The reuse options must be set
// before bind, or the port cannot be shared.
bool open_socket4(Discovery* d, OsError* opt_error) {
  d->fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (d->fd < 0) {
    os_error_set_errno(opt_error, errno, "discovery: cannot open a UDP socket");
    return false;
  }
  // IP_PKTINFO tells read_one which interface a packet came in on. Looping is on so that other
  // nodes on this host hear this one; its own packets can come back as well, and the core refuses
  // addresses that carry its own peer id.
  const int one = 1;
  const int zero = 0;
  const int ttl = 255;  // RFC 6762 section 11
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_port = htons(DISCOVERY_PORT);
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  // Other responders on this host (a system's own) share the port.
  if (setsockopt(d->fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
      setsockopt(d->fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0 ||
      setsockopt(d->fd, IPPROTO_IP, IP_PKTINFO, &one, sizeof one) != 0 ||
      setsockopt(d->fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) != 0 ||
      setsockopt(d->fd, IPPROTO_IP, IP_TTL, &ttl, sizeof ttl) != 0 ||
      setsockopt(d->fd, IPPROTO_IP, IP_MULTICAST_LOOP, &one, sizeof one) != 0 ||
      setsockopt(d->fd, IPPROTO_IP, IP_MULTICAST_ALL, &zero, sizeof zero) != 0) {
    os_error_set_errno(opt_error, errno, "discovery: cannot set up the UDP socket");
    return false;
  }
  if (bind(d->fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) {
    os_error_set_errno(opt_error, errno, "discovery: cannot bind UDP port %u", DISCOVERY_PORT);
    return false;
  }
  // With IP_MULTICAST_ALL off the socket gets only the groups it joined itself, so each interface
  // needs its own join. One failed join fails the start.
  for (const DiscoveryInterface& iface : d->interfaces) {
    if (!uses_ip4(iface)) continue;
    ip_mreqn join{};
    inet_pton(AF_INET, DISCOVERY_GROUP, &join.imr_multiaddr);
    join.imr_ifindex = static_cast<int>(iface.ifindex);
    if (setsockopt(d->fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof join) != 0) {
      os_error_set_errno(opt_error, errno, "discovery: cannot join %s on %s", DISCOVERY_GROUP,
                         iface.name);
      return false;
    }
  }
  return true;
}

// Works as open_socket4 does. IPV6_V6ONLY keeps IPv4 traffic off this socket, so both sockets can
// be bound to the one port and each packet arrives on the socket of its own family.
bool open_socket6(Discovery* d, OsError* opt_error) {
  d->fd6 = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (d->fd6 < 0) {
    os_error_set_errno(opt_error, errno, "discovery: cannot open a UDP socket for IPv6");
    return false;
  }
  const int one = 1;
  const int zero = 0;
  const int hops = 255;  // RFC 6762 section 11
  sockaddr_in6 any{};
  any.sin6_family = AF_INET6;
  any.sin6_port = htons(DISCOVERY_PORT);
  any.sin6_addr = in6addr_any;
  if (setsockopt(d->fd6, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
      setsockopt(d->fd6, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0 ||
      setsockopt(d->fd6, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one) != 0 ||
      setsockopt(d->fd6, IPPROTO_IPV6, IPV6_RECVPKTINFO, &one, sizeof one) != 0 ||
      setsockopt(d->fd6, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, &hops, sizeof hops) != 0 ||
      setsockopt(d->fd6, IPPROTO_IPV6, IPV6_UNICAST_HOPS, &hops, sizeof hops) != 0 ||
      setsockopt(d->fd6, IPPROTO_IPV6, IPV6_MULTICAST_LOOP, &one, sizeof one) != 0 ||
      setsockopt(d->fd6, IPPROTO_IPV6, IPV6_MULTICAST_ALL, &zero, sizeof zero) != 0) {
    os_error_set_errno(opt_error, errno, "discovery: cannot set up the UDP socket for IPv6");
    return false;
  }
  if (bind(d->fd6, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) {
    os_error_set_errno(opt_error, errno, "discovery: cannot bind UDP port %u for IPv6",
                       DISCOVERY_PORT);
    return false;
  }
  for (const DiscoveryInterface& iface : d->interfaces) {
    if (iface.ip6_cnt == 0) continue;
    ipv6_mreq join{};
    inet_pton(AF_INET6, DISCOVERY_GROUP6, &join.ipv6mr_multiaddr);
    join.ipv6mr_interface = iface.ifindex;
    if (setsockopt(d->fd6, IPPROTO_IPV6, IPV6_JOIN_GROUP, &join, sizeof join) != 0) {
      os_error_set_errno(opt_error, errno, "discovery: cannot join %s on %s", DISCOVERY_GROUP6,
                         iface.name);
      return false;
    }
  }
  return true;
}

// Sends to the group of `family` on `iface`, when the interface speaks it.
void send_on(const Discovery* d, const DiscoveryInterface& iface, int family,
             const unsigned char* bytes, std::size_t sz) {
  if (family == AF_INET6) {
    if (iface.ip6_cnt == 0 || d->fd6 < 0) return;
    sockaddr_in6 group{};
    group.sin6_family = AF_INET6;
    group.sin6_port = htons(DISCOVERY_PORT);
    // The scope id picks the outgoing interface for this packet alone.
    group.sin6_scope_id = iface.ifindex;
    inet_pton(AF_INET6, DISCOVERY_GROUP6, &group.sin6_addr);
    (void)sendto(d->fd6, bytes, sz, MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&group),
                 sizeof group);
    return;
  }
  if (!uses_ip4(iface) || d->fd < 0) return;
  ip_mreqn out{};
  // An IPv4 address has no scope id, so the outgoing interface is set on the socket and stays set
  // until the next call. Two threads sending at once could mix up their interfaces; only the
  // reader sends, and discovery_stop once it has joined the reader.
  out.imr_ifindex = static_cast<int>(iface.ifindex);
  if (setsockopt(d->fd, IPPROTO_IP, IP_MULTICAST_IF, &out, sizeof out) != 0) return;
  sockaddr_in group{};
  group.sin_family = AF_INET;
  group.sin_port = htons(DISCOVERY_PORT);
  inet_pton(AF_INET, DISCOVERY_GROUP, &group.sin_addr);
  // A full send buffer loses this packet; the next interval sends again.
  (void)sendto(d->fd, bytes, sz, MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&group),
               sizeof group);
}

// Sends over both families (each where the interface speaks it).
void send_both(const Discovery* d, const DiscoveryInterface& iface, const unsigned char* bytes,
               std::size_t sz) {
  send_on(d, iface, AF_INET, bytes, sz);
  send_on(d, iface, AF_INET6, bytes, sz);
}

// A ttl of 0 takes the records back. The lock covers only the building of the packet, not the
// sending. A size of 0 means the core had no address for the interface or the packet did not fit.
void announce_all(Discovery* d, std::uint32_t ttl) {
  unsigned char packet[DNS_MESSAGE_MAX];
  for (const DiscoveryInterface& iface : d->interfaces) {
    std::size_t n = 0;
    {
      std::lock_guard<std::mutex> lock(d->mutex);
      n = discovery_core_announce(d->core, &iface, ttl, packet, sizeof packet);
    }
    if (n != 0) send_both(d, iface, packet, n);
  }
}

void query_all(Discovery* d) {
  unsigned char packet[512];
  // No lock: the query is made from the service's name alone, which does not change after
  // discovery_core_new. It takes 12 + 18 + 4 = 34 bytes, well within the buffer.
  const std::size_t n = discovery_core_query(d->core, packet, sizeof packet);
  for (const DiscoveryInterface& iface : d->interfaces) send_both(d, iface, packet, n);
}

// Reads one packet from the socket of `family`; only multicast DNS port to
// port, on an interface in use.
void read_one(Discovery* d, int family) {
  // One byte over the limit, so a datagram one byte too long arrives whole and the decoder refuses
  // it by its size; a longer one sets MSG_TRUNC.
  unsigned char packet[DNS_MESSAGE_MAX + 1];
  sockaddr_in6 from{};  // room for either family's
  alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(in6_pktinfo))];
  iovec iov{packet, sizeof packet};
  msghdr msg{};
  msg.msg_name = &from;
  msg.msg_namelen = sizeof from;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  const ssize_t n = recvmsg(family == AF_INET6 ? d->fd6 : d->fd, &msg, MSG_DONTWAIT);
  if (n < 0 || (msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0) {
    // The size passed is over the decoder's limit, so the message is refused before a byte is read
    // and the null reply is not written. interfaces[0] exists because find_interfaces fails on an
    // empty list.
    if (n >= 0) {
      std::lock_guard<std::mutex> lock(d->mutex);
      discovery_core_receive(d->core, &d->interfaces[0], family, packet, DNS_MESSAGE_MAX + 1,
                             now_ms(), nullptr, 0);  // counted as malformed: too large
    }
    return;
  }
  // Stays 0 when the packet carries no interface info; no listed interface has index 0, so the
  // packet is then dropped.
  unsigned ifindex = 0;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
      in_pktinfo info{};
      std::memcpy(&info, CMSG_DATA(c), sizeof info);
      ifindex = static_cast<unsigned>(info.ipi_ifindex);
    } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
      in6_pktinfo info{};
      std::memcpy(&info, CMSG_DATA(c), sizeof info);
      ifindex = info.ipi6_ifindex;
    }
  }
  const DiscoveryInterface* iface = nullptr;
  for (const DiscoveryInterface& i : d->interfaces) {
    if (i.ifindex == ifindex) iface = &i;
  }
  // Both families' port fields lie at the same place.
  if (iface == nullptr || ntohs(from.sin6_port) != DISCOVERY_PORT) return;
  unsigned char reply[DNS_MESSAGE_MAX];
  std::size_t reply_sz = 0;
  bool dial = false;
  {
    std::lock_guard<std::mutex> lock(d->mutex);
    reply_sz = discovery_core_receive(d->core, iface, family, packet, static_cast<std::size_t>(n),
                                      now_ms(), reply, sizeof reply);
    // found is a running total, not the count of this packet. Waking the dialer with nothing
    // queued does no harm, as it looks at the queue again after each wake.
    DiscoveryStats stats{};
    discovery_core_stats(d->core, &stats);
    dial = stats.found != 0;
  }
  if (dial) d->dial_ready.notify_one();
  // The reply goes to the whole group and not to the asker alone, over the family the question
  // came in on.
  if (reply_sz != 0) send_on(d, *iface, family, reply, reply_sz);
}

void reader_run(Discovery* d) {
  // Announced twice, a second apart (RFC 6762 section 8.3), and asked at once.
  announce_all(d, DISCOVERY_TTL_S);
  query_all(d);
  const std::uint64_t interval_ms =
      1000ull * (d->options.interval_s != 0 ? d->options.interval_s : DISCOVERY_INTERVAL_DEFAULT_S);
  std::uint64_t second_announce = now_ms() + 1000;
  std::uint64_t next_query = now_ms() + interval_ms;
  while (true) {
    const std::uint64_t now = now_ms();
    if (second_announce != 0 && now >= second_announce) {
      announce_all(d, DISCOVERY_TTL_S);
      second_announce = 0;
    }
    if (now >= next_query) {
      query_all(d);
      // Counted from now and not from the time it was due, so a late turn does not cause a burst
      // of queries.
      next_query = now + interval_ms;
    }
    // Answers owed to queries that came too soon after the last one.
    unsigned char reply[DNS_MESSAGE_MAX];
    for (const DiscoveryInterface& iface : d->interfaces) {
      for (const int family : {AF_INET, AF_INET6}) {
        std::size_t n = 0;
        {
          std::lock_guard<std::mutex> lock(d->mutex);
          n = discovery_core_deferred(d->core, &iface, family, now, reply, sizeof reply);
        }
        if (n != 0) send_on(d, iface, family, reply, n);
      }
    }
    // The second announcement is not due later than the next query, as the interval is at least
    // one second, so looking at one of the two is enough. With 700 ms left the wait is 100 ms;
    // with 40 ms left it is 40.
    std::uint64_t until = second_announce != 0 ? second_announce : next_query;
    until = until < now + kDeferredCheckMs ? until : now + kDeferredCheckMs;
    // A socket that is not open (-1) is left out by poll.
    pollfd fds[3] = {{d->wake, POLLIN, 0}, {d->fd, POLLIN, 0}, {d->fd6, POLLIN, 0}};
    const int wait = until > now ? static_cast<int>(until - now) : 0;
    if (poll(fds, 3, wait) < 0 && errno != EINTR) break;
    if ((fds[0].revents & POLLIN) != 0) break;
    // At most 64 packets a turn per family, so that a flood cannot hold off
    // the timers.
    for (int k = 1; k < 3; ++k) {
      for (int i = 0; i < 64 && (fds[k].revents & POLLIN) != 0; ++i) {
        // The poll above vouches only for the first packet; before each further one the socket is
        // asked again without waiting.
        pollfd again = {fds[k].fd, POLLIN, 0};
        if (i > 0 && poll(&again, 1, 0) <= 0) break;
        read_one(d, k == 1 ? AF_INET : AF_INET6);
      }
    }
  }
}

// Holds the lock except while waiting and while dialing. An address queued after the check below
// cannot be missed: read_one needs the lock to queue it, and wait gives the lock up only as this
// thread starts to wait.
void dialer_run(Discovery* d) {
  std::unique_lock<std::mutex> lock(d->mutex);
  while (true) {
    char address[NET_ADDRESS_TEXT_SIZE];
    unsigned scope_id = 0;
    // Checked before the queue, so addresses still waiting at the stop are not dialed.
    if (d->stopping) return;
    if (discovery_core_next_dial(d->core, address, sizeof address, &scope_id) == 0) {
      d->dial_ready.wait(lock);
      continue;
    }
    // However long the callback takes, the reader can go on using the core. The address was copied
    // out and removed from the queue, so nothing here points into the core.
    lock.unlock();
    const int connected = d->options.dial(d->options.dial_ctx, address, scope_id);
    lock.lock();
    discovery_core_dialed(d->core, address, connected, now_ms());
  }
}

// Both threads must have ended or never started: they use all of this, and destroying a
// std::thread that is still joinable ends the process. Works on a half-built Discovery too, where
// descriptors not opened are -1 and the core may be null.
void release(Discovery* d) {
  if (d->fd >= 0) close(d->fd);
  if (d->fd6 >= 0) close(d->fd6);
  if (d->wake >= 0) close(d->wake);
  discovery_core_free(d->core);
  delete d;
}

}  // namespace

// Returns 1 with a running service, or 0 with *discovery null and everything made so far released.
// The dial callback and its context are used from the dialer thread, so they must stay valid until
// discovery_stop returns.
int discovery_start(const DiscoveryOptions* options, Discovery** discovery, OsError* opt_error) {
  *discovery = nullptr;
  if (options->dial == nullptr) {
    os_error_set(opt_error, 0, "discovery: no dial callback");
    return 0;
  }
  auto* d = new (std::nothrow) Discovery;
  if (d == nullptr) {
    os_error_set(opt_error, ENOMEM, "discovery: out of memory");
    return 0;
  }
  d->options = *options;
  // The caller's arrays need not outlive this call, so no pointer to them is kept.
  d->options.addresses = nullptr;  // the core keeps its copy
  d->options.peer_id = nullptr;
  bool ip4 = false;
  bool ip6 = false;
  if (discovery_core_new(options, &d->core, opt_error) == 0 ||
      !find_interfaces(options, &d->interfaces, opt_error)) {
    release(d);
    return 0;
  }
  for (const DiscoveryInterface& iface : d->interfaces) {
    ip4 = ip4 || uses_ip4(iface);
    ip6 = ip6 || iface.ip6_cnt != 0;
  }
  if ((ip4 && !open_socket4(d, opt_error)) || (ip6 && !open_socket6(d, opt_error))) {
    release(d);
    return 0;
  }
  d->wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (d->wake < 0) {
    os_error_set_errno(opt_error, errno, "discovery: cannot make an eventfd");
    release(d);
    return 0;
  }
  try {
    d->reader = std::thread(reader_run, d);
  } catch (const std::system_error&) {
    os_error_set(opt_error, 0, "discovery: cannot start a thread");
    release(d);
    return 0;
  }
  try {
    d->dialer = std::thread(dialer_run, d);
  } catch (const std::system_error&) {
    // The reader already runs and uses d, so it has to be woken and joined before release.
    const std::uint64_t one = 1;
    (void)write(d->wake, &one, sizeof one);
    d->reader.join();
    os_error_set(opt_error, 0, "discovery: cannot start a thread");
    release(d);
    return 0;
  }
  for (const DiscoveryInterface& iface : d->interfaces) {
    std::string line = "mDNS on ";
    line += iface.name;
    line += " (";
    char ip[INET6_ADDRSTRLEN];
    if (uses_ip4(iface) && inet_ntop(AF_INET, iface.ip, ip, sizeof ip) != nullptr) line += ip;
    for (unsigned i = 0; i < iface.ip6_cnt; ++i) {
      if (inet_ntop(AF_INET6, iface.ip6[i].ip, ip, sizeof ip) == nullptr) continue;
      if (line.back() != '(') line += ", ";
      line += ip;
    }
    line += ")";
    log_line(d, line);
  }
  *discovery = d;
  return 1;
}

// Copies at most cap entries but returns the full count, so a caller can tell that its array was
// too small. No lock: the list does not change once the threads run.
std::size_t discovery_interfaces(const Discovery* discovery, DiscoveryInterface* out,
                                 std::size_t cap) {
  for (std::size_t i = 0; i < discovery->interfaces.size() && i < cap; ++i) {
    out[i] = discovery->interfaces[i];
  }
  return discovery->interfaces.size();
}

void discovery_stats(Discovery* discovery, DiscoveryStats* stats) {
  std::lock_guard<std::mutex> lock(discovery->mutex);
  discovery_core_stats(discovery->core, stats);
}

// Accepts null. Must not be called from the dial callback, which runs on the dialer thread that is
// joined here; a dial in progress is waited for.
void discovery_stop(Discovery* discovery) {
  if (discovery == nullptr) return;
  const std::uint64_t one = 1;
  (void)write(discovery->wake, &one, sizeof one);
  // Joined first, so that no announcement or answer with a full TTL can follow the goodbye, and
  // this thread alone uses the sockets from here on.
  discovery->reader.join();
  announce_all(discovery, 0);
  {
    // Set under the lock, so the dialer cannot miss it between its check and its wait.
    std::lock_guard<std::mutex> lock(discovery->mutex);
    discovery->stopping = true;
  }
  discovery->dial_ready.notify_all();
  discovery->dialer.join();
  release(discovery);
}
