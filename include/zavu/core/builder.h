#pragma once

// Building a node from a context. The node has no state yet, so building it
// always succeeds.

#include "zavu/core/zavu_node.h"

struct Context;

// Options for building a node, all flags. Nothing reads them yet.
struct BuildCfg {
  int online;
  int permanent;
  int nil_repo;
};

// zavu_core_builder_new_node builds a node for `context` with the options
// `build_cfg` into `node`. Any argument may be null; none is read or written
// yet. Returns 1.
int zavu_core_builder_new_node(const Context* context, const BuildCfg* build_cfg, ZavuNode* node);
