/*
 * Sends requests as raw bytes over a blocking loopback TCP socket, parses the replies, and builds
 * a repeatable list of broken requests. What arrives for parsing goes through fill into buffer_;
 * read_response and read_some take their part from its front and leave the rest for the next call.
 * closed_by_peer reads the socket directly and drops what it gets, so it belongs after the last
 * read. A connection that failed to open keeps fd_ at -1, which http_request checks through
 * connected() before it sends.
 */
#include "http_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <random>

namespace {

// The size test comes first because this form of std::equal takes no end for b and would read past
// a shorter one. The casts matter too: std::tolower is undefined for a negative char.
bool iequal(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

std::optional<std::string> HttpResponse::header(const std::string& name) const {
  for (const auto& [key, value] : headers) {
    if (iequal(key, name)) return value;
  }
  return std::nullopt;
}

HttpConnection::HttpConnection(std::uint16_t port, bool ipv6) {
  fd_ = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) {
    ADD_FAILURE() << "socket: " << std::strerror(errno);
    return;
  }
  int rc = -1;
  if (ipv6) {
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(port);
    address.sin6_addr = in6addr_loopback;
    rc = connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
  } else {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    rc = connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
  }
  if (rc != 0) {
    ADD_FAILURE() << "connect to port " << port << ": " << std::strerror(errno);
    close(fd_);
    // Back to -1 so that connected() reports false and the destructor does not close the same
    // descriptor again.
    fd_ = -1;
    return;
  }
  // Without this, Nagle's algorithm could hold back a small write while an earlier one is
  // unacknowledged, which would blur the timing of a request sent in pieces.
  const int on = 1;
  setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

void HttpConnection::set_receive_buffer(int bytes) {
  setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
}

HttpConnection::~HttpConnection() {
  if (fd_ >= 0) close(fd_);
}

bool HttpConnection::send(const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // The kernel may take only part of the bytes, hence the loop from done. MSG_NOSIGNAL turns a
    // write to a closed peer into an error return; a SIGPIPE would end the whole test program.
    const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Does one poll and at most one recv. False stands for a timeout, a close or an error alike, so
// callers cannot tell these apart. A timeout of 0 still picks up data that has already arrived.
bool HttpConnection::fill(int timeout_ms) {
  pollfd waiting{fd_, POLLIN, 0};
  const int ready = poll(&waiting, 1, timeout_ms);
  if (ready <= 0) return false;
  char chunk[65536];
  const ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
  if (n <= 0) return false;
  buffer_.append(chunk, static_cast<std::size_t>(n));
  return true;
}

std::optional<HttpResponse> HttpConnection::read_response(bool head, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  // One deadline covers the head and the body together, so each wait gets only the time that
  // remains. The clamp to 0 is needed because poll takes a negative timeout as no limit.
  auto left = [&] {
    return static_cast<int>(std::max<long long>(
        0, std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                 std::chrono::steady_clock::now())
               .count()));
  };
  std::size_t end = 0;
  // Searches the whole buffer again after each read, so a blank line split between two reads is
  // still found.
  while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
    if (!fill(left())) return std::nullopt;
  }
  HttpResponse response;
  const std::string head_text = buffer_.substr(0, end);
  buffer_.erase(0, end + 4);

  std::size_t line_end = head_text.find("\r\n");
  const std::string status_line = head_text.substr(0, line_end);
  // Twelve characters is the shortest line with a full code: in "HTTP/1.1 404 Not Found" the code
  // is at 9 to 11 and the reason starts at 13.
  if (status_line.size() < 12 || status_line.compare(0, 5, "HTTP/") != 0) return std::nullopt;
  response.status = std::atoi(status_line.substr(9, 3).c_str());
  response.reason = status_line.size() > 13 ? status_line.substr(13) : "";
  // line_end is npos from the start when there are no header lines. On the last line the inner
  // find gives npos, and substr cuts the oversized count to the end of the text. A line without a
  // colon is skipped.
  while (line_end != std::string::npos) {
    const std::size_t start = line_end + 2;
    line_end = head_text.find("\r\n", start);
    const std::string line = head_text.substr(start, line_end - start);
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    response.headers.emplace_back(line.substr(0, colon), value);
  }

  // An interim 1xx response is returned by itself; the final response stays for the next call.
  const bool no_body = head || response.status == 204 || response.status == 304 ||
                       (response.status >= 100 && response.status < 200);
  if (no_body) return response;
  const std::optional<std::string> length = response.header("Content-Length");
  if (!length) {  // the body runs to the close
    // The deadline ends this loop as well as a close does, and the body is then whatever had
    // arrived.
    while (fill(left())) {
    }
    response.body = std::move(buffer_);
    buffer_.clear();
    return response;
  }
  const std::size_t want = std::stoull(*length);
  while (buffer_.size() < want) {
    if (!fill(left())) {
      response.body = std::move(buffer_);  // cut short: the caller sees it
      buffer_.clear();
      return response;
    }
  }
  response.body = buffer_.substr(0, want);
  // Bytes past the declared length belong to the next response on this connection and stay
  // buffered.
  buffer_.erase(0, want);
  return response;
}

// Bytes left over from earlier reads come first. The timeout starts afresh for each wait, so a
// slow but steady sender can keep this going longer than timeout_ms in total.
std::string HttpConnection::read_some(std::size_t max, int timeout_ms) {
  while (buffer_.size() < max && fill(timeout_ms)) {
  }
  std::string out = buffer_.substr(0, max);
  buffer_.erase(0, out.size());
  return out;
}

bool HttpConnection::closed_by_peer(int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd waiting{fd_, POLLIN, 0};
    // Waits in slices of 50 ms so the deadline is checked again between them; a reset counts as a
    // close too, since recv then fails.
    if (poll(&waiting, 1, 50) <= 0) continue;
    char chunk[65536];
    const ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return true;
  }
  return false;
}

std::optional<HttpResponse> http_request(std::uint16_t port, const std::string& method,
                                         const std::string& target,
                                         const std::vector<std::string>& headers) {
  HttpConnection connection(port);
  if (!connection.connected()) return std::nullopt;
  std::string request = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (const std::string& header : headers) request += header + "\r\n";
  // Asking for a close lets a body without Content-Length end when the server closes, not at the
  // timeout.
  request += "Connection: close\r\n\r\n";
  if (!connection.send(request)) return std::nullopt;
  return connection.read_response(method == "HEAD");
}

std::vector<std::string> http_malformed_requests(const std::string& good_target) {
  // The fixed seed makes the list repeatable. All draws share this generator, so adding or
  // removing one changes the requests after it.
  std::mt19937 random(20240611);
  const std::string good = "GET " + good_target + " HTTP/1.1\r\nHost: x\r\n\r\n";
  std::vector<std::string> out;
  // Both ends are included: pick(n) gives 0 to n, so an array of nine entries is indexed with
  // pick(8).
  auto pick = [&](std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n)(random);
  };
  for (int i = 0; i < 1000; ++i) {
    switch (i % 10) {
      case 0:  // truncated anywhere
        // At most size - 2 characters are kept, which drops at least the final CRLF, so the blank
        // line that ends the head is never sent.
        out.push_back(good.substr(0, pick(good.size() - 2)));
        break;
      case 1:  // a request line far past every buffer
        out.push_back("GET /zavu/" + std::string(70000 + pick(1000), 'q') + " HTTP/1.1\r\n\r\n");
        break;
      case 2: {  // methods that are not methods
        const char* methods[] = {"G ET",     "GET\0", "\x01\x02",
                                 "get",      "GETT",  "",
                                 "\xff\xfe", "BREW",  "PRI * HTTP/2.0\r\n\r\nSM"};
        out.push_back(std::string(methods[pick(8)]) + " " + good_target +
                      " HTTP/1.1\r\nHost: x\r\n\r\n");
        break;
      }
      case 3: {  // bad percent-escapes
        const char* escapes[] = {"%", "%%", "%zz", "%1", "%G0", "%-1", "%%41", "%u0041"};
        out.push_back("GET " + good_target + "/" + escapes[pick(7)] +
                      " HTTP/1.1\r\nHost: x\r\n\r\n");
        break;
      }
      case 4: {  // NUL bytes anywhere
        std::string bytes = good;
        bytes[pick(bytes.size() - 1)] = '\0';
        out.push_back(bytes);
        break;
      }
      case 5: {  // random bytes
        std::string bytes(pick(2000), '\0');
        for (char& b : bytes) b = static_cast<char>(pick(255));
        // The appended blank line gives a server that waits for the end of the head something to
        // find.
        out.push_back(bytes + "\r\n\r\n");
        break;
      }
      case 6:  // header lines without colons, folded lines, bare LFs, a huge field
        out.push_back("GET " + good_target + " HTTP/1.1\r\nHost: x\r\nno colon here\r\n\r\n");
        // A second request in the same string, whose first header line starts with a space and so
        // has no field to continue.
        out.back() += "GET " + good_target + " HTTP/1.1\r\n folded: x\r\n\r\n";
        break;
      case 7:
        // A parser that accepts only CRLF finds no blank line until the very end and sees both
        // requests as one huge head.
        out.push_back("GET " + good_target + " HTTP/1.1\nHost: x\n\n" +
                      "GET / HTTP/1.1\r\nX: " + std::string(70000, 'h') + "\r\n\r\n");
        break;
      case 8: {  // versions, content lengths and chunked bodies that do not add up
        // Each entry directly follows the target, so the last one gives a request line with no
        // version at all. The twenty-digit length does not fit in 64 bits.
        const char* odd[] = {
            " HTTP/9.9\r\nHost: x\r\n\r\n",
            " HTTP/1.1\r\nHost: x\r\nContent-Length: -5\r\n\r\n",
            " HTTP/1.1\r\nHost: x\r\nContent-Length: 99999999999999999999\r\n\r\n",
            " HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nabcde",
            " HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
            " HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n0\r\n\r\n",
            " HTTP\r\n\r\n",
            "\r\n\r\n"};
        out.push_back("GET " + good_target + odd[pick(7)]);
        break;
      }
      default: {  // ranges and conditions that make no sense
        const char* fields[] = {"Range: bytes=--",
                                "Range: bytes=99999999999999999999999-1",
                                "Range: bytes=-99999999999999999999999",
                                "If-None-Match: \"",
                                "If-None-Match: ,,,,",
                                "If-Range: W/",
                                "Range: \xff\xfe"};
        out.push_back("GET " + good_target + " HTTP/1.1\r\nHost: x\r\n" + fields[pick(6)] +
                      "\r\n\r\n");
      }
    }
  }
  return out;
}
