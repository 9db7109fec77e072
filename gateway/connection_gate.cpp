#include "gateway/connection_gate.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "gateway/request_rules.h"

namespace {

using Clock = std::chrono::steady_clock;

// How often the gate looks at its deadlines, and at heads whose bytes came
// in many pieces.
constexpr int kTickMs = 50;
// A head is looked at as each piece of it arrives for this many pieces;
// after that once a tick, which bounds what a byte-by-byte sender costs.
constexpr unsigned kEagerPeeks = 8;
// Connections refused by the gate get their response and up to this long
// for the client to read it and close, at most kMaxLingering at once.
constexpr auto kLinger = std::chrono::seconds(1);
constexpr std::size_t kMaxLingering = 256;
constexpr int kRetryAfterS = 5;

// A connection accepted and waiting for its first head.
struct Waiting {
  sockaddr_storage address;
  socklen_t address_len;
  std::string key;  // the address's key in GatewayGate::per_address
  Clock::time_point head_deadline;
  Clock::time_point idle_deadline;
  std::size_t seen = 0;  // bytes of the head seen so far
  unsigned peeks = 0;
  bool due = false;  // bytes came that the next tick looks at
};

// A connection the library serves: between its requests the gate times the
// next head, which the library alone would wait for as long as bytes come.
struct Served {
  int fd;
  sockaddr_storage peer;
  std::string key;
  bool awaiting = false;  // a response has ended and no next head has come whole
  Clock::time_point since;
  bool shut = false;  // by gateway_gate_close_served
};

}  // namespace

struct GatewayGate {
  GatewayGateOptions options{};
  int listen_fd = -1;
  int epoll_fd = -1;
  int wake_fd = -1;  // written by gateway_gate_stop
  MHD_Daemon* daemon = nullptr;
  std::thread thread;

  std::mutex mutex;  // guards the counts and `served`, which the library's threads change
  std::unordered_map<std::string, unsigned> per_address;
  unsigned total = 0;
  std::unordered_map<const MHD_Connection*, Served> served;

  // The gate thread's own.
  std::unordered_map<int, Waiting> waiting;
  std::unordered_map<int, Clock::time_point> lingering;
  std::vector<char> peek;
  bool accept_paused = false;  // out of file descriptors: accept again next tick
};

namespace {

// The key an address is counted under: IPv4 by its address, IPv6 by its
// first 64 bits (an IPv4 address mapped into IPv6 as IPv4).
std::string address_key(const sockaddr* address) {
  if (address->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(address);
    return std::string("4") + std::string(reinterpret_cast<const char*>(&in->sin_addr), 4);
  }
  if (address->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
    const auto* bytes = reinterpret_cast<const char*>(&in6->sin6_addr);
    if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) return std::string("4") + std::string(bytes + 12, 4);
    return std::string("6") + std::string(bytes, 8);
  }
  return "?";
}

// Takes a place for a connection from `key`: null when one was free, else
// the text of the limit that refused it.
const char* take_place(GatewayGate* gate, const std::string& key) {
  const std::lock_guard<std::mutex> lock(gate->mutex);
  if (gate->total >= gate->options.connection_limit)
    return "the gateway's connections are all in use";
  unsigned& mine = gate->per_address[key];
  if (mine >= gate->options.address_limit) {
    return "this address has as many connections open as the gateway allows one address";
  }
  ++mine;
  ++gate->total;
  return nullptr;
}

void give_place(GatewayGate* gate, const std::string& key) {
  const std::lock_guard<std::mutex> lock(gate->mutex);
  if (gate->total > 0) --gate->total;
  const auto at = gate->per_address.find(key);
  if (at == gate->per_address.end()) return;
  if (at->second <= 1) {
    gate->per_address.erase(at);
  } else {
    --at->second;
  }
}

// The response the gate sends itself: plain text, closed after it.
std::string gate_response(unsigned status, std::string_view text) {
  char date[64];
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", &utc);
  const char* phrase = MHD_get_reason_phrase_for(status);
  std::string response = "HTTP/1.1 " + std::to_string(status) + " " + phrase + "\r\n";
  response += "Date: ";
  response += date;
  response += "\r\nConnection: close\r\nX-Content-Type-Options: nosniff\r\n";
  if (status == MHD_HTTP_SERVICE_UNAVAILABLE) {
    response += "Retry-After: " + std::to_string(kRetryAfterS) + "\r\n";
  }
  response += "Content-Type: text/plain; charset=utf-8\r\nContent-Length: ";
  response += std::to_string(text.size() + 1);
  response += "\r\n\r\n";
  response.append(text);
  response += '\n';
  return response;
}

void close_now(GatewayGate* gate, int fd) {
  epoll_ctl(gate->epoll_fd, EPOLL_CTL_DEL, fd, nullptr);
  close(fd);
}

// Reads what the client sent and drops it: the socket then closes with a
// FIN, not a reset that could destroy the response in flight.
bool drain(int fd) {
  char sink[4096];
  for (int i = 0; i < 16; ++i) {
    const ssize_t n = recv(fd, sink, sizeof sink, MSG_DONTWAIT);
    if (n == 0) return false;  // the client closed
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
  }
  return true;
}

// Answers `status` with `text` on `fd`, a connection the gate holds no
// place for, and closes it after a lingering read.
void refuse(GatewayGate* gate, int fd, unsigned status, std::string_view text) {
  const bool open = drain(fd);
  const std::string response = gate_response(status, text);
  (void)send(fd, response.data(), response.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  shutdown(fd, SHUT_WR);
  if (!open || gate->lingering.size() >= kMaxLingering) {
    close_now(gate, fd);
    return;
  }
  epoll_event event{};
  event.events = EPOLLIN | EPOLLRDHUP;
  event.data.fd = fd;
  if (epoll_ctl(gate->epoll_fd, EPOLL_CTL_MOD, fd, &event) != 0 &&
      epoll_ctl(gate->epoll_fd, EPOLL_CTL_ADD, fd, &event) != 0) {
    close(fd);
    return;
  }
  gate->lingering[fd] = Clock::now() + kLinger;
}

// Ends the wait of `fd` at the gate: the place goes back, and the client
// gets `status` (none when 0) before the connection closes.
void turn_away(GatewayGate* gate, int fd, unsigned status, std::string_view text) {
  const auto at = gate->waiting.find(fd);
  if (at == gate->waiting.end()) return;
  give_place(gate, at->second.key);
  gate->waiting.erase(at);
  if (status == 0) {
    close_now(gate, fd);
  } else {
    refuse(gate, fd, status, text);
  }
}

void hand_over(GatewayGate* gate, int fd) {
  const auto at = gate->waiting.find(fd);
  Waiting waiting = std::move(at->second);
  gate->waiting.erase(at);
  epoll_ctl(gate->epoll_fd, EPOLL_CTL_DEL, fd, nullptr);
  // The library owns the socket from here and closes it also when it cannot
  // take it; no close is notified then, so the place is given back here.
  if (MHD_add_connection(gate->daemon, fd, reinterpret_cast<const sockaddr*>(&waiting.address),
                         waiting.address_len) != MHD_YES) {
    give_place(gate, waiting.key);
  }
}

// Looks at what `fd` has sent so far, without taking it from the socket.
void look(GatewayGate* gate, int fd, bool peer_closed) {
  Waiting& waiting = gate->waiting.at(fd);
  ++waiting.peeks;
  waiting.due = false;
  const ssize_t n = recv(fd, gate->peek.data(), gate->peek.size(), MSG_PEEK | MSG_DONTWAIT);
  if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
    turn_away(gate, fd, 0, {});
    return;
  }
  if (n < 0) return;
  const std::string_view bytes(gate->peek.data(), static_cast<std::size_t>(n));
  const std::size_t head_sz = gateway_request_head_size(bytes);
  if (head_sz == 0) {
    if (bytes.size() > GATEWAY_MAX_HEAD_SIZE) {
      const bool in_request_line =
          bytes.substr(0, GATEWAY_MAX_HEAD_SIZE).find('\n') == std::string_view::npos;
      const std::string text =
          "the request head is longer than " + std::to_string(GATEWAY_MAX_HEAD_SIZE) + " bytes";
      turn_away(gate, fd,
                in_request_line ? MHD_HTTP_URI_TOO_LONG : MHD_HTTP_REQUEST_HEADER_FIELDS_TOO_LARGE,
                text);
    } else if (peer_closed) {
      turn_away(gate, fd, 0, {});  // it will send no more
    } else if (bytes.size() > waiting.seen) {
      waiting.seen = bytes.size();
      waiting.idle_deadline = Clock::now() + std::chrono::seconds(gate->options.idle_timeout_s);
    }
    return;
  }
  const GatewayHeadCheck check = gateway_check_head(bytes.substr(0, head_sz));
  if (check.status != 0) {
    turn_away(gate, fd, check.status, check.reason);
    return;
  }
  hand_over(gate, fd);
}

void accept_all(GatewayGate* gate) {
  for (;;) {
    sockaddr_storage address{};
    socklen_t address_len = sizeof address;
    const int fd = accept4(gate->listen_fd, reinterpret_cast<sockaddr*>(&address), &address_len,
                           SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // The listening socket stays readable: wait a tick rather than spin.
        epoll_ctl(gate->epoll_fd, EPOLL_CTL_DEL, gate->listen_fd, nullptr);
        gate->accept_paused = true;
      }
      return;
    }
    std::string key = address_key(reinterpret_cast<const sockaddr*>(&address));
    const char* full = take_place(gate, key);
    if (full != nullptr) {
      refuse(gate, fd, MHD_HTTP_SERVICE_UNAVAILABLE, full);
      continue;
    }
    const Clock::time_point now = Clock::now();
    Waiting waiting{address, address_len, std::move(key),
                    now + std::chrono::seconds(gate->options.head_timeout_s),
                    now + std::chrono::seconds(gate->options.idle_timeout_s)};
    epoll_event event{};
    event.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
    event.data.fd = fd;
    if (epoll_ctl(gate->epoll_fd, EPOLL_CTL_ADD, fd, &event) != 0) {
      give_place(gate, waiting.key);
      close(fd);
      continue;
    }
    gate->waiting.emplace(fd, std::move(waiting));
  }
}

void resume_accepting(GatewayGate* gate) {
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.fd = gate->listen_fd;
  if (epoll_ctl(gate->epoll_fd, EPOLL_CTL_ADD, gate->listen_fd, &event) == 0) {
    gate->accept_paused = false;
  }
}

// Whether `fd` is still the socket of `served`: its number may have been
// closed and given to another file between the library's close and the
// notice of it.
bool same_socket(int fd, const Served& served) {
  sockaddr_storage peer{};
  socklen_t peer_len = sizeof peer;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0) return false;
  if (peer.ss_family != served.peer.ss_family) return false;
  if (peer.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(peer);
    const auto& b = reinterpret_cast<const sockaddr_in&>(served.peer);
    return a.sin_port == b.sin_port && a.sin_addr.s_addr == b.sin_addr.s_addr;
  }
  const auto& a = reinterpret_cast<const sockaddr_in6&>(peer);
  const auto& b = reinterpret_cast<const sockaddr_in6&>(served.peer);
  return a.sin6_port == b.sin6_port &&
         std::memcmp(&a.sin6_addr, &b.sin6_addr, sizeof a.sin6_addr) == 0;
}

// Shuts the sockets of served connections whose next head has not come
// whole within the head deadline: the library then reads their end and
// closes them, which gives their places back.
void cut_late_heads(GatewayGate* gate, Clock::time_point now) {
  const auto deadline = std::chrono::seconds(gate->options.head_timeout_s);
  const std::lock_guard<std::mutex> lock(gate->mutex);
  for (auto& [connection, served] : gate->served) {
    if (!served.awaiting || now - served.since < deadline) continue;
    served.awaiting = false;
    if (same_socket(served.fd, served)) shutdown(served.fd, SHUT_RDWR);
  }
}

// The deadlines, and the heads that arrived in too many pieces to be looked
// at as each came.
void tick(GatewayGate* gate) {
  const Clock::time_point now = Clock::now();
  std::vector<std::pair<int, bool>> due;  // fd, and whether its time is up
  for (const auto& [fd, waiting] : gate->waiting) {
    const bool late = now >= waiting.head_deadline || now >= waiting.idle_deadline;
    if (late || waiting.due) due.emplace_back(fd, late);
  }
  for (const auto& [fd, late] : due) {
    if (gate->waiting.count(fd) != 0 && gate->waiting.at(fd).due) look(gate, fd, false);
    const auto at = gate->waiting.find(fd);
    if (!late || at == gate->waiting.end()) continue;
    // RFC 9110 §15.5.9: 408 for a request that did not come whole in time;
    // a connection that sent nothing is closed without a word, as one a
    // browser opened ahead of need may be.
    const bool sent_some = at->second.seen > 0;
    const std::string text =
        "the request head did not arrive whole within " +
        std::to_string(now >= at->second.head_deadline ? gate->options.head_timeout_s
                                                       : gate->options.idle_timeout_s) +
        " seconds";
    turn_away(gate, fd, sent_some ? MHD_HTTP_REQUEST_TIMEOUT : 0, text);
  }
  for (auto at = gate->lingering.begin(); at != gate->lingering.end();) {
    if (now >= at->second) {
      close_now(gate, at->first);
      at = gate->lingering.erase(at);
    } else {
      ++at;
    }
  }
  if (gate->accept_paused) resume_accepting(gate);
  cut_late_heads(gate, now);
}

void run(GatewayGate* gate) {
  epoll_event events[64];
  auto next_tick = Clock::now() + std::chrono::milliseconds(kTickMs);
  for (;;) {
    const int n = epoll_wait(gate->epoll_fd, events, 64, kTickMs);
    for (int i = 0; i < n; ++i) {
      const int fd = events[i].data.fd;
      if (fd == gate->wake_fd) return;
      if (fd == gate->listen_fd) {
        accept_all(gate);
        continue;
      }
      const bool closed = (events[i].events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0;
      const auto lingering = gate->lingering.find(fd);
      if (lingering != gate->lingering.end()) {
        if (closed || !drain(fd)) {
          close_now(gate, fd);
          gate->lingering.erase(lingering);
        }
        continue;
      }
      const auto waiting = gate->waiting.find(fd);
      if (waiting == gate->waiting.end()) continue;
      if (waiting->second.peeks < kEagerPeeks || closed) {
        look(gate, fd, closed);
      } else {
        waiting->second.due = true;
      }
    }
    if (Clock::now() >= next_tick) {
      tick(gate);
      next_tick = Clock::now() + std::chrono::milliseconds(kTickMs);
    }
  }
}

}  // namespace

int gateway_gate_new(const GatewayGateOptions* options, int listen_fd, GatewayGate** gate,
                     OsError* opt_error) {
  *gate = nullptr;
  auto* made = new (std::nothrow) GatewayGate;
  if (made == nullptr) {
    os_error_set(opt_error, ENOMEM, "out of memory");
    return 0;
  }
  made->options = *options;
  made->listen_fd = listen_fd;
  try {
    made->peek.resize(GATEWAY_MAX_HEAD_SIZE + 1);
  } catch (const std::bad_alloc&) {
    delete made;
    os_error_set(opt_error, ENOMEM, "out of memory");
    return 0;
  }
  *gate = made;
  return 1;
}

void gateway_gate_notify(void* cls, MHD_Connection* connection, void** /*socket_context*/,
                         MHD_ConnectionNotificationCode code) {
  auto* gate = static_cast<GatewayGate*>(cls);
  const MHD_ConnectionInfo* address =
      MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
  if (address == nullptr || address->client_addr == nullptr) return;
  std::string key = address_key(address->client_addr);
  if (code == MHD_CONNECTION_NOTIFY_CLOSED) {
    {
      const std::lock_guard<std::mutex> lock(gate->mutex);
      gate->served.erase(connection);
    }
    give_place(gate, key);
    return;
  }
  const MHD_ConnectionInfo* fd =
      MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
  if (fd == nullptr) return;
  Served served{fd->connect_fd, {}, std::move(key), false, Clock::now()};
  const socklen_t address_len =
      address->client_addr->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
  std::memcpy(&served.peer, address->client_addr, address_len);
  const std::lock_guard<std::mutex> lock(gate->mutex);
  gate->served.insert_or_assign(connection, std::move(served));
}

void gateway_gate_request_begun(GatewayGate* gate, const MHD_Connection* connection) {
  const std::lock_guard<std::mutex> lock(gate->mutex);
  const auto at = gate->served.find(connection);
  if (at != gate->served.end()) at->second.awaiting = false;
}

void gateway_gate_completed(void* cls, MHD_Connection* connection, void** /*con_cls*/,
                            MHD_RequestTerminationCode /*code*/) {
  auto* gate = static_cast<GatewayGate*>(cls);
  const std::lock_guard<std::mutex> lock(gate->mutex);
  const auto at = gate->served.find(connection);
  if (at == gate->served.end()) return;
  at->second.awaiting = true;
  at->second.since = Clock::now();
}

int gateway_gate_start(GatewayGate* gate, MHD_Daemon* daemon, OsError* opt_error) {
  gate->daemon = daemon;
  const int flags = fcntl(gate->listen_fd, F_GETFL);
  if (flags < 0 || fcntl(gate->listen_fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    os_error_set_errno(opt_error, errno, "cannot make the gateway's socket non-blocking");
    return 0;
  }
  gate->epoll_fd = epoll_create1(EPOLL_CLOEXEC);
  gate->wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  epoll_event listen_event{};
  listen_event.events = EPOLLIN;
  listen_event.data.fd = gate->listen_fd;
  epoll_event wake_event{};
  wake_event.events = EPOLLIN;
  wake_event.data.fd = gate->wake_fd;
  if (gate->epoll_fd < 0 || gate->wake_fd < 0 ||
      epoll_ctl(gate->epoll_fd, EPOLL_CTL_ADD, gate->listen_fd, &listen_event) != 0 ||
      epoll_ctl(gate->epoll_fd, EPOLL_CTL_ADD, gate->wake_fd, &wake_event) != 0) {
    os_error_set_errno(opt_error, errno, "cannot watch the gateway's socket");
    return 0;
  }
  try {
    gate->thread = std::thread(run, gate);
  } catch (const std::system_error& e) {
    os_error_set(opt_error, e.code().value(), "cannot start the gateway's accepting thread");
    return 0;
  }
  return 1;
}

void gateway_gate_stop(GatewayGate* gate) {
  if (gate->thread.joinable()) {
    const std::uint64_t one = 1;
    (void)write(gate->wake_fd, &one, sizeof one);
    gate->thread.join();
  }
  for (const auto& [fd, waiting] : gate->waiting) {
    give_place(gate, waiting.key);
    close(fd);
  }
  gate->waiting.clear();
  for (const auto& [fd, until] : gate->lingering) close(fd);
  gate->lingering.clear();
}

int gateway_gate_close_served(GatewayGate* gate, unsigned wait_ms) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(wait_ms);
  for (;;) {
    {
      const std::lock_guard<std::mutex> lock(gate->mutex);
      if (gate->total == 0) return 1;
      // A connection handed over a moment ago is in `served` once the
      // library has taken it: the next pass shuts it.
      for (auto& [connection, served] : gate->served) {
        if (served.shut) continue;
        served.shut = true;
        if (same_socket(served.fd, served)) shutdown(served.fd, SHUT_RDWR);
      }
    }
    if (Clock::now() >= deadline) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

void gateway_gate_free(GatewayGate* gate) {
  if (gate == nullptr) return;
  gateway_gate_stop(gate);
  if (gate->epoll_fd >= 0) close(gate->epoll_fd);
  if (gate->wake_fd >= 0) close(gate->wake_fd);
  delete gate;
}
