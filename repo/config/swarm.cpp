/*
 * Sets up and releases a config's swarm addresses and settings, whose lists live on the heap, each
 * with a count that its release depends on.
 */
#include "zavu/repo/config/swarm.h"

#include <cstdlib>

#include "os/copy_text.h"

int repo_config_swarm_address_init(SwarmAddresses* swarm_addresses, const char* const* addresses,
                                   int array_length) {
  if (array_length < 0) return 0;
  swarm_addresses->addresses = os_copy_texts(addresses, array_length);
  if (swarm_addresses->addresses == nullptr) return 0;
  swarm_addresses->num_addresses = array_length;
  return 1;
}

// Overwrites the whole record without freeing addr_filters, so a list it still owns must be
// released first.
int repo_config_swarm_settings_defaults(SwarmSettings* settings) {
  *settings = SwarmSettings{};
  settings->low_water = REPO_CONFIG_SWARM_LOW_WATER_DEFAULT;
  settings->high_water = REPO_CONFIG_SWARM_HIGH_WATER_DEFAULT;
  settings->half_open = REPO_CONFIG_SWARM_HALF_OPEN_DEFAULT;
  return 1;
}

int repo_config_swarm_settings_free(SwarmSettings* settings) {
  if (settings->addr_filters != nullptr) {
    for (int i = 0; i < settings->num_addr_filters; ++i) std::free(settings->addr_filters[i]);
  }
  std::free(settings->addr_filters);
  settings->addr_filters = nullptr;
  settings->num_addr_filters = 0;
  // At 0 the config writer prints AddrFilters as null; a set flag with no entries would print an
  // empty list.
  settings->has_addr_filters = 0;
  return 1;
}

int repo_config_swarm_address_free(SwarmAddresses* swarm_addresses) {
  os_free_texts(swarm_addresses->addresses, swarm_addresses->num_addresses);
  // Reset only after the release, which needs the old pointer and count.
  swarm_addresses->addresses = nullptr;
  swarm_addresses->num_addresses = 0;
  return 1;
}
