/*
 * Checks that a fresh repository configuration carries the expected addresses and datastore path,
 * and that it can be written as a file under /tmp. Each check zeroes its record before
 * repo_config_init and frees it on both success and failure.
 */
#include <unistd.h>

#include <cstring>

#include "testit.h"
#include "zavu/os/utils.h"
#include "zavu/repo/config/config.h"
#include "zavu/repo/fsrepo/fs_repo.h"

namespace {

// strncmp over the whole expected text: the stored text must begin with it.
bool begins_with(const char* stored, const char* expected) {
  return std::strncmp(stored, expected, std::strlen(expected)) == 0;
}

}  // namespace

int test_repo_config_init() {
  RepoConfig config;
  std::memset(&config, 0, sizeof config);
  int result = repo_config_init(&config, 2048, "/Users/Verandolt/.zavu");
  if (result != 0) {
    const SwarmAddresses& swarm = config.addresses.swarm;
    // The address count is tested before the two entries are read, so a shorter list fails the
    // check instead of being read past its end.
    result = begins_with(config.addresses.api, "/ip4/127.0.0.1/tcp/5001") &&
             begins_with(config.addresses.gateway, "/ip4/127.0.0.1/tcp/8080") &&
             swarm.num_addresses == 2 && begins_with(swarm.addresses[0], "/ip4/0.0.0.0/tcp/4001") &&
             begins_with(swarm.addresses[1], "/ip6/::/tcp/4001") &&
             begins_with(config.datastore.path, "/Users/Verandolt/.zavu/datastore");
  }
  repo_config_free(&config);
  return result;
}

int test_repo_config_write() {
  // The file of an earlier run; it need not exist.
  unlink("/tmp/config");

  RepoConfig config;
  std::memset(&config, 0, sizeof config);
  // The || writes the file only after initialisation has succeeded.
  if (repo_config_init(&config, 2048, "/tmp") == 0 ||
      fs_repo_write_config_file("/tmp", &config) == 0) {
    repo_config_free(&config);
    return 0;
  }
  repo_config_free(&config);
  return os_utils_file_exists("/tmp/config");
}
