#pragma once

// The node's peers: a host listens for and dials TLS 1.3 connections to other
// nodes (docs/protocol.md), each authenticated by the peer id of its
// certificate's key, keeps them alive with pings, holds them within the
// limits below, and redials its bootstrap peers with backoff while it has
// fewer connections than its low-water mark.
//
// The network runs on the host's own thread; every call below may be made
// from any other thread (never from a callback). Calls return 1 on success
// and 0 on failure with the reason in *opt_error (may be null). Events a
// user may want to read (refusals, disconnects with their reasons, dials
// that failed) go to the log callback of the options, one line each; the
// library prints nothing. Arrays and texts handed out come from malloc and
// are released with free.

#include <cstddef>
#include <cstdint>

#include "zavu/net/address.h"
#include "zavu/os/error.h"
#include "zavu/repo/config/peer.h"

// Defaults of the options that are 0 (docs/protocol.md, section 9).
inline constexpr unsigned NET_LOW_WATER_DEFAULT = 8;
inline constexpr unsigned NET_HIGH_WATER_DEFAULT = 256;
inline constexpr unsigned NET_HALF_OPEN_DEFAULT = 64;
inline constexpr unsigned NET_HANDSHAKE_TIMEOUT_MS_DEFAULT = 10000;
inline constexpr unsigned NET_IDLE_TIMEOUT_MS_DEFAULT = 45000;
inline constexpr unsigned NET_PING_INTERVAL_MS_DEFAULT = 15000;
// The first wait before a failed bootstrap address is dialed again; each
// further failure doubles it, up to NET_BACKOFF_MAX_MS.
inline constexpr unsigned NET_BACKOFF_FIRST_MS_DEFAULT = 1000;
inline constexpr unsigned NET_BACKOFF_MAX_MS = 300000;

struct NetHostOptions {
  const unsigned char* identity_der;  // PKCS#1 RSAPrivateKey DER of the identity key
  std::size_t identity_der_sz;
  unsigned low_water;                // redial bootstrap peers below this many; 0: default
  unsigned high_water;               // most connections; 0: default
  unsigned half_open_max;            // most handshakes in progress; 0: default
  unsigned handshake_timeout_ms;     // TCP accepted or dialed to TLS done; 0: default
  unsigned idle_timeout_ms;          // nothing received for this long closes; 0: default
  unsigned ping_interval_ms;         // 0: default
  unsigned backoff_first_ms;         // 0: default
  const char* const* opt_bootstrap;  // peer addresses to dial and redial
  std::size_t bootstrap_cnt;
  const char* const* opt_filters;  // CIDR masks (net_filter_parse) neither dialed nor accepted
  std::size_t filter_cnt;
  // Receives one line per event, on the network thread; may be null.
  void (*opt_log)(void* ctx, const char* line);
  void* opt_log_ctx;
};

struct NetHost;

// net_host_start reads the identity key, makes the node's certificate and
// starts the network thread; the bootstrap peers are dialed at once. The
// options and the texts they point at are copied. Returns 1 with a new host
// in *host; 0 with *host null and the reason in *opt_error (a key that is
// not an RSA private key, a malformed bootstrap address or filter, no
// thread).
[[nodiscard]] int net_host_start(const NetHostOptions* options, NetHost** host, OsError* opt_error);

// net_host_peer_id returns the host's own peer id, 46 characters; the text
// belongs to the host.
const char* net_host_peer_id(const NetHost* host);

// net_host_listen listens on the peer address `address` (no "/zavu/" part;
// port 0 picks a free port) and writes the address peers dial,
// "/ip4/HOST/tcp/PORT/zavu/<peer id>" with the port bound, into `bound`
// (capacity bound_cap; NET_ADDRESS_TEXT_SIZE suffices). Returns 1; 0 with the
// reason (the text refused, the socket not bound: then the errno of the
// failed call, EAFNOSUPPORT where the family is not available) and `bound`
// untouched.
[[nodiscard]] int net_host_listen(NetHost* host, const char* address, char* bound,
                                  std::size_t bound_cap, OsError* opt_error);

// One connection, as net_host_connect and net_host_peers tell it.
enum NetDirection { NET_INBOUND = 0, NET_OUTBOUND = 1 };
struct NetPeerInfo {
  char peer_id[REPO_CONFIG_PEER_ID_SIZE];
  char address[NET_ADDRESS_TEXT_SIZE];  // the other end: /ip4/A/tcp/P/zavu/<peer id>
  int direction;                        // a NetDirection
  std::uint64_t age_ms;                 // since the handshake completed
  std::uint64_t bytes_in;               // frame bytes received and sent (TLS's own not counted)
  std::uint64_t bytes_out;
  std::uint64_t rtt_us;  // the last ping's round-trip time; 0 before the first answer
};

// net_host_connect dials `address` and waits, at most timeout_ms (0: the
// handshake timeout), for the handshake. With a "/zavu/<peer id>" part the
// peer must prove that id: another is refused with "the peer at ADDRESS is
// FOUND, not WANTED". A peer already connected is not dialed again: the
// existing connection answers. Returns 1 with *who filled; 0 with the reason
// (refused, filtered, unreachable, timed out, at the connection limit) and
// *who untouched.
[[nodiscard]] int net_host_connect(NetHost* host, const char* address, unsigned timeout_ms,
                                   NetPeerInfo* who, OsError* opt_error);

// net_host_connect_via is net_host_connect through the interface whose
// index is scope_id, for an IPv6 link-local address (which names a host only
// together with its interface); for other addresses scope_id is not used.
// Returns as net_host_connect does.
[[nodiscard]] int net_host_connect_via(NetHost* host, const char* address, unsigned scope_id,
                                       unsigned timeout_ms, NetPeerInfo* who, OsError* opt_error);

// net_host_disconnect closes the connection with `peer_id` gracefully (CLOSE
// NONE). Returns 1; 0 when no connection with that id is up.
[[nodiscard]] int net_host_disconnect(NetHost* host, const char* peer_id, OsError* opt_error);

// net_host_peers sets *peers to a malloc'd array of the *peer_cnt connections
// now up, oldest first (null when there are none). Returns 1; 0 with both
// outputs untouched when the array cannot be allocated.
[[nodiscard]] int net_host_peers(NetHost* host, NetPeerInfo** peers, std::size_t* peer_cnt,
                                 OsError* opt_error);

// net_host_addrs sets *addrs to a malloc'd text of the addresses the host
// listens on, as net_host_listen wrote them, one a line ("" when none).
// Returns 1; 0 with *addrs untouched when it cannot be allocated.
[[nodiscard]] int net_host_addrs(NetHost* host, char** addrs, OsError* opt_error);

// Counters since the start, for `zavu stats net` and the limits' tests.
struct NetHostStats {
  std::uint64_t connections;       // up now
  std::uint64_t half_open;         // handshakes in progress now
  std::uint64_t accepted;          // TCP connections accepted
  std::uint64_t dialed;            // dials started
  std::uint64_t established;       // handshakes completed
  std::uint64_t handshake_failed;  // TLS failures: bad certificate, wrong id, no TLS 1.3, ...
  std::uint64_t handshake_timeout;
  std::uint64_t refused_half_open;  // closed at once: too many handshakes
  std::uint64_t refused_limit;      // closed after the handshake: too many connections
  std::uint64_t refused_filtered;   // in Swarm.AddrFilters
  std::uint64_t duplicates_closed;  // a second connection with one peer
  std::uint64_t protocol_errors;    // peers disconnected for breaking the protocol
  std::uint64_t idle_closed;
  std::uint64_t frames_in;
  std::uint64_t frames_out;
};

// net_host_stats fills *stats. Returns 1.
int net_host_stats(NetHost* host, NetHostStats* stats);

// Streams (docs/protocol.md, sections 5 and 6): many exchanges over one
// connection, each under a named protocol, each with its own flow-control
// window, sent in turn so that a large transfer cannot starve a small one.

// NET_STREAM_WINDOW is a stream's initial window, NET_STREAM_QUEUE_MAX the
// bytes a writer may have queued on one stream before net_stream_write waits.
inline constexpr std::uint32_t NET_STREAM_WINDOW = 262144;
inline constexpr std::size_t NET_STREAM_QUEUE_MAX = 1048576;
// NET_STREAMS_MAX is the most streams a peer may have open at a time.
inline constexpr unsigned NET_STREAMS_MAX = 256;

struct NetStream;

// A protocol the host serves, and through which its own streams of that
// protocol receive. The callbacks run on the network thread and must not
// block; they may call net_stream_write and net_stream_reset on the stream
// they are given.
struct NetProtocol {
  const char* name;  // 1 to 64 visible ASCII characters, as "exchange/1"
  void* ctx;
  // A peer opened a stream of this protocol: 1 takes it, 0 refuses it (RESET
  // REFUSED). May be null: every stream is taken.
  int (*opt_on_open)(void* ctx, NetStream* stream, const char* peer_id);
  // The stream's next bytes, in order; `end` is 1 with the peer's last
  // (sz may then be 0). Their credit goes back to the peer once it returns.
  void (*on_data)(void* ctx, NetStream* stream, const unsigned char* bytes, std::size_t sz,
                  int end);
  // The stream is over: both sides ended it (NET_ERR_NONE), either reset it
  // (the code), or the connection went (NET_ERR_CANCEL). A stream the peer
  // opened is released when this returns. May be null.
  void (*opt_on_close)(void* ctx, NetStream* stream, std::uint32_t code);
};

// net_host_add_protocol serves `protocol` (copied, the name too) from now
// on. Returns 1; 0 for a malformed name or one already served.
[[nodiscard]] int net_host_add_protocol(NetHost* host, const NetProtocol* protocol,
                                        OsError* opt_error);

// net_stream_open opens a stream of `protocol` (served by this host too: its
// callbacks receive the peer's answer) with the connected peer `peer_id`,
// its user pointer (net_stream_user) set to opt_user before the peer hears of
// it, so that the callbacks see it from their first call.
// Returns 1 with *stream set to a handle the caller releases with
// net_stream_free, whenever it likes (after the stream is over, the handle
// still answers, with failures); 0 with *stream null when the peer is not
// connected, the protocol is not served here, or the connection is closing.
[[nodiscard]] int net_stream_open(NetHost* host, const char* peer_id, const char* protocol,
                                  void* opt_user, NetStream** stream, OsError* opt_error);

// net_stream_write queues the sz bytes at `bytes` (copied) to send on
// `stream`, and with end 1 ends this side's half after them. Off the network
// thread it waits while NET_STREAM_QUEUE_MAX bytes are queued; in a callback
// it never waits, and refuses (errno ENOBUFS, nothing queued) bytes that
// would take the queue past NET_STREAM_QUEUE_MAX, which bounds what a peer
// that grants no credit makes this side hold. Returns 1; 0 when the stream
// is over, this side already ended it, or (in a callback) the queue is full.
[[nodiscard]] int net_stream_write(NetStream* stream, const unsigned char* bytes, std::size_t sz,
                                   int end, OsError* opt_error);

// net_stream_room waits at most timeout_ms (0: not at all) until sz more
// bytes can be queued on `stream` without net_stream_write waiting and the
// peer takes bytes: until nothing waits to be sent, or what waits plus sz is
// at most NET_STREAM_QUEUE_MAX and the peer's window for the stream is not
// used up. A writer uses it to leave a peer that takes nothing and serve
// others. Not from a callback. Returns 1 when there is room; 0 when the time
// ran out or the stream is over.
[[nodiscard]] int net_stream_room(NetStream* stream, std::size_t sz, unsigned timeout_ms);

// net_stream_reset ends `stream` in both directions with `code` (RESET).
// Returns 1; 0 when it is already over.
int net_stream_reset(NetStream* stream, std::uint32_t code);

// net_stream_set_user and net_stream_user keep one pointer of the caller's
// with the stream; net_stream_peer_id returns the peer's id (the stream's).
void net_stream_set_user(NetStream* stream, void* user);
void* net_stream_user(const NetStream* stream);
const char* net_stream_peer_id(const NetStream* stream);

// net_stream_free releases a handle net_stream_open gave; a stream still
// open goes on (its callbacks still run). A null stream is allowed.
void net_stream_free(NetStream* stream);

// net_host_stop closes every connection gracefully (CLOSE NONE, at most the
// close grace of docs/protocol.md section 4.6), stops listening and dialing,
// joins the network thread and releases the host. A null host is allowed.
void net_host_stop(NetHost* host);
