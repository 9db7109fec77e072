// `zavu daemon`, as the serving program runs it: the node's HTTP gateway
// over its block store, its API, its peers and their block exchange.

#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cmd/zavu/api_commands.h"
#include "cmd/zavu/daemon_run.h"
#include "cmd/zavu/graph_common.h"
#include "cmd/zavu/zavu.h"
#include "zavu/api/client.h"
#include "zavu/api/server.h"
#include "zavu/commands/cli/output.h"
#include "zavu/commands/request.h"
#include "zavu/discovery/mdns.h"
#include "zavu/exchange/engine.h"
#include "zavu/gateway/filegraph_content.h"
#include "zavu/gateway/gateway.h"
#include "zavu/net/host.h"
#include "zavu/os/private_file.h"
#include "zavu/os/tar.h"

namespace {

const CommandEntry kTool = {"zavu", zavu_cmd_zavu_command_new, zavu_cmd_zavu_command_free};

// What the daemon holds while it runs, released in reverse order.
struct Daemon {
  GraphNode node;  // holding the repository's lock
  GatewayContent content;
  GatewayServer* server;
  ZavuApiHost api_host;
  ApiServer* api;
  NetHost* net;                          // the node's peers, on the network's own thread
  Discovery* discovery;                  // local discovery, while Discovery.MDNS.Enabled
  std::vector<std::string> swarm_bound;  // the addresses peers dial, as the host bound them
  FilegraphLocal exchange_local;         // the exchange's own batch over the block store
  ExchangeEngine* exchange;              // answers peers' wants, fetches what the node lacks
  // The exchange the gateway's responses fetch through, each in a session
  // of its own: null until the exchange is up, when they read the node's
  // store alone.
  std::atomic<ExchangeEngine*> gateway_exchange;
  unsigned fetch_timeout_ms;
  GatewayFilegraphFetch gateway_fetch;
  std::string api_file;    // <root>/api, while it exists
  std::string token_file;  // <root>/api.token, while it exists
};

int write_text(std::FILE* out, void* context, OsError* opt_error) {
  const auto* text = static_cast<const std::string*>(context);
  if (std::fputs(text->c_str(), out) < 0 || std::fputc('\n', out) < 0) {
    os_error_set_errno(opt_error, errno, "cannot write");
    return 0;
  }
  return 1;
}

// What a daemon killed before it could clean up left in the root: its API
// files (a client must not find them while this daemon starts) and the
// copies of trees it was importing for clients.
void clear_stale(const std::string& root) {
  unlink((root + "/" + API_ADDRESS_FILE).c_str());
  unlink((root + "/" + API_TOKEN_FILE).c_str());
  const int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  std::vector<std::string> stale;
  const int listing = dup(fd);
  if (DIR* dir = listing >= 0 ? fdopendir(listing) : nullptr) {
    while (const dirent* e = readdir(dir)) {
      if (std::strncmp(e->d_name, "api-staging.", 12) == 0) stale.emplace_back(e->d_name);
    }
    closedir(dir);
  }
  for (const std::string& name : stale) os_tar_remove(fd, name.c_str());
  close(fd);
}

// A session of the exchange for one gateway response, which ends with it;
// *handle null and the node's store when the exchange is not up.
const FilegraphStore* gateway_open(void* ctx, void** handle, OsError* opt_error) {
  auto* daemon = static_cast<Daemon*>(ctx);
  *handle = nullptr;
  ExchangeEngine* exchange = daemon->gateway_exchange.load();
  if (exchange == nullptr) return &daemon->node.local.store;
  ExchangeSession* session = nullptr;
  if (exchange_session_new(exchange, &daemon->node.local.store, daemon->fetch_timeout_ms, 0,
                           &session, opt_error) == 0) {
    return nullptr;
  }
  *handle = session;
  return exchange_session_store(session);
}

void gateway_read_ahead(void* /*ctx*/, void* handle) {
  if (handle != nullptr) exchange_session_prefetch(static_cast<ExchangeSession*>(handle), 1);
}

void gateway_ahead(void* /*ctx*/, void* handle, const CidBinary* cids, std::size_t cnt) {
  if (handle != nullptr) exchange_session_ahead(static_cast<ExchangeSession*>(handle), cids, cnt);
}

void gateway_close(void* /*ctx*/, void* handle) {
  exchange_session_free(static_cast<ExchangeSession*>(handle));
}

// Starts the API on Addresses.API and leaves its token and address in the
// root, the token first: a client that finds the address finds the token.
int start_api(Request* request, Daemon* daemon) {
  OsError* err = request->opt_error;
  const RepoConfig& config = daemon->node.base.repo.config;
  const std::string root = daemon->node.base.repo.path;
  char token[API_TOKEN_LEN + 1];
  if (api_token_new(token, sizeof token, err) == 0) return 0;
  daemon->api_host.tool = &kTool;
  daemon->api_host.root = root;
  daemon->api_host.store = daemon->node.base.store;
  ApiServerOptions options{};
  options.listen_address = config.addresses.api;
  options.token = token;
  options.handler = zavu_cmd_zavu_api_serve;
  options.route_check = zavu_cmd_zavu_api_route;
  options.handler_cls = &daemon->api_host;
  options.opt_allowed_origins = config.api.allowed_origins;
  options.allowed_origin_cnt = static_cast<std::size_t>(config.api.num_allowed_origins);
  if (api_server_start(&options, &daemon->api, err) == 0) {
    os_error_prefix(err, "cannot start the API (Addresses.API)");
    explicit_bzero(token, sizeof token);
    return 0;
  }
  const std::string token_text(token);
  explicit_bzero(token, sizeof token);
  const std::string address = api_server_address(daemon->api);
  daemon->token_file = root + "/" + API_TOKEN_FILE;
  if (os_private_file_write(daemon->token_file.c_str(), OS_PRIVATE_FILE_REPLACE, write_text,
                            const_cast<std::string*>(&token_text), err) == 0) {
    daemon->token_file.clear();
    return 0;
  }
  daemon->api_file = root + "/" + API_ADDRESS_FILE;
  if (os_private_file_write(daemon->api_file.c_str(), OS_PRIVATE_FILE_REPLACE, write_text,
                            const_cast<std::string*>(&address), err) == 0) {
    daemon->api_file.clear();
    return 0;
  }
  return 1;
}

// The network's events, one line each on standard error: refusals, peers
// that broke the protocol, bootstrap peers that did not answer.
void log_network(void*, const char* line) { std::fprintf(stderr, "swarm: %s\n", line); }

// Addresses set aside for documentation, which no node holds: the default
// Bootstrap list is made of them, and a network that answers there (a
// sandbox's interceptor) is not one a node should talk to. They are never
// dialed at start.
bool documentation_address(const char* text) {
  static const char* const kRanges[] = {"/ip4/192.0.2.0/ipcidr/24", "/ip4/198.51.100.0/ipcidr/24",
                                        "/ip4/203.0.113.0/ipcidr/24", "/ip6/2001:db8::/ipcidr/32"};
  NetAddress address{};
  if (net_address_parse(text, &address, nullptr) == 0) return false;
  for (const char* range : kRanges) {
    NetFilter filter{};
    if (net_filter_parse(range, &filter, nullptr) == 1 &&
        net_filter_match(&filter, &address) == 1) {
      return true;
    }
  }
  return false;
}

// Starts the node's peers: dials every Bootstrap address (and again with
// backoff while below the low-water mark) and listens on every
// Addresses.Swarm address, saying where.
int start_network(Request* request, Daemon* daemon) {
  OsError* err = request->opt_error;
  const RepoConfig& config = daemon->node.base.repo.config;
  std::vector<const char*> bootstrap;
  for (int i = 0; i < config.peer_addresses.num_peers; ++i) {
    const ZAVUAddr* peer = config.peer_addresses.peers[i];
    if (peer == nullptr || peer->entire_string == nullptr) continue;
    if (documentation_address(peer->entire_string)) {
      std::fprintf(stderr,
                   "swarm: bootstrap %s: a documentation address (RFC 5737, RFC 3849), which no "
                   "node holds: not dialed\n",
                   peer->entire_string);
      continue;
    }
    bootstrap.push_back(peer->entire_string);
  }
  NetHostOptions options{};
  options.identity_der = reinterpret_cast<const unsigned char*>(config.identity.private_key.der);
  options.identity_der_sz = config.identity.private_key.der_length;
  options.opt_bootstrap = bootstrap.data();
  options.bootstrap_cnt = bootstrap.size();
  options.opt_filters = config.swarm.addr_filters;
  options.filter_cnt = static_cast<std::size_t>(config.swarm.num_addr_filters);
  options.low_water = config.swarm.low_water;
  options.high_water = config.swarm.high_water;
  options.half_open_max = config.swarm.half_open;
  options.opt_log = log_network;
  if (net_host_start(&options, &daemon->net, err) == 0) {
    os_error_prefix(err, "cannot start the network");
    return 0;
  }
  daemon->api_host.net = daemon->net;
  if (filegraph_local_init(&daemon->exchange_local, daemon->node.base.store, err) == 0) return 0;
  ExchangeOptions exchange{};
  exchange.host = daemon->net;
  exchange.store = &daemon->exchange_local.store;
  exchange.opt_log = log_network;
  if (exchange_start(&exchange, &daemon->exchange, err) == 0) {
    os_error_prefix(err, "cannot start the block exchange");
    return 0;
  }
  daemon->api_host.exchange = daemon->exchange;
  const SwarmAddresses& swarm = config.addresses.swarm;
  for (int i = 0; i < swarm.num_addresses; ++i) {
    char bound[NET_ADDRESS_TEXT_SIZE] = {};
    OsError failed{};
    if (net_host_listen(daemon->net, swarm.addresses[i], bound, sizeof bound, &failed) == 0) {
      // A machine without IPv6 still serves the IPv4 address of the defaults.
      if (failed.errno_value == EAFNOSUPPORT) {
        if (cli_say(request, "note: %s", failed.message) == 0) return 0;
        continue;
      }
      if (err != nullptr) *err = failed;
      os_error_prefix(err, "cannot listen for peers (Addresses.Swarm)");
      return 0;
    }
    if (cli_say(request, "swarm listening on %s", bound) == 0) return 0;
    daemon->api_host.listen_addrs += std::string(bound) + "\n";
    daemon->swarm_bound.emplace_back(bound);
  }
  return 1;
}

void log_discovery(void*, const char* line) { std::fprintf(stderr, "discovery: %s\n", line); }

// A peer that local discovery found, dialed through the host (its peer id
// checked in the handshake, its limits and filters applied); a link-local
// address through the interface it was found on.
int dial_discovered(void* context, const char* address, unsigned scope_id) {
  auto* daemon = static_cast<Daemon*>(context);
  NetPeerInfo who{};
  OsError error{};
  if (net_host_connect_via(daemon->net, address, scope_id, 0, &who, &error) == 0) {
    std::fprintf(stderr, "discovery: dial %s: %s\n", address, error.message);
    return 0;
  }
  return 1;
}

// Starts local discovery on the swarm's interfaces when Discovery.MDNS.Enabled.
int start_discovery(Daemon* daemon) {
  const MDNS& mdns = daemon->node.base.repo.config.discovery.mdns;
  if (mdns.enabled == 0) return 1;
  std::vector<const char*> addresses;
  for (const std::string& a : daemon->swarm_bound) addresses.push_back(a.c_str());
  DiscoveryOptions options{};
  options.peer_id = net_host_peer_id(daemon->net);
  options.addresses = addresses.data();
  options.address_cnt = addresses.size();
  options.interval_s = mdns.interval > 0 ? static_cast<unsigned>(mdns.interval) : 0;
  options.dial = dial_discovered;
  options.dial_ctx = daemon;
  options.opt_log = log_discovery;
  OsError error{};
  if (discovery_start(&options, &daemon->discovery, &error) == 0) {
    // A node whose swarm listens on loopback alone has no link to discover
    // on: it runs without, as it would with discovery disabled.
    std::fprintf(stderr, "discovery: off: %s\n", error.message);
  }
  return 1;
}

void daemon_close(Daemon* daemon) {
  // The address goes first, so no client picks a token that is going.
  if (!daemon->api_file.empty()) unlink(daemon->api_file.c_str());
  if (!daemon->token_file.empty()) unlink(daemon->token_file.c_str());
  // Fetches waiting for peers fail first, so that no request holds up the stop.
  exchange_stop(daemon->exchange);
  api_server_stop(daemon->api, API_STOP_GRACE_MS);
  daemon->api = nullptr;
  daemon->api_host.net = nullptr;
  discovery_stop(daemon->discovery);
  daemon->discovery = nullptr;
  // The gateway's responses end their sessions as they are released.
  gateway_stop(daemon->server, GATEWAY_STOP_GRACE_MS);
  daemon->server = nullptr;
  daemon->gateway_exchange = nullptr;
  net_host_stop(daemon->net);
  daemon->net = nullptr;
  daemon->api_host.exchange = nullptr;
  exchange_free(daemon->exchange);
  daemon->exchange = nullptr;
  filegraph_local_free(&daemon->exchange_local);
  graph_node_close(&daemon->node);
}

}  // namespace

int zavu_cmd_zavu_daemon_run(Request* request) {
  OsError* err = request->opt_error;
  // The daemon serves many requests at once, each on its own thread: with
  // an arena per thread (glibc's default, up to 8 per core) memory that one
  // request freed is not reused by the next. Measured with 64 adds of 1 MiB
  // at once through the API (bench/api_bench): VmHWM 168 MiB with the
  // default, 121 MiB with 2 arenas.
  mallopt(M_ARENA_MAX, 2);

  // SIGINT and SIGTERM are taken by sigwait below; blocked before the
  // gateway starts its threads, which inherit the mask, so that no thread of
  // the HTTP library is interrupted by them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  sigset_t previous;
  pthread_sigmask(SIG_BLOCK, &stop, &previous);

  // The lock is held for the whole run, so that commands that change the
  // repository wait for the daemon to stop; its file names this process.
  Daemon daemon{};
  daemon.api = nullptr;
  daemon.net = nullptr;
  daemon.discovery = nullptr;
  int ok = graph_node_open(request, "the daemon", &daemon.node);
  if (ok) clear_stale(daemon.node.base.repo.path);
  const RepoConfig& config = daemon.node.base.repo.config;
  if (ok && config.gateway.writable != 0) {
    ok = cli_say(request,
                 "note: Gateway.Writable is true, but this gateway only reads: writes get 405");
  }
  if (ok) {
    daemon.fetch_timeout_ms = static_cast<unsigned>(config.exchange.fetch_timeout) * 1000u;
    daemon.gateway_fetch = {&daemon, gateway_open, gateway_read_ahead, gateway_ahead,
                            gateway_close};
    gateway_filegraph_content_fetching(&daemon.gateway_fetch, &daemon.content);
    GatewayOptions options{};
    options.listen_address = config.addresses.gateway;
    options.opt_root_redirect = config.gateway.root_redirect;
    options.opt_headers = &config.gateway.http_headers;
    options.use_subdomains = config.gateway.use_subdomains;
    options.opt_public_hosts = config.gateway.public_gateways;
    options.public_host_cnt = static_cast<unsigned>(config.gateway.num_public_gateways);
    ok = gateway_start(&options, &daemon.content, &daemon.server, err);
    if (!ok) os_error_prefix(err, "cannot start the gateway (Addresses.Gateway)");
  }
  ok = ok && start_network(request, &daemon) && start_discovery(&daemon);
  if (ok) daemon.gateway_exchange = daemon.exchange;
  ok = ok && start_api(request, &daemon);
  ok = ok && cli_say(request, "gateway listening on %s", gateway_url(daemon.server)) &&
       cli_say(request, "API listening on %s", api_server_url(daemon.api)) &&
       cli_say(request, "daemon ready");
  if (ok && request->out_stream != nullptr && std::fflush(request->out_stream) != 0) {
    os_error_set_errno(err, errno, "cannot write to standard output");
    ok = 0;
  }
  if (ok) {
    int signal_number = 0;
    sigwait(&stop, &signal_number);
    ok = cli_say(request, "received %s, stopping", signal_number == SIGINT ? "SIGINT" : "SIGTERM");
  }
  daemon_close(&daemon);
  if (ok) ok = cli_say(request, "daemon stopped");
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return ok;
}
