#pragma once

// The node's HTTP API server: the door through which the command-line tool,
// and anything else its owner runs, drives a running daemon. Every endpoint
// is "POST /api/<command path>" ("/api/block/put" for `zavu block put`), its
// arguments and options in the query, its input bytes in the request body and
// its output bytes streamed back as the response body (docs/api.md).
//
// The server only checks and carries requests; what a path means is the
// handler's. Before a handler runs, a request must pass, in this order:
//   - a request head of at most API_MAX_HEAD_BYTES, a target of at most
//     API_MAX_TARGET_LEN bytes (431 and 414 otherwise);
//   - the method POST (405 with "Allow: POST" otherwise);
//   - no Origin field, or one listed in the options' allowed origins (403
//     otherwise): a web page in the owner's browser must not drive the node;
//     an allowed origin's preflight (OPTIONS) is answered with 204, and its
//     answers carry Access-Control-Allow-Origin with that origin;
//   - "Authorization: Bearer <token>" with the server's token, compared in
//     constant time (401 otherwise);
//   - a path under /api/ that the handler's route check accepts (404).
// Then the handler runs on a thread of its own, reading the body as a stream
// and writing its output to another. When it fails before writing anything,
// the response is 400 (a usage error) or 500 (a failure) with the JSON body
// {"Message": "...", "Code": N}, N the tool's exit status (2 or 1). Otherwise
// the response is 200 and streams the output as it is written (chunked), and
// ends with the trailer field "X-Zavu-Result" holding that same JSON object,
// Code 0 and an empty Message on success: a command that fails after it has
// written some output says so there.
//
// A client that goes away mid-request makes the body stream fail (never a
// clean end of input, which would make a half-sent file look whole) and the
// output stream fail, so the handler stops where a local run would stop on
// the same errors.
//
// Result convention: 1 on success and 0 on failure, with the reason in
// *opt_error (may be null). The server record is opaque: api_server_start
// allocates it and api_server_stop releases it. Nothing is printed.

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "zavu/os/error.h"

// The longest request target (path and query), in bytes.
inline constexpr std::size_t API_MAX_TARGET_LEN = 16384;
// The room for a request's head (request line and header fields).
inline constexpr std::size_t API_MAX_HEAD_BYTES = 32768;
// Defaults for the options left 0.
inline constexpr unsigned API_DEFAULT_CONNECTIONS = 64;
inline constexpr unsigned API_DEFAULT_IDLE_TIMEOUT_S = 60;
// Bytes of request body held between the connection and the handler: a
// piece of the library's, so that 64 adds at once hold 8 MiB at most.
inline constexpr std::size_t API_BODY_QUEUE_BYTES = 128u << 10;
// Bytes of output held before the handler waits for the client to read.
inline constexpr std::size_t API_OUTPUT_QUEUE_BYTES = 256u << 10;
// How long api_server_stop lets running requests finish before it cuts them.
inline constexpr unsigned API_STOP_GRACE_MS = 2000;

// One query parameter, decoded.
struct ApiParam {
  const char* key;
  const char* value;
};

// What a handler is given of a request; every text belongs to the server
// and lives as long as the handler runs.
struct ApiRequest {
  const char* command_path;  // the path after "/api/", decoded: "block/put"
  const ApiParam* params;    // the query parameters, in their order
  std::size_t param_cnt;
  const char* opt_content_type;  // the Content-Type field, or null
};

// What a handler reports: the tool's exit status (0, 1 for a failure, 2 for
// a usage error) and, unless 0, the message the tool would print.
struct ApiOutcome {
  int status;
  char message[OS_ERROR_MESSAGE_SIZE];
};

// The handler of the requests that pass the checks. `body` reads the request
// body (end of file at its end; a read error when the client went away) and
// `out` is the response body; both are the server's and closed by it after
// the handler returns. The handler fills *outcome.
using ApiHandler = void (*)(void* cls, const ApiRequest* request, std::FILE* body, std::FILE* out,
                            ApiOutcome* outcome);

// The route check: 1 when `command_path` names something the handler serves.
using ApiRouteCheck = int (*)(void* cls, const char* command_path);

struct ApiServerOptions {
  const char* listen_address;              // "/ip4/A/tcp/P" or "/ip6/A/tcp/P"; port 0 picks one
  const char* token;                       // the bearer token every request must carry
  const char* const* opt_allowed_origins;  // Origin values that may call, or null
  std::size_t allowed_origin_cnt;
  ApiHandler handler;
  ApiRouteCheck route_check;
  void* handler_cls;          // passed to both
  unsigned connection_limit;  // 0: API_DEFAULT_CONNECTIONS
  // A connection the client leaves idle this long is closed; the handler's
  // own wait for its next output does not count. 0: API_DEFAULT_IDLE_TIMEOUT_S
  unsigned idle_timeout_s;
};

struct ApiServer;

// api_server_start listens on options->listen_address and serves until
// api_server_stop. The options, the token and the origins are copied; the
// handler's cls is borrowed and must outlive the server. Returns 1 with a new
// server in *server; 0 with *server null and the reason in *opt_error.
[[nodiscard]] int api_server_start(const ApiServerOptions* options, ApiServer** server,
                                   OsError* opt_error);

// api_server_url returns "http://HOST:PORT" with the port actually bound.
const char* api_server_url(const ApiServer* server);

// api_server_address returns the address bound, "/ip4/HOST/tcp/PORT" (or
// /ip6/): the text clients read from the repository's api file.
const char* api_server_address(const ApiServer* server);

// api_server_stop stops accepting connections, lets running requests go on
// for up to grace_ms milliseconds, then cuts the rest (their handlers' streams
// fail), waits for every handler to return and releases the server. Safe with
// a null server.
void api_server_stop(ApiServer* server, unsigned grace_ms);

// api_outcome_json writes the JSON object {"Message": "...", "Code": N} of
// *outcome into `out` (capacity out_sz, at least API_OUTCOME_JSON_SIZE),
// every control character, quote, backslash and byte of malformed UTF-8
// escaped, so that the text is one line of ASCII-safe JSON. Returns its
// length.
inline constexpr std::size_t API_OUTCOME_JSON_SIZE = OS_ERROR_MESSAGE_SIZE * 6 + 32;
std::size_t api_outcome_json(const ApiOutcome* outcome, char* out, std::size_t out_sz);
