#pragma once

// The invocation context of a request: the repository root, the node's
// configuration, a request log and the node. The context belongs to whoever
// runs the request; the texts it points to are borrowed.

#include "zavu/commands/req_log.h"
#include "zavu/core/zavu_node.h"
#include "zavu/repo/config/config.h"

struct Context {
  int online;               // flag
  const char* config_root;  // the repository root directory, borrowed
  ReqLog req_log;
  RepoConfig config;                      // held by value
  int (*load_config)(const char* path);   // loads a configuration
  ZavuNode node;                          // held by value
  int (*construct_node)(ZavuNode* node);  // builds the node
};
