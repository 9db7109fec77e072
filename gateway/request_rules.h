#pragma once

// The framing rules of an HTTP/1.1 request head (RFC 9112, RFC 9110) that a
// server must apply before it trusts the head's length or its fields: one
// message length, one Host, field names without white space before the
// colon, transfer codings it understands, targets in origin or absolute form.
// Pure functions over text, shared by every HTTP server of the node: each
// server checks the raw head where it can see it and the parsed fields where
// its library hands them over. Private to the gateway library.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// One header field as received: the name as sent (white space before the
// colon kept), the value without the white space around it.
struct GatewayField {
  std::string_view name;
  std::string_view value;
};

// What a server does with a request head: serve it (status 0), or answer
// `status` with `reason` as the text and close the connection, since a
// request whose framing is in doubt leaves the next one's start unknown.
struct GatewayHeadCheck {
  unsigned status = 0;
  std::string reason;
};

// The longest request head (request line and header section) a server reads
// in whole before it refuses it: the target's and the fields' limits of
// zavu/gateway/gateway.h, with room for the line and field overheads.
inline constexpr std::size_t GATEWAY_MAX_HEAD_SIZE = 32768;

// gateway_check_fields checks the `field_cnt` fields at `fields` of one
// request of HTTP/1.1 (http11 set) or HTTP/1.0. Returns status 0 when they
// frame one message, else the status and reason:
//   - 400 for a field name that is not a token (white space before the
//     colon included: RFC 9112 §5.1);
//   - 400 for more than one Host field, or none in HTTP/1.1, or a Host value
//     that is not a host and port (RFC 9112 §3.2);
//   - 400 for a Content-Length that is not one decimal number below 2^63,
//     or two of them with different numbers (RFC 9112 §6.3, RFC 9110 §8.6);
//   - 400 for Transfer-Encoding beside Content-Length (RFC 9112 §6.1: the
//     gateway refuses such a request rather than read it by one of them), in
//     an HTTP/1.0 request, with chunked applied twice or before another
//     coding (§6.3);
//   - else 501 for a transfer coding other than chunked (RFC 9112 §6.1).
GatewayHeadCheck gateway_check_fields(const GatewayField* fields, std::size_t field_cnt,
                                      bool http11);

// gateway_request_head_size returns the length of the request head at the
// start of `bytes`, through the empty line that ends it (CRLF CRLF, or bare
// LFs, which RFC 9112 §2.2 lets a recipient accept), or 0 while `bytes`
// holds no whole head.
std::size_t gateway_request_head_size(std::string_view bytes);

// gateway_check_head checks a whole request head, as
// gateway_request_head_size delimits it: the request line (a method token,
// a target without white space or controls, HTTP/1.x; empty lines before it
// are skipped, RFC 9112 §2.2), each field line (a name, a colon, a value
// without CR, NUL or other controls; no line folding, RFC 9112 §5.2), then
// gateway_check_fields. Returns status 0 when it may be served; 400 for a
// malformed line, 505 for another HTTP version, else the fields' verdict.
GatewayHeadCheck gateway_check_head(std::string_view head);

// gateway_target_path reads a request target in origin form ("/path") or
// absolute form ("http://host:port/path", scheme http or https in any case,
// RFC 9112 §3.2.2) and sets *path to its path ("/" when the absolute form has
// none) and *authority to the host and port of the absolute form (empty for
// the origin form; RFC 9112 §3.2.2 says that one, not Host, names the
// server). The query and fragment are left out of *path. Returns false, the
// outputs unspecified, for any other form (an authority with userinfo or
// none at all among them).
[[nodiscard]] bool gateway_target_path(std::string_view target, std::string_view* path,
                                       std::string_view* authority);
