// `zavu swarm`: the running node's peers, through the daemon's API.

#include "zavu/cmd/zavu/swarm.h"

#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>

#include "zavu/commands/cli/output.h"
#include "zavu/commands/cli/parse.h"
#include "zavu/commands/context.h"
#include "zavu/commands/request.h"
#include "zavu/net/host.h"

namespace {

// The daemon's host, or null with the reason: the swarm lives in the daemon.
NetHost* host_of(Request* request) {
  // A missing context and a context without a host are treated alike. The host is borrowed: the
  // commands below use it and do not free it.
  NetHost* host =
      request->invoc_context != nullptr ? request->invoc_context->opt_net_host : nullptr;
  if (host == nullptr) {
    os_error_set(request->opt_error, 0,
                 "the node is not running: start it with 'zavu daemon', whose peers these are");
  }
  return host;
}

// "1.5s", "12m3s", "2h0m": an age for people.
std::string age_text(std::uint64_t ms) {
  // The parts are cut off, not rounded. 1590 ms gives s = 1 and 590 / 100 = 5, so "1.5s"; 59999 ms
  // is still "59.9s"; 723000 ms gives 723 s, so "12m3s"; 7265000 ms gives 7265 s, so "2h1m", its 5
  // seconds dropped.
  const std::uint64_t s = ms / 1000;
  char text[32];
  if (s < 60) {
    std::snprintf(text, sizeof text, "%llu.%llus", static_cast<unsigned long long>(s),
                  static_cast<unsigned long long>(ms % 1000 / 100));
  } else if (s < 3600) {
    std::snprintf(text, sizeof text, "%llum%llus", static_cast<unsigned long long>(s / 60),
                  static_cast<unsigned long long>(s % 60));
  } else {
    std::snprintf(text, sizeof text, "%lluh%llum", static_cast<unsigned long long>(s / 3600),
                  static_cast<unsigned long long>(s % 3600 / 60));
  }
  return text;
}

// Takes a list of the peers from the host, prints a line for each, and with --verbose adds the
// counters. The list belongs to this function once net_host_peers succeeds.
int peers_run(Request* request) {
  NetHost* host = host_of(request);
  if (host == nullptr) return 0;
  NetPeerInfo* peers = nullptr;
  std::size_t cnt = 0;
  if (net_host_peers(host, &peers, &cnt, request->opt_error) == 0) return 0;
  int ok = 1;
  // A failed write ends the loop through `ok`, not by a return, so that the list is still freed
  // below.
  for (std::size_t i = 0; ok && i < cnt; ++i) {
    const NetPeerInfo& p = peers[i];
    // The round-trip time is kept in microseconds and shown in milliseconds: 1234 prints as
    // "1.234ms".
    ok =
        cli_say(request, "%s %s age=%s in=%llu out=%llu rtt=%.3fms", p.address,
                p.direction == NET_OUTBOUND ? "outbound" : "inbound", age_text(p.age_ms).c_str(),
                static_cast<unsigned long long>(p.bytes_in),
                static_cast<unsigned long long>(p.bytes_out), static_cast<double>(p.rtt_us) / 1000);
  }
  std::free(peers);
  // options[0] is --verbose by its position in peers_new; an option put before it there would
  // change what is read here. The counters are skipped when a peer line could not be written.
  if (ok && request->cmd.options[0]->default_bool_val != 0) {
    NetHostStats s{};
    (void)net_host_stats(host, &s);
    const auto n = [](std::uint64_t v) { return static_cast<unsigned long long>(v); };
    // One chain, so the first line that fails stops the rest and makes the command fail. The
    // counters come from a separate call after the peer list, so on a busy node they need not
    // agree with the lines above.
    ok = cli_say(request, "connections: %llu, handshakes in progress: %llu", n(s.connections),
                 n(s.half_open)) &&
         cli_say(request, "accepted: %llu, dialed: %llu, established: %llu", n(s.accepted),
                 n(s.dialed), n(s.established)) &&
         cli_say(request,
                 "refused: %llu failed handshakes, %llu timed out, %llu over the handshake limit, "
                 "%llu over the connection limit, %llu filtered",
                 n(s.handshake_failed), n(s.handshake_timeout), n(s.refused_half_open),
                 n(s.refused_limit), n(s.refused_filtered)) &&
         cli_say(request, "closed: %llu for breaking the protocol, %llu idle, %llu duplicates",
                 n(s.protocol_errors), n(s.idle_closed), n(s.duplicates_closed)) &&
         cli_say(request, "frames: %llu in, %llu out", n(s.frames_in), n(s.frames_out));
  }
  return ok;
}

// Connects through the daemon's host and reports `who`, which the call fills in, so the line names
// the peer that answered and not just the address that was typed.
int connect_run(Request* request) {
  NetHost* host = host_of(request);
  if (host == nullptr) return 0;
  int count = 0;
  // words[0] is used below without a look at `count`, so connect_new must keep the address a
  // required argument.
  const char* const* words = cli_argument_values(request, 0, &count);
  NetPeerInfo who{};
  if (net_host_connect(host, words[0], 0, &who, request->opt_error) == 0) return 0;
  return cli_say(request, "connected to %s at %s", who.peer_id, who.address);
}

// Repeats the peer id as it was typed, since net_host_disconnect hands back nothing but success or
// failure. As in connect_run, words[0] relies on the argument being required.
int disconnect_run(Request* request) {
  NetHost* host = host_of(request);
  if (host == nullptr) return 0;
  int count = 0;
  const char* const* words = cli_argument_values(request, 0, &count);
  if (net_host_disconnect(host, words[0], request->opt_error) == 0) return 0;
  return cli_say(request, "disconnected from %s", words[0]);
}

// The host returns all the addresses as one text, which is written as it stands and then freed
// here.
int addrs_run(Request* request) {
  NetHost* host = host_of(request);
  if (host == nullptr) return 0;
  char* text = nullptr;
  if (net_host_addrs(host, &text, request->opt_error) == 0) return 0;
  // Without an output stream there is nothing to write, and that counts as success. fputs does not
  // interpret the text, so a % in it would do no harm.
  const int ok = request->out_stream == nullptr || std::fputs(text, request->out_stream) >= 0;
  std::free(text);
  if (!ok) os_error_set_errno(request->opt_error, errno, "cannot write to standard output");
  return ok;
}

// Defines the command with no arguments and one option; the option's slot can be filled only after
// the definition has succeeded.
int peers_new(Command* cmd) {
  if (commands_command_define(
          cmd, "List the connected peers.",
          "\nOne line per connection, oldest first: the peer's address with its id\n"
          "(/ip4/A/tcp/P/zavu/<peer id>), inbound or outbound, its age, the frame\n"
          "bytes received and sent, and the last ping's round-trip time. --verbose\n"
          "adds the node's connection counters: refusals and closes by reason.",
          peers_run, 0, 1) == 0) {
    return 0;
  }
  return commands_command_option_define(cmd->options[0], "verbose", "v", boolean,
                                        "Also print the connection counters");
}

// One argument, no options. The argument is set up after the definition, which is given the number
// of slots.
int connect_new(Command* cmd) {
  if (commands_command_define(
          cmd, "Connect to a peer and say who answered.",
          "\nDials ADDRESS (/ip4/A/tcp/P or /ip6/A/tcp/P, with /zavu/<peer id> to\n"
          "insist on that peer) and waits for the handshake, at most 10 seconds.\n"
          "With a peer id, a node that proves another id is refused:\n"
          "\"the peer at ... is <id>, not <id>\".",
          connect_run, 1, 0) == 0) {
    return 0;
  }
  return commands_argument_init(cmd->arguments[0], "address", 1, 0, "The peer's address");
}

// Built like connect_new; the one argument is what disconnect_run reads as words[0].
int disconnect_new(Command* cmd) {
  if (commands_command_define(cmd, "Close the connection with a peer.",
                              "\nCloses the connection with PEER-ID gracefully.", disconnect_run, 1,
                              0) == 0) {
    return 0;
  }
  return commands_argument_init(cmd->arguments[0], "peer-id", 1, 0, "The peer's id");
}

int addrs_new(Command* cmd) {
  return commands_command_define(cmd, "List the addresses the node listens on.",
                                 "\nOne line per Addresses.Swarm entry, as peers dial it:\n"
                                 "/ip4/HOST/tcp/PORT/zavu/<peer id>, with the port that was bound.",
                                 addrs_run, 0, 0);
}

// Returns 1 whatever happens, to fit the int-returning free function that a CommandEntry holds.
int free_command(Command* cmd) {
  commands_command_free(cmd);
  return 1;
}

// Must outlive the command that points to it, hence a constant at namespace scope. A subcommand
// added here appears under `zavu swarm` without further changes, as the count is taken from the
// table.
const CommandEntry kSwarmCommands[] = {
    {"peers", peers_new, free_command},
    {"connect", connect_new, free_command},
    {"disconnect", disconnect_new, free_command},
    {"addrs", addrs_new, free_command},
};

}  // namespace

// Only groups the subcommands: the run hook is null, and the host is looked up by each subcommand
// when it runs, so building the command needs no daemon.
int zavu_cmd_zavu_swarm_command_new(Command* cmd) {
  cmd->children = kSwarmCommands;
  cmd->child_count = static_cast<int>(std::size(kSwarmCommands));
  return commands_command_define(cmd, "The running node's peers.",
                                 "\nThe connections of the node's daemon with other nodes: list\n"
                                 "them, open and close one, show where the node listens.",
                                 nullptr, 0, 0);
}

int zavu_cmd_zavu_swarm_command_free(Command* cmd) {
  commands_command_free(cmd);
  return 1;
}
