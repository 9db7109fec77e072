// The local discovery service: one UDP socket on the multicast DNS port,
// joined to the group on each interface that holds a swarm address; a
// thread that reads, answers, announces and queries; one that dials.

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

struct Discovery {
  DiscoveryCore* core = nullptr;
  DiscoveryOptions options{};
  std::vector<DiscoveryInterface> interfaces;
  int fd = -1;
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

std::uint64_t now_ms() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

void log_line(const Discovery* d, const std::string& line) {
  if (d->options.opt_log != nullptr) d->options.opt_log(d->options.opt_log_ctx, line.c_str());
}

// The interfaces that hold a swarm address: multicast ones, up, not loopback.
bool find_interfaces(const DiscoveryOptions* options, std::vector<DiscoveryInterface>* out,
                     OsError* opt_error) {
  std::vector<NetAddress> bound;
  for (std::size_t i = 0; i < options->address_cnt; ++i) {
    NetAddress a{};
    if (net_address_parse(options->addresses[i], &a, nullptr) == 1 && a.family == AF_INET) {
      bound.push_back(a);
    }
  }
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) {
    os_error_set_errno(opt_error, errno, "discovery: cannot list the interfaces");
    return false;
  }
  for (const ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_netmask == nullptr || i->ifa_addr->sa_family != AF_INET) {
      continue;
    }
    if ((i->ifa_flags & IFF_UP) == 0 || (i->ifa_flags & IFF_MULTICAST) == 0 ||
        (i->ifa_flags & IFF_LOOPBACK) != 0) {
      continue;
    }
    DiscoveryInterface iface{};
    std::memcpy(iface.ip, &reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr, 4);
    std::memcpy(iface.mask, &reinterpret_cast<const sockaddr_in*>(i->ifa_netmask)->sin_addr, 4);
    bool held = false;
    for (const NetAddress& a : bound) {
      static const unsigned char kAny[4] = {0, 0, 0, 0};
      held = held || std::memcmp(a.ip, iface.ip, 4) == 0 || std::memcmp(a.ip, kAny, 4) == 0;
    }
    iface.ifindex = if_nametoindex(i->ifa_name);
    if (!held || iface.ifindex == 0 || out->size() >= DISCOVERY_INTERFACES_MAX) continue;
    std::snprintf(iface.name, sizeof iface.name, "%s", i->ifa_name);
    out->push_back(iface);
  }
  freeifaddrs(list);
  if (out->empty()) {
    os_error_set(opt_error, 0,
                 "discovery: no swarm address lies on a multicast interface (loopback is not one)");
    return false;
  }
  return true;
}

bool open_socket(Discovery* d, OsError* opt_error) {
  d->fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (d->fd < 0) {
    os_error_set_errno(opt_error, errno, "discovery: cannot open a UDP socket");
    return false;
  }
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
  for (const DiscoveryInterface& iface : d->interfaces) {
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

void send_on(const Discovery* d, const DiscoveryInterface& iface, const unsigned char* bytes,
             std::size_t sz) {
  ip_mreqn out{};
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

void announce_all(Discovery* d, std::uint32_t ttl) {
  unsigned char packet[DNS_MESSAGE_MAX];
  for (const DiscoveryInterface& iface : d->interfaces) {
    std::size_t n = 0;
    {
      std::lock_guard<std::mutex> lock(d->mutex);
      n = discovery_core_announce(d->core, &iface, ttl, packet, sizeof packet);
    }
    if (n != 0) send_on(d, iface, packet, n);
  }
}

void query_all(Discovery* d) {
  unsigned char packet[512];
  const std::size_t n = discovery_core_query(d->core, packet, sizeof packet);
  for (const DiscoveryInterface& iface : d->interfaces) send_on(d, iface, packet, n);
}

// Reads one packet; only multicast DNS port to port, on an interface in use.
void read_one(Discovery* d) {
  unsigned char packet[DNS_MESSAGE_MAX + 1];
  sockaddr_in from{};
  alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(in_pktinfo))];
  iovec iov{packet, sizeof packet};
  msghdr msg{};
  msg.msg_name = &from;
  msg.msg_namelen = sizeof from;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  const ssize_t n = recvmsg(d->fd, &msg, MSG_DONTWAIT);
  if (n < 0 || (msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0) {
    if (n >= 0) {
      std::lock_guard<std::mutex> lock(d->mutex);
      discovery_core_receive(d->core, &d->interfaces[0], packet, DNS_MESSAGE_MAX + 1, now_ms(),
                             nullptr, 0);  // counted as malformed: too large
    }
    return;
  }
  unsigned ifindex = 0;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
      in_pktinfo info{};
      std::memcpy(&info, CMSG_DATA(c), sizeof info);
      ifindex = static_cast<unsigned>(info.ipi_ifindex);
    }
  }
  const DiscoveryInterface* iface = nullptr;
  for (const DiscoveryInterface& i : d->interfaces) {
    if (i.ifindex == ifindex) iface = &i;
  }
  if (iface == nullptr || ntohs(from.sin_port) != DISCOVERY_PORT) return;
  unsigned char reply[DNS_MESSAGE_MAX];
  std::size_t reply_sz = 0;
  bool dial = false;
  {
    std::lock_guard<std::mutex> lock(d->mutex);
    reply_sz = discovery_core_receive(d->core, iface, packet, static_cast<std::size_t>(n), now_ms(),
                                      reply, sizeof reply);
    DiscoveryStats stats{};
    discovery_core_stats(d->core, &stats);
    dial = stats.found != 0;
  }
  if (dial) d->dial_ready.notify_one();
  if (reply_sz != 0) send_on(d, *iface, reply, reply_sz);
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
      next_query = now + interval_ms;
    }
    // Answers owed to queries that came too soon after the last one.
    unsigned char reply[DNS_MESSAGE_MAX];
    for (const DiscoveryInterface& iface : d->interfaces) {
      std::size_t n = 0;
      {
        std::lock_guard<std::mutex> lock(d->mutex);
        n = discovery_core_deferred(d->core, &iface, now, reply, sizeof reply);
      }
      if (n != 0) send_on(d, iface, reply, n);
    }
    std::uint64_t until = second_announce != 0 ? second_announce : next_query;
    until = until < now + kDeferredCheckMs ? until : now + kDeferredCheckMs;
    pollfd fds[2] = {{d->fd, POLLIN, 0}, {d->wake, POLLIN, 0}};
    const int wait = until > now ? static_cast<int>(until - now) : 0;
    if (poll(fds, 2, wait) < 0 && errno != EINTR) break;
    if ((fds[1].revents & POLLIN) != 0) break;
    // At most 64 packets a turn, so that a flood cannot hold off the timers.
    for (int i = 0; i < 64 && (fds[0].revents & POLLIN) != 0; ++i) {
      pollfd again = {d->fd, POLLIN, 0};
      if (i > 0 && poll(&again, 1, 0) <= 0) break;
      read_one(d);
    }
  }
}

void dialer_run(Discovery* d) {
  std::unique_lock<std::mutex> lock(d->mutex);
  while (true) {
    char address[NET_ADDRESS_TEXT_SIZE];
    if (d->stopping) return;
    if (discovery_core_next_dial(d->core, address, sizeof address) == 0) {
      d->dial_ready.wait(lock);
      continue;
    }
    lock.unlock();
    const int connected = d->options.dial(d->options.dial_ctx, address);
    lock.lock();
    discovery_core_dialed(d->core, address, connected, now_ms());
  }
}

void release(Discovery* d) {
  if (d->fd >= 0) close(d->fd);
  if (d->wake >= 0) close(d->wake);
  discovery_core_free(d->core);
  delete d;
}

}  // namespace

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
  d->options.addresses = nullptr;  // the core keeps its copy
  d->options.peer_id = nullptr;
  if (discovery_core_new(options, &d->core, opt_error) == 0 ||
      !find_interfaces(options, &d->interfaces, opt_error) || !open_socket(d, opt_error)) {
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
    const std::uint64_t one = 1;
    (void)write(d->wake, &one, sizeof one);
    d->reader.join();
    os_error_set(opt_error, 0, "discovery: cannot start a thread");
    release(d);
    return 0;
  }
  for (const DiscoveryInterface& iface : d->interfaces) {
    char ip[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, iface.ip, ip, sizeof ip);
    log_line(d, std::string("mDNS on ") + iface.name + " (" + ip + ")");
  }
  *discovery = d;
  return 1;
}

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

void discovery_stop(Discovery* discovery) {
  if (discovery == nullptr) return;
  const std::uint64_t one = 1;
  (void)write(discovery->wake, &one, sizeof one);
  discovery->reader.join();
  announce_all(discovery, 0);
  {
    std::lock_guard<std::mutex> lock(discovery->mutex);
    discovery->stopping = true;
  }
  discovery->dial_ready.notify_all();
  discovery->dialer.join();
  release(discovery);
}
