// The node side of bench/net_bench: a host that listens and sinks streams,
// or one that dials it for handshakes or for one stream's throughput.
//
//   net_bench_node serve KEY.der ADDRESS
//       listens on ADDRESS, prints the address peers dial, serves the
//       protocol "sink/1" (bytes counted and dropped) until standard input
//       closes;
//   net_bench_node handshakes KEY.der ADDRESS SECONDS
//       connects, closes, waits for the close, again, for SECONDS; prints
//       "handshakes N seconds S";
//   net_bench_node send KEY.der ADDRESS MIB
//       connects, opens a "sink/1" stream, writes MIB MiB in 1 MiB writes,
//       ends it and waits for the end; prints "bytes N seconds S cpu C";
//   net_bench_node plain-serve CERT.pem KEY.pem IPV4 PORT
//   net_bench_node plain-send CERT.pem KEY.pem IPV4 PORT MIB
//       the baseline: a bare TLS 1.3 pipe over blocking sockets with the
//       suite the nodes agree on (TLS_AES_256_GCM_SHA384), both sides
//       presenting a certificate, the sender writing MIB MiB in 1 MiB
//       SSL_write calls, the receiver reading 64 KiB at a time and answering
//       one byte at the end; the sender prints as `send` does.
// The serving modes print "received N cpu C" for each stream or connection
// that ended. C is the process's user and system CPU seconds from the
// stream's opening (the connection's handshake done) to its end. KEY.der is the PKCS#1 DER of an
// RSA key, as the config holds it.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "zavu/net/host.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Sink {
  std::mutex mu;
  std::condition_variable changed;
  unsigned long long bytes = 0;
  bool closed = false;
  double cpu_at_open = 0;
};

// The process's user and system CPU seconds so far.
double cpu_seconds() {
  rusage u{};
  (void)getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Prints what a serving mode received, with the CPU it took since cpu_at.
void report_received(unsigned long long bytes, double cpu_at) {
  std::printf("received %llu cpu %.3f\n", bytes, cpu_seconds() - cpu_at);
  std::fflush(stdout);
}

void sink_data(void* ctx, NetStream*, const unsigned char*, std::size_t sz, int) {
  auto* sink = static_cast<Sink*>(ctx);
  std::lock_guard<std::mutex> lock(sink->mu);
  sink->bytes += sz;
}

void sink_close(void* ctx, NetStream*, std::uint32_t) {
  auto* sink = static_cast<Sink*>(ctx);
  std::lock_guard<std::mutex> lock(sink->mu);
  sink->closed = true;
  sink->changed.notify_all();
}

// The serving side reports each stream once it is over (one at a time).
int sink_open_serve(void* ctx, NetStream*, const char*) {
  auto* sink = static_cast<Sink*>(ctx);
  std::lock_guard<std::mutex> lock(sink->mu);
  sink->cpu_at_open = cpu_seconds();
  return 1;
}
void sink_close_serve(void* ctx, NetStream*, std::uint32_t) {
  auto* sink = static_cast<Sink*>(ctx);
  std::lock_guard<std::mutex> lock(sink->mu);
  report_received(sink->bytes, sink->cpu_at_open);
  sink->bytes = 0;
}

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

bool peers_empty(NetHost* host) {
  NetPeerInfo* peers = nullptr;
  std::size_t cnt = 0;
  if (net_host_peers(host, &peers, &cnt, nullptr) != 1) return false;
  std::free(peers);
  return cnt == 0;
}

int handshakes(NetHost* host, const char* address, double seconds) {
  const Clock::time_point t0 = Clock::now();
  unsigned long n = 0;
  while (seconds_since(t0) < seconds) {
    NetPeerInfo who{};
    OsError err{};
    if (net_host_connect(host, address, 0, &who, &err) != 1) {
      std::fprintf(stderr, "net_bench_node: %s\n", err.message);
      return 1;
    }
    (void)net_host_disconnect(host, who.peer_id, nullptr);
    while (!peers_empty(host)) std::this_thread::sleep_for(std::chrono::microseconds(50));
    ++n;
  }
  std::printf("handshakes %lu seconds %.3f\n", n, seconds_since(t0));
  return 0;
}

int send(NetHost* host, Sink* sink, const char* address, unsigned long mib) {
  NetPeerInfo who{};
  OsError err{};
  NetStream* stream = nullptr;
  if (net_host_connect(host, address, 0, &who, &err) != 1 ||
      net_stream_open(host, who.peer_id, "sink/1", nullptr, &stream, &err) != 1) {
    std::fprintf(stderr, "net_bench_node: %s\n", err.message);
    return 1;
  }
  std::vector<unsigned char> chunk(1u << 20, 0x5a);
  const double cpu0 = cpu_seconds();
  const Clock::time_point t0 = Clock::now();
  for (unsigned long i = 0; i < mib; ++i) {
    if (net_stream_write(stream, chunk.data(), chunk.size(), i + 1 == mib ? 1 : 0, &err) != 1) {
      std::fprintf(stderr, "net_bench_node: %s\n", err.message);
      return 1;
    }
  }
  // The sink ends its half once it has read everything: the stream closes.
  std::unique_lock<std::mutex> lock(sink->mu);
  sink->changed.wait(lock, [&] { return sink->closed; });
  std::printf("bytes %llu seconds %.3f cpu %.3f\n", static_cast<unsigned long long>(mib) << 20,
              seconds_since(t0), cpu_seconds() - cpu0);
  net_stream_free(stream);
  return 0;
}

// The receiving side ends its half at the sender's end.
void sink_data_serve(void* ctx, NetStream* stream, const unsigned char* b, std::size_t sz,
                     int end) {
  sink_data(ctx, stream, b, sz, end);
  if (end != 0) (void)net_stream_write(stream, nullptr, 0, 1, nullptr);
}

// The baseline's TLS context: TLS 1.3 with the nodes' suite, a certificate
// on both sides, any certificate accepted (the pipe measures bytes, not
// identities).
SSL_CTX* plain_context(bool server, const char* cert, const char* key) {
  SSL_CTX* ctx = SSL_CTX_new(server ? TLS_server_method() : TLS_client_method());
  if (ctx == nullptr) return nullptr;
  const bool ok = SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION) == 1 &&
                  SSL_CTX_set_ciphersuites(ctx, "TLS_AES_256_GCM_SHA384") == 1 &&
                  SSL_CTX_use_certificate_file(ctx, cert, SSL_FILETYPE_PEM) == 1 &&
                  SSL_CTX_use_PrivateKey_file(ctx, key, SSL_FILETYPE_PEM) == 1;
  if (!ok) {
    SSL_CTX_free(ctx);
    return nullptr;
  }
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, [](int, X509_STORE_CTX*) { return 1; });
  return ctx;
}

sockaddr_in ipv4_of(const char* ip, const char* port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(std::strtoul(port, nullptr, 10)));
  (void)inet_pton(AF_INET, ip, &a.sin_addr);
  return a;
}

// Serves connections one after another until standard input closes (a
// reader thread notices and ends the process).
int plain_serve(SSL_CTX* ctx, const sockaddr_in& at) {
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  const int one = 1;
  (void)setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (listener < 0 || bind(listener, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0 ||
      listen(listener, 4) != 0) {
    std::perror("net_bench_node: listen");
    return 1;
  }
  std::printf("listening\n");
  std::fflush(stdout);
  std::thread([] {
    while (std::getchar() != EOF) {
    }
    std::_Exit(0);
  }).detach();
  std::vector<unsigned char> buf(65536);
  for (;;) {
    const int fd = accept(listener, nullptr, nullptr);
    if (fd < 0) continue;
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    unsigned long long got = 0;
    double cpu_at = cpu_seconds();
    if (SSL_accept(ssl) == 1) {
      cpu_at = cpu_seconds();
      int n = 0;
      while ((n = SSL_read(ssl, buf.data(), static_cast<int>(buf.size()))) > 0) {
        got += static_cast<unsigned>(n);
      }
      const unsigned char done = 1;
      (void)SSL_write(ssl, &done, 1);
    }
    report_received(got, cpu_at);
    SSL_free(ssl);
    close(fd);
  }
}

// Sends MIB MiB and ends its half (shutdown of TCP's sending half after the
// bytes: the server reads to the end), then waits for the server's byte.
int plain_send(SSL_CTX* ctx, const sockaddr_in& at, unsigned long mib) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0 || connect(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) {
    std::perror("net_bench_node: connect");
    return 1;
  }
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  if (SSL_connect(ssl) != 1) {
    std::fprintf(stderr, "net_bench_node: the TLS handshake failed\n");
    return 1;
  }
  std::vector<unsigned char> chunk(1u << 20, 0x5a);
  const double cpu0 = cpu_seconds();
  const Clock::time_point t0 = Clock::now();
  for (unsigned long i = 0; i < mib; ++i) {
    if (SSL_write(ssl, chunk.data(), static_cast<int>(chunk.size())) <= 0) {
      std::fprintf(stderr, "net_bench_node: SSL_write failed\n");
      return 1;
    }
  }
  (void)SSL_shutdown(ssl);
  unsigned char done = 0;
  while (SSL_read(ssl, &done, 1) == 0 && SSL_get_error(ssl, 0) == SSL_ERROR_WANT_READ) {
  }
  std::printf("bytes %llu seconds %.3f cpu %.3f\n", static_cast<unsigned long long>(mib) << 20,
              seconds_since(t0), cpu_seconds() - cpu0);
  SSL_free(ssl);
  close(fd);
  return done == 1 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr,
                 "usage: net_bench_node serve|handshakes|send KEY.der ADDRESS [N]\n"
                 "       net_bench_node plain-serve|plain-send CERT.pem KEY.pem IPV4 PORT [MIB]\n");
    return 2;
  }
  const std::string mode = argv[1];
  if ((mode == "plain-serve" && argc == 6) || (mode == "plain-send" && argc == 7)) {
    SSL_CTX* ctx = plain_context(mode == "plain-serve", argv[2], argv[3]);
    if (ctx == nullptr) {
      std::fprintf(stderr, "net_bench_node: cannot set up TLS with %s and %s\n", argv[2], argv[3]);
      return 1;
    }
    const sockaddr_in at = ipv4_of(argv[4], argv[5]);
    const int status = mode == "plain-serve"
                           ? plain_serve(ctx, at)
                           : plain_send(ctx, at, std::strtoul(argv[6], nullptr, 10));
    SSL_CTX_free(ctx);
    return status;
  }
  std::ifstream in(argv[2], std::ios::binary);
  const std::vector<unsigned char> key((std::istreambuf_iterator<char>(in)),
                                       std::istreambuf_iterator<char>());
  NetHostOptions options{};
  options.identity_der = key.data();
  options.identity_der_sz = key.size();
  options.high_water = 1024;
  NetHost* host = nullptr;
  OsError err{};
  if (net_host_start(&options, &host, &err) != 1) {
    std::fprintf(stderr, "net_bench_node: %s\n", err.message);
    return 1;
  }
  Sink sink;
  NetProtocol p{};
  p.name = "sink/1";
  p.ctx = &sink;
  p.on_data = mode == "serve" ? sink_data_serve : sink_data;
  p.opt_on_open = mode == "serve" ? sink_open_serve : nullptr;
  p.opt_on_close = mode == "serve" ? sink_close_serve : sink_close;
  (void)net_host_add_protocol(host, &p, nullptr);
  int status = 0;
  if (mode == "serve") {
    char bound[NET_ADDRESS_TEXT_SIZE] = {};
    if (net_host_listen(host, argv[3], bound, sizeof bound, &err) != 1) {
      std::fprintf(stderr, "net_bench_node: %s\n", err.message);
      status = 1;
    } else {
      std::printf("%s\n", bound);
      std::fflush(stdout);
      while (std::getchar() != EOF) {
      }
    }
  } else if (mode == "handshakes" && argc == 5) {
    status = handshakes(host, argv[3], std::atof(argv[4]));
  } else if (mode == "send" && argc == 5) {
    status = send(host, &sink, argv[3], std::strtoul(argv[4], nullptr, 10));
  } else {
    status = 2;
  }
  net_host_stop(host);
  return status;
}
