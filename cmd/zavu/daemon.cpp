// `zavu daemon`: the node's HTTP gateway over its block store.

#include "zavu/cmd/zavu/daemon.h"

#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "cmd/zavu/graph_common.h"
#include "zavu/commands/cli/output.h"
#include "zavu/commands/request.h"
#include "zavu/gateway/filegraph_content.h"
#include "zavu/gateway/gateway.h"

namespace {

// What the daemon holds while it runs, released in reverse order.
struct Daemon {
  GraphNode node;  // holding the repository's lock
  GatewayContent content;
  GatewayServer* server;
};

void daemon_close(Daemon* daemon) {
  gateway_stop(daemon->server, GATEWAY_STOP_GRACE_MS);
  daemon->server = nullptr;
  graph_node_close(&daemon->node);
}

int daemon_run(Request* request) {
  OsError* err = request->opt_error;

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
  int ok = graph_node_open(request, "the daemon", &daemon.node);
  const RepoConfig& config = daemon.node.base.repo.config;
  if (ok && config.gateway.writable != 0) {
    ok = cli_say(request,
                 "note: Gateway.Writable is true, but this gateway only reads: writes get 405");
  }
  if (ok) {
    gateway_filegraph_content(&daemon.node.local.store, &daemon.content);
    GatewayOptions options{};
    options.listen_address = config.addresses.gateway;
    options.opt_root_redirect = config.gateway.root_redirect;
    options.opt_headers = &config.gateway.http_headers;
    ok = gateway_start(&options, &daemon.content, &daemon.server, err);
    if (!ok) os_error_prefix(err, "cannot start the gateway (Addresses.Gateway)");
  }
  ok = ok && cli_say(request, "gateway listening on %s", gateway_url(daemon.server)) &&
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

}  // namespace

int zavu_cmd_zavu_daemon_command_new(Command* cmd) {
  if (commands_command_define(
          cmd, "Run the node: serve the local store over HTTP.",
          "\nServes every file and directory of the local store over HTTP at the\n"
          "config's Addresses.Gateway (\"/ip4/A/tcp/P\" or \"/ip6/A/tcp/P\"; port 0 picks\n"
          "a free port), as http://HOST:PORT/zavu/<cid>[/<path>], with the headers of\n"
          "Gateway.HTTPHeaders and \"/\" redirected to Gateway.RootRedirect when set.\n"
          "Prints the address it listens on, then \"daemon ready\", and runs until\n"
          "SIGINT (Ctrl-C) or SIGTERM. While it runs it holds the repository: other\n"
          "commands that use the store are refused.",
          daemon_run, 0, 0) == 0) {
    return 0;
  }
  return 1;
}

int zavu_cmd_zavu_daemon_command_free(Command* cmd) {
  commands_command_free(cmd);
  return 1;
}
