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

// The rest of the Swarm section: Swarm.AddrFilters, CIDR masks of addresses
// the node neither dials nor accepts (null in the file: none), and the limits
// of Swarm.ConnMgr, each optional: a key the file leaves out has its default,
// and the file is written back with only the keys it held or that were set.
inline constexpr unsigned REPO_CONFIG_SWARM_LOW_WATER_DEFAULT = 8;
inline constexpr unsigned REPO_CONFIG_SWARM_HIGH_WATER_DEFAULT = 256;
inline constexpr unsigned REPO_CONFIG_SWARM_HALF_OPEN_DEFAULT = 64;

struct SwarmSettings {
  int has_addr_filters;  // the file holds a list, not null
  int num_addr_filters;  // entries in addr_filters
  char** addr_filters;   // malloc'd array of malloc'd texts, or null
  unsigned low_water;    // dial the bootstrap peers while below this many connections
  unsigned high_water;   // the most connections
  unsigned half_open;    // the most handshakes in progress
  int has_conn_mgr;      // the file holds Swarm.ConnMgr
  int has_low_water;     // ... and in it these keys
  int has_high_water;
  int has_half_open;
};

// repo_config_swarm_settings_defaults fills *settings with no filters and the
// default limits, none of them in the file. Returns 1.
int repo_config_swarm_settings_defaults(SwarmSettings* settings);

// repo_config_swarm_settings_free releases the filters and sets them to
// none; safe on a zeroed record. Returns 1.
int repo_config_swarm_settings_free(SwarmSettings* settings);

// repo_config_swarm_address_free releases the first num_addresses texts and
// the array, and sets `addresses` to null and num_addresses to 0; safe on a
// zeroed record. Returns 1.
int repo_config_swarm_address_free(SwarmAddresses* swarm_addresses);
