/*
 * Fills and releases the API and gateway address texts as heap copies; the init leaves `swarm` to
 * its own initializer, although the free releases all three.
 */
#include "zavu/repo/config/addresses.h"

#include <cstdlib>

#include "os/copy_text.h"

int repo_config_addresses_init(Addresses* addresses, const char* api, const char* gateway) {
  addresses->api = os_copy_text(api);
  addresses->gateway = os_copy_text(gateway);
  return addresses->api != nullptr && addresses->gateway != nullptr ? 1 : 0;
}

int repo_config_addresses_free(Addresses* addresses) {
  std::free(addresses->api);
  addresses->api = nullptr;
  std::free(addresses->gateway);
  addresses->gateway = nullptr;
  return repo_config_swarm_address_free(&addresses->swarm);
}
