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
//       ends it and waits for the end; prints "bytes N seconds S".
// KEY.der is the PKCS#1 DER of an RSA key, as the config holds it.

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
};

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
  std::printf("bytes %llu seconds %.3f\n", static_cast<unsigned long long>(mib) << 20,
              seconds_since(t0));
  net_stream_free(stream);
  return 0;
}

// The receiving side ends its half at the sender's end.
void sink_data_serve(void* ctx, NetStream* stream, const unsigned char* b, std::size_t sz,
                     int end) {
  sink_data(ctx, stream, b, sz, end);
  if (end != 0) (void)net_stream_write(stream, nullptr, 0, 1, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: net_bench_node serve|handshakes|send KEY.der ADDRESS [N]\n");
    return 2;
  }
  const std::string mode = argv[1];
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
  p.opt_on_close = sink_close;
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
