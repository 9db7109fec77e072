#include "zavu/repo/config/bootstrap_peers.h"

#include <cstdlib>

int repo_config_bootstrap_peers_retrieve(BootstrapPeers* list) {
  // Zero-filled, so every slot is null until its record is complete.
  list->peers =
      static_cast<ZAVUAddr**>(std::calloc(REPO_CONFIG_BOOTSTRAP_PEER_COUNT, sizeof(ZAVUAddr*)));
  if (list->peers == nullptr) {
    list->num_peers = 0;
    return 0;
  }
  list->num_peers = REPO_CONFIG_BOOTSTRAP_PEER_COUNT;

  for (int i = 0; i < REPO_CONFIG_BOOTSTRAP_PEER_COUNT; ++i) {
    ZAVUAddr* record = static_cast<ZAVUAddr*>(std::malloc(sizeof(ZAVUAddr)));
    if (record == nullptr) return 0;
    if (zavuaddr_init_new(&record, REPO_CONFIG_BOOTSTRAP_PEERS[i]) == 0) {
      std::free(record);
      return 0;
    }
    list->peers[i] = record;
  }
  return 1;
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
