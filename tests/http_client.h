#pragma once

// A small HTTP/1.1 client over a loopback socket, for the gateway's tests:
// it sends the exact bytes a test writes (well-formed or not) and reads the
// response the gateway sends back, its body by Content-Length.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct HttpResponse {
  int status = 0;
  std::string reason;
  std::vector<std::pair<std::string, std::string>> headers;  // names as sent
  std::string body;

  // The value of the first header named `name` (case-insensitive), if any.
  std::optional<std::string> header(const std::string& name) const;
};

class HttpConnection {
 public:
  // Connects to 127.0.0.1 (or ::1 when ipv6) at `port`. Fails the current
  // test when it cannot.
  explicit HttpConnection(std::uint16_t port, bool ipv6 = false);
  ~HttpConnection();
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;

  bool connected() const { return fd_ >= 0; }

  // set_receive_buffer makes the socket's receive buffer about `bytes`, so
  // that what a server sends waits in the server while this end does not
  // read.
  void set_receive_buffer(int bytes);

  // send writes all of `bytes`; false when the peer closed.
  bool send(const std::string& bytes);

  // read_response reads one response; a HEAD's response (head set) has no
  // body whatever its Content-Length says. Nothing when the connection closed
  // or `timeout_ms` passed before a whole response came.
  std::optional<HttpResponse> read_response(bool head = false, int timeout_ms = 5000);

  // read_some reads what arrives within timeout_ms, up to max bytes, without
  // parsing; empty when the connection closed.
  std::string read_some(std::size_t max, int timeout_ms);

  // closed_by_peer is true when the peer closes within timeout_ms.
  bool closed_by_peer(int timeout_ms);

 private:
  bool fill(int timeout_ms);  // reads more into buffer_; false on close or timeout

  int fd_ = -1;
  std::string buffer_;
};

// request sends `method target` with `headers` ("Name: value") on a new
// connection, with Host and Connection: close, and returns the response.
std::optional<HttpResponse> http_request(std::uint16_t port, const std::string& method,
                                         const std::string& target,
                                         const std::vector<std::string>& headers = {});

// http_malformed_requests returns a thousand requests no client should send,
// each for a connection of its own, around a request for `good_target`:
// truncated anywhere (every tenth, the first of each ten), request lines and
// header fields past every buffer, methods that are not methods, bad
// percent-escapes, NUL bytes anywhere, random bytes, folded and bare-LF
// lines, versions, lengths and chunked bodies that do not add up, and ranges
// and conditions that make no sense. The same list on every call.
std::vector<std::string> http_malformed_requests(const std::string& good_target);
