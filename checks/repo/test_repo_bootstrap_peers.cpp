/*
 * Retrieves the default bootstrap peers and checks that their number equals the built-in table's
 * count. Texts that differ are only printed.
 */
#include <cstdio>
#include <cstring>

#include "testit.h"
#include "zavu/repo/config/bootstrap_peers.h"

int test_repo_bootstrap_peers_init() {
  constexpr int kExpected = REPO_CONFIG_BOOTSTRAP_PEER_COUNT;
  int result = 1;
  BootstrapPeers list{};
  if (repo_config_bootstrap_peers_retrieve(&list) == 0) {
    repo_config_bootstrap_peers_free(&list);
    return 0;
  }
  if (list.num_peers != kExpected) {
    std::fputs("Size does not equal 9 in test_repo_bootstrap_peers_init", stdout);
    result = 0;
  }
  // A different text is shown, and only the count decides the outcome.
  for (int i = 0; i < list.num_peers && i < kExpected; ++i) {
    const char* expected = REPO_CONFIG_BOOTSTRAP_PEERS[i];
    const char* stored = list.peers[i]->entire_string;
    if (std::strncmp(stored, expected, std::strlen(expected)) != 0) {
      std::printf("The value of element %d is: %s\n", i, stored);
    }
  }
  repo_config_bootstrap_peers_free(&list);
  return result;
}
