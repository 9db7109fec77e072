// `zavu daemon`: the node's HTTP gateway over its block store.

#include "zavu/cmd/zavu/daemon.h"

#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "zavu/commands/cli/output.h"
#include "zavu/commands/cli/root.h"
#include "zavu/commands/context.h"
#include "zavu/commands/request.h"
#include "zavu/filegraph/local.h"
#include "zavu/gateway/filegraph_content.h"
#include "zavu/gateway/gateway.h"
#include "zavu/os/lock.h"
#include "zavu/repo/blockstore/blockstore.h"
#include "zavu/repo/fsrepo/fs_repo.h"

namespace {

// What the daemon holds while it runs, released in reverse order.
struct Daemon {
  OsLock lock;
  FSRepo repo;
  bool repo_open;
  BlockStore* blocks;
  FilegraphLocal local;
  GatewayContent content;
  GatewayServer* server;
};

void daemon_close(Daemon* daemon) {
  gateway_stop(daemon->server, GATEWAY_STOP_GRACE_MS);
  daemon->server = nullptr;
  filegraph_local_free(&daemon->local);
  blockstore_close(daemon->blocks);
  daemon->blocks = nullptr;
  if (daemon->repo_open) fs_repo_free(&daemon->repo);
  daemon->repo_open = false;
  os_lock_release(&daemon->lock);
}

// Takes the lock, reads the config and opens the store.
int daemon_open(Request* request, Daemon* daemon) {
  OsError* err = request->opt_error;
  const char* root = request->invoc_context->config_root;
  // The lock is held for the whole run, so that commands that change the
  // repository wait for the daemon to stop; its file names this process.
  if (fs_repo_lock(root, "the daemon", 0, &daemon->lock, err) == 0) return 0;
  if (fs_repo_open(root, &daemon->repo, err) == 0) return 0;
  daemon->repo_open = true;
  BlockStoreSettings settings{};
  return blockstore_settings_from_datastore(&daemon->repo.config.datastore, &settings, err) &&
         blockstore_open(&settings, &daemon->blocks, err) &&
         filegraph_local_init(&daemon->local, daemon->blocks, err);
}

int daemon_run(Request* request) {
  OsError* err = request->opt_error;
  if (cli_find_repository(request) == 0) return 0;

  // SIGINT and SIGTERM are taken by sigwait below; blocked before the
  // gateway starts its threads, which inherit the mask, so that no thread of
  // the HTTP library is interrupted by them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  sigset_t previous;
  pthread_sigmask(SIG_BLOCK, &stop, &previous);

  Daemon daemon{};
  int ok = daemon_open(request, &daemon);
  const RepoConfig& config = daemon.repo.config;
  if (ok && config.gateway.writable != 0) {
    ok = cli_say(request,
                 "note: Gateway.Writable is true, but this gateway only reads: writes get 405");
  }
  if (ok) {
    gateway_filegraph_content(&daemon.local.store, &daemon.content);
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
  cmd->help_text.tagline = "Run the node: serve the local store over HTTP.";
  cmd->help_text.short_description =
      "\nServes every file and directory of the local store over HTTP at the\n"
      "config's Addresses.Gateway (\"/ip4/A/tcp/P\" or \"/ip6/A/tcp/P\"; port 0 picks\n"
      "a free port), as http://HOST:PORT/zavu/<cid>[/<path>], with the headers of\n"
      "Gateway.HTTPHeaders and \"/\" redirected to Gateway.RootRedirect when set.\n"
      "Prints the address it listens on, then \"daemon ready\", and runs until\n"
      "SIGINT (Ctrl-C) or SIGTERM. While it runs it holds the repository: other\n"
      "commands that use the store are refused.";
  cmd->argument_count = 0;
  cmd->option_count = 0;
  if (commands_command_init(cmd) == 0) return 0;
  cmd->run = daemon_run;
  return 1;
}

int zavu_cmd_zavu_daemon_command_free(Command* cmd) {
  commands_command_free(cmd);
  return 1;
}
