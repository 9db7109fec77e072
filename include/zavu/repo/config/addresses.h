#pragma once

// The node's addresses: swarm listen addresses, and the API and gateway
// addresses, each a multiaddr text kept as text and never parsed.
//
// Operations return 1 on success and 0 on failure. The Addresses record
// belongs to the caller; its texts are malloc'd and owned by the record.

#include "zavu/repo/config/swarm.h"

struct Addresses {
  SwarmAddresses swarm;  // filled on its own, by repo_config_swarm_address_init
  char* api;             // malloc'd
  char* gateway;         // malloc'd
};

// repo_config_addresses_init stores a copy of `api`, then a copy of
// `gateway`; both copies are attempted. `swarm` is not touched. Returns 1 when
// both copies exist; 0 otherwise, with the copy that was made (if any) left
// in the record for repo_config_addresses_free.
int repo_config_addresses_init(Addresses* addresses, const char* api, const char* gateway);

// repo_config_addresses_free releases `api`, `gateway` and the swarm
// addresses, setting each pointer to null; safe on a zeroed record. Returns 1.
int repo_config_addresses_free(Addresses* addresses);
