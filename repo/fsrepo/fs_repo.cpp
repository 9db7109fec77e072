#include "zavu/repo/fsrepo/fs_repo.h"

#include <mbedtls/platform_util.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>

#include "kestro/crypto/encoding/base64.h"
#include "os/copy_text.h"
#include "zavu/os/private_file.h"
#include "zavu/os/utils.h"
#include "zavu/repo/config/peer.h"
#include "zavu/repo/config/reader.h"

namespace {

constexpr char kHomeRootTail[] = "/.zavu";

// The characters with a two-character JSON escape, each followed by the
// letter after its backslash.
constexpr char kShortEscapes[] = "\"\"\\\\\bb\ff\nn\rr\tt";

// One value for a %s (a text, null written as empty) or a %d of a piece.
struct Value {
  // Implicit, so that a piece and its values read like the layout.
  Value(const char* t) : text(t) {}
  Value(int n) : number(n), is_number(true) {}
  const char* text = nullptr;
  int number = 0;
  bool is_number = false;
};

const char* flag(int value) { return value != 0 ? "true" : "false"; }

// Buffered output to the config file that remembers whether every write
// succeeded, so one test at the end covers them all.
struct ConfigOut {
  FILE* file;
  bool ok;

  void raw(const char* data, std::size_t length) {
    if (ok && length > 0 && std::fwrite(data, 1, length, file) != length) ok = false;
  }

  void number(int n) {
    if (ok && std::fprintf(file, "%d", n) < 0) ok = false;
  }

  // The body of a JSON string: quote, backslash and control characters
  // escaped, every other byte as it is.
  void escaped(const char* text) {
    if (text == nullptr) return;
    const char* run = text;  // start of the bytes not yet written
    for (const char* p = text; *p != '\0'; ++p) {
      const unsigned char c = static_cast<unsigned char>(*p);
      if (c != '"' && c != '\\' && c >= 0x20) continue;
      raw(run, static_cast<std::size_t>(p - run));
      run = p + 1;
      // \u00XX, unless the character has a two-character escape.
      char escape[7];
      std::snprintf(escape, sizeof escape, "\\u%04x", c);
      std::size_t escape_length = 6;
      for (const char* e = kShortEscapes; *e != '\0'; e += 2) {
        if (static_cast<unsigned char>(e[0]) == c) {
          escape[1] = e[1];
          escape_length = 2;
          break;
        }
      }
      raw(escape, escape_length);
    }
    raw(run, std::strlen(run));
  }

  // Writes one piece of the layout: the format's characters as they are,
  // each %s replaced by the next text value, escaped, and each %d by the next
  // number.
  void piece(const char* format, std::initializer_list<Value> values = {}) {
    const Value* value = values.begin();
    const char* run = format;
    for (const char* p = format; *p != '\0'; ++p) {
      if (p[0] != '%' || (p[1] != 's' && p[1] != 'd')) continue;
      raw(run, static_cast<std::size_t>(p - run));
      if (value == values.end()) {
        ok = false;  // a layout fault: more placeholders than values
        return;
      }
      if (value->is_number) {
        number(value->number);
      } else {
        escaped(value->text);
      }
      ++value;
      ++p;
      run = p + 1;
    }
    raw(run, std::strlen(run));
  }

  // Writes the separator that follows list entry i of count.
  void separator(int i, int count) {
    if (i < count - 1) {
      raw(",\n", 2);
    } else {
      raw("\n", 1);
    }
  }

  // The Base64 text of the private key's record (08 00 12 <L> and the DER),
  // encoded in pieces of 48 bytes (a multiple of 3, so only the last piece
  // is padded) through small buffers that are wiped afterwards. Returns
  // false when the key cannot be encoded.
  bool private_key(const RsaPrivateKey& key) {
    if (key.der == nullptr || key.der_length == 0) return false;
    unsigned char header[REPO_CONFIG_KEY_RECORD_HEADER_MAX];
    const std::size_t header_size = repo_config_key_record_header(key.der_length, header);
    const auto* der = reinterpret_cast<const unsigned char*>(key.der);
    const std::size_t record_size = header_size + key.der_length;

    constexpr std::size_t kChunk = 48;
    unsigned char chunk[kChunk];
    unsigned char text[kChunk / 3 * 4 + 1];
    bool encoded = true;
    for (std::size_t offset = 0; offset < record_size; offset += kChunk) {
      const std::size_t length = std::min(kChunk, record_size - offset);
      // The record's bytes offset to offset + length: header, then DER.
      for (std::size_t i = 0; i < length; ++i) {
        const std::size_t at = offset + i;
        chunk[i] = at < header_size ? header[at] : der[at - header_size];
      }
      std::size_t written = 0;
      if (kestro_crypto_encoding_base64_encode(chunk, length, text, sizeof text, &written) != 1) {
        encoded = false;
        break;
      }
      raw(reinterpret_cast<const char*>(text), written);
    }
    mbedtls_platform_zeroize(chunk, sizeof chunk);
    mbedtls_platform_zeroize(text, sizeof text);
    return encoded;
  }
};

// Writes the whole layout; without `with_key`, the private key's text is
// REPO_CONFIG_KEY_LEFT_OUT. Returns false when the private key cannot be
// encoded; write failures are left in out.ok.
bool write_layout(ConfigOut& out, const RepoConfig& config, bool with_key = true) {
  out.piece("{\n");
  out.piece(" \"Identity\": {\n");
  out.piece("  \"PeerID\": \"%s\",\n", {config.identity.peer_id});
  out.piece("  \"PrivKey\": \"");
  if (!with_key) {
    out.piece(REPO_CONFIG_KEY_LEFT_OUT);
  } else if (!out.private_key(config.identity.private_key)) {
    return false;
  }
  out.piece("\"\n");
  out.piece(" },\n");

  const Datastore& datastore = config.datastore;
  out.piece(" \"Datastore\": {\n");
  out.piece("  \"Type\": \"%s\",\n", {datastore.type});
  out.piece("  \"Path\": \"%s\",\n", {datastore.path});
  out.piece("  \"StorageMax\": \"%s\",\n", {datastore.storage_max});
  out.piece("  \"StorageGCWatermark\": %d,\n", {datastore.storage_gc_watermark});
  out.piece("  \"GCPeriod\": \"%s\",\n", {datastore.gc_period});
  out.piece("  \"Params\": null,\n");
  out.piece("  \"NoSync\": %s,\n", {flag(datastore.no_sync)});
  out.piece("  \"HashOnRead\": %s,\n", {flag(datastore.hash_on_read)});
  out.piece("  \"BloomFilterSize\": %d\n", {datastore.bloom_filter_size});

  const Addresses& addresses = config.addresses;
  out.piece(" },\n \"Addresses\": {\n");
  out.piece("  \"Swarm\": [\n");
  for (int i = 0; i < addresses.swarm.num_addresses; ++i) {
    out.piece("   \"%s\"", {addresses.swarm.addresses[i]});
    out.separator(i, addresses.swarm.num_addresses);
  }
  out.piece("  ],\n");
  out.piece("  \"API\": \"%s\",\n", {addresses.api});
  out.piece("  \"Gateway\": \"%s\"\n", {addresses.gateway});
  out.piece(" },\n  \"Mounts\": {\n");
  out.piece("  \"ZAVU\": \"%s\",\n", {config.mounts.zavu});
  out.piece("  \"MIRT\": \"%s\",\n", {config.mounts.mirt});
  out.piece("  \"FuseAllowOther\": %s\n", {"false"});
  out.piece(" },\n  \"Discovery\": {\n   \"MDNS\": {\n");
  out.piece("   \"Enabled\": %s,\n", {flag(config.discovery.mdns.enabled)});
  out.piece("   \"Interval\": %d\n  }\n },\n", {config.discovery.mdns.interval});
  out.piece(" \"Mirt\": {\n");
  out.piece("  \"RepublishedPeriod\": \"\",\n");
  out.piece("  \"RecordLifetime\": \"\",\n");
  out.piece("  \"ResolveCacheSize\": %d\n", {config.mirt.resolve_cache_size});

  const BootstrapPeers& peers = config.peer_addresses;
  out.piece(" },\n \"Bootstrap\": [\n");
  for (int i = 0; i < peers.num_peers; ++i) {
    out.piece("  \"%s\"", {peers.peers[i] != nullptr ? peers.peers[i]->entire_string : nullptr});
    out.separator(i, peers.num_peers);
  }
  out.piece(" ],\n \"Tour\": {\n  \"Last\": \"\"\n },\n");

  const Gateway& gateway = config.gateway;
  const HTTPHeaders& headers = gateway.http_headers;
  out.piece(" \"Gateway\": {\n");
  out.piece("  \"HTTPHeaders\": {\n");
  for (int i = 0; i < headers.num_elements; ++i) {
    const HTTPHeader* entry = headers.headers[i];
    out.piece("   \"%s\": [\n    \"%s\"\n  ]", {entry != nullptr ? entry->header : nullptr,
                                                entry != nullptr ? entry->value : nullptr});
    out.separator(i, headers.num_elements);
  }
  out.piece("  },\n");
  out.piece("  \"RootRedirect\": \"%s\",\n", {gateway.root_redirect});
  out.piece("  \"Writable\": %s,\n", {flag(gateway.writable)});
  out.piece("  \"PathPrefixes\": []");
  if (gateway.has_use_subdomains != 0) {
    out.piece(",\n  \"UseSubdomains\": %s", {flag(gateway.use_subdomains)});
  }
  if (gateway.has_public_gateways != 0) {
    out.piece(",\n  \"PublicGateways\": [\n");
    for (int i = 0; i < gateway.num_public_gateways; ++i) {
      out.piece("   \"%s\"", {gateway.public_gateways[i]});
      out.separator(i, gateway.num_public_gateways);
    }
    out.piece("  ]");
  }
  out.piece("\n },\n \"SupernodeRouting\": {\n");
  out.piece("  \"Servers\": null\n },");
  const ApiSettings& api = config.api;
  if (api.num_allowed_origins == 0) {
    out.piece(" \"API\": {\n  \"HTTPHeaders\": null\n },\n");
  } else {
    out.piece(" \"API\": {\n  \"HTTPHeaders\": {\n   \"Access-Control-Allow-Origin\": [\n");
    for (int i = 0; i < api.num_allowed_origins; ++i) {
      out.piece("    \"%s\"", {api.allowed_origins[i]});
      out.separator(i, api.num_allowed_origins);
    }
    out.piece("   ]\n  }\n },\n");
  }
  const SwarmSettings& swarm = config.swarm;
  if (swarm.has_addr_filters == 0) {
    out.piece(" \"Swarm\": {\n  \"AddrFilters\": null");
  } else {
    out.piece(" \"Swarm\": {\n  \"AddrFilters\": [\n");
    for (int i = 0; i < swarm.num_addr_filters; ++i) {
      out.piece("   \"%s\"", {swarm.addr_filters[i]});
      out.separator(i, swarm.num_addr_filters);
    }
    out.piece("  ]");
  }
  if (swarm.has_conn_mgr != 0) {
    out.piece(",\n  \"ConnMgr\": {");
    const struct {
      int has;
      const char* key;
      unsigned value;
    } limits[] = {{swarm.has_low_water, "LowWater", swarm.low_water},
                  {swarm.has_high_water, "HighWater", swarm.high_water},
                  {swarm.has_half_open, "HalfOpen", swarm.half_open}};
    const char* comma = "";
    for (const auto& l : limits) {
      if (l.has == 0) continue;
      out.piece("%s\n   \"%s\": %d", {comma, l.key, static_cast<int>(l.value)});
      comma = ",";
    }
    out.piece("\n  }");
  }
  out.piece("\n }");
  const ExchangeSettings& exchange = config.exchange;
  if (exchange.has_exchange != 0) {
    out.piece(",\n \"Exchange\": {");
    if (exchange.has_fetch_timeout != 0) {
      out.piece("\n  \"FetchTimeout\": %d", {exchange.fetch_timeout});
    }
    out.piece("\n }");
  }
  out.piece("\n}");
  return true;
}

struct LayoutSource {
  const RepoConfig* config;
};

// The private-file writer's callback: the whole layout to `file`.
int write_layout_to(std::FILE* file, void* context, OsError* opt_error) {
  const RepoConfig& config = *static_cast<LayoutSource*>(context)->config;
  ConfigOut out{file, true};
  if (!write_layout(out, config)) {
    os_error_set(opt_error, 0, "the identity has no private key to encode");
    return 0;
  }
  return out.ok ? 1 : 0;
}

// The writer behind repo_config_write_config_file and
// fs_repo_write_config_file.
int write_config_file(const char* full_filename, const RepoConfig* config, bool replace,
                      OsError* opt_error) {
  LayoutSource source{config};
  return os_private_file_write(full_filename, replace ? OS_PRIVATE_FILE_REPLACE : 0,
                               write_layout_to, &source, opt_error);
}

// Removes what an interrupted writer left beside the config file of `path`.
// Best effort: a failure does not stop the caller.
void remove_stale_temporaries(const char* path) {
  char* config_file = nullptr;
  if (repo_config_get_file_name(path, &config_file) == 0) return;
  (void)os_private_file_remove_stale(config_file);
  std::free(config_file);
}

// Fills opt_error for a root that holds its config file already.
void set_initialised(const char* path, OsError* opt_error) {
  os_error_set(opt_error, EEXIST, "%s is already initialised: %s/config exists", path, path);
}

}  // namespace

int repo_config_write_shown_config(std::FILE* out, const RepoConfig* config, OsError* opt_error) {
  ConfigOut shown{out, true};
  (void)write_layout(shown, *config, /*with_key=*/false);
  if (!shown.ok || std::ferror(out) != 0) {
    os_error_set_errno(opt_error, errno, "cannot write the config");
    return 0;
  }
  return 1;
}

int repo_config_write_config_file(const char* full_filename, const RepoConfig* config,
                                  OsError* opt_error) {
  return write_config_file(full_filename, config, /*replace=*/true, opt_error);
}

int fs_repo_new_fs_repo(const char* repo_path, FSRepo* repo) {
  if (repo_path != nullptr) {
    repo->path = os_copy_text(repo_path);
    return repo->path != nullptr ? 1 : 0;
  }
  repo->path = nullptr;
  const char* home = os_utils_get_homedir();
  if (home == nullptr) return 0;
  const std::size_t size = std::strlen(home) + sizeof kHomeRootTail;
  char* path = static_cast<char*>(std::malloc(size));
  if (path == nullptr) return 0;
  // The block is sized for the join, which therefore succeeds.
  (void)os_utils_filepath_join(home, kHomeRootTail, path, size);
  repo->path = path;
  return 1;
}

int fs_repo_free(FSRepo* repo) {
  std::free(repo->path);
  repo->path = nullptr;
  repo_config_free(&repo->config);
  return 1;
}

int fs_repo_open(const char* repo_path, FSRepo* repo, OsError* opt_error) {
  std::memset(&repo->config, 0, sizeof repo->config);
  if (fs_repo_new_fs_repo(repo_path, repo) == 0) {
    if (repo_path == nullptr) {
      os_error_set(opt_error, 0, "no repository root: the user database has no home directory");
    } else {
      os_error_set(opt_error, ENOMEM, "cannot open the repository at %s: out of memory", repo_path);
    }
    fs_repo_free(repo);
    return 0;
  }
  if (repo_check_initialized(repo->path) == 0) {
    os_error_set(opt_error, ENOENT, "no zavu repository at %s", repo->path);
    fs_repo_free(repo);
    return 0;
  }
  if (fs_repo_open_config(repo, opt_error) == 0 || fs_repo_open_datastore(repo) == 0) {
    fs_repo_free(repo);
    return 0;
  }
  remove_stale_temporaries(repo->path);
  return 1;
}

int fs_repo_open_config(FSRepo* repo, OsError* opt_error) {
  char* config_file = nullptr;
  if (repo_config_get_file_name(repo->path, &config_file) == 0) {
    os_error_set(opt_error, ENOMEM, "cannot read the config of %s: out of memory", repo->path);
    return 0;
  }
  // Read into a record of its own: the handle keeps what it holds until the
  // new config has been read whole, and then releases it.
  RepoConfig config;
  std::memset(&config, 0, sizeof config);
  const int read = repo_config_read_config_file(config_file, &config, opt_error);
  std::free(config_file);
  if (read == 0) {
    repo_config_free(&config);
    return 0;
  }
  repo_config_free(&repo->config);
  repo->config = config;
  return 1;
}

namespace {

// The name of the lock file of the root `path`.
std::string lock_file_of(const char* path) {
  std::string name = path;
  name += FS_REPO_LOCK_FILE;
  return name;
}

// Turns the lock's "<lock file> is in use by ..." into "the repository at
// <root> is in use by ...".
void name_the_repository(const char* path, const std::string& lock_file, OsError* opt_error) {
  if (opt_error == nullptr || opt_error->errno_value != EWOULDBLOCK) return;
  const std::size_t length = lock_file.size();
  if (std::strncmp(opt_error->message, lock_file.c_str(), length) != 0) return;
  char rest[OS_ERROR_MESSAGE_SIZE];
  std::snprintf(rest, sizeof rest, "%s", opt_error->message + length);
  os_error_set(opt_error, EWOULDBLOCK, "the repository at %s%s", path, rest);
}

}  // namespace

int fs_repo_lock(const char* path, const char* opt_holder, int wait_ms, OsLock* lock,
                 OsError* opt_error) {
  const std::string name = lock_file_of(path);
  if (os_lock_acquire(name.c_str(), opt_holder, wait_ms, lock, opt_error) == 1) return 1;
  name_the_repository(path, name, opt_error);
  return 0;
}

int fs_repo_in_use(const char* path, OsError* opt_error) {
  const std::string name = lock_file_of(path);
  if (os_lock_held(name.c_str(), opt_error) == 0) return 0;
  name_the_repository(path, name, opt_error);
  return 1;
}

int fs_repo_open_datastore(FSRepo* /*repo*/) { return 1; }

int repo_config_is_initialized(const char* full_path) {
  char* config_file = nullptr;
  if (repo_config_get_file_name(full_path, &config_file) == 0) return 0;
  const int exists = os_utils_file_exists(config_file);
  std::free(config_file);
  return exists;
}

int fs_repo_is_initialized_unsynced(const char* full_path) {
  return repo_config_is_initialized(full_path);
}

int repo_check_initialized(const char* full_path) {
  return fs_repo_is_initialized_unsynced(full_path);
}

int fs_repo_is_initialized(const char* repo_path) {
  return fs_repo_is_initialized_unsynced(repo_path);
}

int fs_repo_init(const char* path, const RepoConfig* config, OsError* opt_error) {
  remove_stale_temporaries(path);
  if (fs_repo_is_initialized_unsynced(path) != 0) {
    set_initialised(path, opt_error);
    return 0;
  }
  return fs_repo_write_config_file(path, config, opt_error) != 0 ? 1 : 0;
}

int fs_repo_write_config_file(const char* path, const RepoConfig* config, OsError* opt_error) {
  if (fs_repo_is_initialized(path) != 0) {
    set_initialised(path, opt_error);
    return 0;
  }
  char* config_file = nullptr;
  if (repo_config_get_file_name(path, &config_file) == 0) {
    os_error_set_errno(opt_error, ENOMEM, "cannot name the config file of %s", path);
    return 0;
  }
  const int written = write_config_file(config_file, config, /*replace=*/false, opt_error);
  std::free(config_file);
  return written;
}
