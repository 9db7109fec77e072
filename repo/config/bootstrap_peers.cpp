/*
 * Builds a heap array of peer address records, from a given list or the built-in one, and releases
 * it. A failed init frees only the record it was working on and leaves the finished ones in the
 * list for repo_config_bootstrap_peers_free.
 */
#include "zavu/repo/config/bootstrap_peers.h"

#include <cstdlib>

int repo_config_bootstrap_peers_init(BootstrapPeers* list, const char* const* addresses,
                                     int count) {
  list->peers = nullptr;
  list->num_peers = 0;
  if (count < 0) return 0;
  // Zero-filled with at least one slot: null slots until their records are
  // complete, and null keeps meaning "allocation failed".
  list->peers = static_cast<ZAVUAddr**>(
      std::calloc(count > 0 ? static_cast<std::size_t>(count) : 1, sizeof(ZAVUAddr*)));
  if (list->peers == nullptr) return 0;
  // Set before the loop, so that after a failure at, say, the third of four records the free walks
  // all four slots and skips the null ones.
  list->num_peers = count;

  for (int i = 0; i < count; ++i) {
    ZAVUAddr* record = static_cast<ZAVUAddr*>(std::malloc(sizeof(ZAVUAddr)));
    if (record == nullptr) return 0;
    if (zavuaddr_init_new(&record, addresses[i]) == 0) {
      std::free(record);
      return 0;
    }
    list->peers[i] = record;
  }
  return 1;
}

int repo_config_bootstrap_peers_retrieve(BootstrapPeers* list) {
  return repo_config_bootstrap_peers_init(list, REPO_CONFIG_BOOTSTRAP_PEERS,
                                          REPO_CONFIG_BOOTSTRAP_PEER_COUNT);
}

int repo_config_bootstrap_peers_free(BootstrapPeers* list) {
  if (list->peers != nullptr) {
    for (int i = 0; i < list->num_peers; ++i) {
      if (list->peers[i] == nullptr) continue;
      zavuaddr_free(list->peers[i]);
      std::free(list->peers[i]);
    }
  }
  std::free(list->peers);
  list->peers = nullptr;
  list->num_peers = 0;
  return 1;
}
