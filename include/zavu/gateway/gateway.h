#pragma once

// The HTTP gateway: serves the files and directories of a GatewayContent
// (zavu/gateway/content.h) to any HTTP client, read-only, at
//   /zavu/<cid>           a file's bytes, or a directory
//   /zavu/<cid>/<path>    a name, or a path of names, below a directory
// A directory answers with its index.html when it holds one, else with an
// HTML listing of its entries; a directory URL without its trailing slash is
// redirected (301) to the one with it. Files carry ETag "<cid>" (304 for a
// matching If-None-Match), immutable Cache-Control, Content-Type from the
// name's extension or from the first bytes, and one byte range on request
// (206, or 416 when the range cannot be met). GET, HEAD and OPTIONS are
// served; every other method gets 405. Errors are plain text with the
// reason, or, for a client whose Accept names text/html, a page styled as
// the listings. With use_subdomains, each root is served on its own origin,
// http://<cid>.zavu.localhost:PORT/<path>; a request for a host name the
// options do not name is refused with 400 (see GatewayOptions).
//
// HTTP itself is the library's (libmicrohttpd): its threads, a fixed pool,
// each serve many connections through epoll; a file of up to 4 KiB is read
// whole and sent from a copy of its size (kept for a moment and sent again
// to GETs of the same path without conditions or ranges), a larger one
// streams from the content in chunks of up to GATEWAY_CHUNK_SIZE (the
// library's buffer sized to what the response sends), read only as the
// client's socket drains, so memory stays bounded whatever the sizes
// served, and a slow client holds only its own connection. A file response whose client has
// not read for half a second has what its walk holds trimmed (the
// content's `trim`), so that all responses together hold about
// GATEWAY_CHUNK_SIZE per connection whatever the file's nodes. A listing is
// rendered a row at a time as the client reads it, from the directory's
// entries packed once and shared by every response listing that directory.
//
// Limits, each answered by the status named:
//   - a request target (path and query) longer than GATEWAY_MAX_TARGET_LEN
//     bytes: 414;
//   - header fields of more than GATEWAY_MAX_HEADER_BYTES bytes in all
//     (names and values): 431;
//   - a request line and header section that together exceed the
//     connection's buffer of GATEWAY_CONNECTION_BUFFER bytes are refused by
//     the HTTP library itself (414 while still in the request line, else
//     431) before the gateway sees them;
//   - a connection idle for GATEWAY_DEFAULT_IDLE_TIMEOUT_S seconds (options
//     may change it) is closed, so that a client that stops reading or
//     sending holds nothing for long;
//   - a connection whose first request head has not come whole within
//     GATEWAY_DEFAULT_HEAD_TIMEOUT_S seconds, however steadily its bytes
//     trickle in, is closed: 408 when it sent some;
//   - at most GATEWAY_DEFAULT_CONNECTIONS connections at once, and
//     GATEWAY_DEFAULT_CONNECTIONS_PER_ADDRESS of them from one address (an
//     IPv6 address counts by its /64): one more is answered 503 with
//     Retry-After and closed;
//   - a request head that cannot be framed as one message (RFC 9112: a
//     Content-Length that is not one number, two that differ, one beside
//     Transfer-Encoding, a transfer coding other than chunked (501), no Host
//     in HTTP/1.1 or two, white space before a field's colon) is answered
//     with 400 and the connection closed.
//
// Result convention: 1 on success and 0 on failure, with the reason in
// *opt_error (may be null). The server record is opaque: gateway_start
// allocates it and gateway_stop releases it. Nothing is printed.

#include <cstddef>
#include <cstdint>

#include "zavu/gateway/content.h"
#include "zavu/os/error.h"
#include "zavu/repo/config/addresses.h"
#include "zavu/repo/config/gateway.h"

// The request target's limit in bytes, without the method and version.
inline constexpr std::size_t GATEWAY_MAX_TARGET_LEN = 8192;
// The header fields' limit: the sum of every field's name and value length.
inline constexpr std::size_t GATEWAY_MAX_HEADER_BYTES = 16384;
// Each connection's buffer for its request line and header section.
inline constexpr std::size_t GATEWAY_CONNECTION_BUFFER = 65536;
// Bytes read from the content per step of a streamed response, and the
// library's buffer for each one: what a response holds while its client
// does not read, besides the socket's own buffer.
inline constexpr std::size_t GATEWAY_CHUNK_SIZE = 65536;
// What the content may hold for one file response's next read (the nodes of
// its walk), and for all of them together by default: a response past
// either has it trimmed after each read (content.h).
inline constexpr std::size_t GATEWAY_RESPONSE_HOLD_MAX = 2 * 1048576;
inline constexpr std::size_t GATEWAY_RESPONSES_HOLD_BUDGET = 64 * 1048576;
// Small files' whole responses kept for the next GETs of the same path
// (without conditions or ranges), at most this many, each for at most
// GATEWAY_RESPONSE_CACHE_MS by default.
inline constexpr std::size_t GATEWAY_RESPONSE_CACHE_ENTRIES = 256;
inline constexpr unsigned GATEWAY_RESPONSE_CACHE_MS = 1000;
// Defaults for the options left 0.
inline constexpr unsigned GATEWAY_DEFAULT_THREADS = 4;
inline constexpr unsigned GATEWAY_DEFAULT_CONNECTIONS = 1024;
inline constexpr unsigned GATEWAY_DEFAULT_IDLE_TIMEOUT_S = 30;
// Connections from one address (IPv6: one /64) at once.
inline constexpr unsigned GATEWAY_DEFAULT_CONNECTIONS_PER_ADDRESS = 64;
// A connection's first request head must arrive whole within this time.
inline constexpr unsigned GATEWAY_DEFAULT_HEAD_TIMEOUT_S = 10;
// How long gateway_stop lets open responses finish before it cuts them.
inline constexpr unsigned GATEWAY_STOP_GRACE_MS = 2000;
// The Cache-Control of every file and directory: content under a CID never changes.
inline constexpr const char* GATEWAY_CACHE_CONTROL = "public, max-age=29030400, immutable";

struct GatewayOptions {
  const char* listen_address;     // an address text for repo_config_listen_address_parse
  const char* opt_root_redirect;  // where "/" redirects to; null or "" answers "/" with 404
  // Sent with every response, in order, save those the gateway sets itself
  // (repo_config_gateway_header_is_own), which are left out.
  const HTTPHeaders* opt_headers;
  unsigned thread_cnt;        // 0: GATEWAY_DEFAULT_THREADS
  unsigned connection_limit;  // 0: GATEWAY_DEFAULT_CONNECTIONS
  unsigned idle_timeout_s;    // 0: GATEWAY_DEFAULT_IDLE_TIMEOUT_S
  unsigned address_limit;     // 0: GATEWAY_DEFAULT_CONNECTIONS_PER_ADDRESS
  unsigned head_timeout_s;    // 0: GATEWAY_DEFAULT_HEAD_TIMEOUT_S
  // Each root on its own origin: /zavu/<cid>/<path> redirects (302) to
  // http://<cid>.zavu.localhost:PORT/<path> (the CID in version 1 base32;
  // the name of the request kept for a public gateway). Without it, or for
  // a CID too long for a DNS label, the path is served as it is, and HTML,
  // SVG and XML files carry "Content-Security-Policy: sandbox".
  int use_subdomains;
  // Names served besides localhost and IP addresses (Gateway.PublicGateways,
  // each a host name that repo_config_gateway_host_fault accepts), and
  // <cid>.zavu. before any of them. A request for another name is refused
  // with 400 (a DNS name rebound to this address), unless accept_any_host.
  const char* const* opt_public_hosts;
  unsigned public_host_cnt;
  int accept_any_host;
  std::size_t hold_budget;  // 0: GATEWAY_RESPONSES_HOLD_BUDGET
  // How long a small file's kept response serves the same path again:
  // after it, a block removed from the store is no longer served from it.
  unsigned response_cache_ms;  // 0: GATEWAY_RESPONSE_CACHE_MS
};

struct GatewayServer;

// gateway_start listens on options->listen_address and serves `content`
// until gateway_stop. The options and the headers are copied; `content` is
// borrowed and must outlive the server. Returns 1 with a new server in
// *server; 0 with *server null and the reason in *opt_error (the address
// text refused, a header or root redirect that
// repo_config_gateway_header_fault or _root_redirect_fault refuses, the
// socket not bound, the library not started).
[[nodiscard]] int gateway_start(const GatewayOptions* options, const GatewayContent* content,
                                GatewayServer** server, OsError* opt_error);

// gateway_url returns the server's base URL, "http://HOST:PORT" with the
// port actually bound (so the chosen one when the address asked for port 0).
// The text belongs to the server.
const char* gateway_url(const GatewayServer* server);

// gateway_port returns the port the server is bound to.
std::uint16_t gateway_port(const GatewayServer* server);

// gateway_stop stops accepting connections at once, lets responses that are
// being sent go on for up to grace_ms milliseconds, then shuts every
// connection's socket and gives the library up to a second to close them
// before it stops the library (stopped with a connection still being read,
// the library can crash), waits for the library's threads and releases the
// server. Safe with a null server.
void gateway_stop(GatewayServer* server, unsigned grace_ms);
