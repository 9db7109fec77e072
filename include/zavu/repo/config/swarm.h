#pragma once

// The swarm listen addresses: multiaddr texts such as "/ip4/0.0.0.0/tcp/4001".
//
// Operations return 1 on success and 0 on failure. The SwarmAddresses record
// belongs to the caller; the array and its texts are malloc'd and owned by
// the record.

struct SwarmAddresses {
  int num_addresses;  // entries in addresses
  char** addresses;   // malloc'd array of malloc'd texts
};

// repo_config_swarm_address_init stores a new array of copies of the
// array_length texts at `addresses`. num_addresses is written only after
// every copy exists. Returns 1, or 0 when array_length is negative or an
// allocation fails; then what this call allocated is released, `addresses`
// is null and num_addresses is unchanged. An array_length of 0 succeeds with
// an empty array.
int repo_config_swarm_address_init(SwarmAddresses* swarm_addresses, const char* const* addresses,
                                   int array_length);

// repo_config_swarm_address_free releases the first num_addresses texts and
// the array, and sets `addresses` to null and num_addresses to 0; safe on a
// zeroed record. Returns 1.
int repo_config_swarm_address_free(SwarmAddresses* swarm_addresses);
