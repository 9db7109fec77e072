#pragma once

// The invocation context of a request: the repository root, the node's
// configuration, a request log and the node. The context belongs to whoever
// runs the request; the texts it points to are borrowed.

#include "zavu/commands/req_log.h"
#include "zavu/core/zavu_node.h"
#include "zavu/repo/config/config.h"

struct BlockStore;
struct NetHost;
struct ExchangeEngine;

struct Context {
  int online;               // flag
  const char* config_root;  // the repository root directory, borrowed
  ReqLog req_log;
  RepoConfig config;                      // held by value
  int (*load_config)(const char* path);   // loads a configuration
  ZavuNode node;                          // held by value
  int (*construct_node)(ZavuNode* node);  // builds the node
  // The fields above are those of the first slice, in their order.
  // Set by the daemon for a command it runs for a client of its API; zero
  // for a command run from the command line.
  BlockStore* opt_shared_store;  // the store the daemon holds: commands borrow it
  int remote;          // flag: the client's paths, files and terminal are not this process's
  int repo_lock_held;  // flag: this process holds the repository's lock already
  const char* opt_remote_type;   // the client's input's Content-Type (a tar: a tree), or null
  NetHost* opt_net_host;         // the daemon's peers, for the swarm commands, or null
  const char* opt_listen_addrs;  // the daemon's swarm addresses, one a line, or null
  ExchangeEngine* opt_exchange;  // the daemon's block exchange: reads fetch what is missing
};
