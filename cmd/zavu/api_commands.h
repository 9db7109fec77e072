#pragma once

// The commands of the tool through the daemon's API: one definition per
// command, two ways to run it. The daemon runs a command for a client
// (zavu_cmd_zavu_api_serve); the tool sends a command to the daemon of its
// repository when one runs (zavu_cmd_zavu_api_forward), else runs it itself.
// A request carries the command's words as the path ("/api/block/put"), each
// option given as a query parameter named after its long name, and the
// positional words as parameters named "arg", in order (docs/api.md).

#include <shared_mutex>
#include <string>

#include "zavu/api/server.h"
#include "zavu/commands/command.h"
#include "zavu/commands/request.h"

struct BlockStore;
struct NetHost;
struct ExchangeEngine;

// What the daemon lends the commands it runs for its clients.
struct ZavuApiHost {
  const CommandEntry* tool;  // the tool's entry, whose commands are served
  std::string root;          // the repository root
  BlockStore* store;         // the daemon's open store
  NetHost* net;              // the daemon's peers (the swarm commands), or null
  ExchangeEngine* exchange;  // the daemon's block exchange, or null
  std::string listen_addrs;  // where it listens for peers, one a line (zavu id)
  // Garbage collection takes it alone; commands that add and pin share it,
  // so no collection runs between an add's blocks and its pin.
  std::shared_mutex collecting;
};

// zavu_cmd_zavu_api_local_only is 1 for the commands that never run in the
// daemon: init and daemon, and repo repair, which needs the store closed.
int zavu_cmd_zavu_api_local_only(const char* command_path);

// zavu_cmd_zavu_api_fetches is 1 for the commands that fetch what the store
// lacks from peers in the daemon (cat, get, ls, pin add, block get): with
// --offline they still go through a running daemon, which then reads its
// store alone (the request's parameter ZAVU_API_OFFLINE).
int zavu_cmd_zavu_api_fetches(const char* command_path);

// ZAVU_API_OFFLINE is the request parameter ("offline=true") that keeps a
// command in the daemon from fetching.
inline constexpr char ZAVU_API_OFFLINE[] = "offline";

// zavu_cmd_zavu_api_route is the API's route check: 1 when `command_path`
// ("block/put") names a command of the tool with a run hook, other than init
// and daemon, which only run on the command line.
int zavu_cmd_zavu_api_route(void* host, const char* command_path);

// zavu_cmd_zavu_api_serve is the API's handler: it parses the request's words
// against the tool's commands as the command line would be, runs the command
// on the daemon's store with the request body as its input and `out` as its
// output, and reports the exit status and message the tool would give.
void zavu_cmd_zavu_api_serve(void* host, const ApiRequest* request, std::FILE* body, std::FILE* out,
                             ApiOutcome* outcome);

// How zavu_cmd_zavu_api_forward ended.
enum ZavuApiForward : int {
  ZAVU_API_LOCAL = 0,  // no daemon runs, or the command never goes to one: run it here
  ZAVU_API_DONE = 1,   // the daemon ran it: *status is the exit status, the message said
};

// zavu_cmd_zavu_api_forward sends the parsed command of `request` to the
// daemon of its repository when one runs and the command goes through the
// API, writing its output to request->out_stream as a local run would, and
// sets *status to the exit status, with a failure's reason in
// request->opt_error (request->usage_error set for status 2) for the tool to
// print as it prints a local run's. `opt_api` names a daemon's address
// ("--api"), `offline` forbids the daemon ("--offline": a running daemon then
// makes it a failure with the reason).
ZavuApiForward zavu_cmd_zavu_api_forward(Request* request, const char* opt_api, int offline,
                                         int* status);

// zavu_cmd_zavu_api_endpoints writes the reference of every endpoint, one
// section per command of `tool` that runs through the API (its words as the
// path, its positional words and options as the parameters, with their
// descriptions, and what its body and response carry), as Markdown: the
// generated part of docs/api.md. Returns 1, or 0 when writing failed.
int zavu_cmd_zavu_api_endpoints(std::FILE* out, const Command* tool);
