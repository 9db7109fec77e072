#include "zavu/repo/config/config.h"

#include <iterator>

namespace {

constexpr const char* kApiAddress = "/ip4/127.0.0.1/tcp/5001";
constexpr const char* kGatewayAddress = "/ip4/127.0.0.1/tcp/8080";
constexpr const char* kSwarmAddresses[] = {"/ip4/0.0.0.0/tcp/4001", "/ip6/::/tcp/4001"};

constexpr const char* kGatewayHeaderNames[] = {
    "Access-Control-Allow-Origin", "Access-Control-Allow-Methods", "Access-Control-Allow-Headers"};
constexpr const char* kGatewayHeaderValues[] = {"*", "GET", "X-Requested-With"};
static_assert(std::size(kGatewayHeaderNames) == std::size(kGatewayHeaderValues));

}  // namespace

int repo_config_init(RepoConfig* config, unsigned int num_bits_for_keypair, const char* repo_path) {
  if (repo_config_identity_new(&config->identity, num_bits_for_keypair) == 0) return 0;
  if (repo_config_bootstrap_peers_retrieve(&config->peer_addresses) == 0) return 0;
  if (repo_config_datastore_init(&config->datastore, repo_path) == 0) return 0;
  if (repo_config_addresses_init(&config->addresses, kApiAddress, kGatewayAddress) == 0) return 0;
  if (repo_config_swarm_address_init(&config->addresses.swarm, kSwarmAddresses,
                                     static_cast<int>(std::size(kSwarmAddresses))) == 0) {
    return 0;
  }

  config->discovery.mdns.enabled = 1;
  config->discovery.mdns.interval = 10;
  config->mounts.zavu = "/zavu";
  config->mounts.mirt = "/mirt";
  config->mirt.resolve_cache_size = 128;
  config->reprovider.interval = "12h";
  config->gateway.root_redirect = "";
  config->gateway.writable = 0;
  config->gateway.path_prefixes.num_elements = 0;

  return repo_config_gateway_http_header_init(&config->gateway.http_headers, kGatewayHeaderNames,
                                              kGatewayHeaderValues,
                                              static_cast<int>(std::size(kGatewayHeaderNames)));
}

int repo_config_free(RepoConfig* config) {
  repo_config_bootstrap_peers_free(&config->peer_addresses);
  repo_config_datastore_free(&config->datastore);
  repo_config_addresses_free(&config->addresses);
  repo_config_identity_free(&config->identity);
  repo_config_gateway_http_header_free(&config->gateway.http_headers);
  return 1;
}

int repo_config_martial_to_json(const RepoConfig* /*config*/) { return 0; }
