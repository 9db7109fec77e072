/*
 * Fills a RepoConfig with its default settings, releases what such a config owns, and works out
 * where the repository and its config file lie. Construction hands each section to its own init
 * function and then sets the plain fields; repo_config_free is the counterpart for all of them.
 * The path functions are independent of the struct and share the choice of default root: ZAVU_PATH
 * first, then a directory under HOME.
 */
#include "zavu/repo/config/config.h"

#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <iterator>

#include "os/copy_text.h"
#include "zavu/os/utils.h"

namespace {

constexpr const char* kApiAddress = "/ip4/127.0.0.1/tcp/5001";
constexpr const char* kGatewayAddress = "/ip4/127.0.0.1/tcp/8080";
// The swarm listens on every interface, unlike the loopback-only addresses above. Both entries can
// use port 4001 when opened with repo_config_listen_address_open, which makes the ip6 socket
// IPv6-only.
constexpr const char* kSwarmAddresses[] = {"/ip4/0.0.0.0/tcp/4001", "/ip6/::/tcp/4001"};

constexpr const char* kGatewayHeaderNames[] = {
    "Access-Control-Allow-Origin", "Access-Control-Allow-Methods", "Access-Control-Allow-Headers"};
constexpr const char* kGatewayHeaderValues[] = {"*", "GET", "X-Requested-With"};
// One count is passed for both arrays, so a name without a value would be read past the end.
static_assert(std::size(kGatewayHeaderNames) == std::size(kGatewayHeaderValues));

constexpr char kConfigFileTail[] = "/config";
constexpr char kHomeRootTail[] = "/.zavu";

}  // namespace

// Stops at the first section that fails and returns 0 without undoing the earlier ones. Fields of
// later sections then keep what they held before, so calling repo_config_free after a failure
// needs a config whose pointers started out null.
int repo_config_init(RepoConfig* config, unsigned int num_bits_for_keypair, const char* repo_path) {
  if (repo_config_identity_new(&config->identity, num_bits_for_keypair) == 0) return 0;
  if (repo_config_bootstrap_peers_retrieve(&config->peer_addresses) == 0) return 0;
  if (repo_config_datastore_init(&config->datastore, repo_path) == 0) return 0;
  if (repo_config_addresses_init(&config->addresses, kApiAddress, kGatewayAddress) == 0) return 0;
  if (repo_config_swarm_address_init(&config->addresses.swarm, kSwarmAddresses,
                                     static_cast<int>(std::size(kSwarmAddresses))) == 0) {
    return 0;
  }

  repo_config_swarm_settings_defaults(&config->swarm);
  config->discovery.mdns.enabled = 1;
  config->discovery.mdns.interval = 10;
  // Heap copies rather than literals, because repo_config_free passes these fields to free.
  config->mounts.zavu = os_copy_text("/zavu");
  config->mounts.mirt = os_copy_text("/mirt");
  config->mirt.resolve_cache_size = 128;
  config->reprovider.interval = os_copy_text("12h");
  config->gateway.root_redirect = os_copy_text("");
  config->gateway.writable = 0;
  config->gateway.use_subdomains = 1;
  config->exchange.fetch_timeout = REPO_CONFIG_EXCHANGE_FETCH_TIMEOUT_DEFAULT;
  config->gateway.path_prefixes.num_elements = 0;
  // Checked only once all four are assigned, so each is null or owned if the config is then freed.
  if (config->mounts.zavu == nullptr || config->mounts.mirt == nullptr ||
      config->reprovider.interval == nullptr || config->gateway.root_redirect == nullptr) {
    return 0;
  }

  return repo_config_gateway_http_header_init(&config->gateway.http_headers, kGatewayHeaderNames,
                                              kGatewayHeaderValues,
                                              static_cast<int>(std::size(kGatewayHeaderNames)));
}

// Releases the contents but not the struct itself, and always returns 1.
int repo_config_free(RepoConfig* config) {
  repo_config_bootstrap_peers_free(&config->peer_addresses);
  repo_config_datastore_free(&config->datastore);
  repo_config_addresses_free(&config->addresses);
  repo_config_identity_free(&config->identity);
  repo_config_gateway_http_header_free(&config->gateway.http_headers);
  repo_config_gateway_public_gateways_free(&config->gateway);
  repo_config_swarm_settings_free(&config->swarm);
  for (int i = 0; config->api.allowed_origins != nullptr && i < config->api.num_allowed_origins;
       ++i) {
    std::free(config->api.allowed_origins[i]);
  }
  std::free(static_cast<void*>(config->api.allowed_origins));
  // Clears the pointer and its count together, so neither outlives the freed array.
  config->api = ApiSettings{};
  for (char** text : {&config->mounts.zavu, &config->mounts.mirt, &config->reprovider.interval,
                      &config->gateway.root_redirect}) {
    std::free(*text);
    *text = nullptr;
  }
  return 1;
}

int repo_config_martial_to_json(const RepoConfig* /*config*/) { return 0; }

int repo_config_get_file_name(const char* path, char** result) {
  // sizeof counts the terminator: for "/r" it is 2 + 8 = 10 bytes, just enough for "/r/config".
  // The caller frees *result.
  const std::size_t size = std::strlen(path) + sizeof kConfigFileTail;
  *result = static_cast<char*>(std::malloc(size));
  if (*result == nullptr) return 0;
  // The block is sized for the join, which therefore succeeds.
  return os_utils_filepath_join(path, kConfigFileTail, *result, size);
}

// ZAVU_PATH is taken as the root itself, while HOME gets "/.zavu" appended. *result is set only on
// success and belongs to the caller.
int config_get_default_path_root(char** result) {
  if (const char* zavu_path = os_utils_getenv("ZAVU_PATH"); zavu_path != nullptr) {
    char* copy = os_copy_text(zavu_path);
    if (copy == nullptr) return 0;
    *result = copy;
    return 1;
  }
  const char* home = os_utils_getenv("HOME");
  if (home == nullptr) return 0;
  const std::size_t size = std::strlen(home) + sizeof kHomeRootTail;
  char* root = static_cast<char*>(std::malloc(size));
  if (root == nullptr) return 0;
  (void)os_utils_filepath_join(home, kHomeRootTail, root, size);
  *result = root;
  return 1;
}

// An empty config_root selects the default root; a null one is not allowed, as its first character
// is read. The return value is that of the join, or 0 when no root can be found.
int config_path(const char* config_root, const char* extension, char* result, int max_len) {
  // A negative capacity would turn into a huge unsigned one.
  if (max_len < 0) return 0;
  const unsigned long capacity = static_cast<unsigned long>(max_len);
  if (config_root[0] != '\0')
    return os_utils_filepath_join(config_root, extension, result, capacity);
  char* root = nullptr;
  if (config_get_default_path_root(&root) == 0) return 0;
  const int joined = os_utils_filepath_join(root, extension, result, capacity);
  // The joined path is already in the caller's buffer, so the temporary root can go whether or not
  // the join succeeded.
  std::free(root);
  return joined;
}
