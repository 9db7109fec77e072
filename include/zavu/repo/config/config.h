#pragma once

#include <cstddef>

// The node's configuration: one record, RepoConfig, holding every setting,
// and the operations that fill it with the node's defaults and release it.
//
// repo_config_init and repo_config_free return 1 on success and 0 on
// failure. The RepoConfig belongs to the caller, who clears it to zero before
// repo_config_init (or the reader of reader.h); every text, list and key
// block of the record is malloc'd and owned by it, whatever filled it, and
// repo_config_free releases them all, never the record. The one exception is
// datastore.params, which no operation sets or releases.

#include "zavu/repo/config/addresses.h"
#include "zavu/repo/config/bootstrap_peers.h"
#include "zavu/repo/config/datastore.h"
#include "zavu/repo/config/gateway.h"
#include "zavu/repo/config/identity.h"
#include "zavu/repo/config/swarm.h"

struct MDNS {
  int enabled;  // flag
  int interval;
};

struct Discovery {
  MDNS mdns;
};

struct Mounts {
  char* zavu;  // malloc'd: mount point of the zavu namespace
  char* mirt;  // malloc'd: mount point of the name-system namespace
};

struct Mirt {
  int resolve_cache_size;
};

struct Reprovider {
  char* interval;  // malloc'd; not in the config file
};

// API.HTTPHeaders: null in the file unless origins are allowed; then an
// object whose one key "Access-Control-Allow-Origin" lists the web origins
// (as browsers send them in Origin: "http://localhost:3000") whose pages may
// call the daemon's API. Any other origin is refused.
struct ApiSettings {
  char** allowed_origins;  // malloc'd array of malloc'd texts, or null
  int num_allowed_origins;
};

// REPO_CONFIG_API_ORIGINS_MAX bounds the list; REPO_CONFIG_API_ORIGIN_MAX_LEN
// each origin's length.
inline constexpr int REPO_CONFIG_API_ORIGINS_MAX = 64;
inline constexpr std::size_t REPO_CONFIG_API_ORIGIN_MAX_LEN = 256;

// The optional Exchange section: how long a fetch waits for a block no
// connected peer has. Written only when the file held it or it was set.
inline constexpr int REPO_CONFIG_EXCHANGE_FETCH_TIMEOUT_DEFAULT = 60;  // seconds
inline constexpr int REPO_CONFIG_EXCHANGE_FETCH_TIMEOUT_MAX = 86400;
struct ExchangeSettings {
  int fetch_timeout;      // seconds, 1 to REPO_CONFIG_EXCHANGE_FETCH_TIMEOUT_MAX
  int has_exchange;       // the file holds the Exchange section
  int has_fetch_timeout;  // ... and in it FetchTimeout
};

struct RepoConfig {
  Identity identity;
  Datastore datastore;
  Addresses addresses;
  Mounts mounts;
  Discovery discovery;
  Mirt mirt;
  BootstrapPeers peer_addresses;
  Gateway gateway;
  Reprovider reprovider;
  SwarmSettings swarm;        // Swarm.AddrFilters and Swarm.ConnMgr
  ApiSettings api;            // API.HTTPHeaders
  ExchangeSettings exchange;  // Exchange.FetchTimeout
};

// repo_config_init fills a record cleared to zero with the defaults, in this
// order: a new RSA key pair of num_bits_for_keypair bits, the bootstrap peers,
// the datastore under repo_path (repo_path followed by "/datastore"), the API
// address "/ip4/127.0.0.1/tcp/5001" and gateway address
// "/ip4/127.0.0.1/tcp/8080", the swarm addresses "/ip4/0.0.0.0/tcp/4001" and
// "/ip6/::/tcp/4001", then MDNS enabled every 10, mounts "/zavu" and "/mirt",
// a name-system cache of 128, the reprovider interval "12h", an empty root
// redirect, a gateway that is not writable, no path prefixes, each root on
// its own origin and no public gateways (neither key written to the file),
// and the three gateway headers; every text is a copy. repo_path is only used to build
// text: nothing is created or opened. identity.peer_id is not touched (see
// repo_config_identity_derive_peer_id). Returns 1, or 0 at the first step
// that fails (a key size below 1024 bits fails before anything is touched);
// what earlier steps filled stays for repo_config_free.
int repo_config_init(RepoConfig* config, unsigned int num_bits_for_keypair, const char* repo_path);

// repo_config_free releases every member of the record (the key pair's DER
// blocks wiped first), datastore.params excepted, and resets the released
// pointers and counts; safe on a record cleared to zero, on one that a failed
// repo_config_init left partly filled, and on one already released. Returns 1.
int repo_config_free(RepoConfig* config);

// Path rules. Joining is plain concatenation: "/tmp/" gives "/tmp//config".

// repo_config_get_file_name stores in *result a new malloc'd text: the root
// `path` followed by "/config", in a block of exactly strlen(path) + 8 bytes.
// Returns 1, or 0 when the block cannot be allocated (*result is then null).
// The caller releases *result.
int repo_config_get_file_name(const char* path, char** result);

// config_get_default_path_root stores in *result a new malloc'd text: the
// value of ZAVU_PATH when it is set, used unchanged, otherwise the value of
// HOME followed by "/.zavu". Returns 1, or 0 when neither variable is set or
// the allocation fails; *result is then unchanged. The caller releases it.
int config_get_default_path_root(char** result);

// config_path writes config_root followed by `extension` into `result`,
// whose capacity is max_len bytes; an empty config_root selects the default
// root of config_get_default_path_root. Returns 1, or 0 when the default
// root is needed and not available, or when the text and its NUL do not fit
// (a negative max_len fits nothing); `result` is then untouched.
int config_path(const char* config_root, const char* extension, char* result, int max_len);

// repo_config_martial_to_json does nothing and returns 0: the configuration
// is written by repo_config_write_config_file instead.
int repo_config_martial_to_json(const RepoConfig* config);
