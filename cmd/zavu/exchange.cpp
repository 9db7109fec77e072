// `zavu exchange`: the running node's block exchange, through the daemon's API.

#include "zavu/cmd/zavu/exchange.h"

#include <cstdlib>
#include <iterator>

#include "zavu/commands/cli/output.h"
#include "zavu/commands/context.h"
#include "zavu/commands/request.h"
#include "zavu/exchange/engine.h"

namespace {

// The cast is needed for %llu: a variadic call does not convert its arguments, and uint64_t is
// unsigned long, not unsigned long long, on common 64-bit Linux systems.
unsigned long long n(std::uint64_t v) { return static_cast<unsigned long long>(v); }

// Prints the totals, then one line per peer, from a single exchange_stats call. Returns 0 when
// there is no engine, the counters cannot be had or a line cannot be written.
int stat_run(Request* request) {
  ExchangeEngine* engine =
      request->invoc_context != nullptr ? request->invoc_context->opt_exchange : nullptr;
  if (engine == nullptr) {
    os_error_set(request->opt_error, 0,
                 "the node is not running: start it with 'zavu daemon', whose exchange this is");
    return 0;
  }
  // exchange_stats fills all three. A failure returns at once without freeing peers, so this
  // relies on no array being handed over together with a 0.
  ExchangeStats s{};
  ExchangePeerStats* peers = nullptr;
  std::size_t cnt = 0;
  if (exchange_stats(engine, &s, &peers, &cnt, request->opt_error) == 0) return 0;
  // The && chain stops at the first line that cannot be written, and ok then keeps the peer loop
  // from starting.
  int ok = cli_say(request, "wants outstanding: %llu", n(s.wants_outstanding)) &&
           cli_say(request, "received: %llu blocks, %llu bytes; sent: %llu blocks, %llu bytes",
                   n(s.blocks_received), n(s.bytes_received), n(s.blocks_sent), n(s.bytes_sent)) &&
           cli_say(request,
                   "dropped: %llu duplicates, %llu unasked, %llu wrong; %llu peers cut off; "
                   "%llu fetches found no peer",
                   n(s.duplicates), n(s.unasked), n(s.wrong), n(s.peers_cut), n(s.fetch_timeouts));
  for (std::size_t i = 0; ok && i < cnt; ++i) {
    const ExchangePeerStats& p = peers[i];
    // The paired fields read blocks/bytes: sent=3/4096 is three blocks holding 4096 bytes in all.
    ok = cli_say(request,
                 "%s wants=%llu asked=%llu sent=%llu/%llu received=%llu/%llu duplicates=%llu "
                 "unasked=%llu wrong=%llu",
                 p.peer_id, n(p.wants_kept), n(p.asked), n(p.blocks_sent), n(p.bytes_sent),
                 n(p.blocks_received), n(p.bytes_received), n(p.duplicates), n(p.unasked),
                 n(p.wrong));
  }
  // The array belongs to this function. The loop ends through ok rather than by returning, so a
  // failed write still gets here.
  std::free(peers);
  return ok;
}

int stat_new(Command* cmd) {
  return commands_command_define(
      cmd, "Show the block exchange's counters.",
      "\nThe blocks the node wants and has not received yet; the blocks and\n"
      "bytes it received from peers (each checked against its CID and stored)\n"
      "and sent to them; what it dropped: duplicates, blocks nobody asked for,\n"
      "blocks that did not match their CID. Then one line per peer seen since\n"
      "its connection opened: \"<peer id> wants=W asked=A sent=BLOCKS/BYTES\n"
      "received=BLOCKS/BYTES duplicates=D unasked=U wrong=X\", where W is the\n"
      "peer's wants this node holds and A the blocks it asked of the peer.",
      stat_run, 0, 0);
}

int free_command(Command* cmd) {
  commands_command_free(cmd);
  return 1;
}

// Each row holds a subcommand's name, its constructor and its destructor. The table is static, so
// the pointer stored in a command stays valid.
const CommandEntry kExchangeCommands[] = {
    {"stat", stat_new, free_command},
};

}  // namespace

// A parent command with a null run hook: the work is done by its children. The child count is
// taken from the table, so a new row needs no other change here.
int zavu_cmd_zavu_exchange_command_new(Command* cmd) {
  cmd->children = kExchangeCommands;
  cmd->child_count = static_cast<int>(std::size(kExchangeCommands));
  return commands_command_define(cmd, "The running node's block exchange.",
                                 "\nWhat the node's daemon asked of its peers and gave them.",
                                 nullptr, 0, 0);
}

int zavu_cmd_zavu_exchange_command_free(Command* cmd) {
  commands_command_free(cmd);
  return 1;
}
