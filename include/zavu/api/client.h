#pragma once

// The client side of the node's HTTP API (zavu/api/server.h): finding the
// daemon of a repository, and one request to it, its body streamed from a
// source and its output streamed to a file as it arrives.
//
// A running daemon leaves two files in its repository's root: `api`, the
// address it listens on ("/ip4/127.0.0.1/tcp/5001"), and `api.token`, the
// token every request carries (mode 0600: only the node's owner can read it).
// Both are removed when it stops; a daemon killed with SIGKILL leaves them,
// and the repository lock, which it held, tells such files apart.
//
// The HTTP spoken is HTTP/1.1 over one TCP connection per request, the body
// sent chunked, the response read whether it is chunked (with the result
// trailer) or of a given length (an error's JSON object). It talks only to a
// daemon of the same owner on an address of its config, so it is small: no
// redirects, no proxies, no TLS.
//
// Result convention: 1 on success and 0 on failure with the reason in
// *opt_error (may be null), unless a function says otherwise.

#include <sys/socket.h>

#include <cstddef>
#include <cstdio>

#include "zavu/api/server.h"
#include "zavu/os/error.h"

// API_ADDRESS_FILE and API_TOKEN_FILE are the files' names in the root.
inline constexpr char API_ADDRESS_FILE[] = "api";
inline constexpr char API_TOKEN_FILE[] = "api.token";
// A token is 32 random bytes as unpadded URL-safe Base64: 43 characters.
inline constexpr std::size_t API_TOKEN_BYTES = 32;
inline constexpr std::size_t API_TOKEN_LEN = 43;

struct ApiEndpoint {
  struct sockaddr_storage socket;
  socklen_t socket_len;
  char address[128];              // as read: "/ip4/127.0.0.1/tcp/5001"
  char host[64];                  // for the Host field: "127.0.0.1:5001"
  char token[API_TOKEN_LEN + 1];  // empty when the caller has none
};

// api_endpoint_from_address fills *endpoint from an address text of the
// forms "/ip4/A/tcp/P" and "/ip6/A/tcp/P" (a port of 0 refused) and the
// token `opt_token` (may be null). Returns 1, or 0 with the reason.
[[nodiscard]] int api_endpoint_from_address(const char* address, const char* opt_token,
                                            ApiEndpoint* endpoint, OsError* opt_error);

// api_find_daemon looks for a running daemon of the repository at `root`.
// Returns 1 with *endpoint filled when `<root>/api` and `<root>/api.token`
// are there, readable and well-formed and the repository's lock is held (a
// daemon runs); 0 when there is none (no files, or files a stopped or killed
// daemon left: nothing is said of those); -1 with the reason when the files
// are there and held but cannot be used (unreadable token, bad address).
int api_find_daemon(const char* root, ApiEndpoint* endpoint, OsError* opt_error);

// api_token_new fills `token` (capacity at least API_TOKEN_LEN + 1) with a
// fresh token from the system's random source. Returns 1, or 0.
[[nodiscard]] int api_token_new(char* token, std::size_t token_sz, OsError* opt_error);

// A source of request body bytes: reads up to `size` bytes into `buffer` and
// returns the count, 0 at the end, -1 on an error (the reason in *opt_error).
using ApiBodySource = long (*)(void* cls, char* buffer, std::size_t size, OsError* opt_error);

struct ApiCallOptions {
  const char* command_path;  // "block/put"
  const ApiParam* params;    // sent in this order, percent-encoded
  std::size_t param_cnt;
  const char* opt_content_type;  // with a body
  ApiBodySource opt_body;        // null: no body
  void* body_cls;
};

// api_call sends one request to *endpoint and writes the response body to
// `out` as it arrives (nothing when the daemon answered with an error). The
// daemon's outcome goes into *outcome: the tool's exit status and message.
// Returns 1 when the exchange went through (whatever the outcome); 0 when it
// did not, with the reason: the request's target (path and parameters) is
// longer than API_MAX_TARGET_LEN (E2BIG, nothing sent), the daemon could not be reached, went away
// mid-response, answered with something that is not this API, the body source
// failed, or `out` could not be written (errno EPIPE for a closed pipe).
// *sent_connected is set to 1 once the connection was made (may be null), so
// a caller can tell "no daemon answers" from "it went away".
[[nodiscard]] int api_call(const ApiEndpoint* endpoint, const ApiCallOptions* options,
                           std::FILE* out, ApiOutcome* outcome, int* opt_connected,
                           OsError* opt_error);
