/*
 * Reports success without reading its arguments or changing the node.
 */
#include "zavu/core/builder.h"

int zavu_core_builder_new_node(const Context* /*context*/, const BuildCfg* /*build_cfg*/,
                               ZavuNode* /*node*/) {
  return 1;
}
