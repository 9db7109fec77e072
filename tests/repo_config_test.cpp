/*
 * Exercises the repository configuration record through its init and free calls, on whole records
 * and on their separate parts. Records start out zeroed, so a field that init leaves alone has a
 * known value and a free after a failed init has defined pointers to look at. AllocationWatch
 * makes a chosen allocation fail and reports the blocks still held, which lets the failure tests
 * check both the return value and the cleanup. The bootstrap peer constants are checked against a
 * separate Base58 decoder and a SHA2-256 digest computed in the test.
 */
#include <gtest/gtest.h>
#include <mbedtls/pk.h>

#include <cstring>
#include <string>
#include <vector>

#include "alloc_failure.h"
#include "kestro/crypto/hashing/sha256.h"
#include "zavu/repo/config/config.h"

namespace {

// Compares raw bytes, padding included, so it is meaningful only for a record that was cleared
// with memset; brace initialisation need not clear the padding.
bool is_all_zero(const RepoConfig& config) {
  RepoConfig zero;
  std::memset(&zero, 0, sizeof zero);
  return std::memcmp(&config, &zero, sizeof config) == 0;
}

// Modulus size of a PKCS#1 DER key, read with Mbed TLS's parser.
std::size_t modulus_bits(const RsaPrivateKey& key) {
  mbedtls_pk_context pk;
  mbedtls_pk_init(&pk);
  std::size_t bits = 0;
  // A key that does not parse leaves bits at 0, which matches none of the sizes the tests expect.
  if (mbedtls_pk_parse_key(&pk, reinterpret_cast<const unsigned char*>(key.der), key.der_length,
                           nullptr, 0) == 0) {
    bits = mbedtls_pk_get_bitlen(&pk);
  }
  mbedtls_pk_free(&pk);
  return bits;
}

TEST(RepoConfigTest, InitFillsEveryDefault) {
  RepoConfig config;
  // The rows marked "not set" and the "never set" checks below rely on this clearing: their zeros
  // and null pointers come from here, not from init.
  std::memset(&config, 0, sizeof config);
  ASSERT_EQ(repo_config_init(&config, 2048, "/tmp"), 1);

  // Both counts must hold before the table below is built, because its initialisers already read
  // swarm entries 0 and 1 and headers 0 to 2. ASSERT leaves the test here, where EXPECT would go
  // on to index a shorter list.
  ASSERT_EQ(config.addresses.swarm.num_addresses, 2);
  ASSERT_EQ(config.gateway.http_headers.num_elements, 3);
  const struct {
    const char* field;
    const char* actual;
    const char* expected;
  } texts[] = {
      {"addresses.api", config.addresses.api, "/ip4/127.0.0.1/tcp/5001"},
      {"addresses.gateway", config.addresses.gateway, "/ip4/127.0.0.1/tcp/8080"},
      {"addresses.swarm[0]", config.addresses.swarm.addresses[0], "/ip4/0.0.0.0/tcp/4001"},
      {"addresses.swarm[1]", config.addresses.swarm.addresses[1], "/ip6/::/tcp/4001"},
      {"datastore.type", config.datastore.type, "leveldb"},
      {"datastore.path", config.datastore.path, "/tmp/datastore"},
      {"datastore.storage_max", config.datastore.storage_max, "10GB"},
      {"datastore.gc_period", config.datastore.gc_period, "1h"},
      {"mounts.zavu", config.mounts.zavu, "/zavu"},
      {"mounts.mirt", config.mounts.mirt, "/mirt"},
      {"reprovider.interval", config.reprovider.interval, "12h"},
      {"gateway.root_redirect", config.gateway.root_redirect, ""},
      {"header 1", config.gateway.http_headers.headers[0]->header, "Access-Control-Allow-Origin"},
      {"value 1", config.gateway.http_headers.headers[0]->value, "*"},
      {"header 2", config.gateway.http_headers.headers[1]->header, "Access-Control-Allow-Methods"},
      {"value 2", config.gateway.http_headers.headers[1]->value, "GET"},
      {"header 3", config.gateway.http_headers.headers[2]->header, "Access-Control-Allow-Headers"},
      {"value 3", config.gateway.http_headers.headers[2]->value, "X-Requested-With"},
  };
  for (const auto& t : texts) {
    ASSERT_NE(t.actual, nullptr) << t.field;
    EXPECT_STREQ(t.actual, t.expected) << t.field;
  }

  const struct {
    const char* field;
    int actual;
    int expected;
  } numbers[] = {
      {"peer_addresses.num_peers", config.peer_addresses.num_peers, 9},
      {"datastore.storage_gc_watermark", config.datastore.storage_gc_watermark, 90},
      {"datastore.hash_on_read", config.datastore.hash_on_read, 0},
      {"datastore.bloom_filter_size", config.datastore.bloom_filter_size, 0},
      {"datastore.no_sync (not set)", config.datastore.no_sync, 0},
      {"discovery.mdns.enabled", config.discovery.mdns.enabled, 1},
      {"discovery.mdns.interval", config.discovery.mdns.interval, 10},
      {"mirt.resolve_cache_size", config.mirt.resolve_cache_size, 128},
      {"gateway.writable", config.gateway.writable, 0},
      {"gateway.path_prefixes.num_elements", config.gateway.path_prefixes.num_elements, 0},
  };
  for (const auto& n : numbers) EXPECT_EQ(n.actual, n.expected) << n.field;

  EXPECT_EQ(config.identity.peer_id, nullptr) << "never set";
  EXPECT_EQ(config.datastore.params, nullptr) << "never set";
  EXPECT_EQ(config.gateway.path_prefixes.prefixes, nullptr) << "never set";
  EXPECT_EQ(modulus_bits(config.identity.private_key), 2048u);
  EXPECT_EQ(config.identity.private_key.public_key_length, 294u);
  for (int i = 0; i < config.peer_addresses.num_peers; ++i) {
    EXPECT_STREQ(config.peer_addresses.peers[i]->entire_string, REPO_CONFIG_BOOTSTRAP_PEERS[i]);
    // On two char pointers EXPECT_NE compares addresses, while EXPECT_STREQ compares text.
    // Together they demand equal text in separate storage.
    EXPECT_NE(config.peer_addresses.peers[i]->entire_string, REPO_CONFIG_BOOTSTRAP_PEERS[i])
        << "a copy, not the constant";
  }

  // The release has to null the pointers it gave up; that is what lets the repeated call at the
  // end return 1 without freeing a block twice.
  EXPECT_EQ(repo_config_free(&config), 1);
  EXPECT_EQ(config.identity.private_key.der, nullptr);
  EXPECT_EQ(config.datastore.path, nullptr);
  EXPECT_EQ(config.addresses.api, nullptr);
  EXPECT_EQ(config.addresses.swarm.addresses, nullptr);
  EXPECT_EQ(config.peer_addresses.peers, nullptr);
  EXPECT_EQ(config.gateway.http_headers.headers, nullptr);
  EXPECT_EQ(repo_config_free(&config), 1) << "a second release does nothing";
}

// Probes both sides of the limit, 1023 and 1024 bits, with one record. The refused init and the
// free after it must leave the record fit for the second init, as it is not cleared again in
// between.
TEST(RepoConfigTest, KeySizeLimit) {
  RepoConfig config;
  std::memset(&config, 0, sizeof config);
  EXPECT_EQ(repo_config_init(&config, 1023, "/tmp"), 0);
  EXPECT_TRUE(is_all_zero(config)) << "refused before any member is touched";
  EXPECT_EQ(repo_config_free(&config), 1) << "after a failed init";

  ASSERT_EQ(repo_config_init(&config, 1024, "/tmp"), 1) << "1024 itself is accepted";
  EXPECT_EQ(modulus_bits(config.identity.private_key), 1024u);
  repo_config_free(&config);
}

TEST(RepoConfigTest, FreeOnAClearedRecord) {
  RepoConfig config;
  std::memset(&config, 0, sizeof config);
  EXPECT_EQ(repo_config_free(&config), 1);
  EXPECT_TRUE(is_all_zero(config));
}

// The path is the root followed by "/datastore", with no normalising: a trailing slash in the root
// is doubled, and an empty root gives a path directly under the file system root.
TEST(RepoConfigTest, DatastorePathIsAPlainJoin) {
  struct Case {
    const char* root;
    const char* path;
  };
  const Case cases[] = {{"/a/", "/a//datastore"}, {"/tmp", "/tmp/datastore"}, {"", "/datastore"}};
  for (const Case& c : cases) {
    Datastore datastore;
    std::memset(&datastore, 0, sizeof datastore);
    // Both fields get recognisable values, so an init that cleared or overwrote them would show up
    // below.
    char params[] = "kept";
    datastore.params = params;
    datastore.no_sync = 7;
    ASSERT_EQ(repo_config_datastore_init(&datastore, c.root), 1) << c.root;
    EXPECT_STREQ(datastore.path, c.path);
    EXPECT_EQ(datastore.params, params) << "left as it was";
    EXPECT_EQ(datastore.no_sync, 7) << "left as it was";
    // At this point params still points to a local array, so the release must leave that pointer
    // alone; passing it to free would be invalid.
    EXPECT_EQ(repo_config_datastore_free(&datastore), 1);
    EXPECT_EQ(datastore.path, nullptr);
  }
}

TEST(RepoConfigTest, ListsCopyTheirTextsAndRefuseNegativeCounts) {
  char first[] = "/ip4/0.0.0.0/tcp/1";
  const char* const texts[] = {first, "/ip6/::/tcp/2"};

  SwarmAddresses swarm{};
  ASSERT_EQ(repo_config_swarm_address_init(&swarm, texts, 2), 1);
  // Changing the source after init exposes a list that merely kept the pointer. The array stays
  // changed for the rest of the test, which is why later checks use entry 1 or compare with the
  // current content of first.
  first[1] = 'X';
  EXPECT_STREQ(swarm.addresses[0], "/ip4/0.0.0.0/tcp/1") << "a copy";
  EXPECT_STREQ(swarm.addresses[1], "/ip6/::/tcp/2");
  repo_config_swarm_address_free(&swarm);
  EXPECT_EQ(swarm.num_addresses, 0);

  // Zero is a valid count and succeeds, whereas the negative count further down is refused with
  // the address pointer left null.
  EXPECT_EQ(repo_config_swarm_address_init(&swarm, texts, 0), 1) << "an empty list";
  EXPECT_EQ(swarm.num_addresses, 0);
  repo_config_swarm_address_free(&swarm);
  EXPECT_EQ(repo_config_swarm_address_init(&swarm, texts, -1), 0);
  EXPECT_EQ(swarm.addresses, nullptr);

  const char* const values[] = {"v1", "v2"};
  HTTPHeaders headers{};
  ASSERT_EQ(repo_config_gateway_http_header_init(&headers, texts, values, 2), 1);
  ASSERT_EQ(headers.num_elements, 2);
  EXPECT_STREQ(headers.headers[1]->header, "/ip6/::/tcp/2");
  EXPECT_STREQ(headers.headers[1]->value, "v2");
  EXPECT_NE(headers.headers[1]->value, values[1]) << "a copy";
  repo_config_gateway_http_header_free(&headers);
  EXPECT_EQ(headers.num_elements, 0);
  EXPECT_EQ(repo_config_gateway_http_header_init(&headers, texts, values, -2), 0);
  EXPECT_EQ(headers.num_elements, 0);
  // Releasing after a refused init has to work too, since callers may clean up without looking at
  // the result.
  repo_config_gateway_http_header_free(&headers);

  Addresses addresses{};
  ASSERT_EQ(repo_config_addresses_init(&addresses, first, "gw"), 1);
  EXPECT_NE(addresses.api, first);
  EXPECT_STREQ(addresses.api, first);
  EXPECT_STREQ(addresses.gateway, "gw");
  repo_config_addresses_free(&addresses);
}

// Every allocation of repo_config_init, failed in turn: the call reports
// failure, and repo_config_free then leaves no block behind. 1024-bit keys
// keep the sweep quick.
TEST(RepoConfigTest, EveryFailedAllocationIsReportedAndReleased) {
  int calls_when_complete = 0;
  {
    // The inner scope ends this watch before the loop below sets up its own, one for each failing
    // position.
    AllocationWatch watch;
    RepoConfig config;
    std::memset(&config, 0, sizeof config);
    ASSERT_EQ(repo_config_init(&config, 1024, "/tmp"), 1);
    // Read before the free, so the number covers init alone and gives the upper bound of the
    // sweep.
    calls_when_complete = watch.calls();
    repo_config_free(&config);
    EXPECT_EQ(watch.live(), 0) << "a complete record is released whole";
  }
  // Guards against an empty sweep: if the watch counted nothing, the loop would not run and the
  // test would pass without having checked a failure.
  ASSERT_GT(calls_when_complete, 30);
  for (int fail_at = 1; fail_at <= calls_when_complete; ++fail_at) {
    AllocationWatch watch(fail_at);
    RepoConfig config;
    std::memset(&config, 0, sizeof config);
    // Relies on init making at least as many allocations in each run as in the counted one. If a
    // run needed fewer than fail_at, nothing would fail and init would return 1 here.
    EXPECT_EQ(repo_config_init(&config, 1024, "/tmp"), 0) << "allocation " << fail_at;
    EXPECT_EQ(repo_config_free(&config), 1);
    EXPECT_EQ(watch.live(), 0) << "allocation " << fail_at << " failed: something leaked";
  }
}

TEST(RepoConfigTest, HeaderCountCoversOnlyCompleteEntries) {
  const char* const names[] = {"A", "B", "C"};
  const char* const values[] = {"1", "2", "3"};
  // Allocations: the array, then per entry its record, name and value.
  struct Case {
    const char* reason;
    int fail_at;
    int count;
  };
  // For entry i, counted from 0, the record is allocation 2 + 3i, the name 3 + 3i and the value 4
  // + 3i. Position 10 is therefore the value of entry 2, and only the two entries before it count
  // as complete.
  const Case cases[] = {
      {"the array", 1, 0},         {"the first record", 2, 0}, {"the first value", 4, 0},
      {"the second record", 5, 1}, {"the second name", 6, 1},  {"the third value", 10, 2},
  };
  for (const Case& c : cases) {
    AllocationWatch watch(c.fail_at);
    HTTPHeaders headers{};
    EXPECT_EQ(repo_config_gateway_http_header_init(&headers, names, values, 3), 0) << c.reason;
    EXPECT_EQ(headers.num_elements, c.count) << c.reason;
    for (int i = 0; i < headers.num_elements; ++i) {
      EXPECT_STREQ(headers.headers[i]->header, names[i]) << c.reason;
      EXPECT_STREQ(headers.headers[i]->value, values[i]) << c.reason;
    }
    repo_config_gateway_http_header_free(&headers);
    // With position 10, the third entry's record and name were allocated before the failure
    // although the count stops at 2. Zero live blocks means that those were released as well.
    EXPECT_EQ(watch.live(), 0) << c.reason;
  }
}

// Decodes Base58 (Bitcoin alphabet) by repeated multiply-and-add, slow and
// plain, as an independent reference. Empty on a character outside it.
std::vector<unsigned char> base58_decode(const std::string& text) {
  static const std::string alphabet = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
  std::vector<unsigned char> number;  // big-endian
  for (char ch : text) {
    const std::size_t digit = alphabet.find(ch);
    if (digit == std::string::npos) return {};
    // Each character multiplies the number by 58 and adds its digit. For "21", the '2' is digit 1
    // and stores the byte 1; the '1' is digit 0 and turns it into 58.
    unsigned carry = static_cast<unsigned>(digit);
    for (auto it = number.rbegin(); it != number.rend(); ++it) {
      carry += *it * 58u;
      *it = static_cast<unsigned char>(carry & 0xff);
      carry >>= 8;
    }
    // What is left of the carry becomes a new leading byte. It is at most 57, since 255 * 58 + 57
    // shifted right by 8 is 57. A leading '1' leaves a carry of 0 and adds nothing.
    for (; carry != 0; carry >>= 8) number.insert(number.begin(), carry & 0xff);
  }
  const std::size_t ones = text.find_first_not_of('1');
  // Restores the zero bytes that the arithmetic drops, one for each leading '1'. Text made up only
  // of ones finds no other character, so its whole length is used.
  number.insert(number.begin(), ones == std::string::npos ? text.size() : ones, 0);
  return number;
}

// The default bootstrap list: documentation hosts only, and peer ids that are
// genuine version 0 identifiers: the Base58 text of a SHA2-256 multihash of
// "zavu bootstrap peer N".
TEST(BootstrapPeersTest, DefaultsAreDocumentationHostsWithGenuinePeerIds) {
  // Each prefix ends in a dot, so whatever follows it in the host must be the last octet alone.
  const std::string ranges[] = {"192.0.2.", "198.51.100.", "203.0.113."};
  for (int i = 0; i < REPO_CONFIG_BOOTSTRAP_PEER_COUNT; ++i) {
    const std::string address = REPO_CONFIG_BOOTSTRAP_PEERS[i];
    SCOPED_TRACE(address);
    ASSERT_EQ(address.rfind("/ip4/", 0), 0u);
    const std::size_t host_end = address.find('/', 5);
    ASSERT_NE(host_end, std::string::npos);
    const std::string host = address.substr(5, host_end - 5);
    bool documented = false;
    for (const std::string& range : ranges) {
      if (host.rfind(range, 0) == 0) {
        const std::string last = host.substr(range.size());
        // The order matters: std::stoi throws on empty or non-numeric text, so the length and
        // digit tests have to come first.
        documented = !last.empty() && last.size() <= 3 &&
                     last.find_first_not_of("0123456789") == std::string::npos &&
                     std::stoi(last) <= 255;
      }
    }
    EXPECT_TRUE(documented) << host;

    const std::string middle = "/tcp/4001/zavu/";
    ASSERT_EQ(address.compare(host_end, middle.size(), middle), 0);
    const std::string peer_id = address.substr(host_end + middle.size());
    ASSERT_EQ(peer_id.size(), 46u);
    const std::vector<unsigned char> multihash = base58_decode(peer_id);
    ASSERT_EQ(multihash.size(), 34u);
    // In a multihash, 0x12 is the code for SHA2-256 and 0x20 the digest length of 32; with these
    // two bytes the total is the 34 asserted above.
    EXPECT_EQ(multihash[0], 0x12);
    EXPECT_EQ(multihash[1], 0x20);
    // Seeds count from 1 and the array from 0, so entry 0 must hash "zavu bootstrap peer 1".
    const std::string seed = "zavu bootstrap peer " + std::to_string(i + 1);
    unsigned char digest[32];
    kestro_crypto_hashing_sha256(reinterpret_cast<const unsigned char*>(seed.data()), seed.size(),
                                 digest);
    EXPECT_EQ(std::vector<unsigned char>(multihash.begin() + 2, multihash.end()),
              std::vector<unsigned char>(std::begin(digest), std::end(digest)));
  }
}

TEST(BootstrapPeersTest, RetrieveCopiesTheNineInOrderAndFreeResets) {
  BootstrapPeers list{};
  ASSERT_EQ(repo_config_bootstrap_peers_retrieve(&list), 1);
  ASSERT_EQ(list.num_peers, 9);
  for (int i = 0; i < list.num_peers; ++i) {
    ASSERT_NE(list.peers[i], nullptr);
    EXPECT_STREQ(list.peers[i]->entire_string, REPO_CONFIG_BOOTSTRAP_PEERS[i]) << i;
  }
  EXPECT_EQ(repo_config_bootstrap_peers_free(&list), 1);
  EXPECT_EQ(list.peers, nullptr);
  EXPECT_EQ(list.num_peers, 0);
  EXPECT_EQ(repo_config_bootstrap_peers_free(&list), 1) << "a second release does nothing";
}

TEST(ZavuAddrTest, InitCopiesIntoTheCallersRecord) {
  ZAVUAddr record{};
  ZAVUAddr* pointer = &record;
  char text[] = "/ip4/192.0.2.1/tcp/4001";
  ASSERT_EQ(zavuaddr_init_new(&pointer, text), 1);
  EXPECT_EQ(pointer, &record) << "the caller's pointer is not replaced";
  text[0] = 'X';
  EXPECT_STREQ(record.entire_string, "/ip4/192.0.2.1/tcp/4001");
  // The record lives on the stack, so this call may release the text it holds but not the record
  // itself.
  EXPECT_EQ(zavuaddr_free(&record), 1);
  EXPECT_EQ(record.entire_string, nullptr);
}

}  // namespace
