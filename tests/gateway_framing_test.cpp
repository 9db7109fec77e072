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
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "gateway/request_rules.h"
#include "gateway_fake_content.h"
#include "zavu/gateway/gateway.h"

namespace {

// One response cut out of the bytes a connection received.
struct RawResponse {
  int status = 0;
  // Kept in the order received, repeated names included.
  std::vector<std::pair<std::string, std::string>> fields;  // names lowered
  std::string body;

  // Gives the first field of that name. split() lowers the names it stores, so `lowered` must be
  // in lower case to match. An absent field is nullopt, which stays distinct from a field with an
  // empty value.
  std::optional<std::string> field(const std::string& lowered) const {
    for (const auto& [name, value] : fields) {
      if (name == lowered) return value;
    }
    return std::nullopt;
  }
};

// What one receive() saw. `closed` comes from the socket, not from the bytes: a response can be
// whole while the connection stays open, and the tests check the two apart.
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
    // An unfinished head, or bytes that do not start a response, end the loop and stay in `rest`,
    // where the tests find them. The prefix is nine characters long, which is why the status is
    // read at index 9.
    if (end == std::string::npos || !bytes.starts_with("HTTP/1.1 ")) break;
    RawResponse response;
    response.status = std::atoi(bytes.substr(9, 3).c_str());
    std::size_t at = bytes.find("\r\n") + 2;
    // `end` is where the last line's own CRLF starts, so the empty line starts at end + 2 and ends
    // the loop. A head with a status line alone has `at` there from the start and gets no fields.
    while (at < end + 2) {
      const std::size_t line_end = bytes.find("\r\n", at);
      const std::string line = bytes.substr(at, line_end - at);
      const std::size_t colon = line.find(':');
      std::string name = line.substr(0, colon);
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      // A line without a colon is kept as a name with an empty value; substr() above has then
      // taken the whole line.
      std::string value = colon == std::string::npos ? "" : line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      response.fields.emplace_back(name, value);
      at = line_end + 2;
    }
    bytes.erase(0, end + 4);
    const std::optional<std::string> length = response.field("content-length");
    // A 304 has no content even when it carries a Content-Length. Cutting that many bytes here
    // would hide content sent by mistake, or eat the next response; left alone, they show up in
    // `rest`.
    if (response.status != 304) {
      // When fewer bytes came than Content-Length says, the body is what there is and the response
      // still counts. Comparing the field with body.size() is what shows a short one: "10" beside
      // 4 bytes.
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
  // Connects to 127.0.0.1 at `port` from the loopback address `source`.
  explicit RawConnection(std::uint16_t port, const char* source = "127.0.0.1") {
    // The descriptor is closed on exec, so a child process would not keep the connection open
    // after the destructor closed it here.
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    inet_pton(AF_INET, source, &from.sin_addr);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      // A constructor cannot use the ASSERT macros, which return from the function, so the failure
      // is recorded and the test goes on to its own checks.
      ADD_FAILURE() << "cannot connect to port " << port << " from " << source;
    }
  }
  // Closing is also how the limit tests give a place back to the gateway: destroying the object
  // ends the connection.
  ~RawConnection() {
    if (fd_ >= 0) close(fd_);
  }
  // A copy would close the same descriptor a second time, perhaps after the number had been given
  // to another socket.
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  // True when the system took all the bytes, which does not mean that the server read them.
  // MSG_NOSIGNAL turns a send on a broken connection into a false result instead of a SIGPIPE that
  // would end the test program.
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
      // All the bytes so far are split again on each pass, so it does not matter where the reads
      // cut a head or a body.
      const Received so_far = split(bytes, false);
      // With `expected` 0 this stays false, and the call lasts until the server closes or the full
      // quiet time passes. Tests that look for a close, or for one response too many, use it that
      // way.
      const bool enough =
          expected != 0 && so_far.responses.size() >= expected && so_far.rest.empty();
      pollfd ready{fd_, POLLIN, 0};
      // The wait starts anew after each chunk, so it bounds the silence between bytes and not the
      // whole call. Running out of time leaves `closed` false.
      if (poll(&ready, 1, enough ? 100 : quiet_ms) <= 0) break;
      char chunk[65536];
      const ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
      // 0 is an orderly close and a negative result an error such as a reset; both mean that the
      // server ended the connection.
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

// One gateway and one content serve all the tests of this suite. They send requests and change
// nothing in the content, so their order does not matter, and each opens connections of its own.
class GatewayFramingTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    content_ = new FakeContent;
    // The content is complete before the gateway starts, since its threads read the node map
    // without a lock.
    six_ = content_->add_file("six b\n");
    dir_ = content_->add_directory({{"f", six_}});
    GatewayOptions options{};
    options.listen_address = "/ip4/127.0.0.1/tcp/0";
    options.accept_any_host = 1;  // the requests here name any host
    OsError error{};
    ASSERT_EQ(gateway_start(&options, &content_->content(), &server_, &error), 1) << error.message;
    port_ = gateway_port(server_);
  }
  static void TearDownTestSuite() {
    // The gateway stops first: until then its threads may still call into the content that is
    // deleted next.
    gateway_stop(server_, GATEWAY_STOP_GRACE_MS);
    delete content_;
  }

  // `fields` must end each line in CRLF; the CRLF added here is the empty line that ends the head.
  // No Host is put in, so a test can leave it out or send two.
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

// Each case runs twice, on a fresh connection and then behind a good request, because the first
// head and later ones are read by different code. Exactly one answer and a close are expected:
// once the framing is in doubt, the bytes that follow cannot be told from a new request.
TEST_F(GatewayFramingTest, HeadsThatCannotBeFramedGetOneAnswerAndAClose) {
  struct Case {
    std::string fields;  // after the request line, each ending in CRLF
    std::string body;
    int status;
    const char* why;
    // After another request, the HTTP library handles it before the gateway
    // sees the fields (a bad length with a 400 of its own, sent twice; a
    // folded line unfolded, as RFC 9112 §5.2 allows): only a connection's
    // first head is read raw.
    bool first_only = false;
  };
  // A good request with two uses: it comes first on the kept-alive connections, and it is the
  // hidden request of the case with two lengths. Read with length 3, the body is "abc" and this
  // would be answered as a request of its own; read with length 30, 27 of its bytes would be body.
  const std::string next = "GET /zavu/" + six_ + " HTTP/1.1\r\nHost: a\r\n\r\n";
  const std::vector<Case> cases = {
      {"Host: a\r\nContent-Length: 1x\r\n", "", 400, "RFC 9112 §6.3 (5): an invalid length", true},
      {"Host: a\r\nContent-Length: -1\r\n", "", 400, "RFC 9110 §8.6: 1*DIGIT, no sign", true},
      {"Host: a\r\nContent-Length: 3, 3\r\n", "abc", 400, "RFC 9112 §6.3 (5): a list", true},
      {"Host: a\r\nContent-Length: 12345678901234567890123\r\n", "", 400,
       "RFC 9112 §6.3 (5): 23 digits do not fit a length", true},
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
      {"Host: a\r\nX-Field: v\r\n folded\r\n", "", 400, "RFC 9112 §5.2: obsolete line folding",
       true},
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
      // No count is given, so the call waits for the close and would also catch a second answer.
      Received received = connection.receive();
      if (after_another) {
        // The bytes are still sent and read for these cases; just the checks are left out.
        if (c.first_only) continue;
        ASSERT_FALSE(received.responses.empty()) << c.why;
        EXPECT_EQ(received.responses.front().status, 200) << c.why;
        // The good request's 200 is taken off, so the checks below see the refusal alone in both
        // runs.
        received.responses.erase(received.responses.begin());
      }
      const std::string where = std::string(c.why) + (after_another ? ", second request" : "");
      ASSERT_EQ(received.responses.size(), 1u) << where;
      const RawResponse& response = received.responses.front();
      EXPECT_EQ(response.status, c.status) << where;
      EXPECT_EQ(response.field("connection").value_or(""), "close") << where;
      // split() cuts the body by this same field, so the two differ when the body came short or
      // the field is missing.
      EXPECT_EQ(response.field("content-length").value_or(""), std::to_string(response.body.size()))
          << where;
      EXPECT_EQ(response.field("content-type").value_or(""), "text/plain; charset=utf-8") << where;
      EXPECT_TRUE(received.rest.empty()) << where << ": " << received.rest;
      EXPECT_TRUE(received.closed) << where;
    }
  }
}

// The counterpart of the refusals: each request gets one answer and leaves the connection open.
// For requests with a body this also shows that the body was consumed, since bytes left behind,
// such as "abc", would be read as the start of another request and could bring a second answer.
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
    // Returns about 100 ms after the response unless more bytes come. An open connection at that
    // point is what the test takes for kept alive.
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
  // Waits for the close, which is expected here. split() accepts just HTTP/1.1 status lines, so
  // the response to a 1.0 request must carry that version too, or no response would be counted.
  const Received received = old.receive();
  ASSERT_EQ(received.responses.size(), 1u);
  EXPECT_EQ(received.responses.front().status, 200);
  EXPECT_TRUE(received.closed);
}

// The first request learns the tag and the length of the 200; the second repeats it on the same
// connection with that tag. A file and a listing are both tried, as a listing's length is that of
// a generated page and not of stored bytes.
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
    // Compared as optionals, so a 304 without the field fails as well as one with another length.
    EXPECT_EQ(response.field("content-length"),
              std::optional<std::string>(std::to_string(whole.responses.front().body.size())))
        << target;
    // split() gives a 304 no body, so content sent with it would stay here.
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
    // The file under its own CID and the same file reached through its directory: the tag is the
    // file's in both, so the outcomes must agree.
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

// ----- Limits: connections at once, per address, and time for a head -----

class GatewayLimitsTest : public ::testing::Test {
 protected:
  // Half of kAll, so one address at its limit leaves four places for others, and two addresses
  // together fill the gateway exactly. The tests depend on this ratio.
  static constexpr unsigned kPerAddress = 4;
  static constexpr unsigned kAll = 8;
  // In seconds. The tests that hold connections open must be done with them sooner, or the
  // deadline would close them and free their places.
  static constexpr unsigned kHeadS = 2;

  // Each test gets a gateway of its own, so no connection of an earlier test is counted in its
  // limits.
  void SetUp() override {
    file_ = content_.add_file("six b\n");
    GatewayOptions options{};
    options.listen_address = "/ip4/127.0.0.1/tcp/0";
    options.accept_any_host = 1;  // the requests here name any host
    options.connection_limit = kAll;
    options.address_limit = kPerAddress;
    options.head_timeout_s = kHeadS;
    OsError error{};
    ASSERT_EQ(gateway_start(&options, &content_.content(), &server_, &error), 1) << error.message;
  }
  // Runs before the members are destroyed, so content_ outlives the gateway's threads.
  void TearDown() override { gateway_stop(server_, GATEWAY_STOP_GRACE_MS); }

  std::uint16_t port() const { return gateway_port(server_); }
  std::string request() const { return "GET /zavu/" + file_ + " HTTP/1.1\r\nHost: a\r\n\r\n"; }

  // Whether a request from `source` is served (200) at once.
  bool served_from(const char* source) {
    RawConnection connection(port(), source);
    // The result is not looked at: a connection refused at once may be closed before the request
    // is sent, and the response decides. The connection closes on return and gives its place back.
    connection.send_bytes(request());
    const Received received = connection.receive(1, 1000);
    return received.responses.size() == 1 && received.responses.front().status == 200;
  }

  // Expects one 503 with Retry-After and a close, at once, for a request
  // from `source`.
  void expect_refused(const char* source, const char* why) {
    RawConnection connection(port(), source);
    connection.send_bytes(request());
    const auto start = std::chrono::steady_clock::now();
    // With a count of 0 this ends early only through a close. Were the connection left open, the
    // 2000 ms of silence would run out and break the 1500 ms bound below.
    const Received received = connection.receive(0, 2000);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500)) << why;
    // A failed ASSERT leaves this helper and not the test that called it.
    ASSERT_EQ(received.responses.size(), 1u) << why;
    EXPECT_EQ(received.responses.front().status, 503) << why;
    EXPECT_EQ(received.responses.front().field("retry-after").value_or(""), "5") << why;
    EXPECT_EQ(received.responses.front().field("content-length").value_or(""),
              std::to_string(received.responses.front().body.size()))
        << why;
    EXPECT_TRUE(received.closed) << why;
  }

  FakeContent content_;
  std::string file_;
  GatewayServer* server_ = nullptr;
};

TEST_F(GatewayLimitsTest, OneAddressCannotTakeEveryPlace) {
  // Connections that sent part of a head, and kept-alive ones the library
  // serves, count alike.
  std::vector<std::unique_ptr<RawConnection>> held;
  for (unsigned i = 0; i < kPerAddress; ++i) {
    held.push_back(std::make_unique<RawConnection>(port()));
    // Places 0 and 2 hold part of a head, 1 and 3 a served connection left idle.
    if (i % 2 == 0) {
      ASSERT_TRUE(held.back()->send_bytes("GET / HTTP/1.1\r\nHo"));
    } else {
      ASSERT_TRUE(held.back()->send_bytes(request()));
      // Reading the response makes sure that the request has been served and the connection is
      // waiting for the next one.
      ASSERT_EQ(held.back()->receive(1).responses.size(), 1u);
    }
  }
  // Nothing comes back for a partial head, so there is no event to wait for: the pause gives the
  // gateway time to accept and count all four.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  expect_refused("127.0.0.1", "past the address's limit");
  // Four of the eight places are taken, so this one fits the whole limit and is measured against
  // its own address's count of zero.
  EXPECT_TRUE(served_from("127.0.0.2")) << "another address has its own places";

  // Every place comes back once its connection closes.
  held.clear();
  // The gateway learns of the closes on its own threads; without the pause, the new connections
  // could meet the old counts.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::vector<std::unique_ptr<RawConnection>> again;
  for (unsigned i = 0; i < kPerAddress; ++i) {
    // Kept open together, so all four places must have come back. If one had been lost, the last
    // connection would get a 503.
    again.push_back(std::make_unique<RawConnection>(port()));
    ASSERT_TRUE(again.back()->send_bytes(request()));
    const Received received = again.back()->receive(1, 1000);
    ASSERT_EQ(received.responses.size(), 1u) << i;
    EXPECT_EQ(received.responses.front().status, 200) << i;
  }
}

// Two addresses with four connections each reach the limit of eight while neither passes its own,
// so the refusal of a third can come just from the count of all. The held connections send
// nothing, which shows that a place is taken before any byte arrives.
TEST_F(GatewayLimitsTest, PastTheWholeLimitEveryAddressIsAnswered503) {
  std::vector<std::unique_ptr<RawConnection>> held;
  for (const char* source : {"127.0.0.1", "127.0.0.2"}) {
    for (unsigned i = 0; i < kPerAddress; ++i) {
      held.push_back(std::make_unique<RawConnection>(port(), source));
    }
  }
  // Kept far below kHeadS, after which the gateway closes silent connections and their places come
  // free.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  expect_refused("127.0.0.3", "past the limit of all connections");
  held.pop_back();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(served_from("127.0.0.3")) << "a place came free";
}

TEST_F(GatewayLimitsTest, AHeadMustComeWholeWithinItsDeadline) {
  // One byte every 300 ms keeps the idle timer from running out, but not
  // the deadline for the whole head: the first head, and the next one on a
  // kept-alive connection.
  for (const bool after_a_response : {false, true}) {
    RawConnection connection(port());
    if (after_a_response) {
      ASSERT_TRUE(connection.send_bytes(request()));
      ASSERT_EQ(connection.receive(1).responses.size(), 1u);
    }
    // No empty line ever follows: after these bytes the loop sends 'x' as more of the X-Slow
    // value, so the head cannot become whole and only the deadline can end it.
    const std::string trickle = "GET /zavu/" + file_ + " HTTP/1.1\r\nX-Slow: ";
    const auto start = std::chrono::steady_clock::now();
    bool cut = false;
    std::string seen;
    // The 40 extra bytes alone take 12 s at 300 ms each, far more than the deadline, so the loop
    // ends by itself even if the gateway does not cut the connection.
    for (std::size_t i = 0; i < trickle.size() + 40 && !cut; ++i) {
      // A failed send is one sign of the cut; the close seen by receive() below is the other.
      cut = !connection.send_bytes(std::string(1, i < trickle.size() ? trickle[i] : 'x'));
      // This is also the pause between two bytes: it waits 300 ms in silence but returns at once
      // on a close.
      const Received some = connection.receive(0, 300);
      if (some.closed) {
        cut = true;
        if (!some.responses.empty()) seen = std::to_string(some.responses.front().status);
      }
    }
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(cut) << after_a_response;
    // With a deadline of 2 s the cut must fall between 1.7 s and 3.5 s. The lower bound shows that
    // the head got its time, the upper one that new bytes did not extend it.
    EXPECT_GE(took, std::chrono::milliseconds(kHeadS * 1000 - 300)) << after_a_response;
    EXPECT_LT(took, std::chrono::milliseconds(kHeadS * 1000 + 1500)) << after_a_response;
    // RFC 9110 §15.5.9: the first head that came in part is answered 408.
    if (!after_a_response) {
      // The status is checked for the first head alone; for the next one on a kept-alive
      // connection, being cut in time is enough.
      EXPECT_EQ(seen, "408");
    }
  }
  // A connection that sends nothing is closed without a word.
  RawConnection silent(port());
  // Waits 3.5 s, longer than the deadline, so that the close comes before the quiet time runs out.
  const Received received = silent.receive(0, kHeadS * 1000 + 1500);
  EXPECT_TRUE(received.closed);
  EXPECT_TRUE(received.responses.empty());
}

TEST_F(GatewayLimitsTest, TricklersOfOneAddressDoNotLockOthersOut) {
  // The scene of a few hundred connections that each send a byte now and
  // then, scaled to the limits here: the address's places fill, the rest of
  // its connections are refused at once, and other addresses are served.
  std::vector<std::unique_ptr<RawConnection>> tricklers;
  // Twelve connections from one address: four get places and eight are past its limit.
  for (unsigned i = 0; i < 3 * kPerAddress; ++i) {
    tricklers.push_back(std::make_unique<RawConnection>(port()));
    // The sends are not checked here or below, since the gateway may already have closed the
    // refused connections.
    tricklers.back()->send_bytes("G");
  }
  for (int round = 0; round < 3; ++round) {
    for (auto& trickler : tricklers) trickler->send_bytes("E");
    EXPECT_TRUE(served_from("127.0.0.2")) << round;
    // The three pauses and the short waits in served_from() come to about a second, less than
    // kHeadS, so the first four connections still hold their places in each round.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  std::size_t refused = 0;
  for (auto& trickler : tricklers) {
    // A refused connection has its 503 waiting to be read; one with a place has no answer yet and
    // costs the 100 ms.
    const Received received = trickler->receive(0, 100);
    if (!received.responses.empty() && received.responses.front().status == 503) ++refused;
  }
  EXPECT_EQ(refused, 2 * kPerAddress);
}

// ----- The rules alone -----

TEST(GatewayRequestRulesTest, Heads) {
  struct Case {
    std::string head;
    // 0 means that the head may be served; otherwise the status to refuse it with.
    unsigned status;
    const char* why;
  };
  // The length cases sit on both sides of 2^63 - 1, the largest signed 64-bit number. The case
  // with a NUL gives its size of 35 because a string built from the bare literal would end at the
  // NUL, and the rest of the head would not be tested.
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
    // A refusal must also say why, though the words are not compared here.
    if (c.status != 0) {
      EXPECT_FALSE(gateway_check_head(c.head).reason.empty()) << c.why;
    }
  }
  // A coding's name from the request is escaped in the reason.
  EXPECT_EQ(
      gateway_check_head("GET / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: g\xffz\r\n\r\n").reason,
      "the transfer coding 'g\\xffz' is not implemented: only chunked is");
}

// The size counts all bytes up to and including the empty line that ends the head, with any empty
// lines before the request line, and leaves out the body. 0 says that the head is not whole yet,
// which is no error: more bytes may complete it.
TEST(GatewayRequestRulesTest, HeadSizes) {
  struct Case {
    std::string bytes;
    std::size_t size;
    const char* why;
  };
  // The first case adds up to 16 bytes of request line, 9 of Host and 2 of empty line, 27 in all,
  // with "body" not counted. Two leading empty lines add 4: 4 + 16 + 2 = 22. Empty lines alone
  // give 0, as the request line is still to come.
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
      {"/zavu/x#f", true, "/zavu/x", ""},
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
    // For a refused target the table's path and authority are mere fillers, so the outputs are not
    // compared.
    if (!c.ok) continue;
    EXPECT_EQ(path, c.path) << c.target;
    EXPECT_EQ(authority, c.authority) << c.target;
  }
}

}  // namespace
