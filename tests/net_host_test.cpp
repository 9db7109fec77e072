// The host's peer connections, each test in a network namespace of its own
// (tests/net/private_netns.h) on its loopback: nodes that connect by address
// and peer id, and what the node does with a wrong id, a third node on the
// address, clients that do not speak TLS 1.3 with a proper certificate,
// random bytes, handshakes left half-done by the thousand, peers that break
// the framing or fall silent, both sides dialing at once, the connection
// limit, address filters, and a bootstrap peer that is down and comes back.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/identity_key.h"
#include "net/private_netns.h"
#include "net/tls.h"
#include "zavu/net/frame.h"
#include "zavu/net/host.h"

namespace {

std::vector<unsigned char> new_key() { return net_test_new_key(); }

// The log lines of one host.
struct Log {
  std::mutex mu;
  std::vector<std::string> lines;
  static void add(void* ctx, const char* line) {
    Log* log = static_cast<Log*>(ctx);
    std::lock_guard<std::mutex> lock(log->mu);
    log->lines.push_back(line);
  }
  bool has(const std::string& part) {
    std::lock_guard<std::mutex> lock(mu);
    for (const std::string& l : lines) {
      if (l.find(part) != std::string::npos) return true;
    }
    return false;
  }
  std::vector<std::string> copy() {
    std::lock_guard<std::mutex> lock(mu);
    return lines;
  }
};

struct Node {
  std::vector<unsigned char> key;
  NetHost* host = nullptr;
  std::string addr;  // the listening address with the peer id
  Log log;
  ~Node() { net_host_stop(host); }
};

// Starts a node listening on 127.0.0.1:port (0: any) with `tune` applied.
template <typename Tune>
void start(Node* node, unsigned port, Tune tune) {
  if (node->key.empty()) node->key = new_key();
  NetHostOptions o{};
  o.identity_der = node->key.data();
  o.identity_der_sz = node->key.size();
  o.opt_log = Log::add;
  o.opt_log_ctx = &node->log;
  tune(&o);
  OsError err{};
  ASSERT_EQ(net_host_start(&o, &node->host, &err), 1) << err.message;
  char bound[NET_ADDRESS_TEXT_SIZE] = {};
  const std::string listen = "/ip4/127.0.0.1/tcp/" + std::to_string(port);
  ASSERT_EQ(net_host_listen(node->host, listen.c_str(), bound, sizeof bound, &err), 1)
      << err.message;
  node->addr = bound;
}
void start(Node* node) {
  start(node, 0, [](NetHostOptions*) {});
}

// The address without its "/zavu/<id>" part.
std::string bare(const std::string& addr) { return addr.substr(0, addr.find("/zavu/")); }
unsigned port_of(const std::string& addr) {
  const std::string b = bare(addr);
  return static_cast<unsigned>(std::stoul(b.substr(b.rfind('/') + 1)));
}

NetHostStats stats_of(NetHost* host) {
  NetHostStats s{};
  (void)net_host_stats(host, &s);
  return s;
}

std::vector<NetPeerInfo> peers_of(NetHost* host) {
  NetPeerInfo* peers = nullptr;
  std::size_t cnt = 0;
  OsError err{};
  EXPECT_EQ(net_host_peers(host, &peers, &cnt, &err), 1);
  std::vector<NetPeerInfo> out(peers, peers + cnt);
  std::free(peers);
  return out;
}

// Waits up to 5 s for `cond`.
template <typename Cond>
bool eventually(Cond cond) {
  for (int i = 0; i < 500; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return cond();
}

int tcp_connect(unsigned port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// Reads until the peer closes or 5 s pass; true when it closed.
bool closed_by_peer(int fd) {
  char buf[4096];
  for (;;) {
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n == 0) return true;
    if (n < 0) return errno == ECONNRESET;
  }
}

// A TLS client of the test's own making over a blocking socket.
struct RawClient {
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  int fd = -1;
  ~RawClient() {
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    if (fd >= 0) close(fd);
  }
  bool handshake(unsigned port) {
    fd = tcp_connect(port);
    if (fd < 0) return false;
    ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    const bool ok = SSL_connect(ssl) == 1;
    ERR_clear_error();
    return ok;
  }
  // Encodes and sends one frame; false when the write fails.
  bool send(const NetFrame& f) {
    std::vector<unsigned char> out(net_frame_encoded_sz(&f));
    if (net_frame_encode(&f, out.data(), out.size()) != out.size()) return false;
    return SSL_write(ssl, out.data(), static_cast<int>(out.size())) == static_cast<int>(out.size());
  }
  // Sends `bytes` as one DATA frame on stream `id`.
  bool send_data(std::uint32_t id, const std::vector<unsigned char>& bytes) {
    NetFrame f{};
    f.type = NET_FRAME_DATA;
    f.stream = id;
    f.bytes = bytes.data();
    f.bytes_sz = bytes.size();
    return send(f);
  }
  // Opens stream `id` for `protocol`.
  bool open(std::uint32_t id, const std::string& protocol) {
    NetFrame f{};
    f.type = NET_FRAME_OPEN;
    f.stream = id;
    f.bytes = reinterpret_cast<const unsigned char*>(protocol.data());
    f.bytes_sz = protocol.size();
    return send(f);
  }
  // Reads frames until a CLOSE; returns its code, or -1 when none came.
  long read_close() {
    std::vector<unsigned char> buf;
    unsigned char chunk[4096];
    for (;;) {
      NetFrame f{};
      std::size_t used = 0;
      while (net_frame_decode(buf.data(), buf.size(), &f, &used, nullptr, nullptr, nullptr) == 1) {
        if (f.type == NET_FRAME_CLOSE) return f.code;
        buf.erase(buf.begin(), buf.begin() + static_cast<long>(used));
      }
      const int n = SSL_read(ssl, chunk, sizeof chunk);
      if (n <= 0) return -1;
      buf.insert(buf.end(), chunk, chunk + n);
    }
  }
};

// The node's own kind of client context: a proper identity, any version.
SSL_CTX* node_like_context(NetTlsIdentity* identity, const std::vector<unsigned char>& key) {
  OsError err{};
  EXPECT_EQ(net_tls_identity_make(key.data(), key.size(), identity, &err), 1) << err.message;
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_use_certificate(ctx, identity->certificate);
  SSL_CTX_use_PrivateKey(ctx, identity->key);
  static const unsigned char alpn[] = {6, 'z', 'a', 'v', 'u', '/', '1'};
  SSL_CTX_set_alpn_protos(ctx, alpn, sizeof alpn);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  return ctx;
}

class NetHostTest : public ::testing::Test {
 protected:
  void SetUp() override { NET_TEST_IN_PRIVATE_NETNS(); }
};

TEST_F(NetHostTest, TwoNodesConnectByAddressAndPeerId) {
  Node a, b;
  start(&a);
  start(&b);
  NetPeerInfo who{};
  OsError err{};
  ASSERT_EQ(net_host_connect(a.host, b.addr.c_str(), 0, &who, &err), 1) << err.message;
  EXPECT_STREQ(who.peer_id, net_host_peer_id(b.host));
  EXPECT_EQ(who.direction, NET_OUTBOUND);
  EXPECT_EQ(std::string(who.address), b.addr);
  ASSERT_TRUE(eventually([&] { return peers_of(b.host).size() == 1; }));
  const NetPeerInfo seen = peers_of(b.host)[0];
  EXPECT_STREQ(seen.peer_id, net_host_peer_id(a.host));
  EXPECT_EQ(seen.direction, NET_INBOUND);
  // The first ping's answer gives a round-trip time on both sides.
  EXPECT_TRUE(eventually([&] {
    const auto pa = peers_of(a.host);
    const auto pb = peers_of(b.host);
    return pa.size() == 1 && pa[0].rtt_us > 0 && pb.size() == 1 && pb[0].rtt_us > 0;
  }));
  EXPECT_GT(peers_of(a.host)[0].bytes_out, 0u);
  // A second connect to a connected peer answers from the connection it has.
  ASSERT_EQ(net_host_connect(a.host, b.addr.c_str(), 0, &who, &err), 1) << err.message;
  EXPECT_EQ(stats_of(a.host).dialed, 1u);

  // Disconnect: both sides drop it.
  ASSERT_EQ(net_host_disconnect(a.host, net_host_peer_id(b.host), &err), 1) << err.message;
  EXPECT_TRUE(eventually([&] { return peers_of(a.host).empty() && peers_of(b.host).empty(); }));
  EXPECT_TRUE(b.log.has("closed the connection: NONE disconnected by the user"));
  EXPECT_EQ(net_host_disconnect(a.host, net_host_peer_id(b.host), &err), 0);
}

TEST_F(NetHostTest, AWrongPeerIdOrAThirdNodeOnTheAddressIsRefused) {
  Node a, b, mallory;
  start(&a);
  start(&b);
  start(&mallory);
  // Mallory answers on an address while A expects B there.
  const std::string wanted = net_host_peer_id(b.host);
  const std::string at = bare(mallory.addr);
  const std::string dialed = at + "/zavu/" + wanted;
  NetPeerInfo who{};
  std::memset(&who, 0x5a, sizeof who);
  OsError err{};
  ASSERT_EQ(net_host_connect(a.host, dialed.c_str(), 0, &who, &err), 0);
  EXPECT_EQ(std::string(err.message),
            "the peer at " + at + " is " + net_host_peer_id(mallory.host) + ", not " + wanted);
  EXPECT_EQ(static_cast<unsigned char>(who.peer_id[0]), 0x5a) << "who changed on a refusal";
  EXPECT_TRUE(peers_of(a.host).empty());
  EXPECT_TRUE(eventually([&] { return stats_of(mallory.host).handshake_failed == 1; }));
  EXPECT_TRUE(peers_of(mallory.host).empty());
  // A itself is not dialed, by id or by address.
  const std::string self = bare(a.addr) + "/zavu/" + net_host_peer_id(a.host);
  EXPECT_EQ(net_host_connect(a.host, self.c_str(), 0, &who, &err), 0);
  EXPECT_EQ(net_host_connect(a.host, bare(a.addr).c_str(), 0, &who, &err), 0);
  EXPECT_NE(std::string(err.message).find("this node itself"), std::string::npos) << err.message;
}

TEST_F(NetHostTest, ClientsThatDoNotSpeakTheProtocolAreRefusedWithoutHarm) {
  Node b;
  start(&b);
  const unsigned port = port_of(b.addr);
  struct Attempt {
    const char* what;
    std::vector<unsigned char> bytes;
  };
  std::vector<unsigned char> noise(4096);
  RAND_bytes(noise.data(), static_cast<int>(noise.size()));
  const std::string http = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  const Attempt attempts[] = {
      {"plain TCP text", std::vector<unsigned char>(http.begin(), http.end())},
      {"random bytes", noise},
  };
  std::uint64_t failed = 0;
  for (const Attempt& at : attempts) {
    SCOPED_TRACE(at.what);
    const int fd = tcp_connect(port);
    ASSERT_GE(fd, 0);
    (void)send(fd, at.bytes.data(), at.bytes.size(), MSG_NOSIGNAL);
    EXPECT_TRUE(closed_by_peer(fd));
    close(fd);
    ++failed;
    EXPECT_TRUE(eventually([&] { return stats_of(b.host).handshake_failed == failed; }));
  }

  // TLS 1.2 at most, with a proper certificate otherwise.
  {
    SCOPED_TRACE("TLS 1.2");
    NetTlsIdentity id{};
    RawClient c;
    c.ctx = node_like_context(&id, new_key());
    SSL_CTX_set_max_proto_version(c.ctx, TLS1_2_VERSION);
    EXPECT_FALSE(c.handshake(port));
    net_tls_identity_free(&id);
    ++failed;
    EXPECT_TRUE(eventually([&] { return stats_of(b.host).handshake_failed == failed; }));
  }
  // TLS 1.3 without a certificate.
  {
    SCOPED_TRACE("no certificate");
    RawClient c;
    c.ctx = SSL_CTX_new(TLS_client_method());
    static const unsigned char alpn[] = {6, 'z', 'a', 'v', 'u', '/', '1'};
    SSL_CTX_set_alpn_protos(c.ctx, alpn, sizeof alpn);
    // In TLS 1.3 the client's handshake ends before the server judges it:
    // the refusal arrives as the connection's end.
    if (c.handshake(port)) {
      unsigned char byte = 0;
      EXPECT_LE(SSL_read(c.ssl, &byte, 1), 0);
    }
    ++failed;
    EXPECT_TRUE(eventually([&] { return stats_of(b.host).handshake_failed == failed; }));
  }
  // A certificate of one key signed by another: not self-signed by its key.
  {
    SCOPED_TRACE("certificate signed by another key");
    NetTlsIdentity id{};
    NetTlsIdentity other{};
    RawClient c;
    c.ctx = node_like_context(&id, new_key());
    OsError err{};
    const std::vector<unsigned char> other_key = new_key();
    ASSERT_EQ(net_tls_identity_make(other_key.data(), other_key.size(), &other, &err), 1);
    X509* forged = X509_dup(id.certificate);
    ASSERT_GT(X509_sign(forged, other.key, EVP_sha256()), 0);
    ASSERT_EQ(SSL_CTX_use_certificate(c.ctx, forged), 1);
    ASSERT_EQ(SSL_CTX_use_PrivateKey(c.ctx, id.key), 1);
    if (c.handshake(port)) {
      unsigned char byte = 0;
      EXPECT_LE(SSL_read(c.ssl, &byte, 1), 0);
    }
    X509_free(forged);
    net_tls_identity_free(&id);
    net_tls_identity_free(&other);
    ++failed;
    EXPECT_TRUE(eventually([&] { return stats_of(b.host).handshake_failed == failed; }));
    EXPECT_TRUE(b.log.has("its certificate is not signed by its own key"));
  }
  // Without the protocol's ALPN name.
  {
    SCOPED_TRACE("no ALPN");
    NetTlsIdentity id{};
    RawClient c;
    c.ctx = node_like_context(&id, new_key());
    SSL_CTX_set_alpn_protos(c.ctx, reinterpret_cast<const unsigned char*>("\x02h2"), 3);
    EXPECT_FALSE(c.handshake(port));
    net_tls_identity_free(&id);
    ++failed;
    EXPECT_TRUE(eventually([&] { return stats_of(b.host).handshake_failed == failed; }));
  }
  // Without any ALPN name: the handshake ends, and the node closes at once.
  {
    SCOPED_TRACE("no ALPN at all");
    NetTlsIdentity id{};
    RawClient c;
    c.ctx = node_like_context(&id, new_key());
    SSL_CTX_set_alpn_protos(c.ctx, nullptr, 0);
    if (c.handshake(port)) {
      unsigned char byte = 0;
      EXPECT_LE(SSL_read(c.ssl, &byte, 1), 0);
    }
    net_tls_identity_free(&id);
    ++failed;
    EXPECT_TRUE(eventually([&] { return stats_of(b.host).handshake_failed == failed; }));
  }
  EXPECT_TRUE(peers_of(b.host).empty());

  // The node still serves.
  Node a;
  start(&a);
  NetPeerInfo who{};
  OsError err{};
  EXPECT_EQ(net_host_connect(a.host, b.addr.c_str(), 0, &who, &err), 1) << err.message;
  EXPECT_TRUE(eventually([&] { return stats_of(b.host).half_open == 0; }));
}

TEST_F(NetHostTest, AThousandHandshakesDroppedMidwayLeaveTheNodeServingAndWithinLimits) {
  Node b;
  start(&b, 0, [](NetHostOptions* o) { o->half_open_max = 64; });
  const unsigned port = port_of(b.addr);
  // A real ClientHello's first bytes, cut off: a record header and a part.
  NetTlsIdentity id{};
  RawClient probe;
  probe.ctx = node_like_context(&id, new_key());
  std::vector<unsigned char> hello_part = {0x16, 0x03, 0x01, 0x02, 0x00, 0x01, 0x00, 0x01, 0xfc};
  for (int i = 0; i < 1000; ++i) {
    const int fd = tcp_connect(port);
    ASSERT_GE(fd, 0) << i;
    if (i % 2 == 0) (void)send(fd, hello_part.data(), hello_part.size(), MSG_NOSIGNAL);
    close(fd);
  }
  EXPECT_TRUE(eventually([&] {
    const NetHostStats s = stats_of(b.host);
    return s.accepted + s.refused_half_open >= 1000 && s.half_open == 0;
  }));
  const NetHostStats s = stats_of(b.host);
  EXPECT_EQ(s.connections, 0u);
  EXPECT_LE(s.half_open, 64u);

  // While 100 idle handshakes are held, at most 64 are in progress.
  std::vector<int> held;
  for (int i = 0; i < 100; ++i) held.push_back(tcp_connect(port));
  EXPECT_TRUE(eventually([&] {
    const NetHostStats t = stats_of(b.host);
    return t.half_open == 64 && t.refused_half_open >= s.refused_half_open + 36;
  })) << stats_of(b.host).half_open;
  for (const int fd : held) close(fd);
  EXPECT_TRUE(eventually([&] { return stats_of(b.host).half_open == 0; }));

  Node a;
  start(&a);
  NetPeerInfo who{};
  OsError err{};
  EXPECT_EQ(net_host_connect(a.host, b.addr.c_str(), 0, &who, &err), 1) << err.message;
  net_tls_identity_free(&id);
}

// No session is kept for resumption: the node sends no tickets, so every
// connection proves its identity with a full handshake.
TEST_F(NetHostTest, NoSessionCanBeResumed) {
  Node b;
  start(&b);
  NetTlsIdentity id{};
  RawClient client;
  client.ctx = node_like_context(&id, new_key());
  ASSERT_TRUE(client.handshake(port_of(b.addr)));
  EXPECT_EQ(SSL_version(client.ssl), TLS1_3_VERSION);
  // Tickets arrive after the handshake: read the node's first frames first.
  unsigned char chunk[256];
  ASSERT_GT(SSL_read(client.ssl, chunk, sizeof chunk), 0);
  SSL_SESSION* session = SSL_get1_session(client.ssl);
  ASSERT_NE(session, nullptr);
  EXPECT_EQ(SSL_SESSION_is_resumable(session), 0);
  SSL_SESSION_free(session);
  net_tls_identity_free(&id);
}

TEST_F(NetHostTest, AHandshakeThatStallsEndsAtTheDeadline) {
  Node b;
  start(&b, 0, [](NetHostOptions* o) { o->handshake_timeout_ms = 300; });
  const int fd = tcp_connect(port_of(b.addr));
  ASSERT_GE(fd, 0);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(closed_by_peer(fd));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(4));
  close(fd);
  EXPECT_TRUE(eventually([&] { return stats_of(b.host).handshake_timeout == 1; }));
}

// A peer with a proper identity that then breaks the framing, or asks for
// more answers than it reads.
TEST_F(NetHostTest, APeerThatBreaksTheProtocolIsClosedWithTheReason) {
  Node b;
  start(&b);
  struct Case {
    const char* what;
    std::vector<unsigned char> bytes;
    long code;
    const char* logged;
  };
  const Case cases[] = {
      {"unknown frame type", {0x09, 0, 0, 0, 0, 0, 0, 0}, NET_ERR_PROTOCOL, "unknown frame type"},
      {"frame too long", {0x00, 0, 0x40, 0x01, 0, 0, 0, 1}, NET_ERR_FRAME_SIZE, "payload longer"},
      {"DATA on a stream never opened",
       {0x00, 0, 0, 1, 0, 0, 0, 1, 'x'},
       NET_ERR_PROTOCOL,
       "never opened"},
      {"OPEN with the listener's parity",
       {0x01, 0, 0, 1, 0, 0, 0, 2, 'x'},
       NET_ERR_PROTOCOL,
       "wrong side"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    NetTlsIdentity id{};
    RawClient client;
    client.ctx = node_like_context(&id, new_key());
    ASSERT_TRUE(client.handshake(port_of(b.addr)));
    ASSERT_EQ(SSL_write(client.ssl, c.bytes.data(), static_cast<int>(c.bytes.size())),
              static_cast<int>(c.bytes.size()));
    EXPECT_EQ(client.read_close(), c.code);
    EXPECT_TRUE(eventually([&] { return b.log.has(c.logged); }));
    net_tls_identity_free(&id);
  }
  EXPECT_EQ(stats_of(b.host).protocol_errors, 4u);
  EXPECT_TRUE(eventually([&] { return peers_of(b.host).empty(); }));
}

TEST_F(NetHostTest, PingsAreAnsweredAndStreamsOfUnservedProtocolsRefused) {
  Node b;
  start(&b);
  NetTlsIdentity id{};
  RawClient client;
  client.ctx = node_like_context(&id, new_key());
  ASSERT_TRUE(client.handshake(port_of(b.addr)));
  const unsigned char out[] = {
      0x04, 0, 0, 8, 0, 0, 0, 0, 1,   2,   3,   4,   5,   6,   7, 8,  // PING
      0x01, 0, 0, 6, 0, 0, 0, 1, 'n', 'o', 'n', 'e', '/', '1',        // OPEN 1 "none/1"
  };
  ASSERT_EQ(SSL_write(client.ssl, out, sizeof out), static_cast<int>(sizeof out));
  bool acked = false;
  bool reset = false;
  std::vector<unsigned char> buf;
  unsigned char chunk[4096];
  while (!(acked && reset)) {
    const int n = SSL_read(client.ssl, chunk, sizeof chunk);
    ASSERT_GT(n, 0);
    buf.insert(buf.end(), chunk, chunk + n);
    NetFrame f{};
    std::size_t used = 0;
    while (net_frame_decode(buf.data(), buf.size(), &f, &used, nullptr, nullptr, nullptr) == 1) {
      if (f.type == NET_FRAME_PING && f.flags == NET_FRAME_FLAG_ACK) {
        EXPECT_EQ(std::memcmp(f.ping, out + 8, 8), 0);
        acked = true;
      } else if (f.type == NET_FRAME_PING) {
        NetFrame ack = f;
        ack.flags = NET_FRAME_FLAG_ACK;
        unsigned char a[16];
        ASSERT_EQ(net_frame_encode(&ack, a, sizeof a), 16u);
        ASSERT_EQ(SSL_write(client.ssl, a, 16), 16);
      } else if (f.type == NET_FRAME_RESET) {
        EXPECT_EQ(f.stream, 1u);
        EXPECT_EQ(f.code, static_cast<std::uint32_t>(NET_ERR_REFUSED));
        reset = true;
      }
      buf.erase(buf.begin(), buf.begin() + static_cast<long>(used));
    }
  }
  net_tls_identity_free(&id);
}

TEST_F(NetHostTest, ASilentPeerIsClosedAtTheIdleTimeout) {
  Node b;
  start(&b, 0, [](NetHostOptions* o) {
    o->idle_timeout_ms = 400;
    o->ping_interval_ms = 100;
  });
  NetTlsIdentity id{};
  RawClient client;
  client.ctx = node_like_context(&id, new_key());
  ASSERT_TRUE(client.handshake(port_of(b.addr)));
  // Reads the pings and never answers or sends anything.
  EXPECT_EQ(client.read_close(), NET_ERR_IDLE);
  EXPECT_EQ(stats_of(b.host).idle_closed, 1u);
  net_tls_identity_free(&id);
}

TEST_F(NetHostTest, BothSidesDialingAtOnceEndWithOneConnection) {
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    Node a, b;
    start(&a);
    start(&b);
    NetPeerInfo wa{}, wb{};
    OsError ea{}, eb{};
    int ra = 0, rb = 0;
    std::thread ta([&] { ra = net_host_connect(a.host, b.addr.c_str(), 0, &wa, &ea); });
    std::thread tb([&] { rb = net_host_connect(b.host, a.addr.c_str(), 0, &wb, &eb); });
    ta.join();
    tb.join();
    EXPECT_EQ(ra, 1) << ea.message;
    EXPECT_EQ(rb, 1) << eb.message;
    // Settled: one connection, seen from both ends with opposite directions.
    ASSERT_TRUE(eventually([&] {
      const auto pa = peers_of(a.host);
      const auto pb = peers_of(b.host);
      return pa.size() == 1 && pb.size() == 1 && pa[0].direction != pb[0].direction &&
             stats_of(a.host).half_open == 0 && stats_of(b.host).half_open == 0 &&
             stats_of(a.host).connections == 1 && stats_of(b.host).connections == 1;
    }));
    // And it works: pings keep being answered.
    EXPECT_TRUE(eventually([&] {
      const auto pa = peers_of(a.host);
      return pa.size() == 1 && pa[0].rtt_us > 0;
    }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(peers_of(a.host).size(), 1u);
    EXPECT_EQ(peers_of(b.host).size(), 1u);
  }
}

TEST_F(NetHostTest, TheConnectionLimitHolds) {
  Node b;
  start(&b, 0, [](NetHostOptions* o) { o->high_water = 2; });
  Node clients[3];
  OsError err{};
  NetPeerInfo who{};
  for (int i = 0; i < 2; ++i) {
    start(&clients[i]);
    ASSERT_EQ(net_host_connect(clients[i].host, b.addr.c_str(), 0, &who, &err), 1) << err.message;
  }
  start(&clients[2]);
  EXPECT_EQ(net_host_connect(clients[2].host, b.addr.c_str(), 0, &who, &err) == 1 &&
                eventually([&] { return peers_of(clients[2].host).empty(); }),
            true);
  EXPECT_TRUE(eventually([&] { return stats_of(b.host).refused_limit == 1; }));
  EXPECT_EQ(peers_of(b.host).size(), 2u);
  EXPECT_TRUE(eventually([&] { return clients[2].log.has("LIMIT connection limit"); }));
}

TEST_F(NetHostTest, FilteredAddressesAreNeitherDialedNorAccepted) {
  Node b;
  start(&b, 0, [](NetHostOptions* o) {
    static const char* const kFilters[] = {"/ip4/127.0.0.0/ipcidr/8"};
    o->opt_filters = kFilters;
    o->filter_cnt = 1;
  });
  Node a;
  start(&a);
  NetPeerInfo who{};
  OsError err{};
  EXPECT_EQ(net_host_connect(a.host, b.addr.c_str(), 0, &who, &err), 0);
  EXPECT_TRUE(eventually([&] { return stats_of(b.host).refused_filtered == 1; }));
  EXPECT_EQ(stats_of(b.host).half_open, 0u);
  EXPECT_EQ(net_host_connect(b.host, a.addr.c_str(), 0, &who, &err), 0);
  EXPECT_NE(std::string(err.message).find("Swarm.AddrFilters"), std::string::npos) << err.message;
  EXPECT_EQ(stats_of(b.host).dialed, 0u);
  EXPECT_EQ(stats_of(a.host).accepted, 0u);
}

TEST_F(NetHostTest, ABootstrapPeerThatIsDownIsRedialedWithBackoffUntilItAnswers) {
  // B's address is fixed before B exists: take a free port, then free it.
  Node b;
  start(&b);
  const unsigned port = port_of(b.addr);
  const std::string b_addr = b.addr;
  const std::vector<unsigned char> b_key = b.key;
  net_host_stop(b.host);
  b.host = nullptr;

  Node a;
  static std::string bootstrap;
  bootstrap = b_addr;
  start(&a, 0, [](NetHostOptions* o) {
    static const char* list[1];
    list[0] = bootstrap.c_str();
    o->opt_bootstrap = list;
    o->bootstrap_cnt = 1;
    o->backoff_first_ms = 100;
  });
  // Failures back off 100, 200, 400 ms, ...
  ASSERT_TRUE(eventually([&] { return a.log.has("next try in 400 ms"); }));
  const auto lines = a.log.copy();
  std::vector<std::string> waits;
  for (const std::string& l : lines) {
    const auto at = l.find("next try in ");
    if (at != std::string::npos) waits.push_back(l.substr(at + 12));
  }
  ASSERT_GE(waits.size(), 3u);
  EXPECT_EQ(waits[0], "100 ms");
  EXPECT_EQ(waits[1], "200 ms");
  EXPECT_EQ(waits[2], "400 ms");

  Node back;
  back.key = b_key;
  start(&back, port, [](NetHostOptions*) {});
  ASSERT_EQ(back.addr, b_addr);
  EXPECT_TRUE(eventually([&] {
    const auto p = peers_of(a.host);
    return p.size() == 1 && std::string(p[0].peer_id) == net_host_peer_id(back.host);
  }));
  // Once connected, it is not dialed again.
  const std::uint64_t dialed = stats_of(a.host).dialed;
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  EXPECT_EQ(stats_of(a.host).dialed, dialed);
}

}  // namespace

namespace {

// The echo protocol of the stream tests: a stream a peer opens gets back what
// it sends, END included; a stream this side opened (its user pointer set)
// collects what comes back.
struct Collected {
  std::mutex mu;
  std::condition_variable changed;
  std::string bytes;
  bool ended = false;
  long closed_code = -1;
  std::chrono::steady_clock::time_point ended_at{};
};

void echo_data(void*, NetStream* stream, const unsigned char* bytes, std::size_t sz, int end) {
  auto* mine = static_cast<Collected*>(net_stream_user(stream));
  if (mine == nullptr) {
    (void)net_stream_write(stream, bytes, sz, end, nullptr);
    return;
  }
  std::lock_guard<std::mutex> lock(mine->mu);
  mine->bytes.append(reinterpret_cast<const char*>(bytes), sz);
  if (end != 0) {
    mine->ended = true;
    mine->ended_at = std::chrono::steady_clock::now();
  }
  mine->changed.notify_all();
}

void echo_close(void*, NetStream* stream, std::uint32_t code) {
  auto* mine = static_cast<Collected*>(net_stream_user(stream));
  if (mine == nullptr) return;
  std::lock_guard<std::mutex> lock(mine->mu);
  mine->closed_code = code;
  mine->changed.notify_all();
}

bool wait_closed(Collected* c) {
  std::unique_lock<std::mutex> lock(c->mu);
  return c->changed.wait_for(lock, std::chrono::seconds(20), [&] { return c->closed_code >= 0; });
}

void serve_echo(NetHost* host, const char* name = "echo/1") {
  NetProtocol p{};
  p.name = name;
  p.on_data = echo_data;
  p.opt_on_close = echo_close;
  OsError err{};
  ASSERT_EQ(net_host_add_protocol(host, &p, &err), 1) << err.message;
}

// Two connected nodes that both serve echo/1.
void echo_pair(Node* a, Node* b) {
  start(a);
  start(b);
  serve_echo(a->host);
  serve_echo(b->host);
  NetPeerInfo who{};
  OsError err{};
  ASSERT_EQ(net_host_connect(a->host, b->addr.c_str(), 0, &who, &err), 1) << err.message;
}

NetStream* open_collected(NetHost* host, const char* peer, Collected* into,
                          const char* name = "echo/1") {
  NetStream* s = nullptr;
  OsError err{};
  EXPECT_EQ(net_stream_open(host, peer, name, into, &s, &err), 1) << err.message;
  EXPECT_EQ(s != nullptr ? net_stream_user(s) : nullptr, into);
  return s;
}

TEST_F(NetHostTest, StreamsCarryBytesBothWaysAndASmallOneIsNotStarvedByALargeOne) {
  // Before the nodes, so that they outlive the callbacks that write to them.
  Collected large, small;
  Node a, b;
  echo_pair(&a, &b);
  const char* peer = net_host_peer_id(b.host);
  std::string big(32u << 20, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(big.data()), static_cast<int>(big.size()));
  NetStream* ls = open_collected(a.host, peer, &large);
  NetStream* ss = open_collected(a.host, peer, &small);
  ASSERT_NE(ls, nullptr);
  ASSERT_NE(ss, nullptr);
  std::thread writer([&] {
    EXPECT_EQ(net_stream_write(ls, reinterpret_cast<const unsigned char*>(big.data()), big.size(),
                               1, nullptr),
              1);
  });
  // Once the large transfer is under way, the small request goes out.
  {
    std::unique_lock<std::mutex> lock(large.mu);
    ASSERT_TRUE(large.changed.wait_for(lock, std::chrono::seconds(20),
                                       [&] { return large.bytes.size() >= (1u << 20); }));
  }
  const std::string hello = "a small request";
  ASSERT_EQ(net_stream_write(ss, reinterpret_cast<const unsigned char*>(hello.data()), hello.size(),
                             1, nullptr),
            1);
  writer.join();
  ASSERT_TRUE(wait_closed(&small));
  ASSERT_TRUE(wait_closed(&large));
  EXPECT_EQ(small.bytes, hello);
  EXPECT_EQ(small.closed_code, NET_ERR_NONE);
  EXPECT_EQ(large.closed_code, NET_ERR_NONE);
  EXPECT_TRUE(large.bytes == big) << "the echo differs: " << large.bytes.size() << " bytes";
  EXPECT_LT(small.ended_at, large.ended_at) << "the small stream waited for the large one";
  // Over: writes fail, the handles still answer.
  EXPECT_EQ(net_stream_write(ss, reinterpret_cast<const unsigned char*>("x"), 1, 0, nullptr), 0);
  EXPECT_EQ(net_stream_reset(ss, NET_ERR_CANCEL), 0);
  net_stream_free(ls);
  net_stream_free(ss);
  EXPECT_EQ(stats_of(a.host).protocol_errors + stats_of(b.host).protocol_errors, 0u);
}

TEST_F(NetHostTest, StreamsOfUnservedProtocolsBeyondTheLimitOrOfALostConnectionEnd) {
  Collected refused;
  std::vector<Collected> held(NET_STREAMS_MAX + 1);
  Node a, b;
  echo_pair(&a, &b);
  serve_echo(a.host, "only-here/1");
  const char* peer = net_host_peer_id(b.host);
  NetStream* r = open_collected(a.host, peer, &refused, "only-here/1");
  ASSERT_TRUE(wait_closed(&refused));
  EXPECT_EQ(refused.closed_code, NET_ERR_REFUSED);
  net_stream_free(r);

  // 256 streams open at once are served; the next is refused.
  std::vector<NetStream*> handles;
  for (Collected& c : held) handles.push_back(open_collected(a.host, peer, &c));
  ASSERT_TRUE(wait_closed(&held.back()));
  EXPECT_EQ(held.back().closed_code, NET_ERR_STREAM_LIMIT);
  EXPECT_EQ(held[0].closed_code, -1);

  // The user's reset ends one at once; the connection's end ends the rest.
  EXPECT_EQ(net_stream_reset(handles[0], NET_ERR_CANCEL), 1);
  ASSERT_TRUE(wait_closed(&held[0]));
  OsError err{};
  ASSERT_EQ(net_host_disconnect(a.host, peer, &err), 1);
  ASSERT_TRUE(wait_closed(&held[1]));
  EXPECT_EQ(held[1].closed_code, NET_ERR_CANCEL);
  EXPECT_EQ(
      net_stream_write(handles[1], reinterpret_cast<const unsigned char*>("x"), 1, 0, nullptr), 0);
  for (NetStream* h : handles) net_stream_free(h);
  NetStream* none = nullptr;
  EXPECT_EQ(net_stream_open(a.host, peer, "echo/1", nullptr, &none, &err), 0);
  EXPECT_EQ(none, nullptr);
}

}  // namespace

namespace {

int accept_any(SSL*, X509*, int) { return 1; }

// A peer that completes the handshake and then neither reads nor closes: a
// writer waits for credit that never comes, and the host's stop (its close
// cut at the grace) still releases it, with a failure.
TEST_F(NetHostTest, StoppingReleasesAWriterWaitingOnAPeerThatNeverReads) {
  NetTlsIdentity id{};
  OsError err{};
  const std::vector<unsigned char> key = new_key();
  ASSERT_EQ(net_tls_identity_make(key.data(), key.size(), &id, &err), 1) << err.message;
  SSL_CTX* ctx = net_tls_context_new(&id, accept_any, &err);
  ASSERT_NE(ctx, nullptr) << err.message;
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t at_len = sizeof at;
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  ASSERT_EQ(listen(listener, 4), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&at), &at_len), 0);
  std::atomic<bool> done{false};
  std::thread silent([&] {
    const int fd = accept(listener, nullptr, nullptr);
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    (void)SSL_accept(ssl);
    while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    SSL_free(ssl);
    close(fd);
  });

  Collected mine;
  Node a;
  start(&a);
  serve_echo(a.host);
  const std::string addr =
      "/ip4/127.0.0.1/tcp/" + std::to_string(ntohs(at.sin_port)) + "/zavu/" + id.peer_id;
  NetPeerInfo who{};
  ASSERT_EQ(net_host_connect(a.host, addr.c_str(), 0, &who, &err), 1) << err.message;
  NetStream* s = open_collected(a.host, id.peer_id, &mine);
  ASSERT_NE(s, nullptr);
  std::promise<int> wrote;
  std::future<int> result = wrote.get_future();
  std::thread writer([&] {
    const std::vector<unsigned char> lots(8u << 20, 1);
    wrote.set_value(net_stream_write(s, lots.data(), lots.size(), 1, nullptr));
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(result.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
      << "the writer should wait for credit the silent peer never gives";
  net_host_stop(a.host);
  a.host = nullptr;
  const bool released = result.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  EXPECT_TRUE(released) << "the writer still waits after the host stopped";
  if (released) {
    EXPECT_EQ(result.get(), 0);
  }
  done = true;
  silent.join();
  if (released) {
    writer.join();
  } else {
    writer.detach();  // it waits forever: the test has failed already
  }
  net_stream_free(s);
  close(listener);
  SSL_CTX_free(ctx);
  net_tls_identity_free(&id);
}

}  // namespace

namespace {

// Starts node b serving `p`, and has a client of the test's own (identity
// *id) connect to it and open stream 1 of that protocol.
void raw_stream_to(Node* b, const NetProtocol& p, NetTlsIdentity* id, RawClient* client) {
  start(b);
  OsError err{};
  ASSERT_EQ(net_host_add_protocol(b->host, &p, &err), 1) << err.message;
  client->ctx = node_like_context(id, new_key());
  ASSERT_TRUE(client->handshake(port_of(b->addr)));
  ASSERT_TRUE(client->open(1, p.name));
}

// An echo that answers each piece `g_answer_times` times over, counts the
// writes its stream refused, and then resets it.
std::atomic<int> g_refused_writes{0};
std::atomic<int> g_answer_times{1};
void bounded_echo_data(void*, NetStream* stream, const unsigned char* bytes, std::size_t sz, int) {
  for (int i = 0; i < g_answer_times; ++i) {
    if (net_stream_write(stream, bytes, sz, 0, nullptr) != 1) {
      ++g_refused_writes;
      (void)net_stream_reset(stream, NET_ERR_CANCEL);
      return;
    }
  }
}

// A peer that sends and sends on a stream, beyond any window, and never
// grants credit for the answers: the node holds at most its send queue's
// bound for it. An echo's answers fill that queue as fast as the requests
// come, so the node holds back the request's credit and the peer, sending
// beyond its window, is cut off (FLOW_CONTROL) with no answer refused; an
// answer twice the request's size fills it faster than credit held back can
// stop, and the writes beyond the bound are refused (the stream reset).
TEST_F(NetHostTest, APeerThatGrantsNoCreditCannotMakeTheNodeHoard) {
  struct Case {
    int answer_times;
    bool refused;  // writes refused and the stream reset; else the connection closed
  };
  for (const Case& c : {Case{1, false}, Case{2, true}}) {
    SCOPED_TRACE("answers " + std::to_string(c.answer_times) + " times the request");
    g_refused_writes = 0;
    g_answer_times = c.answer_times;
    Node b;
    NetProtocol p{};
    p.name = "bounded-echo/1";
    p.on_data = bounded_echo_data;
    NetTlsIdentity id{};
    RawClient client;
    ASSERT_NO_FATAL_FAILURE(raw_stream_to(&b, p, &id, &client));
    const std::vector<unsigned char> chunk(NET_FRAME_PAYLOAD_MAX, 7);
    // 2.5 MiB: more than the stream's window and its queue's bound together.
    // The node may cut the connection meanwhile: the writes then fail.
    for (int i = 0; i < 160 && client.send_data(1, chunk); ++i) {
    }
    // Reads (and so lets through) what the node sent, up to its RESET or
    // CLOSE.
    std::vector<unsigned char> in;
    unsigned char buf[16384];
    long close_code = -1;
    bool reset = false;
    std::size_t echoed = 0;
    while (!reset && close_code < 0) {
      const int n = SSL_read(client.ssl, buf, sizeof buf);
      ASSERT_GT(n, 0) << "neither RESET nor CLOSE after " << echoed << " echoed bytes";
      in.insert(in.end(), buf, buf + n);
      NetFrame f{};
      std::size_t used = 0;
      while (net_frame_decode(in.data(), in.size(), &f, &used, nullptr, nullptr, nullptr) == 1) {
        if (f.type == NET_FRAME_DATA) echoed += f.bytes_sz;
        if (f.type == NET_FRAME_RESET && f.stream == 1) reset = true;
        if (f.type == NET_FRAME_CLOSE) close_code = f.code;
        in.erase(in.begin(), in.begin() + static_cast<long>(used));
      }
    }
    if (c.refused) {
      EXPECT_TRUE(reset);
      EXPECT_GE(g_refused_writes.load(), 1);
    } else {
      EXPECT_EQ(close_code, static_cast<long>(NET_ERR_FLOW_CONTROL));
      EXPECT_EQ(g_refused_writes.load(), 0);
    }
    // Without credit the node sent at most the stream's window.
    EXPECT_LE(echoed, NET_STREAM_WINDOW);
    net_tls_identity_free(&id);
  }
}

}  // namespace

namespace {

// The stream a peer opened on "room/1", handed to the test.
std::atomic<NetStream*> g_room_stream{nullptr};
int room_open(void*, NetStream* stream, const char*) {
  g_room_stream = stream;
  return 1;
}
void room_data(void*, NetStream*, const unsigned char*, std::size_t, int) {}

// A peer that takes a stream's window and grants no more: a writer asking
// for room is told there is none while bytes wait for credit, though the
// queue has space, and there is room again once the credit comes.
TEST_F(NetHostTest, AStreamWhosePeerGrantsNoCreditHasNoRoom) {
  Node b;
  NetProtocol p{};
  p.name = "room/1";
  p.opt_on_open = room_open;
  p.on_data = room_data;
  NetTlsIdentity id{};
  RawClient client;
  ASSERT_NO_FATAL_FAILURE(raw_stream_to(&b, p, &id, &client));
  OsError err{};
  ASSERT_TRUE(eventually([] { return g_room_stream.load() != nullptr; }));
  NetStream* s = g_room_stream;
  // The window and 100 bytes more: the 100 wait.
  const std::vector<unsigned char> bytes(NET_STREAM_WINDOW + 100, 3);
  ASSERT_EQ(net_stream_write(s, bytes.data(), bytes.size(), 0, &err), 1) << err.message;
  EXPECT_TRUE(eventually([&] { return net_stream_room(s, 1000, 0) == 0; }))
      << "room while the peer grants no credit";
  EXPECT_EQ(net_stream_room(s, 1000, 100), 0);
  NetFrame credit{};
  credit.type = NET_FRAME_WINDOW;
  credit.stream = 1;
  credit.value = 1000;
  ASSERT_TRUE(client.send(credit));
  EXPECT_EQ(net_stream_room(s, 1000, 5000), 1);
  net_tls_identity_free(&id);
}

}  // namespace

namespace {

void ignore_data(void*, NetStream*, const unsigned char*, std::size_t, int) {}

// What a peer may send on a stream once it sent 20 frames (320 KiB, more
// than a quarter of the limit) and never granted credit back: a stream the
// node only reads is topped up to within a quarter of 1 MiB on a short round
// trip, and of 4 MiB on one of 40 ms (the peer answers the node's ping that
// late); one it answers on (an echo) keeps what the peer may send plus the
// answers it holds queued (all but the 256 KiB it could send) within 1 MiB.
TEST_F(NetHostTest, CreditIsToppedUpToTheQueuesBoundLessTheQueuedAnswers) {
  struct Case {
    const char* name;
    void (*on_data)(void*, NetStream*, const unsigned char*, std::size_t, int);
    unsigned ping_answer_ms;  // how long the peer waits to answer the node's ping
    std::uint64_t expect_at_least;
    std::uint64_t expect_at_most;
  };
  const std::size_t sent = 20 * NET_FRAME_PAYLOAD_MAX;
  const std::size_t queued_answers = sent - NET_STREAM_WINDOW;
  g_answer_times = 1;
  for (const Case& c :
       {Case{"reader/1", ignore_data, 0, NET_STREAM_QUEUE_MAX * 3 / 4, NET_STREAM_QUEUE_MAX},
        Case{"reader/1", ignore_data, 40, 3u << 20, 4u << 20},
        Case{"bounded-echo/1", bounded_echo_data, 0, 0, NET_STREAM_QUEUE_MAX - queued_answers}}) {
    SCOPED_TRACE(std::string(c.name) + ", ping answered after " + std::to_string(c.ping_answer_ms) +
                 " ms");
    Node b;
    NetProtocol p{};
    p.name = c.name;
    p.on_data = c.on_data;
    NetTlsIdentity id{};
    RawClient client;
    ASSERT_NO_FATAL_FAILURE(raw_stream_to(&b, p, &id, &client));
    std::uint64_t granted = 0;  // on stream 1
    std::size_t echoed = 0;
    std::vector<unsigned char> in;
    // Reads up to the answer to a ping, and until `echo_sz` bytes came back:
    // the node answers a ping after the credit that what came before it
    // brought.
    const auto read_past_ping = [&](std::size_t echo_sz) {
      NetFrame ping{};
      ping.type = NET_FRAME_PING;
      std::memset(ping.ping, 0x42, sizeof ping.ping);
      ASSERT_TRUE(client.send(ping));
      bool acked = false;
      unsigned char buf[16384];
      while (!acked || echoed < echo_sz) {
        const int n = SSL_read(client.ssl, buf, sizeof buf);
        ASSERT_GT(n, 0) << "no answer to the ping";
        in.insert(in.end(), buf, buf + n);
        NetFrame f{};
        std::size_t used = 0;
        while (net_frame_decode(in.data(), in.size(), &f, &used, nullptr, nullptr, nullptr) == 1) {
          if (f.type == NET_FRAME_WINDOW && f.stream == 1) granted += f.value;
          if (f.type == NET_FRAME_DATA && f.stream == 1) echoed += f.bytes_sz;
          if (f.type == NET_FRAME_PING && (f.flags & NET_FRAME_FLAG_ACK) != 0) acked = true;
          if (f.type == NET_FRAME_PING && (f.flags & NET_FRAME_FLAG_ACK) == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(c.ping_answer_ms));
            NetFrame ack = f;
            ack.flags = NET_FRAME_FLAG_ACK;
            ASSERT_TRUE(client.send(ack));
          }
          in.erase(in.begin(), in.begin() + static_cast<long>(used));
        }
      }
    };
    // The grant that follows the OPEN (and the node's ping answered), then
    // the frames within it.
    ASSERT_NO_FATAL_FAILURE(read_past_ping(0));
    ASSERT_GE(NET_STREAM_WINDOW + granted, sent);
    const std::vector<unsigned char> chunk(NET_FRAME_PAYLOAD_MAX, 5);
    for (std::size_t at = 0; at < sent; at += chunk.size()) ASSERT_TRUE(client.send_data(1, chunk));
    ASSERT_NO_FATAL_FAILURE(read_past_ping(c.on_data == ignore_data ? 0 : NET_STREAM_WINDOW));
    const std::uint64_t may_send = NET_STREAM_WINDOW + granted - sent;
    EXPECT_GE(may_send, c.expect_at_least);
    EXPECT_LE(may_send, c.expect_at_most);
    net_tls_identity_free(&id);
  }
}

}  // namespace
