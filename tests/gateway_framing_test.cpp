// The gateway's request framing as RFC 9112 and RFC 9110 require it, sent as
// raw bytes on a socket and checked on the bytes that come back: how many
// responses, their status, their framing, and whether the connection was
// closed. Then the framing rules alone, and the conditional requests that
// the framing tests touch (If-Match, 304).

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "gateway/request_rules.h"
#include "gateway_fake_content.h"
#include "zavu/gateway/gateway.h"

namespace {

// One response cut out of the bytes a connection received.
struct RawResponse {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> fields;  // names lowered
  std::string body;

  std::optional<std::string> field(const std::string& lowered) const {
    for (const auto& [name, value] : fields) {
      if (name == lowered) return value;
    }
    return std::nullopt;
  }
};

struct Received {
  std::vector<RawResponse> responses;
  std::string rest;  // bytes after the last whole response: none for a sound server
  bool closed = false;
};

// Splits `bytes` into responses framed by Content-Length (none for 304); a
// response without Content-Length runs to the end.
Received split(std::string bytes, bool closed) {
  Received received;
  received.closed = closed;
  while (!bytes.empty()) {
    const std::size_t end = bytes.find("\r\n\r\n");
    if (end == std::string::npos || !bytes.starts_with("HTTP/1.1 ")) break;
    RawResponse response;
    response.status = std::atoi(bytes.substr(9, 3).c_str());
    std::size_t at = bytes.find("\r\n") + 2;
    while (at < end + 2) {
      const std::size_t line_end = bytes.find("\r\n", at);
      const std::string line = bytes.substr(at, line_end - at);
      const std::size_t colon = line.find(':');
      std::string name = line.substr(0, colon);
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string value = colon == std::string::npos ? "" : line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      response.fields.emplace_back(name, value);
      at = line_end + 2;
    }
    bytes.erase(0, end + 4);
    const std::optional<std::string> length = response.field("content-length");
    if (response.status != 304) {
      const std::size_t body_sz = length ? std::stoull(*length) : bytes.size();
      response.body = bytes.substr(0, body_sz);
      bytes.erase(0, std::min(body_sz, bytes.size()));
    }
    received.responses.push_back(std::move(response));
  }
  received.rest = bytes;
  return received;
}

// A raw connection: bytes out as given, everything in until the server
// closes or `quiet_ms` pass without a byte.
class RawConnection {
 public:
  explicit RawConnection(std::uint16_t port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ADD_FAILURE() << "cannot connect to port " << port;
    }
  }
  ~RawConnection() {
    if (fd_ >= 0) close(fd_);
  }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool send_bytes(const std::string& bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
  }

  // Once `expected` whole responses have come, only a moment more is
  // waited for anything after them.
  Received receive(std::size_t expected = 0, int quiet_ms = 2000) {
    std::string bytes;
    bool closed = false;
    for (;;) {
      const Received so_far = split(bytes, false);
      const bool enough =
          expected != 0 && so_far.responses.size() >= expected && so_far.rest.empty();
      pollfd ready{fd_, POLLIN, 0};
      if (poll(&ready, 1, enough ? 100 : quiet_ms) <= 0) break;
      char chunk[65536];
      const ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) {
        closed = true;
        break;
      }
      bytes.append(chunk, static_cast<std::size_t>(n));
    }
    return split(std::move(bytes), closed);
  }

 private:
  int fd_ = -1;
};

class GatewayFramingTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    content_ = new FakeContent;
    six_ = content_->add_file("six b\n");
    dir_ = content_->add_directory({{"f", six_}});
    GatewayOptions options{};
    options.listen_address = "/ip4/127.0.0.1/tcp/0";
    OsError error{};
    ASSERT_EQ(gateway_start(&options, &content_->content(), &server_, &error), 1) << error.message;
    port_ = gateway_port(server_);
  }
  static void TearDownTestSuite() {
    gateway_stop(server_, GATEWAY_STOP_GRACE_MS);
    delete content_;
  }

  static std::string get(const std::string& target, const std::string& fields) {
    return "GET " + target + " HTTP/1.1\r\n" + fields + "\r\n";
  }

  static FakeContent* content_;
  static GatewayServer* server_;
  static std::uint16_t port_;
  static std::string six_;
  static std::string dir_;
};

FakeContent* GatewayFramingTest::content_ = nullptr;
GatewayServer* GatewayFramingTest::server_ = nullptr;
std::uint16_t GatewayFramingTest::port_ = 0;
std::string GatewayFramingTest::six_;
std::string GatewayFramingTest::dir_;

TEST_F(GatewayFramingTest, HeadsThatCannotBeFramedGetOneAnswerAndAClose) {
  struct Case {
    std::string fields;  // after the request line, each ending in CRLF
    std::string body;
    int status;
    const char* why;
  };
  const std::string next = "GET /zavu/" + six_ + " HTTP/1.1\r\nHost: a\r\n\r\n";
  const std::vector<Case> cases = {
      {"Host: a\r\nContent-Length: 1x\r\n", "", 400, "RFC 9112 §6.3 (5): an invalid length"},
      {"Host: a\r\nContent-Length: -1\r\n", "", 400, "RFC 9110 §8.6: 1*DIGIT, no sign"},
      {"Host: a\r\nContent-Length: 3, 3\r\n", "abc", 400, "RFC 9112 §6.3 (5): a list"},
      {"Host: a\r\nContent-Length: 12345678901234567890123\r\n", "", 400,
       "RFC 9112 §6.3 (5): 23 digits do not fit a length"},
      {"Host: a\r\nContent-Length: 3\r\nContent-Length: 30\r\n", "abc" + next, 400,
       "RFC 9112 §6.3 (5): two lengths that differ (smuggling)"},
      {"Host: a\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n", "0\r\n\r\n", 400,
       "RFC 9112 §6.1: Content-Length beside Transfer-Encoding, closed after"},
      {"Host: a\r\nTransfer-Encoding: gzip\r\n", "", 501,
       "RFC 9112 §6.1: a transfer coding the server does not understand"},
      {"Host: a\r\nTransfer-Encoding: chunked, gzip\r\n", "", 400,
       "RFC 9112 §6.3 (4): chunked not the last coding"},
      {"Host: a\r\nTransfer-Encoding: gzip, chunked\r\n", "", 501,
       "RFC 9112 §6.1: chunked last, but gzip before it"},
      {"", "", 400, "RFC 9112 §3.2: HTTP/1.1 without Host"},
      {"Host: a\r\nHost: b\r\n", "", 400, "RFC 9112 §3.2: two Host fields"},
      {"Host: a b\r\n", "", 400, "RFC 9112 §3.2: a Host value that is not a host"},
      {"Host: a\r\nX-Field : v\r\n", "", 400, "RFC 9112 §5.1: white space before the colon"},
      {"Host: a\r\nX-Field\t: v\r\n", "", 400, "RFC 9112 §5.1: a tab before the colon"},
      {"Host: a\r\nX-Field: v\r\n folded\r\n", "", 400, "RFC 9112 §5.2: obsolete line folding"},
  };
  for (const Case& c : cases) {
    for (const bool after_another : {false, true}) {
      RawConnection connection(port_);
      if (after_another) {
        // The same head as the second request of a kept-alive connection:
        // the library has read the first one, the gateway checks its fields.
        ASSERT_TRUE(connection.send_bytes(next));
      }
      ASSERT_TRUE(connection.send_bytes(get("/zavu/" + six_, c.fields) + c.body));
      Received received = connection.receive();
      if (after_another) {
        // A length the library cannot read is its own to refuse, before
        // the gateway sees the fields: only the first request's head is
        // read raw (see the closing note of the limits).
        if (c.fields.find("Content-Length: 1x") != std::string::npos ||
            c.fields.find("Content-Length: -1") != std::string::npos ||
            c.fields.find("3, 3") != std::string::npos ||
            c.fields.find("123456789012") != std::string::npos ||
            c.fields.find("folded") != std::string::npos) {
          continue;
        }
        ASSERT_FALSE(received.responses.empty()) << c.why;
        EXPECT_EQ(received.responses.front().status, 200) << c.why;
        received.responses.erase(received.responses.begin());
      }
      const std::string where = std::string(c.why) + (after_another ? ", second request" : "");
      ASSERT_EQ(received.responses.size(), 1u) << where;
      const RawResponse& response = received.responses.front();
      EXPECT_EQ(response.status, c.status) << where;
      EXPECT_EQ(response.field("connection").value_or(""), "close") << where;
      EXPECT_EQ(response.field("content-length").value_or(""), std::to_string(response.body.size()))
          << where;
      EXPECT_EQ(response.field("content-type").value_or(""), "text/plain; charset=utf-8") << where;
      EXPECT_TRUE(received.rest.empty()) << where << ": " << received.rest;
      EXPECT_TRUE(received.closed) << where;
    }
  }
}

TEST_F(GatewayFramingTest, SoundHeadsAreServedAndKeptAlive) {
  struct Case {
    std::string request;
    int status;
    std::string body;
    const char* why;
  };
  const std::string port = std::to_string(port_);
  const std::vector<Case> cases = {
      {get("http://127.0.0.1:" + port + "/zavu/" + six_, "Host: 127.0.0.1:" + port + "\r\n"), 200,
       "six b\n", "RFC 9112 §3.2.2: an absolute-form target"},
      {get("HTTP://127.0.0.1:" + port + "/zavu/" + dir_ + "/f?q=1", "Host: other\r\n"), 200,
       "six b\n", "RFC 9112 §3.2.2: the scheme in any case, a query, Host ignored"},
      {get("/zavu/" + six_, "Host: a\r\nContent-Length: 3\r\nContent-Length: 3\r\n") + "abc", 200,
       "six b\n", "RFC 9110 §8.6: the same length twice"},
      {get("/zavu/" + six_, "Host: a\r\nTransfer-Encoding: chunked\r\n") + "3\r\nabc\r\n0\r\n\r\n",
       200, "six b\n", "RFC 9112 §7.1: a chunked body, read and dropped"},
      {"\r\n" + get("/zavu/" + six_, "Host: a\r\n"), 200, "six b\n",
       "RFC 9112 §2.2: an empty line before the request line"},
      {get("/zavu/" + six_, "Host: a\r\nX-Field:\tv \r\n"), 200, "six b\n",
       "RFC 9112 §5.1: white space around the value"},
      {get("/zavu/" + six_, "Host: [::1]:8080\r\n"), 200, "six b\n", "an IPv6 literal in Host"},
  };
  for (const Case& c : cases) {
    RawConnection connection(port_);
    ASSERT_TRUE(connection.send_bytes(c.request));
    const Received received = connection.receive(1);
    ASSERT_EQ(received.responses.size(), 1u) << c.why;
    EXPECT_EQ(received.responses.front().status, c.status) << c.why;
    EXPECT_EQ(received.responses.front().body, c.body) << c.why;
    EXPECT_TRUE(received.rest.empty()) << c.why;
    EXPECT_FALSE(received.closed) << c.why;
  }
  // HTTP/1.0 needs no Host; it closes after the response, as 1.0 does.
  RawConnection old(port_);
  ASSERT_TRUE(old.send_bytes("GET /zavu/" + six_ + " HTTP/1.0\r\n\r\n"));
  const Received received = old.receive();
  ASSERT_EQ(received.responses.size(), 1u);
  EXPECT_EQ(received.responses.front().status, 200);
  EXPECT_TRUE(received.closed);
}

TEST_F(GatewayFramingTest, NotModifiedCarriesTheRepresentationsLength) {
  // RFC 9110 §8.6: a 304 may carry only the Content-Length a 200 would.
  for (const std::string& target : {"/zavu/" + six_, "/zavu/" + dir_ + "/"}) {
    RawConnection connection(port_);
    ASSERT_TRUE(connection.send_bytes(get(target, "Host: a\r\n")));
    Received whole = connection.receive(1);
    ASSERT_EQ(whole.responses.size(), 1u) << target;
    const std::string tag = whole.responses.front().field("etag").value_or("");
    ASSERT_TRUE(connection.send_bytes(get(target, "Host: a\r\nIf-None-Match: " + tag + "\r\n")));
    const Received received = connection.receive(1);
    ASSERT_EQ(received.responses.size(), 1u) << target;
    const RawResponse& response = received.responses.front();
    EXPECT_EQ(response.status, 304) << target;
    EXPECT_EQ(response.field("content-length"),
              std::optional<std::string>(std::to_string(whole.responses.front().body.size())))
        << target;
    EXPECT_TRUE(received.rest.empty()) << target << ": a 304 has no content";
    EXPECT_FALSE(received.closed) << target;
  }
}

TEST_F(GatewayFramingTest, IfMatchNeedsAStrongMatch) {
  // RFC 9110 §13.1.1: 412 unless If-Match is "*" or lists the current
  // entity-tag, compared strongly; it is looked at before If-None-Match and
  // Range (§13.2.2).
  const std::string tag = "\"" + six_ + "\"";
  struct Case {
    std::string fields;
    int status;
    const char* why;
  };
  const std::vector<Case> cases = {
      {"If-Match: " + tag + "\r\n", 200, "the current tag"},
      {"If-Match: *\r\n", 200, "any current representation"},
      {"If-Match: \"other\", " + tag + "\r\n", 200, "in a list"},
      {"If-Match: W/" + tag + "\r\n", 412, "a weak tag never matches strongly"},
      {"If-Match: \"other\"\r\n", 412, "another tag"},
      {"If-Match: " + six_ + "\r\n", 412, "not an entity-tag"},
      {"If-Match: \"other\"\r\nIf-None-Match: " + tag + "\r\n", 412, "before If-None-Match"},
      {"If-Match: \"other\"\r\nRange: bytes=0-1\r\n", 412, "before Range"},
      {"If-Match: " + tag + "\r\nRange: bytes=0-1\r\n", 206, "a match lets Range work"},
  };
  for (const Case& c : cases) {
    for (const std::string& target : {"/zavu/" + six_, "/zavu/" + dir_ + "/f"}) {
      RawConnection connection(port_);
      ASSERT_TRUE(connection.send_bytes(get(target, "Host: a\r\n" + c.fields)));
      const Received received = connection.receive(1);
      ASSERT_EQ(received.responses.size(), 1u) << c.why;
      EXPECT_EQ(received.responses.front().status, c.status) << c.why << " " << target;
    }
  }
  // A listing is held to its own tag.
  RawConnection connection(port_);
  ASSERT_TRUE(
      connection.send_bytes(get("/zavu/" + dir_ + "/", "Host: a\r\nIf-Match: " + tag + "\r\n")));
  const Received received = connection.receive(1);
  ASSERT_EQ(received.responses.size(), 1u);
  EXPECT_EQ(received.responses.front().status, 412);
}

// ----- The rules alone -----

TEST(GatewayRequestRulesTest, Heads) {
  struct Case {
    std::string head;
    unsigned status;
    const char* why;
  };
  const std::vector<Case> cases = {
      {"GET / HTTP/1.1\r\nHost: a\r\n\r\n", 0, "a plain request"},
      {"GET / HTTP/1.1\nHost: a\n\n", 0, "RFC 9112 §2.2: bare LF line ends"},
      {"\r\n\r\nGET / HTTP/1.1\r\nHost: a\r\n\r\n", 0, "RFC 9112 §2.2: empty lines first"},
      {"GET / HTTP/1.0\r\n\r\n", 0, "HTTP/1.0 needs no Host"},
      {"GET / HTTP/1.1\r\nHost:\r\n\r\n", 0, "RFC 9110 §7.2: an empty Host"},
      {"GET / HTTP/1.1\r\nhost: a\r\ncontent-length: 0\r\n\r\n", 0, "names in any case"},
      {"GET / HTTP/1.1\r\nHost: a\r\nContent-Length: 007\r\nContent-Length: 7\r\n\r\n", 0,
       "the same length twice, written differently"},
      {"GET / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: Chunked;x=1\r\n\r\n", 0,
       "chunked in any case, with a parameter"},
      {"GET / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: ,chunked\r\n\r\n", 0,
       "RFC 9110 §5.6.1: an empty list element"},
      {"GET / HTTP/1.1\r\nHost: a\r\nContent-Length: 9223372036854775807\r\n\r\n", 0,
       "the largest length"},
      {"GET / HTTP/1.1\r\nHost: a\r\nContent-Length: 9223372036854775808\r\n\r\n", 400,
       "one past it"},
      {"GET / HTTP/1.1\r\nHost: a\r\nContent-Length:\r\n\r\n", 400, "an empty length"},
      {"GET / HTTP/1.1\r\nHost: a\r\nContent-Length: 1 2\r\n\r\n", 400, "two numbers"},
      {"GET / HTTP/1.1\r\nHost: a\r\nContent-Length: +1\r\n\r\n", 400, "a sign"},
      {"GET / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nContent-Length: 1\r\n\r\n", 400,
       "either order of the two"},
      {"GET / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n"
       "\r\n",
       400, "RFC 9112 §7: chunked twice"},
      {"GET / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: identity\r\n\r\n", 501, "identity"},
      {"GET / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n", 400,
       "RFC 9112 §6.1: Transfer-Encoding in HTTP/1.0"},
      {"GET / HTTP/1.1\r\nHost: a\r\nHost: a\r\n\r\n", 400, "RFC 9112 §3.2: two Host, even alike"},
      {"GET / HTTP/1.0\r\nHost: a\r\nHost: b\r\n\r\n", 400, "two Host in HTTP/1.0 too"},
      {"GET / HTTP/1.1\r\nHost: a/b\r\n\r\n", 400, "a Host with a path"},
      {"GET / HTTP/1.1\r\nHost: u@a\r\n\r\n", 400, "a Host with userinfo"},
      {"GET / HTTP/1.1\r\nHost: a\r\n: v\r\n\r\n", 400, "an empty field name"},
      {"GET / HTTP/1.1\r\nHost: a\r\nX(y): v\r\n\r\n", 400, "a name that is not a token"},
      {"GET / HTTP/1.1\r\nHost: a\r\nNoColon\r\n\r\n", 400, "a line without a colon"},
      {"GET / HTTP/1.1\r\nHost: a\r\nX: a\rb\r\n\r\n", 400, "RFC 9112 §2.2: a bare CR"},
      {std::string("GET / HTTP/1.1\r\nHost: a\r\nX: a\0b\r\n\r\n", 35), 400, "a NUL in a value"},
      {"GET  / HTTP/1.1\r\nHost: a\r\n\r\n", 400, "two spaces in the request line"},
      {"GET / HTTP/1.1 \r\nHost: a\r\n\r\n", 400, "a space after the version"},
      {"GET /\r\nHost: a\r\n\r\n", 400, "no version"},
      {"GET / HTTP/1\r\nHost: a\r\n\r\n", 400, "a version without its minor digit"},
      {"G(T / HTTP/1.1\r\nHost: a\r\n\r\n", 400, "a method that is not a token"},
      {"GET / HTTP/2.0\r\nHost: a\r\n\r\n", 505, "another major version"},
      {"\r\n\r\n", 400, "no request line"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(gateway_check_head(c.head).status, c.status) << c.why;
    if (c.status != 0) {
      EXPECT_FALSE(gateway_check_head(c.head).reason.empty()) << c.why;
    }
  }
}

TEST(GatewayRequestRulesTest, HeadSizes) {
  struct Case {
    std::string bytes;
    std::size_t size;
    const char* why;
  };
  const std::vector<Case> cases = {
      {"GET / HTTP/1.1\r\nHost: a\r\n\r\nbody", 27, "CRLF line ends, a body after"},
      {"GET / HTTP/1.1\nHost: a\n\nbody", 24, "bare LF"},
      {"GET / HTTP/1.1\r\n\r\n", 18, "no fields"},
      {"\r\n\r\nGET / HTTP/1.1\r\n\r\n", 22, "empty lines before the request line"},
      {"GET / HTTP/1.1\r\nHost: a\r\n", 0, "not ended"},
      {"GET / HTTP/1.1\r\nHost: a\r\n\r", 0, "the last LF still to come"},
      {"\r\n\r\n", 0, "empty lines only"},
      {"", 0, "nothing"},
  };
  for (const Case& c : cases) EXPECT_EQ(gateway_request_head_size(c.bytes), c.size) << c.why;
}

TEST(GatewayRequestRulesTest, Targets) {
  struct Case {
    const char* target;
    bool ok;
    const char* path;
    const char* authority;
  };
  const Case cases[] = {
      {"/zavu/x", true, "/zavu/x", ""},
      {"/zavu/x?q=1", true, "/zavu/x", ""},
      {"http://h:1/zavu/x", true, "/zavu/x", "h:1"},
      {"HTTPS://h/zavu/x?q#f", true, "/zavu/x", "h"},
      {"http://h", true, "/", "h"},
      {"http://h?q", true, "/", "h"},
      {"http://[::1]:8080/a", true, "/a", "[::1]:8080"},
      {"http:///a", false, "", ""},
      {"http://u@h/a", false, "", ""},
      {"ftp://h/a", false, "", ""},
      {"zavu/x", false, "", ""},
      {"*", false, "", ""},
      {"", false, "", ""},
  };
  for (const Case& c : cases) {
    std::string_view path;
    std::string_view authority;
    EXPECT_EQ(gateway_target_path(c.target, &path, &authority), c.ok) << c.target;
    if (!c.ok) continue;
    EXPECT_EQ(path, c.path) << c.target;
    EXPECT_EQ(authority, c.authority) << c.target;
  }
}

}  // namespace
