// The server of the gateway's load benchmark (bench/gateway_load): the
// gateway over content held in memory, or, as the baseline, the HTTP library
// alone answering every request with the same bytes from memory.
//
//   gateway_bench_server [--baseline] [--threads N]
//
// Prints one line, "<url> <cid of a 1 KiB file> <cid of a 1 GiB file>", then
// serves until SIGINT or SIGTERM and exits 0. The 1 GiB file is generated
// as it is read (byte i is i % 251), so it takes no memory. The baseline
// answers any path: a path ending in "/big" with 1 GiB, anything else with
// 1 KiB.

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "gateway_fake_content.h"
#include "zavu/gateway/gateway.h"

namespace {

constexpr std::uint64_t kSmall = 1024;
constexpr std::uint64_t kBig = std::uint64_t{1} << 30;

char g_small[kSmall];

ssize_t baseline_read(void*, std::uint64_t pos, char* buf, size_t max) {
  const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(max, kBig - pos));
  FakeContent::pattern_into(pos, reinterpret_cast<unsigned char*>(buf), n);
  return static_cast<ssize_t>(n);
}

char g_seen;

MHD_Result baseline_request(void*, MHD_Connection* connection, const char* url, const char*,
                            const char*, const char*, size_t* upload_size, void** con_cls) {
  if (*con_cls == nullptr) {
    *con_cls = &g_seen;
    return MHD_YES;
  }
  if (*upload_size != 0) {
    *upload_size = 0;
    return MHD_YES;
  }
  MHD_Response* response =
      std::string_view(url).ends_with("/big")
          ? MHD_create_response_from_callback(kBig, GATEWAY_CHUNK_SIZE, baseline_read, nullptr,
                                              nullptr)
          : MHD_create_response_from_buffer(kSmall, g_small, MHD_RESPMEM_PERSISTENT);
  const MHD_Result queued = MHD_queue_response(connection, MHD_HTTP_OK, response);
  MHD_destroy_response(response);
  return queued;
}

}  // namespace

int main(int argc, char** argv) {
  bool baseline = false;
  unsigned threads = GATEWAY_DEFAULT_THREADS;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--baseline") {
      baseline = true;
    } else if (arg == "--threads" && i + 1 < argc) {
      threads = static_cast<unsigned>(std::atoi(argv[++i]));
    } else {
      std::fprintf(stderr, "usage: gateway_bench_server [--baseline] [--threads N]\n");
      return 2;
    }
  }
  // The signals are taken by sigwait below, in every thread the servers start.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  FakeContent content;
  const std::string small = content.add_file(FakeContent::pattern(0, kSmall));
  const std::string big = content.add_pattern_file(kBig);
  std::memcpy(g_small, FakeContent::pattern(0, kSmall).data(), kSmall);

  GatewayServer* server = nullptr;
  MHD_Daemon* daemon = nullptr;
  if (baseline) {
    sockaddr_in loopback{};
    loopback.sin_family = AF_INET;
    loopback.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    daemon = MHD_start_daemon(
        MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL, 0, nullptr, nullptr, baseline_request,
        nullptr, MHD_OPTION_SOCK_ADDR, &loopback, MHD_OPTION_THREAD_POOL_SIZE, threads,
        MHD_OPTION_CONNECTION_MEMORY_LIMIT, GATEWAY_CONNECTION_BUFFER, MHD_OPTION_END);
    if (daemon == nullptr) {
      std::fprintf(stderr, "gateway_bench_server: the HTTP library did not start\n");
      return 1;
    }
    const MHD_DaemonInfo* info = MHD_get_daemon_info(daemon, MHD_DAEMON_INFO_BIND_PORT);
    std::printf("http://127.0.0.1:%u %s %s\n", static_cast<unsigned>(info->port), small.c_str(),
                big.c_str());
  } else {
    GatewayOptions options{};
    options.listen_address = "/ip4/127.0.0.1/tcp/0";
    options.thread_cnt = threads;
    options.accept_any_host = 1;
    OsError error{};
    if (gateway_start(&options, &content.content(), &server, &error) != 1) {
      std::fprintf(stderr, "gateway_bench_server: %s\n", error.message);
      return 1;
    }
    std::printf("%s %s %s\n", gateway_url(server), small.c_str(), big.c_str());
  }
  std::fflush(stdout);

  int signal_number = 0;
  sigwait(&stop, &signal_number);
  if (server != nullptr) gateway_stop(server, GATEWAY_STOP_GRACE_MS);
  if (daemon != nullptr) MHD_stop_daemon(daemon);
  return 0;
}
