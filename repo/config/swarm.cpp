/*
 * Keeps a list of swarm addresses as text copies owned by the record: init builds the list whole
 * or not at all, and free releases it and leaves it empty.
 */
#include "zavu/repo/config/swarm.h"

#include <cstdlib>

#include "os/copy_text.h"

int repo_config_swarm_address_init(SwarmAddresses* swarm_addresses, const char* const* addresses,
                                   int array_length) {
  if (array_length < 0) return 0;
  const std::size_t count = static_cast<std::size_t>(array_length);
  // At least one slot, so that null keeps meaning "allocation failed".
  char** copies = static_cast<char**>(std::malloc((count > 0 ? count : 1) * sizeof(char*)));
  swarm_addresses->addresses = copies;
  if (copies == nullptr) return 0;

  for (std::size_t i = 0; i < count; ++i) {
    copies[i] = os_copy_text(addresses[i]);
    if (copies[i] == nullptr) {
      // Slots from i on hold no copy, so only the earlier ones are freed.
      for (std::size_t j = 0; j < i; ++j) std::free(copies[j]);
      std::free(copies);
      swarm_addresses->addresses = nullptr;
      return 0;
    }
  }
  swarm_addresses->num_addresses = array_length;
  return 1;
}

// Can follow a failed init or an earlier free: a null array skips the loop, whatever the count
// says.
int repo_config_swarm_address_free(SwarmAddresses* swarm_addresses) {
  if (swarm_addresses->addresses != nullptr) {
    for (int i = 0; i < swarm_addresses->num_addresses; ++i) {
      std::free(swarm_addresses->addresses[i]);
    }
  }
  std::free(swarm_addresses->addresses);
  swarm_addresses->addresses = nullptr;
  swarm_addresses->num_addresses = 0;
  return 1;
}
