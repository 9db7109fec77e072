// `zavu daemon`: its definition and help, shared by the tool and the
// serving program; each links its own run hook (cmd/zavu/daemon_run.h).

#include "cmd/zavu/daemon_run.h"
#include "zavu/cmd/zavu/daemon.h"

// Defines the command and returns 1, or 0 when the definition is refused. The run hook is only
// named here: whichever definition the program links decides whether the command serves in this
// process image or first replaces it, so the help text has to hold for both.
int zavu_cmd_zavu_daemon_command_new(Command* cmd) {
  // The two closing zeros declare no arguments and no options. `get` passes 1 and 3 there and must
  // then initialise one argument and three options; here nothing is left to fill in after the
  // call.
  if (commands_command_define(
          cmd, "Run the node: serve the local store over HTTP.",
          "\nServes every file and directory of the local store over HTTP at the\n"
          "config's Addresses.Gateway (\"/ip4/A/tcp/P\" or \"/ip6/A/tcp/P\"; port 0 picks\n"
          "a free port), as http://HOST:PORT/zavu/<cid>[/<path>], with the headers of\n"
          "Gateway.HTTPHeaders and \"/\" redirected to Gateway.RootRedirect when set.\n"
          "Prints the address it listens on, then \"daemon ready\", and runs until\n"
          "SIGINT (Ctrl-C) or SIGTERM. It also serves the node's HTTP API at\n"
          "Addresses.API, through which every other command of the tool runs while\n"
          "the daemon holds the repository: it leaves the API's address in <root>/api\n"
          "and a fresh token that every request must carry in <root>/api.token\n"
          "(readable only by the node's owner), and removes both when it stops.\n"
          "It meets other nodes: it listens for peers on every Addresses.Swarm\n"
          "address, saying \"swarm listening on /ip4/HOST/tcp/PORT/zavu/<peer id>\",\n"
          "dials every Bootstrap address, again with backoff while it has fewer than\n"
          "Swarm.ConnMgr.LowWater (8) connections, holds at most HighWater (256) and\n"
          "HalfOpen (64) handshakes at once, neither dials nor accepts addresses in\n"
          "Swarm.AddrFilters, and logs refused and broken connections on standard\n"
          "error (zavu swarm shows its peers). With Discovery.MDNS.Enabled it\n"
          "announces itself by multicast DNS as <peer id>._zavu._udp.local on the\n"
          "interfaces of its swarm addresses (not loopback), asks for other nodes\n"
          "every Discovery.MDNS.Interval seconds and dials those it finds.",
          zavu_cmd_zavu_daemon_run, 0, 0) == 0) {
    return 0;
  }
  // Whatever nonzero value the definition gave, the caller sees exactly 1.
  return 1;
}

// Counterpart of the constructor above. It returns 1 whatever happens, so a caller learns nothing
// from the result.
int zavu_cmd_zavu_daemon_command_free(Command* cmd) {
  commands_command_free(cmd);
  return 1;
}
