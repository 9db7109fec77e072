#pragma once

// The host's insides, shared by its sources (private to the net library):
// the connection (conn.cpp: handshake, frames, pings, close), its streams
// (stream.cpp), and the host that dials, accepts and redials (host.cpp).
//
// One io_context runs on the host's thread. Each connection is a Conn with
// its own strand; every socket, stream and timer of a connection is bound to
// it, so that its handlers never run at once. The host's tables (the
// connections by peer id, the counters, the bootstrap entries, the
// protocols) are shared by all connections and guarded by `mu`. No handler
// blocks: every wait is a timer.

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
#include "zavu/net/host.h"

namespace zavu_net_internal {

using Clock = std::chrono::steady_clock;
using Tcp = asio::ip::tcp;

// Section 5's initial windows; the windows this side grants its peer at once
// (WINDOW frames right after the handshake and each OPEN), so that one stream
// fills a fast link; the deeper one a stream this side only reads gets on a
// link of a long round trip: its bandwidth-delay product at
// kReadStreamRate, within kStreamGrant to kReadStreamGrantMax (deeper than
// that product, a window only lengthens the queue a block waits in behind
// other peers' bytes; see Conn::credit_stream); and how many answers (PING
// ACK, WINDOW, RESET) may wait unsent before a peer that keeps asking is cut
// off.
constexpr std::uint32_t kConnectionWindow = 1048576;
constexpr std::uint32_t kConnectionGrant = 16u << 20;
constexpr std::uint32_t kStreamGrant = NET_STREAM_QUEUE_MAX;
constexpr std::uint32_t kReadStreamGrantMax = 4u << 20;
constexpr std::uint64_t kReadStreamRate = 200u << 20;  // bytes per second
static_assert(kStreamGrant <= NET_STREAM_QUEUE_MAX && kStreamGrant >= NET_STREAM_WINDOW);
constexpr std::size_t kControlQueueMax = 256;
constexpr std::size_t kReadBufferSz = 8 * NET_FRAME_SIZE_MAX;  // plaintext, once connected
// What one socket read takes in, and the plaintext one write encrypts and
// hands to the socket at once (many frames, many 16 KiB TLS records, one
// system call), so that a fast stream costs few calls and wake-ups.
constexpr std::size_t kSocketReadSz = 131072;
constexpr std::size_t kHandshakeReadSz = 16384;
constexpr std::size_t kWriteBatchSz = 131072;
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
  bool written = false;                           // this side queued bytes on it
  bool starved_seen = false;                      // `starved` was set and not yet cleared

  // Between writers on other threads and the strand.
  std::mutex mu;
  std::condition_variable drained;
  std::size_t queued_bytes = 0;  // written and not yet framed
  bool over = false;             // ended, reset or gone: writes fail
  bool end_written = false;      // the writer asked for END
  bool starved = false;          // bytes wait and the peer's window for them is used up
};

struct BootstrapEntry {
  std::string text;
  NetAddress address{};
  unsigned backoff_ms = 0;  // 0: not failed since the last success
  Clock::time_point next_try{};
  bool dialing = false;
};

}  // namespace zavu_net_internal

// A handle on a stream: the library's own, passed to the callbacks, or one
// net_stream_open gave.
struct NetStream {
  std::shared_ptr<zavu_net_internal::StreamImpl> impl;
};

struct NetHost {
  NetHostOptions options{};
  std::vector<zavu_net_internal::BootstrapEntry> bootstrap;
  std::vector<NetFilter> filters;
  NetTlsIdentity identity{};
  std::unique_ptr<asio::ssl::context> tls;  // before io: outlives every stream
  asio::io_context io{1};
  std::unique_ptr<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<std::unique_ptr<zavu_net_internal::Tcp::acceptor>> acceptors;
  std::unique_ptr<asio::strand<asio::io_context::executor_type>> bootstrap_strand;
  std::unique_ptr<asio::steady_timer> bootstrap_timer;  // on bootstrap_strand
  std::thread thread;

  std::mutex mu;  // guards what follows
  std::condition_variable changed;
  std::vector<std::string> listen_addrs;
  std::map<std::string, std::shared_ptr<zavu_net_internal::Conn>> peers;  // established, by peer id
  std::uint64_t next_order = 0;
  NetHostStats stats{};
  bool stopping = false;
  std::uint64_t live_conns =
      0;  // zavu_net_internal::Conn objects not yet done, handshakes included
  std::deque<zavu_net_internal::ProtocolEntry>
      protocols;  // stable addresses: streams point at entries
};

namespace zavu_net_internal {

// Helpers of conn.cpp that the other sources use too.
void host_log(NetHost* host, const char* format, ...) __attribute__((format(printf, 2, 3)));
int conn_index();
NetAddress address_of(const Tcp::endpoint& endpoint);
Tcp::endpoint endpoint_of(const NetAddress& a);
std::string text_of(const NetAddress& a);
bool filtered(NetHost* host, const NetAddress& a);
std::uint64_t elapsed_ms(Clock::time_point since);

enum class ConnState { handshake, open, closing, done };

// One connection, from the TCP connect or accept to its end. TLS runs over
// memory buffers: what the socket reads goes into `rbio` for SSL_read, and
// what SSL writes into `wbio` leaves in one socket write per batch.
struct Conn : std::enable_shared_from_this<Conn> {
  NetHost* host;
  asio::strand<asio::io_context::executor_type> strand;
  Tcp::socket sock;
  SSL* ssl = nullptr;  // null when it could not be made: the handshake fails
  BIO* rbio = nullptr;
  BIO* wbio = nullptr;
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

  std::vector<unsigned char> rbuf;  // plaintext, decoded in place
  std::size_t rlen = 0;
  std::vector<unsigned char> netin;   // the socket's last read, ciphertext
  std::vector<unsigned char> netout;  // ciphertext the socket is writing
  bool reading = false;               // a socket read is under way
  bool sending = false;               // a socket write is under way
  bool pumping = false;               // pump() is filling wbuf: no second one inside it
  std::deque<std::vector<unsigned char>> control;  // encoded frames to send first
  std::vector<unsigned char> wbuf;                 // the next batch of frames, plaintext
  bool close_queued = false;                       // CLOSE is the last frame: nothing after it

  Clock::time_point established_at{};
  Clock::time_point last_rx{};
  Clock::time_point ping_sent_at{};
  unsigned char ping_data[8] = {};
  bool ping_outstanding = false;
  std::uint64_t rtt_us = 0;
  std::uint64_t min_rtt_us = 0;  // the shortest ping's: the link's, without queues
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
        sock(strand),
        timer(strand),
        close_timer(strand),
        direction(dir),
        next_stream(dir == NET_OUTBOUND ? 1 : 2) {
    ssl = SSL_new(h->tls->native_handle());
    rbio = BIO_new(BIO_s_mem());
    wbio = BIO_new(BIO_s_mem());
    if (ssl == nullptr || rbio == nullptr || wbio == nullptr) {
      SSL_free(ssl);
      BIO_free(rbio);
      BIO_free(wbio);
      ssl = nullptr;
      return;
    }
    BIO_set_mem_eof_return(rbio, -1);  // an empty buffer means "more to come"
    SSL_set_bio(ssl, rbio, wbio);      // the SSL owns both from here
    SSL_set_mode(ssl, SSL_MODE_RELEASE_BUFFERS);
  }
  ~Conn() { SSL_free(ssl); }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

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
  void handshake_step();
  void on_handshake(const asio::error_code& ec);
  void establish();
  void read();
  void socket_read();
  void on_socket_read(const asio::error_code& ec, std::size_t n);
  bool take_frames();
  void lost(const asio::error_code& ec);
  void flush();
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
              std::uint64_t granted);
  void credit_stream(StreamImpl* impl);
  void grant(std::uint32_t stream, std::uint64_t* window, std::uint64_t granted);
  void finish(std::uint32_t id, std::uint32_t code);
  Slot* add_stream(std::uint32_t id, const ProtocolEntry* protocol);
};

// The certificate check of docs/protocol.md section 2.3 (conn.cpp), which
// the TLS context calls in every handshake.
int verify_peer(SSL* ssl, X509* certificate, int certificate_cnt);

// The established connection with `peer_id` (host.cpp), or null with "not
// connected to <peer id>" in *opt_error.
std::shared_ptr<Conn> connection_of(NetHost* host, const char* peer_id, OsError* opt_error);

// The protocol entry served under `name` (stream.cpp), or null.
const ProtocolEntry* find_protocol(NetHost* host, const unsigned char* name, std::size_t sz);

}  // namespace zavu_net_internal
