// The host: TLS 1.3 peer connections over Asio (docs/protocol.md).
//
// One io_context runs on the host's thread. Each connection is a Conn with
// its own strand; every socket, stream and timer of a connection is bound to
// it, so that its handlers never run at once. The host's tables (the
// connections by peer id, the counters, the bootstrap entries) are shared by
// all connections and guarded by `mu`. No handler blocks: every wait is a
// timer.

#include "zavu/net/host.h"

#include <arpa/inet.h>
#include <openssl/rand.h>

#include <algorithm>
#include <asio.hpp>
#include <asio/ssl.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/tls.h"
#include "zavu/net/frame.h"

namespace {

using Clock = std::chrono::steady_clock;
using Tcp = asio::ip::tcp;

// Section 5's windows, and how many answers (PING ACK, WINDOW, RESET) may
// wait unsent before a peer that keeps asking is cut off.
constexpr std::uint32_t kConnectionWindow = 1048576;
constexpr std::size_t kControlQueueMax = 256;
constexpr std::size_t kReadBufferSz = 2 * NET_FRAME_SIZE_MAX;
constexpr auto kCloseGrace = std::chrono::seconds(2);
constexpr unsigned kBootstrapTickMs = 250;

struct Conn;

// The outcome a net_host_connect caller waits for.
struct DialResult {
  int ok = 0;
  NetPeerInfo info{};
  std::string reason;
};
using DialThen = std::function<void(const DialResult&)>;

// A protocol the host serves: the caller's table, its name copied.
struct ProtocolEntry {
  std::string name;
  NetProtocol table{};
};

// One stream, shared by the connection (on its strand) and the handles.
struct StreamImpl {
  std::weak_ptr<Conn> conn;
  std::uint32_t id = 0;
  const ProtocolEntry* protocol = nullptr;
  char peer_id[REPO_CONFIG_PEER_ID_SIZE] = {};
  std::atomic<void*> user{nullptr};

  // On the connection's strand.
  std::deque<std::vector<unsigned char>> queue;  // bytes to send, in order
  std::size_t front_at = 0;                      // bytes of queue.front() already sent
  bool end_queued = false;                       // the writer's END follows the queue
  bool end_sent = false;
  bool end_received = false;
  std::int64_t send_window = NET_STREAM_WINDOW;   // what the peer lets this side send
  std::uint64_t recv_window = NET_STREAM_WINDOW;  // what this side lets the peer send
  std::uint64_t consumed = 0;                     // received and not yet credited back

  // Between writers on other threads and the strand.
  std::mutex mu;
  std::condition_variable drained;
  std::size_t queued_bytes = 0;  // written and not yet framed
  bool over = false;             // ended, reset or gone: writes fail
  bool end_written = false;      // the writer asked for END
};

}  // namespace

// A handle on a stream: the library's own, passed to the callbacks, or one
// net_stream_open gave.
struct NetStream {
  std::shared_ptr<StreamImpl> impl;
};

namespace {

struct BootstrapEntry {
  std::string text;
  NetAddress address{};
  unsigned backoff_ms = 0;  // 0: not failed since the last success
  Clock::time_point next_try{};
  bool dialing = false;
};

}  // namespace

struct NetHost {
  NetHostOptions options{};
  std::vector<BootstrapEntry> bootstrap;
  std::vector<NetFilter> filters;
  NetTlsIdentity identity{};
  std::unique_ptr<asio::ssl::context> tls;  // before io: outlives every stream
  asio::io_context io{1};
  std::unique_ptr<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<std::unique_ptr<Tcp::acceptor>> acceptors;
  std::unique_ptr<asio::strand<asio::io_context::executor_type>> bootstrap_strand;
  std::unique_ptr<asio::steady_timer> bootstrap_timer;  // on bootstrap_strand
  std::thread thread;

  std::mutex mu;  // guards what follows
  std::condition_variable changed;
  std::vector<std::string> listen_addrs;
  std::map<std::string, std::shared_ptr<Conn>> peers;  // established, by peer id
  std::uint64_t next_order = 0;
  NetHostStats stats{};
  bool stopping = false;
  std::uint64_t live_conns = 0;         // Conn objects not yet done, handshakes included
  std::deque<ProtocolEntry> protocols;  // stable addresses: streams point at entries
};

namespace {

void host_log(NetHost* host, const char* format, ...) __attribute__((format(printf, 2, 3)));
void host_log(NetHost* host, const char* format, ...) {
  if (host->options.opt_log == nullptr) return;
  char line[768];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  host->options.opt_log(host->options.opt_log_ctx, line);
}

int conn_index() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

NetAddress address_of(const Tcp::endpoint& endpoint) {
  NetAddress a{};
  a.port = endpoint.port();
  const asio::ip::address ip = endpoint.address();
  if (ip.is_v4()) {
    a.family = AF_INET;
    const auto bytes = ip.to_v4().to_bytes();
    std::memcpy(a.ip, bytes.data(), 4);
  } else {
    a.family = AF_INET6;
    const auto bytes = ip.to_v6().to_bytes();
    std::memcpy(a.ip, bytes.data(), 16);
  }
  return a;
}

Tcp::endpoint endpoint_of(const NetAddress& a) {
  if (a.family == AF_INET) {
    asio::ip::address_v4::bytes_type b{};
    std::memcpy(b.data(), a.ip, 4);
    return Tcp::endpoint(asio::ip::address_v4(b), a.port);
  }
  asio::ip::address_v6::bytes_type b{};
  std::memcpy(b.data(), a.ip, 16);
  return Tcp::endpoint(asio::ip::address_v6(b), a.port);
}

std::string text_of(const NetAddress& a) {
  char text[NET_ADDRESS_TEXT_SIZE] = {};
  if (net_address_format(&a, text, sizeof text) != 1) return "?";
  return text;
}

bool filtered(NetHost* host, const NetAddress& a) {
  for (const NetFilter& f : host->filters) {
    if (net_filter_match(&f, &a) == 1) return true;
  }
  return false;
}

std::uint64_t elapsed_ms(Clock::time_point since) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

enum class ConnState { handshake, open, closing, done };

// One connection, from the TCP connect or accept to its end.
struct Conn : std::enable_shared_from_this<Conn> {
  NetHost* host;
  asio::strand<asio::io_context::executor_type> strand;
  asio::ssl::stream<Tcp::socket> tls;
  asio::steady_timer timer;  // the handshake deadline, then the ping tick
  asio::steady_timer close_timer;
  int direction;
  NetAddress remote{};
  std::string wanted_id;  // the id an outbound dial asked for, or ""
  char peer_id[REPO_CONFIG_PEER_ID_SIZE] = {};
  std::string refusal;  // why the peer's certificate was refused
  ConnState state = ConnState::handshake;
  bool counted_half_open = false;
  bool close_timer_armed = false;
  DialThen then;  // who waits for the handshake's outcome, if anyone
  std::uint64_t order = 0;

  std::vector<unsigned char> rbuf = std::vector<unsigned char>(kReadBufferSz);
  std::size_t rlen = 0;
  std::deque<std::vector<unsigned char>> control;  // encoded frames to send first
  std::vector<unsigned char> wbuf;
  bool writing = false;
  bool close_queued = false;  // CLOSE is the last frame: nothing after it

  Clock::time_point established_at{};
  Clock::time_point last_rx{};
  Clock::time_point ping_sent_at{};
  unsigned char ping_data[8] = {};
  bool ping_outstanding = false;
  std::uint64_t rtt_us = 0;
  std::uint64_t bytes_in = 0;
  std::uint64_t bytes_out = 0;
  std::uint32_t last_peer_stream = 0;             // the highest stream id the peer opened
  std::uint64_t recv_window = kConnectionWindow;  // what the peer may still send
  std::uint64_t consumed = 0;                     // received and not yet credited back
  std::uint64_t send_window = kConnectionWindow;

  // The streams, by id, each with the library's handle on it.
  struct Slot {
    std::shared_ptr<StreamImpl> impl;
    std::unique_ptr<NetStream> handle;
  };
  std::map<std::uint32_t, Slot> streams;
  std::uint32_t next_stream = 0;  // the id of the next stream this side opens
  std::uint32_t rr_after = 0;     // round robin: the stream served last
  unsigned peer_streams = 0;      // streams the peer opened and that are not over

  Conn(NetHost* h, int dir)
      : host(h),
        strand(asio::make_strand(h->io)),
        tls(Tcp::socket(strand), *h->tls),
        timer(strand),
        close_timer(strand),
        direction(dir),
        next_stream(dir == NET_OUTBOUND ? 1 : 2) {}

  NetPeerInfo info() const {
    NetPeerInfo i{};
    std::memcpy(i.peer_id, peer_id, sizeof peer_id);
    NetAddress a = remote;
    std::memcpy(a.peer_id, peer_id, sizeof peer_id);
    (void)net_address_format(&a, i.address, sizeof i.address);
    i.direction = direction;
    i.age_ms = elapsed_ms(established_at);
    i.bytes_in = bytes_in;
    i.bytes_out = bytes_out;
    i.rtt_us = rtt_us;
    return i;
  }

  void resolve(int ok, const NetPeerInfo& who, const std::string& reason) {
    if (!then) return;
    DialResult r;
    r.ok = ok;
    r.info = who;
    r.reason = reason;
    DialThen t = std::move(then);
    then = nullptr;
    t(r);
  }

  std::string who() const {
    NetAddress a = remote;
    std::memcpy(a.peer_id, peer_id, sizeof peer_id);
    return text_of(a);
  }

  void start_handshake(Clock::duration deadline);
  void on_handshake(const asio::error_code& ec);
  void establish();
  void read();
  void on_read(const asio::error_code& ec, std::size_t n);
  bool handle(const NetFrame& f);
  void queue_frame(const NetFrame& f);
  void pump();
  void tick();
  void fail(std::uint32_t code, const char* reason);
  void close(std::uint32_t code, const char* reason);
  void hard_close();
  void done();
  // Streams.
  bool on_open(const NetFrame& f);
  bool on_data(const NetFrame& f);
  void on_window(const NetFrame& f);
  bool fill_data();
  void credit(std::uint32_t stream, std::uint64_t* consumed, std::uint64_t* window,
              std::uint64_t initial);
  void finish(std::uint32_t id, std::uint32_t code);
  Slot* add_stream(std::uint32_t id, const ProtocolEntry* protocol);
};

void Conn::start_handshake(Clock::duration deadline) {
  auto self = shared_from_this();
  // Frames are small and answered at once (pings, credit): no Nagle delay.
  asio::error_code nodelay;
  tls.next_layer().set_option(Tcp::no_delay(true), nodelay);
  if (deadline.count() > 0) {
    timer.expires_after(deadline);
    timer.async_wait([self](const asio::error_code& ec) {
      if (ec || self->state != ConnState::handshake) return;
      {
        std::lock_guard<std::mutex> lock(self->host->mu);
        ++self->host->stats.handshake_timeout;
      }
      self->refusal = "the handshake did not complete in time";
      asio::error_code ignored;
      self->tls.next_layer().close(ignored);
    });
  }
  SSL_set_ex_data(tls.native_handle(), conn_index(), this);
  const auto type =
      direction == NET_OUTBOUND ? asio::ssl::stream_base::client : asio::ssl::stream_base::server;
  tls.async_handshake(type, asio::bind_executor(strand, [self](const asio::error_code& ec) {
                        self->on_handshake(ec);
                      }));
}

// The certificate check of section 2.3, called by OpenSSL in the handshake.
int verify_peer(SSL* ssl, X509* certificate, int certificate_cnt) {
  Conn* c = static_cast<Conn*>(SSL_get_ex_data(ssl, conn_index()));
  if (c == nullptr) return 0;
  if (certificate_cnt != 1) {
    c->refusal = "it sent more than one certificate";
    return 0;
  }
  const char* reason = nullptr;
  char id[REPO_CONFIG_PEER_ID_SIZE] = {};
  if (net_tls_peer_id_of_certificate(certificate, id, &reason) != 1) {
    c->refusal = reason;
    return 0;
  }
  if (std::strcmp(id, c->host->identity.peer_id) == 0) {
    c->refusal = "it is this node itself";
    return 0;
  }
  if (!c->wanted_id.empty() && c->wanted_id != id) {
    NetAddress at = c->remote;
    at.peer_id[0] = '\0';
    c->refusal = "the peer at " + text_of(at) + " is " + id + ", not " + c->wanted_id;
    return 0;
  }
  std::memcpy(c->peer_id, id, sizeof id);
  return 1;
}

void Conn::on_handshake(const asio::error_code& ec) {
  {
    std::lock_guard<std::mutex> lock(host->mu);
    if (counted_half_open) --host->stats.half_open;
    counted_half_open = false;
  }
  const unsigned char* alpn = nullptr;
  unsigned alpn_sz = 0;
  if (!ec) SSL_get0_alpn_selected(tls.native_handle(), &alpn, &alpn_sz);
  const bool alpn_ok =
      alpn_sz == std::strlen(NET_TLS_ALPN) && std::memcmp(alpn, NET_TLS_ALPN, alpn_sz) == 0;
  if (ec || !alpn_ok || peer_id[0] == '\0') {
    std::string reason = refusal;
    if (reason.empty())
      reason = ec ? ec.message() : "the peer did not agree on " + std::string(NET_TLS_ALPN);
    {
      std::lock_guard<std::mutex> lock(host->mu);
      ++host->stats.handshake_failed;
    }
    NetAddress at = remote;
    at.peer_id[0] = '\0';
    host_log(host, "%s %s: handshake failed: %s",
             direction == NET_OUTBOUND ? "dial" : "connection from", text_of(at).c_str(),
             reason.c_str());
    if (refusal.rfind("the peer at ", 0) == 0) reason = refusal;
    resolve(0, NetPeerInfo{}, reason);
    asio::error_code ignored;
    tls.next_layer().close(ignored);
    done();
    return;
  }
  establish();
}

void Conn::establish() {
  timer.cancel();
  state = ConnState::open;
  established_at = Clock::now();
  last_rx = established_at;
  std::shared_ptr<Conn> loser;
  std::shared_ptr<Conn> winner;
  bool over_limit = false;
  {
    std::lock_guard<std::mutex> lock(host->mu);
    ++host->stats.established;
    auto it = host->peers.find(peer_id);
    if (it != host->peers.end()) {
      // Section 10: keep the connection dialed by the smaller peer id.
      const std::shared_ptr<Conn>& existing = it->second;
      const std::string mine = host->identity.peer_id;
      const std::string theirs = peer_id;
      const std::string& dialer_new = direction == NET_OUTBOUND ? mine : theirs;
      const std::string& dialer_old = existing->direction == NET_OUTBOUND ? mine : theirs;
      const bool keep_new = dialer_new != dialer_old && dialer_new < dialer_old;
      loser = keep_new ? existing : shared_from_this();
      winner = keep_new ? shared_from_this() : existing;
      ++host->stats.duplicates_closed;
      if (keep_new) it->second = shared_from_this();
    } else if (host->peers.size() >= host->options.high_water || host->stopping) {
      over_limit = true;
      ++host->stats.refused_limit;
    } else {
      host->peers[peer_id] = shared_from_this();
    }
    if (!over_limit && loser.get() != this) {
      order = host->next_order++;
      host->stats.connections = host->peers.size();
    }
    host->changed.notify_all();
  }
  read();
  if (over_limit) {
    host_log(host, "connection with %s refused: at the connection limit (%u)", who().c_str(),
             host->options.high_water);
    resolve(0, NetPeerInfo{}, "at the connection limit");
    close(NET_ERR_LIMIT, "connection limit");
    return;
  }
  if (loser) {
    // The waiter of the closed one is answered by the one kept.
    if (loser.get() == this) {
      resolve(1, winner->info(), "");
      close(NET_ERR_NONE, "duplicate connection");
    } else {
      auto kept = winner->info();
      asio::post(loser->strand, [loser, kept] {
        loser->resolve(1, kept, "");
        loser->close(NET_ERR_NONE, "duplicate connection");
      });
    }
  }
  if (loser.get() != this) resolve(1, info(), "");
  tick();
}

void Conn::read() {
  auto self = shared_from_this();
  tls.async_read_some(asio::buffer(rbuf.data() + rlen, rbuf.size() - rlen),
                      asio::bind_executor(strand, [self](const asio::error_code& ec,
                                                         std::size_t n) { self->on_read(ec, n); }));
}

void Conn::on_read(const asio::error_code& ec, std::size_t n) {
  if (state == ConnState::done) return;
  if (ec) {
    if (state == ConnState::open) {
      host_log(host, "peer %s disconnected: %s", who().c_str(),
               ec == asio::error::eof || ec == asio::ssl::error::stream_truncated
                   ? "connection closed without CLOSE"
                   : ec.message().c_str());
    }
    hard_close();
    return;
  }
  rlen += n;
  bytes_in += n;
  last_rx = Clock::now();
  std::size_t at = 0;
  while (state != ConnState::done) {
    NetFrame f{};
    std::size_t used = 0;
    std::uint32_t code = 0;
    const char* reason = nullptr;
    const int r = net_frame_decode(rbuf.data() + at, rlen - at, &f, &used, nullptr, &code, &reason);
    if (r == 0) break;
    if (r < 0) {
      fail(code, reason);
      return;
    }
    {
      std::lock_guard<std::mutex> lock(host->mu);
      ++host->stats.frames_in;
    }
    at += used;
    if (!handle(f)) return;
  }
  std::memmove(rbuf.data(), rbuf.data() + at, rlen - at);
  rlen -= at;
  if (state == ConnState::open || state == ConnState::closing) read();
}

// What a frame asks of this side (sections 4 to 6). Returns false once the
// connection is closing because of it.
bool Conn::handle(const NetFrame& f) {
  if (state == ConnState::closing && f.type != NET_FRAME_CLOSE) return true;
  const std::uint32_t peer_parity = direction == NET_OUTBOUND ? 0u : 1u;  // the peer's ids
  switch (f.type) {
    case NET_FRAME_PING:
      if ((f.flags & NET_FRAME_FLAG_ACK) != 0) {
        if (ping_outstanding && std::memcmp(f.ping, ping_data, 8) == 0) {
          ping_outstanding = false;
          rtt_us = static_cast<std::uint64_t>(
              std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - ping_sent_at)
                  .count());
          if (rtt_us == 0) rtt_us = 1;
        }
      } else {
        NetFrame ack = f;
        ack.flags = NET_FRAME_FLAG_ACK;
        queue_frame(ack);
      }
      return state != ConnState::done;
    case NET_FRAME_OPEN:
      if (f.stream % 2 != peer_parity || f.stream <= last_peer_stream) {
        fail(NET_ERR_PROTOCOL, "OPEN with a stream id of the wrong side or not increasing");
        return false;
      }
      return on_open(f);
    case NET_FRAME_DATA:
      return on_data(f);
    case NET_FRAME_WINDOW:
      if (f.stream == 0) {
        if (send_window + f.value > NET_FRAME_WINDOW_MAX) {
          fail(NET_ERR_FLOW_CONTROL, "connection window above 2^31-1");
          return false;
        }
        send_window += f.value;
        pump();
      } else {
        on_window(f);
      }
      return state != ConnState::done;
    case NET_FRAME_RESET:
      if (streams.count(f.stream) != 0) finish(f.stream, f.code);
      return true;
    default: {  // CLOSE
      const std::string reason(reinterpret_cast<const char*>(f.bytes), f.bytes_sz);
      host_log(host, "peer %s closed the connection: %s%s%s", who().c_str(), net_error_name(f.code),
               reason.empty() ? "" : " ", reason.c_str());
      resolve(0, NetPeerInfo{}, "the peer closed the connection: " + reason);
      hard_close();
      return false;
    }
  }
}

void Conn::queue_frame(const NetFrame& f) {
  if (close_queued || state == ConnState::done) return;
  if (control.size() >= kControlQueueMax) {
    fail(NET_ERR_PROTOCOL, "too many frames waiting for an answer");
    return;
  }
  std::vector<unsigned char> bytes(net_frame_encoded_sz(&f));
  if (net_frame_encode(&f, bytes.data(), bytes.size()) != bytes.size()) return;
  control.push_back(std::move(bytes));
  pump();
}

void Conn::pump() {
  if (writing || state == ConnState::done) return;
  wbuf.clear();
  std::uint64_t frames = 0;
  while (!control.empty() && wbuf.size() < 4 * NET_FRAME_SIZE_MAX) {
    wbuf.insert(wbuf.end(), control.front().begin(), control.front().end());
    control.pop_front();
    ++frames;
  }
  // Then DATA, one frame per stream in turn (section 5), until the batch is full.
  while (!close_queued && wbuf.size() < 4 * NET_FRAME_SIZE_MAX && fill_data()) ++frames;
  if (wbuf.empty()) {
    // CLOSE is out: end the sending half; the read ends when the peer closes.
    if (close_queued && state == ConnState::closing) {
      asio::error_code ignored;
      tls.next_layer().shutdown(Tcp::socket::shutdown_send, ignored);
    }
    return;
  }
  {
    std::lock_guard<std::mutex> lock(host->mu);
    host->stats.frames_out += frames;
  }
  writing = true;
  auto self = shared_from_this();
  asio::async_write(tls, asio::buffer(wbuf),
                    asio::bind_executor(strand, [self](const asio::error_code& ec, std::size_t n) {
                      self->writing = false;
                      self->bytes_out += n;
                      if (ec) {
                        self->hard_close();
                        return;
                      }
                      self->pump();
                    }));
}

// Every ping interval: close an idle connection, else send a ping.
void Conn::tick() {
  if (state != ConnState::open) return;
  const auto idle = std::chrono::milliseconds(host->options.idle_timeout_ms);
  if (Clock::now() - last_rx >= idle) {
    {
      std::lock_guard<std::mutex> lock(host->mu);
      ++host->stats.idle_closed;
    }
    host_log(host, "peer %s: nothing received for %u ms, closing", who().c_str(),
             host->options.idle_timeout_ms);
    close(NET_ERR_IDLE, "idle timeout");
    return;
  }
  if (!ping_outstanding) {
    NetFrame ping{};
    ping.type = NET_FRAME_PING;
    if (RAND_bytes(ping.ping, sizeof ping.ping) != 1) std::memset(ping.ping, 0x5a, 8);
    std::memcpy(ping_data, ping.ping, 8);
    ping_outstanding = true;
    ping_sent_at = Clock::now();
    queue_frame(ping);
  }
  auto self = shared_from_this();
  timer.expires_after(std::chrono::milliseconds(host->options.ping_interval_ms));
  timer.async_wait([self](const asio::error_code& ec) {
    if (!ec) self->tick();
  });
}

// A connection error: counted, logged, closed with the code and the rule.
void Conn::fail(std::uint32_t code, const char* reason) {
  {
    std::lock_guard<std::mutex> lock(host->mu);
    ++host->stats.protocol_errors;
  }
  host_log(host, "peer %s broke the protocol, disconnecting: %s %s", who().c_str(),
           net_error_name(code), reason);
  close(code, reason);
}

// Section 4.6: CLOSE as the last frame, then close_notify, then TCP.
void Conn::close(std::uint32_t code, const char* reason) {
  if (state == ConnState::done || close_queued) return;
  NetFrame f{};
  f.type = NET_FRAME_CLOSE;
  f.code = code;
  f.value = last_peer_stream;
  f.bytes = reinterpret_cast<const unsigned char*>(reason);
  f.bytes_sz = std::strlen(reason);
  if (f.bytes_sz > NET_FRAME_REASON_MAX) f.bytes_sz = NET_FRAME_REASON_MAX;
  if (f.bytes_sz == 0) f.bytes = nullptr;
  std::vector<unsigned char> bytes(net_frame_encoded_sz(&f));
  if (net_frame_encode(&f, bytes.data(), bytes.size()) == bytes.size()) {
    control.push_back(std::move(bytes));
  }
  close_queued = true;
  state = ConnState::closing;
  timer.cancel();
  auto self = shared_from_this();
  close_timer_armed = true;
  close_timer.expires_after(kCloseGrace);
  close_timer.async_wait([self](const asio::error_code& ec) {
    if (!ec) self->hard_close();
  });
  pump();
}

void Conn::hard_close() {
  asio::error_code ignored;
  tls.next_layer().close(ignored);
  done();
}

void Conn::done() {
  if (state == ConnState::done) return;
  state = ConnState::done;
  while (!streams.empty()) finish(streams.begin()->first, NET_ERR_CANCEL);
  timer.cancel();
  close_timer.cancel();
  resolve(0, NetPeerInfo{}, refusal.empty() ? "the connection closed" : refusal);
  std::lock_guard<std::mutex> lock(host->mu);
  auto it = host->peers.find(peer_id);
  if (it != host->peers.end() && it->second.get() == this) host->peers.erase(it);
  if (counted_half_open) --host->stats.half_open;
  counted_half_open = false;
  host->stats.connections = host->peers.size();
  --host->live_conns;
  host->changed.notify_all();
}

Conn::Slot* Conn::add_stream(std::uint32_t id, const ProtocolEntry* protocol) {
  Slot slot;
  slot.impl = std::make_shared<StreamImpl>();
  slot.impl->conn = shared_from_this();
  slot.impl->id = id;
  slot.impl->protocol = protocol;
  std::memcpy(slot.impl->peer_id, peer_id, sizeof peer_id);
  slot.handle = std::make_unique<NetStream>();
  slot.handle->impl = slot.impl;
  return &(streams[id] = std::move(slot));
}

const ProtocolEntry* find_protocol(NetHost* host, const unsigned char* name, std::size_t sz) {
  std::lock_guard<std::mutex> lock(host->mu);
  for (const ProtocolEntry& p : host->protocols) {
    if (p.name.size() == sz && std::memcmp(p.name.data(), name, sz) == 0) return &p;
  }
  return nullptr;
}

// Section 4.2: a stream the peer opens is served, or refused with RESET.
bool Conn::on_open(const NetFrame& f) {
  last_peer_stream = f.stream;
  NetFrame reset{};
  reset.type = NET_FRAME_RESET;
  reset.stream = f.stream;
  const ProtocolEntry* protocol = find_protocol(host, f.bytes, f.bytes_sz);
  if (protocol == nullptr || peer_streams >= NET_STREAMS_MAX) {
    reset.code = protocol == nullptr ? NET_ERR_REFUSED : NET_ERR_STREAM_LIMIT;
    queue_frame(reset);
    return state != ConnState::done;
  }
  Slot* slot = add_stream(f.stream, protocol);
  ++peer_streams;
  const NetProtocol& t = protocol->table;
  if (t.opt_on_open != nullptr && t.opt_on_open(t.ctx, slot->handle.get(), peer_id) != 1) {
    reset.code = NET_ERR_REFUSED;
    queue_frame(reset);
    finish(f.stream, NET_ERR_REFUSED);
  }
  return state != ConnState::done;
}

// Grants the peer back what was consumed, once half the initial window is.
void Conn::credit(std::uint32_t stream, std::uint64_t* consumed_bytes, std::uint64_t* window,
                  std::uint64_t initial) {
  if (*consumed_bytes < initial / 2) return;
  NetFrame w{};
  w.type = NET_FRAME_WINDOW;
  w.stream = stream;
  w.value = static_cast<std::uint32_t>(*consumed_bytes);
  *window += *consumed_bytes;
  *consumed_bytes = 0;
  queue_frame(w);
}

// Sections 4.1 and 6: a stream's bytes, within both windows.
bool Conn::on_data(const NetFrame& f) {
  auto it = streams.find(f.stream);
  if (it == streams.end()) {
    const bool peers = f.stream % 2 == (direction == NET_OUTBOUND ? 0u : 1u);
    if ((peers && f.stream > last_peer_stream) || (!peers && f.stream >= next_stream)) {
      fail(NET_ERR_PROTOCOL, "DATA on a stream that was never opened");
      return false;
    }
  }
  if (f.bytes_sz > recv_window ||
      (it != streams.end() && f.bytes_sz > it->second.impl->recv_window)) {
    fail(NET_ERR_FLOW_CONTROL, "DATA beyond the window");
    return false;
  }
  recv_window -= f.bytes_sz;
  consumed += f.bytes_sz;
  if (it != streams.end()) {
    std::shared_ptr<StreamImpl> impl = it->second.impl;
    if (impl->end_received) {
      NetFrame reset{};
      reset.type = NET_FRAME_RESET;
      reset.stream = f.stream;
      reset.code = NET_ERR_STREAM_CLOSED;
      queue_frame(reset);
      finish(f.stream, NET_ERR_STREAM_CLOSED);
    } else {
      // A stream that was closed meanwhile has its bytes discarded.
      impl->recv_window -= f.bytes_sz;
      const bool end = (f.flags & NET_FRAME_FLAG_END) != 0;
      impl->end_received = end;
      const NetProtocol& t = impl->protocol->table;
      t.on_data(t.ctx, it->second.handle.get(), f.bytes, f.bytes_sz, end ? 1 : 0);
      if (state == ConnState::done) return false;
      impl->consumed += f.bytes_sz;
      if (!end && streams.count(f.stream) != 0) {
        credit(f.stream, &impl->consumed, &impl->recv_window, NET_STREAM_WINDOW);
      }
      if (end && impl->end_sent && streams.count(f.stream) != 0) finish(f.stream, NET_ERR_NONE);
    }
  }
  credit(0, &consumed, &recv_window, kConnectionWindow);
  return state != ConnState::done;
}

void Conn::on_window(const NetFrame& f) {
  auto it = streams.find(f.stream);
  if (it == streams.end()) return;  // ended: ignored (section 4.4)
  StreamImpl& impl = *it->second.impl;
  if (impl.send_window + f.value > NET_FRAME_WINDOW_MAX) {
    fail(NET_ERR_FLOW_CONTROL, "stream window above 2^31-1");
    return;
  }
  impl.send_window += f.value;
  pump();
}

// Appends one DATA frame to wbuf from the next stream after rr_after that
// has bytes and credit, or an END to send. Returns false when none has.
bool Conn::fill_data() {
  if (streams.empty()) return false;
  auto it = streams.upper_bound(rr_after);
  for (std::size_t looked = 0; looked < streams.size(); ++looked, ++it) {
    if (it == streams.end()) it = streams.begin();
    StreamImpl& impl = *it->second.impl;
    if (impl.end_sent) continue;
    const bool has_bytes = !impl.queue.empty();
    if (!has_bytes && !impl.end_queued) continue;
    std::size_t n = 0;
    if (has_bytes) {
      const std::int64_t credit_left =
          std::min<std::int64_t>(impl.send_window, static_cast<std::int64_t>(send_window));
      if (credit_left <= 0) continue;
      n = std::min({impl.queue.front().size() - impl.front_at, NET_FRAME_PAYLOAD_MAX,
                    static_cast<std::size_t>(credit_left)});
    }
    NetFrame f{};
    f.type = NET_FRAME_DATA;
    f.stream = it->first;
    f.bytes = n > 0 ? impl.queue.front().data() + impl.front_at : nullptr;
    f.bytes_sz = n;
    const bool last =
        impl.end_queued &&
        (!has_bytes || (impl.queue.size() == 1 && impl.front_at + n == impl.queue.front().size()));
    if (last) f.flags = NET_FRAME_FLAG_END;
    const std::size_t at = wbuf.size();
    wbuf.resize(at + net_frame_encoded_sz(&f));
    (void)net_frame_encode(&f, wbuf.data() + at, wbuf.size() - at);
    impl.send_window -= static_cast<std::int64_t>(n);
    send_window -= n;
    impl.front_at += n;
    if (has_bytes && impl.front_at == impl.queue.front().size()) {
      impl.queue.pop_front();
      impl.front_at = 0;
    }
    {
      std::lock_guard<std::mutex> lock(impl.mu);
      impl.queued_bytes -= n;
    }
    impl.drained.notify_all();
    rr_after = it->first;
    if (last) {
      impl.end_sent = true;
      if (impl.end_received) finish(it->first, NET_ERR_NONE);
    }
    return true;
  }
  return false;
}

// The stream is over: writers are told, the protocol hears it, and it goes.
void Conn::finish(std::uint32_t id, std::uint32_t code) {
  auto it = streams.find(id);
  if (it == streams.end()) return;
  Slot slot = std::move(it->second);
  streams.erase(it);
  if (id % 2 == (direction == NET_OUTBOUND ? 0u : 1u) && peer_streams > 0) --peer_streams;
  {
    std::lock_guard<std::mutex> lock(slot.impl->mu);
    slot.impl->over = true;
  }
  slot.impl->drained.notify_all();
  const NetProtocol& t = slot.impl->protocol->table;
  if (t.opt_on_close != nullptr) t.opt_on_close(t.ctx, slot.handle.get(), code);
}

// Starts a dial; `then` gets the outcome on the connection's strand.
void dial(NetHost* host, const NetAddress& address, Clock::duration deadline, DialThen then) {
  auto conn = std::make_shared<Conn>(host, NET_OUTBOUND);
  conn->remote = address;
  conn->wanted_id = address.peer_id;
  conn->remote.peer_id[0] = '\0';
  conn->then = std::move(then);
  {
    std::lock_guard<std::mutex> lock(host->mu);
    ++host->stats.dialed;
    ++host->live_conns;
  }
  asio::post(conn->strand, [conn, deadline] {
    asio::error_code ec;
    conn->tls.next_layer().open(endpoint_of(conn->remote).protocol(), ec);
    if (ec) {
      conn->refusal = "cannot open a socket: " + ec.message();
      conn->done();
      return;
    }
    // One deadline for the TCP connect and the handshake.
    conn->timer.expires_after(deadline);
    conn->timer.async_wait([conn](const asio::error_code& tec) {
      if (tec || conn->state != ConnState::handshake) return;
      {
        std::lock_guard<std::mutex> lock(conn->host->mu);
        ++conn->host->stats.handshake_timeout;
      }
      conn->refusal = "no answer in time";
      asio::error_code ignored;
      conn->tls.next_layer().close(ignored);
    });
    conn->tls.next_layer().async_connect(
        endpoint_of(conn->remote),
        asio::bind_executor(conn->strand, [conn](const asio::error_code& cec) {
          if (cec) {
            if (conn->refusal.empty()) conn->refusal = cec.message();
            conn->done();
            return;
          }
          conn->start_handshake(Clock::duration::zero());
        }));
  });
}

// Accepts the next connection into a new Conn, whose strand the socket is
// bound to from the start.
void accept(NetHost* host, Tcp::acceptor* acceptor) {
  auto conn = std::make_shared<Conn>(host, NET_INBOUND);
  acceptor->async_accept(
      conn->tls.next_layer(), [host, acceptor, conn](const asio::error_code& ec) {
        if (ec == asio::error::operation_aborted) return;
        if (!ec) {
          asio::error_code pec;
          conn->remote = address_of(conn->tls.next_layer().remote_endpoint(pec));
          bool refuse = pec.value() != 0;
          {
            std::lock_guard<std::mutex> lock(host->mu);
            ++host->stats.accepted;
            if (refuse || host->stopping) {
              refuse = true;
            } else if (filtered(host, conn->remote)) {
              refuse = true;
              ++host->stats.refused_filtered;
            } else if (host->stats.half_open >= host->options.half_open_max) {
              refuse = true;
              ++host->stats.refused_half_open;
            } else {
              ++host->stats.half_open;
              ++host->live_conns;
              conn->counted_half_open = true;
            }
          }
          if (refuse) {
            asio::error_code ignored;
            conn->tls.next_layer().close(ignored);
            conn->state = ConnState::done;
          } else {
            asio::post(conn->strand, [conn, host] {
              conn->start_handshake(std::chrono::milliseconds(host->options.handshake_timeout_ms));
            });
          }
        }
        accept(host, acceptor);
      });
}

bool connected_to(NetHost* host, const char* peer_id) {
  std::lock_guard<std::mutex> lock(host->mu);
  return host->peers.count(peer_id) != 0;
}

// Every tick: dial the bootstrap entries that are due while below low water.
void bootstrap_tick(NetHost* host) {
  {
    std::lock_guard<std::mutex> lock(host->mu);
    if (host->stopping) return;
  }
  const auto now = Clock::now();
  for (std::size_t i = 0; i < host->bootstrap.size(); ++i) {
    BootstrapEntry& e = host->bootstrap[i];
    std::size_t up = 0;
    {
      std::lock_guard<std::mutex> lock(host->mu);
      up = host->peers.size();
    }
    if (e.dialing || now < e.next_try || up >= host->options.low_water) continue;
    if (e.address.peer_id[0] != '\0' && connected_to(host, e.address.peer_id)) continue;
    if (filtered(host, e.address)) continue;
    e.dialing = true;
    dial(host, e.address, std::chrono::milliseconds(host->options.handshake_timeout_ms),
         [host, i](const DialResult& r) {
           asio::post(*host->bootstrap_strand, [host, i, r] {
             BootstrapEntry& entry = host->bootstrap[i];
             entry.dialing = false;
             if (r.ok) {
               entry.backoff_ms = 0;
               entry.next_try = Clock::now();
               return;
             }
             entry.backoff_ms = entry.backoff_ms == 0
                                    ? host->options.backoff_first_ms
                                    : std::min(entry.backoff_ms * 2, NET_BACKOFF_MAX_MS);
             entry.next_try = Clock::now() + std::chrono::milliseconds(entry.backoff_ms);
             host_log(host, "bootstrap %s: %s; next try in %u ms", entry.text.c_str(),
                      r.reason.c_str(), entry.backoff_ms);
           });
         });
  }
  host->bootstrap_timer->expires_after(std::chrono::milliseconds(kBootstrapTickMs));
  host->bootstrap_timer->async_wait([host](const asio::error_code& ec) {
    if (!ec) bootstrap_tick(host);
  });
}

unsigned or_default(unsigned v, unsigned d) { return v != 0 ? v : d; }

// Runs `fn` on the network thread and waits for it.
template <typename Fn>
void on_loop(NetHost* host, Fn fn) {
  std::promise<void> finished;
  asio::post(host->io, [&] {
    fn();
    finished.set_value();
  });
  finished.get_future().wait();
}

}  // namespace

int net_host_start(const NetHostOptions* options, NetHost** host, OsError* opt_error) {
  *host = nullptr;
  auto made = std::make_unique<NetHost>();
  made->options = *options;
  NetHostOptions& o = made->options;
  o.low_water = or_default(o.low_water, NET_LOW_WATER_DEFAULT);
  o.high_water = or_default(o.high_water, NET_HIGH_WATER_DEFAULT);
  o.half_open_max = or_default(o.half_open_max, NET_HALF_OPEN_DEFAULT);
  o.handshake_timeout_ms = or_default(o.handshake_timeout_ms, NET_HANDSHAKE_TIMEOUT_MS_DEFAULT);
  o.idle_timeout_ms = or_default(o.idle_timeout_ms, NET_IDLE_TIMEOUT_MS_DEFAULT);
  o.ping_interval_ms = or_default(o.ping_interval_ms, NET_PING_INTERVAL_MS_DEFAULT);
  o.backoff_first_ms = or_default(o.backoff_first_ms, NET_BACKOFF_FIRST_MS_DEFAULT);
  o.identity_der = nullptr;
  o.opt_bootstrap = nullptr;
  o.opt_filters = nullptr;
  for (std::size_t i = 0; i < options->bootstrap_cnt; ++i) {
    BootstrapEntry e;
    e.text = options->opt_bootstrap[i];
    if (net_address_parse(e.text.c_str(), &e.address, opt_error) != 1) {
      os_error_prefix(opt_error, "Bootstrap");
      return 0;
    }
    made->bootstrap.push_back(e);
  }
  for (std::size_t i = 0; i < options->filter_cnt; ++i) {
    NetFilter f{};
    if (net_filter_parse(options->opt_filters[i], &f, opt_error) != 1) {
      os_error_prefix(opt_error, "Swarm.AddrFilters");
      return 0;
    }
    made->filters.push_back(f);
  }
  if (net_tls_identity_make(options->identity_der, options->identity_der_sz, &made->identity,
                            opt_error) != 1) {
    return 0;
  }
  SSL_CTX* ctx = net_tls_context_new(&made->identity, verify_peer, opt_error);
  if (ctx == nullptr) {
    net_tls_identity_free(&made->identity);
    return 0;
  }
  made->tls = std::make_unique<asio::ssl::context>(ctx);
  made->work = std::make_unique<asio::executor_work_guard<asio::io_context::executor_type>>(
      made->io.get_executor());
  made->bootstrap_strand =
      std::make_unique<asio::strand<asio::io_context::executor_type>>(asio::make_strand(made->io));
  made->bootstrap_timer = std::make_unique<asio::steady_timer>(*made->bootstrap_strand);
  NetHost* h = made.get();
  try {
    made->thread = std::thread([h] { h->io.run(); });
  } catch (const std::system_error& e) {
    os_error_set(opt_error, e.code().value(), "cannot start the network thread: %s", e.what());
    net_tls_identity_free(&made->identity);
    return 0;
  }
  asio::post(*h->bootstrap_strand, [h] { bootstrap_tick(h); });
  *host = made.release();
  return 1;
}

const char* net_host_peer_id(const NetHost* host) { return host->identity.peer_id; }

int net_host_listen(NetHost* host, const char* address, char* bound, std::size_t bound_cap,
                    OsError* opt_error) {
  NetAddress a{};
  if (net_address_parse(address, &a, opt_error) != 1) return 0;
  if (a.peer_id[0] != '\0') {
    os_error_set(opt_error, 0,
                 "listen address '%s': a node listens under its own id, without /zavu/", address);
    return 0;
  }
  std::string reason;
  NetAddress local = a;
  on_loop(host, [&] {
    auto acceptor = std::make_unique<Tcp::acceptor>(host->io);
    asio::error_code ec;
    const Tcp::endpoint ep = endpoint_of(a);
    acceptor->open(ep.protocol(), ec);
    if (!ec) acceptor->set_option(Tcp::acceptor::reuse_address(true), ec);
    if (!ec && ep.address().is_v6()) acceptor->set_option(asio::ip::v6_only(true), ec);
    if (!ec) acceptor->bind(ep, ec);
    if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      reason = ec.message();
      return;
    }
    local = address_of(acceptor->local_endpoint(ec));
    accept(host, acceptor.get());
    host->acceptors.push_back(std::move(acceptor));
  });
  if (!reason.empty()) {
    os_error_set(opt_error, 0, "cannot listen on %s: %s", address, reason.c_str());
    return 0;
  }
  std::memcpy(local.peer_id, host->identity.peer_id, sizeof local.peer_id);
  char text[NET_ADDRESS_TEXT_SIZE] = {};
  if (net_address_format(&local, text, sizeof text) != 1 || std::strlen(text) >= bound_cap) {
    os_error_set(opt_error, 0, "no room for the listening address");
    return 0;
  }
  std::memcpy(bound, text, std::strlen(text) + 1);
  std::lock_guard<std::mutex> lock(host->mu);
  host->listen_addrs.push_back(text);
  return 1;
}

int net_host_connect(NetHost* host, const char* address, unsigned timeout_ms, NetPeerInfo* who,
                     OsError* opt_error) {
  NetAddress a{};
  if (net_address_parse(address, &a, opt_error) != 1) return 0;
  if (a.port == 0) {
    os_error_set(opt_error, 0, "peer address '%s': port 0 cannot be dialed", address);
    return 0;
  }
  if (filtered(host, a)) {
    os_error_set(opt_error, 0, "%s is in Swarm.AddrFilters: not dialed", address);
    return 0;
  }
  if (std::strcmp(a.peer_id, host->identity.peer_id) == 0) {
    os_error_set(opt_error, 0, "%s is this node itself: not dialed", address);
    return 0;
  }
  std::shared_ptr<Conn> existing;
  {
    std::lock_guard<std::mutex> lock(host->mu);
    if (host->stopping) {
      os_error_set(opt_error, 0, "the node is stopping");
      return 0;
    }
    auto it = host->peers.find(a.peer_id);
    if (a.peer_id[0] != '\0' && it != host->peers.end()) existing = it->second;
    if (!existing && host->peers.size() >= host->options.high_water) {
      os_error_set(opt_error, 0, "not dialed: at the connection limit (%u)",
                   host->options.high_water);
      return 0;
    }
  }
  if (existing) {
    std::promise<NetPeerInfo> got;
    asio::post(existing->strand, [&] { got.set_value(existing->info()); });
    *who = got.get_future().get();
    return 1;
  }
  auto waiter = std::make_shared<std::promise<DialResult>>();
  std::future<DialResult> result = waiter->get_future();
  const unsigned deadline = timeout_ms != 0 ? timeout_ms : host->options.handshake_timeout_ms;
  dial(host, a, std::chrono::milliseconds(deadline),
       [waiter](const DialResult& r) { waiter->set_value(r); });
  const DialResult r = result.get();
  if (!r.ok) {
    os_error_set(opt_error, 0, "%s",
                 r.reason.rfind("the peer at ", 0) == 0
                     ? r.reason.c_str()
                     : (std::string("cannot connect to ") + address + ": " + r.reason).c_str());
    return 0;
  }
  *who = r.info;
  return 1;
}

int net_host_disconnect(NetHost* host, const char* peer_id, OsError* opt_error) {
  std::shared_ptr<Conn> conn;
  {
    std::lock_guard<std::mutex> lock(host->mu);
    auto it = host->peers.find(peer_id);
    if (it != host->peers.end()) conn = it->second;
  }
  if (!conn) {
    os_error_set(opt_error, 0, "not connected to %s", peer_id);
    return 0;
  }
  std::promise<void> closed;
  asio::post(conn->strand, [&] {
    conn->close(NET_ERR_NONE, "disconnected by the user");
    closed.set_value();
  });
  closed.get_future().wait();
  return 1;
}

int net_host_peers(NetHost* host, NetPeerInfo** peers, std::size_t* peer_cnt, OsError* opt_error) {
  std::vector<std::shared_ptr<Conn>> conns;
  {
    std::lock_guard<std::mutex> lock(host->mu);
    for (const auto& [id, c] : host->peers) conns.push_back(c);
  }
  std::sort(conns.begin(), conns.end(),
            [](const std::shared_ptr<Conn>& x, const std::shared_ptr<Conn>& y) {
              return x->order < y->order;
            });
  std::vector<NetPeerInfo> infos(conns.size());
  for (std::size_t i = 0; i < conns.size(); ++i) {
    std::promise<void> read;
    asio::post(conns[i]->strand, [&, i] {
      infos[i] = conns[i]->info();
      read.set_value();
    });
    read.get_future().wait();
  }
  NetPeerInfo* out = nullptr;
  if (!infos.empty()) {
    out = static_cast<NetPeerInfo*>(std::malloc(infos.size() * sizeof(NetPeerInfo)));
    if (out == nullptr) {
      os_error_set(opt_error, ENOMEM, "out of memory");
      return 0;
    }
    std::memcpy(out, infos.data(), infos.size() * sizeof(NetPeerInfo));
  }
  *peers = out;
  *peer_cnt = infos.size();
  return 1;
}

int net_host_addrs(NetHost* host, char** addrs, OsError* opt_error) {
  std::string text;
  {
    std::lock_guard<std::mutex> lock(host->mu);
    for (const std::string& a : host->listen_addrs) text += a + "\n";
  }
  char* out = static_cast<char*>(std::malloc(text.size() + 1));
  if (out == nullptr) {
    os_error_set(opt_error, ENOMEM, "out of memory");
    return 0;
  }
  std::memcpy(out, text.c_str(), text.size() + 1);
  *addrs = out;
  return 1;
}

int net_host_stats(NetHost* host, NetHostStats* stats) {
  std::lock_guard<std::mutex> lock(host->mu);
  *stats = host->stats;
  return 1;
}

void net_host_stop(NetHost* host) {
  if (host == nullptr) return;
  std::vector<std::shared_ptr<Conn>> conns;
  {
    std::lock_guard<std::mutex> lock(host->mu);
    host->stopping = true;
    for (const auto& [id, c] : host->peers) conns.push_back(c);
  }
  on_loop(host, [&] {
    asio::post(*host->bootstrap_strand, [host] { host->bootstrap_timer->cancel(); });
    for (auto& a : host->acceptors) {
      asio::error_code ignored;
      a->close(ignored);
    }
  });
  for (auto& c : conns) {
    asio::post(c->strand, [c] { c->close(NET_ERR_NONE, "node stopping"); });
  }
  conns.clear();
  {
    std::unique_lock<std::mutex> lock(host->mu);
    host->changed.wait_for(lock, kCloseGrace + std::chrono::milliseconds(500),
                           [host] { return host->live_conns == 0; });
  }
  host->work.reset();
  host->io.stop();
  host->thread.join();
  {
    // Handlers still queued hold connections: the context's end releases them.
    std::lock_guard<std::mutex> lock(host->mu);
    host->peers.clear();
  }
  host->acceptors.clear();
  host->bootstrap_timer.reset();
  NetTlsIdentity identity = host->identity;
  delete host;
  net_tls_identity_free(&identity);
}

int net_host_add_protocol(NetHost* host, const NetProtocol* protocol, OsError* opt_error) {
  const std::size_t n = protocol->name != nullptr ? std::strlen(protocol->name) : 0;
  NetFrame probe{};
  probe.type = NET_FRAME_OPEN;
  probe.stream = 1;
  probe.bytes = reinterpret_cast<const unsigned char*>(protocol->name);
  probe.bytes_sz = n;
  unsigned char scratch[NET_FRAME_HEADER_SZ + NET_FRAME_PROTOCOL_MAX];
  if (n == 0 || protocol->on_data == nullptr ||
      net_frame_encode(&probe, scratch, sizeof scratch) == 0) {
    os_error_set(opt_error, 0,
                 "protocol name '%s': 1 to 64 visible ASCII characters, and a data "
                 "callback, are needed",
                 protocol->name != nullptr ? protocol->name : "");
    return 0;
  }
  std::lock_guard<std::mutex> lock(host->mu);
  for (const ProtocolEntry& p : host->protocols) {
    if (p.name == protocol->name) {
      os_error_set(opt_error, 0, "protocol %s is served already", protocol->name);
      return 0;
    }
  }
  ProtocolEntry entry;
  entry.name = protocol->name;
  entry.table = *protocol;
  host->protocols.push_back(std::move(entry));
  host->protocols.back().table.name = host->protocols.back().name.c_str();
  return 1;
}

int net_stream_open(NetHost* host, const char* peer_id, const char* protocol, NetStream** stream,
                    OsError* opt_error) {
  *stream = nullptr;
  const ProtocolEntry* entry =
      find_protocol(host, reinterpret_cast<const unsigned char*>(protocol), std::strlen(protocol));
  if (entry == nullptr) {
    os_error_set(opt_error, 0, "protocol %s is not served here: its answers would have no reader",
                 protocol);
    return 0;
  }
  std::shared_ptr<Conn> conn;
  {
    std::lock_guard<std::mutex> lock(host->mu);
    auto it = host->peers.find(peer_id);
    if (it != host->peers.end()) conn = it->second;
  }
  if (!conn) {
    os_error_set(opt_error, 0, "not connected to %s", peer_id);
    return 0;
  }
  std::promise<std::shared_ptr<StreamImpl>> made;
  asio::post(conn->strand, [&made, conn, entry] {
    if (conn->state != ConnState::open || conn->close_queued) {
      made.set_value(nullptr);
      return;
    }
    const std::uint32_t id = conn->next_stream;
    conn->next_stream += 2;
    NetFrame open{};
    open.type = NET_FRAME_OPEN;
    open.stream = id;
    open.bytes = reinterpret_cast<const unsigned char*>(entry->name.data());
    open.bytes_sz = entry->name.size();
    Conn::Slot* slot = conn->add_stream(id, entry);
    std::shared_ptr<StreamImpl> impl = slot->impl;
    conn->queue_frame(open);
    made.set_value(impl);  // last: the caller's frame goes once it is set
  });
  std::shared_ptr<StreamImpl> impl = made.get_future().get();
  if (!impl) {
    os_error_set(opt_error, 0, "the connection with %s is closing", peer_id);
    return 0;
  }
  *stream = new NetStream{impl};
  return 1;
}

namespace {

// Queues bytes on the connection's strand; false when the stream is over.
bool append_on_strand(Conn* conn, StreamImpl* impl, std::vector<unsigned char> bytes, bool end) {
  if (conn->streams.count(impl->id) == 0 || impl->end_queued) {
    std::lock_guard<std::mutex> lock(impl->mu);
    impl->queued_bytes -= bytes.size();
    return false;
  }
  if (!bytes.empty()) impl->queue.push_back(std::move(bytes));
  impl->end_queued = impl->end_queued || end;
  conn->pump();
  return true;
}

}  // namespace

int net_stream_write(NetStream* stream, const unsigned char* bytes, std::size_t sz, int end,
                     OsError* opt_error) {
  std::shared_ptr<StreamImpl> impl = stream->impl;
  std::shared_ptr<Conn> conn = impl->conn.lock();
  if (!conn) {
    os_error_set(opt_error, 0, "the stream is over");
    return 0;
  }
  const bool on_strand = conn->strand.running_in_this_thread();
  std::size_t at = 0;
  do {
    // Pieces of at most a stream window, each queued once there is room.
    const std::size_t n = std::min<std::size_t>(sz - at, NET_STREAM_WINDOW);
    const bool last = at + n == sz;
    {
      std::unique_lock<std::mutex> lock(impl->mu);
      if (!on_strand) {
        impl->drained.wait(
            lock, [&] { return impl->over || impl->queued_bytes + n <= NET_STREAM_QUEUE_MAX; });
      }
      if (impl->over || impl->end_written) {
        os_error_set(opt_error, 0, impl->over ? "the stream is over" : "the stream was ended");
        return 0;
      }
      impl->queued_bytes += n;
      if (last && end != 0) impl->end_written = true;
    }
    std::vector<unsigned char> piece(bytes + at, bytes + at + n);
    const bool end_now = last && end != 0;
    if (on_strand) {
      if (!append_on_strand(conn.get(), impl.get(), std::move(piece), end_now)) return 0;
    } else {
      asio::post(conn->strand, [conn, impl, piece = std::move(piece), end_now]() mutable {
        (void)append_on_strand(conn.get(), impl.get(), std::move(piece), end_now);
      });
    }
    at += n;
  } while (at < sz);
  return 1;
}

int net_stream_reset(NetStream* stream, std::uint32_t code) {
  std::shared_ptr<StreamImpl> impl = stream->impl;
  std::shared_ptr<Conn> conn = impl->conn.lock();
  {
    std::lock_guard<std::mutex> lock(impl->mu);
    if (!conn || impl->over) return 0;
  }
  auto reset = [conn, impl, code] {
    if (conn->streams.count(impl->id) == 0) return;
    NetFrame f{};
    f.type = NET_FRAME_RESET;
    f.stream = impl->id;
    f.code = code;
    conn->queue_frame(f);
    conn->finish(impl->id, code);
  };
  if (conn->strand.running_in_this_thread()) {
    reset();
  } else {
    asio::post(conn->strand, reset);
  }
  return 1;
}

void net_stream_set_user(NetStream* stream, void* user) { stream->impl->user = user; }
void* net_stream_user(const NetStream* stream) { return stream->impl->user; }
const char* net_stream_peer_id(const NetStream* stream) { return stream->impl->peer_id; }
void net_stream_free(NetStream* stream) { delete stream; }
