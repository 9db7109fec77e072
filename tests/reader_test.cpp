// The config file reader: what the writer writes reads back to a record that
// writes the same bytes; everything else is refused with the key path and
// the reason, and leaves nothing behind.

#include "zavu/repo/config/reader.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "alloc_failure.h"
#include "repo_fixture.h"
#include "zavu/repo/config/peer.h"
#include "zavu/repo/fsrepo/fs_repo.h"

namespace {

using Json = nlohmann::ordered_json;

// Replaces a malloc'd text of a record.
void set_text(char** field, const char* text) {
  // The record owns its texts on the C heap, so the old one is released before strdup supplies a
  // malloc'd copy in its place. A literal or a new'd buffer stored here would break
  // repo_config_free, which the tests call on the record later.
  std::free(*field);
  *field = strdup(text);
}

// Compares raw bytes, padding included, so the record under test must itself have been cleared
// with memset before the call. A pointer left behind by a refused read, even one to memory already
// freed, makes the comparison fail.
bool is_all_zero(const RepoConfig& config) {
  RepoConfig zero;
  // memset rather than an initializer, because memcmp also sees the padding bytes and an
  // initializer need not clear them.
  std::memset(&zero, 0, sizeof zero);
  return std::memcmp(&config, &zero, sizeof config) == 0;
}

// Scratch roots and configs. One 1024-bit key serves the whole suite.
class ReaderTest : public testing::Test {
 protected:
  // The peer id is a second step after init and must follow it, since it is derived from the key
  // that init made. Tests look for this id in the written file and quote it in an expected
  // message.
  static void SetUpTestSuite() {
    base_ = new RepoConfig{};
    ASSERT_EQ(repo_config_init(base_, 1024, "/r"), 1);
    ASSERT_EQ(repo_config_identity_derive_peer_id(&base_->identity), 1);
  }
  static void TearDownTestSuite() {
    // Two releases: repo_config_free gives back what the record holds, delete gives back the
    // record itself, which came from new.
    repo_config_free(base_);
    delete base_;
    base_ = nullptr;
  }

  // What the writer writes for `config`.
  std::string written(const RepoConfig& config) {
    // Each call within a test writes to the same name, so the file holds just the latest text
    // while the returned string stays valid. A file that cannot be read comes back as "", which
    // then fails the caller's comparison with real text.
    const std::string name = dir_ / "written";
    EXPECT_EQ(repo_config_write_config_file(name.c_str(), &config), 1);
    return read_file(name).value_or("");
  }

  // Handed out as const because the record is shared by the whole suite: a test that changed it
  // would alter the results of those after it. Tests that need other values build their own
  // record.
  static const RepoConfig& base() { return *base_; }

  // Parses `text` and returns the message of the refusal ("" when read).
  static std::string refusal(const std::string& text) {
    // Returning "" for an accepted text lets one comparison serve both outcomes: a case that
    // expects a message fails if the text was read, and a size at the limit can be checked with
    // "". The record is zeroed first so that the untouched check below has a known state to
    // compare with.
    RepoConfig config;
    std::memset(&config, 0, sizeof config);
    OsError error{};
    if (repo_config_parse_config_text(text.data(), text.size(), &config, &error) == 1) {
      // An accepted read has handed memory to the record, so it is released here; a refused one
      // must have left nothing to release.
      repo_config_free(&config);
      return "";
    }
    EXPECT_TRUE(is_all_zero(config)) << "a refused text leaves the record untouched";
    // The message becomes a std::string before the local OsError goes out of scope.
    return error.message;
  }

  // GoogleTest builds a new fixture object for each test, so each test gets its own directory,
  // while the static base record lives from suite set-up to tear-down.
  TempDir dir_;
  static RepoConfig* base_;
};

RepoConfig* ReaderTest::base_ = nullptr;

// Reads `first`, writes the result: the same bytes.
void expect_round_trip(const std::string& first,
                       const std::function<std::string(const RepoConfig&)>& write) {
  // The writer comes in as a function because written() is a protected member that needs the
  // fixture's directory, which a free function cannot reach. A failed ASSERT here leaves this
  // helper only; the calling test goes on.
  RepoConfig read;
  std::memset(&read, 0, sizeof read);
  OsError error{};
  ASSERT_EQ(repo_config_parse_config_text(first.data(), first.size(), &read, &error), 1)
      << error.message;
  // Comparing bytes finds a member that was lost or changed on the way, but not one that reader
  // and writer misread in the same way. The tests that use this helper or repeat its check
  // therefore look at fields as well.
  EXPECT_EQ(write(read), first);
  repo_config_free(&read);
}

TEST_F(ReaderTest, WhatTheWriterWritesReadsBackToTheSameBytes) {
  const auto write = [this](const RepoConfig& config) { return written(config); };

  // The default configuration with a 2048-bit key, as init makes it.
  RepoConfig standard;
  // Cleared before init, as in the other tests, so that the record never holds indeterminate
  // pointers.
  std::memset(&standard, 0, sizeof standard);
  ASSERT_EQ(repo_config_init(&standard, 2048, dir_.path().c_str()), 1);
  ASSERT_EQ(repo_config_identity_derive_peer_id(&standard.identity), 1);
  expect_round_trip(written(standard), write);
  repo_config_free(&standard);

  // A 1024-bit key, and roots with quotes, backslashes, control characters
  // and UTF-8.
  for (const char* root : {"/r", "/a \"quoted\" \\root\\", "/tab\there/new\nline/\x01\x1f\x7f",
                           "/caf\xc3\xa9/\xe2\x82\xac"}) {
    // Names the root in a failure message, as the same assertions run for four roots. JSON
    // requires escapes for quotes, backslashes and characters below U+0020, so \x1f is the last
    // control character that needs one and \x7f is one that does not.
    SCOPED_TRACE(root);
    RepoConfig config;
    std::memset(&config, 0, sizeof config);
    ASSERT_EQ(repo_config_init(&config, 1024, root), 1);
    ASSERT_EQ(repo_config_identity_derive_peer_id(&config.identity), 1);
    const std::string text = written(config);
    expect_round_trip(text, write);

    // The same text is read a second time to look at values instead of bytes, this time with a
    // null error pointer, which the reader has to accept. For the root "/r" the datastore path
    // must come back as "/r/datastore", with any escapes undone.
    RepoConfig read;
    std::memset(&read, 0, sizeof read);
    ASSERT_EQ(repo_config_parse_config_text(text.data(), text.size(), &read, nullptr), 1);
    EXPECT_STREQ(read.datastore.path, (std::string(root) + "/datastore").c_str());
    EXPECT_STREQ(read.reprovider.interval, "12h") << "not in the file: the default";
    EXPECT_EQ(read.datastore.params, nullptr);
    // The two records own separate memory, so both are released.
    repo_config_free(&read);
    repo_config_free(&config);
  }
}

TEST_F(ReaderTest, EveryMemberTravels) {
  RepoConfig config;
  std::memset(&config, 0, sizeof config);
  ASSERT_EQ(repo_config_init(&config, 1024, "/r"), 1);
  ASSERT_EQ(repo_config_identity_derive_peer_id(&config.identity), 1);
  // Texts that need escaping, so that a quote or backslash written or read raw would show. The
  // lone backslash set as gc_period has to stand as two characters in the file and return as one.
  set_text(&config.datastore.type, "flatfs \"odd\"");
  // An empty text must come back as an empty text: EXPECT_STREQ below treats "" and a null pointer
  // as different.
  set_text(&config.datastore.storage_max, "");
  set_text(&config.datastore.gc_period, "\\");
  // INT_MIN here and INT_MAX for the bloom filter are the two ends of the accepted range. The
  // refusal cases take the next number beyond each end, -2147483649 and 2147483648.
  config.datastore.storage_gc_watermark = INT_MIN;
  config.datastore.no_sync = 1;
  config.datastore.hash_on_read = 1;
  config.datastore.bloom_filter_size = INT_MAX;
  set_text(&config.addresses.api, "/ip4/192.0.2.1/tcp/1");
  set_text(&config.addresses.gateway, "");
  set_text(&config.mounts.zavu, "/m\"z");
  set_text(&config.mounts.mirt, "/m\\m");
  config.discovery.mdns.enabled = 0;
  config.discovery.mdns.interval = -1;
  config.mirt.resolve_cache_size = 0;
  set_text(&config.gateway.root_redirect, "/index \"here\"");
  config.gateway.writable = 1;
  // The swarm list that init made is released before the field is set up again with no entries, or
  // its memory would be lost. The reader then has to return a count of 0 for an empty list.
  repo_config_swarm_address_free(&config.addresses.swarm);
  ASSERT_EQ(repo_config_swarm_address_init(&config.addresses.swarm, nullptr, 0), 1);
  // Headers in an order that is not alphabetical, one with an empty value.
  repo_config_gateway_http_header_free(&config.gateway.http_headers);
  // names[i] and values[i] belong together, and the loop at the end compares by index, so a reader
  // that sorted the headers would put A-First at 0 and fail. The value ending in a backslash
  // stands right before the closing quote, where a missing escape would swallow that quote.
  const char* const names[] = {"Z-Last", "A-First", "M-Middle", "X-Empty"};
  const char* const values[] = {"z", "a \"quoted\"", "m\\", ""};
  ASSERT_EQ(repo_config_gateway_http_header_init(&config.gateway.http_headers, names, values, 4),
            1);
  repo_config_bootstrap_peers_free(&config.peer_addresses);
  ASSERT_EQ(repo_config_bootstrap_peers_init(&config.peer_addresses, nullptr, 0), 1);

  const std::string text = written(config);
  RepoConfig read;
  std::memset(&read, 0, sizeof read);
  OsError error{};
  ASSERT_EQ(repo_config_parse_config_text(text.data(), text.size(), &read, &error), 1)
      << error.message;
  // The bytes are compared first, then single fields, since equal bytes alone would not show a
  // value that both directions change alike.
  EXPECT_EQ(written(read), text);

  EXPECT_STREQ(read.identity.peer_id, config.identity.peer_id);
  // DER is binary and can hold zero bytes, so the keys are compared with their lengths; a C string
  // comparison would stop at the first zero.
  EXPECT_EQ(std::string(read.identity.private_key.der, read.identity.private_key.der_length),
            std::string(config.identity.private_key.der, config.identity.private_key.der_length));
  EXPECT_EQ(std::string(read.identity.private_key.public_key_der,
                        read.identity.private_key.public_key_length),
            std::string(config.identity.private_key.public_key_der,
                        config.identity.private_key.public_key_length));
  EXPECT_STREQ(read.datastore.type, "flatfs \"odd\"");
  EXPECT_STREQ(read.datastore.storage_max, "");
  EXPECT_EQ(read.datastore.storage_gc_watermark, INT_MIN);
  EXPECT_EQ(read.datastore.no_sync, 1);
  EXPECT_EQ(read.datastore.bloom_filter_size, INT_MAX);
  EXPECT_EQ(read.discovery.mdns.interval, -1);
  EXPECT_EQ(read.addresses.swarm.num_addresses, 0);
  EXPECT_EQ(read.peer_addresses.num_peers, 0);
  // An ASSERT rather than an EXPECT: with fewer headers the loop below would index past the end of
  // the array.
  ASSERT_EQ(read.gateway.http_headers.num_elements, 4);
  for (int i = 0; i < 4; ++i) {
    EXPECT_STREQ(read.gateway.http_headers.headers[i]->header, names[i]) << "in the file's order";
    EXPECT_STREQ(read.gateway.http_headers.headers[i]->value, values[i]);
  }
  repo_config_free(&read);
  repo_config_free(&config);
}

// A file written before peer ids were derived (PeerID "") or before the key
// record (the bare PKCS#1 DER): read, the peer id derived, and written back
// in today's form.
TEST_F(ReaderTest, OlderFilesAreReadAndWrittenBackInTodaysForm) {
  // The current form serves both as the source of the two older texts and as the result that each
  // must be written back to.
  const std::string today = written(base());
  const std::string peer_id_line =
      "  \"PeerID\": \"" + std::string(base().identity.peer_id) + "\",\n";
  // Checked before the replace below, because find would return npos for a line that is not there
  // and replace would then throw instead of giving a readable failure.
  ASSERT_NE(today.find(peer_id_line), std::string::npos);

  std::string no_peer_id = today;
  no_peer_id.replace(no_peer_id.find(peer_id_line), peer_id_line.size(), "  \"PeerID\": \"\",\n");
  const RsaPrivateKey& key = base().identity.private_key;
  // Builds the same Base64 text the file holds for the key: the DER wrapped by key_record, then
  // encoded. It is the part of the file that gets swapped for the bare DER.
  const std::string record_text = base64_text(key_record(std::vector<unsigned char>(
      reinterpret_cast<const unsigned char*>(key.der),
      reinterpret_cast<const unsigned char*>(key.der) + key.der_length)));
  // Same file, but PrivKey holds the Base64 of the DER without the record around it. If the
  // record's text did not occur in the file, replace would throw std::out_of_range and fail the
  // test.
  std::string bare_der = today;
  bare_der.replace(bare_der.find(record_text), record_text.size(),
                   base64_text(std::vector<unsigned char>(key.der, key.der + key.der_length)));

  for (const std::string& older : {no_peer_id, bare_der}) {
    RepoConfig read;
    std::memset(&read, 0, sizeof read);
    OsError error{};
    ASSERT_EQ(repo_config_parse_config_text(older.data(), older.size(), &read, &error), 1)
        << error.message;
    // One of the two texts has an empty PeerID, so for that one the id can come only from the key.
    // The other still carries its id, which must agree with the key even though the key is given
    // in the bare form.
    EXPECT_STREQ(read.identity.peer_id, base().identity.peer_id);
    EXPECT_EQ(written(read), today);
    repo_config_free(&read);
  }
}

TEST_F(ReaderTest, OptionalGatewayKeysReadTheirDefaultAndTravelOnlyWhenGiven) {
  const std::string today = written(base());
  RepoConfig read;
  std::memset(&read, 0, sizeof read);
  ASSERT_EQ(repo_config_parse_config_text(today.data(), today.size(), &read, nullptr), 1);
  // A missing key and an explicit true both read as 1, yet the first is written back without the
  // key and the second, among the cases below, with it. The record must therefore keep whether the
  // key was given apart from its value; the same holds for a missing and an empty PublicGateways.
  EXPECT_EQ(read.gateway.use_subdomains, 1) << "left out: each root on its own origin";
  EXPECT_EQ(read.gateway.num_public_gateways, 0);
  EXPECT_EQ(written(read), today) << "a file without them is written back without them";
  repo_config_free(&read);

  // PathPrefixes closes the Gateway section when the optional keys are left out, so it has no
  // comma after it. That is why each non-empty addition below starts with a comma and a line
  // break.
  const std::string tail = "  \"PathPrefixes\": []\n";
  ASSERT_NE(today.find(tail), std::string::npos);
  const struct {
    std::string keys;  // after PathPrefixes, as the writer writes them
    int use_subdomains;
    std::vector<std::string> hosts;
  } cases[] = {
      {",\n  \"UseSubdomains\": false", 0, {}},
      {",\n  \"UseSubdomains\": true", 1, {}},
      {",\n  \"PublicGateways\": [\n  ]", 1, {}},
      {",\n  \"UseSubdomains\": false,\n  \"PublicGateways\": [\n   \"gw.example\",\n   "
       "\"b-2.example.org\"\n  ]",
       0,
       {"gw.example", "b-2.example.org"}},
  };
  for (const auto& c : cases) {
    // The first case turns the tail into "PathPrefixes": [], followed by a comma and a line with
    // "UseSubdomains": false. Each case starts from the unchanged text, so the additions do not
    // pile up.
    std::string text = today;
    text.replace(text.find(tail), tail.size(), "  \"PathPrefixes\": []" + c.keys + "\n");
    // The record is reused across the cases, so it is cleared again and no value from the previous
    // case can satisfy a check.
    std::memset(&read, 0, sizeof read);
    OsError error{};
    ASSERT_EQ(repo_config_parse_config_text(text.data(), text.size(), &read, &error), 1)
        << c.keys << ": " << error.message;
    EXPECT_EQ(read.gateway.use_subdomains, c.use_subdomains) << c.keys;
    // Stops the test before the loop below could index a list shorter than expected.
    ASSERT_EQ(read.gateway.num_public_gateways, static_cast<int>(c.hosts.size())) << c.keys;
    for (std::size_t i = 0; i < c.hosts.size(); ++i) {
      EXPECT_EQ(read.gateway.public_gateways[i], c.hosts[i]) << c.keys;
    }
    EXPECT_EQ(written(read), text) << "written back as given";
    repo_config_free(&read);
  }
  // The default comes back as JSON text, found by the dotted key path. A null result marks a key
  // that has no default, such as Gateway.Writable.
  EXPECT_STREQ(repo_config_optional_default("Gateway.UseSubdomains"), "true");
  EXPECT_STREQ(repo_config_optional_default("Gateway.PublicGateways"), "[]");
  EXPECT_EQ(repo_config_optional_default("Gateway.Writable"), nullptr);
}

TEST_F(ReaderTest, TheApiOriginsTravelAndNullStaysNull) {
  const std::string today = written(base());
  // With no origins the writer gives null for HTTPHeaders rather than an empty object, and this
  // exact layout is what the replace below looks for.
  const std::string null_api = " \"API\": {\n  \"HTTPHeaders\": null\n },\n";
  ASSERT_NE(today.find(null_api), std::string::npos);
  RepoConfig read;
  std::memset(&read, 0, sizeof read);
  ASSERT_EQ(repo_config_parse_config_text(today.data(), today.size(), &read, nullptr), 1);
  EXPECT_EQ(read.api.num_allowed_origins, 0);
  repo_config_free(&read);

  std::string text = today;
  text.replace(text.find(null_api), null_api.size(),
               " \"API\": {\n  \"HTTPHeaders\": {\n   \"Access-Control-Allow-Origin\": [\n"
               "    \"http://localhost:3000\",\n    \"https://app.example\"\n   ]\n  }\n },\n");
  // Cleared again because the record was already filled and freed once above.
  std::memset(&read, 0, sizeof read);
  OsError error{};
  ASSERT_EQ(repo_config_parse_config_text(text.data(), text.size(), &read, &error), 1)
      << error.message;
  ASSERT_EQ(read.api.num_allowed_origins, 2);
  EXPECT_STREQ(read.api.allowed_origins[0], "http://localhost:3000");
  EXPECT_STREQ(read.api.allowed_origins[1], "https://app.example");
  EXPECT_EQ(written(read), text) << "written back as given";
  repo_config_free(&read);
  // Reads the record after it was freed on purpose: the free function has to reset this pointer to
  // null, not merely release what it pointed to.
  EXPECT_EQ(read.api.allowed_origins, nullptr);
}

// The text of the base config as a JSON document, changed by `edit`.
std::string edited(const std::string& text, const std::function<void(Json&)>& edit) {
  // The ordered JSON type keeps the keys in the file's order, so only the edit and the white space
  // can differ from the written text. Each call parses afresh, so an edit in one case does not
  // reach the next. A parsed document holds one value per key, which is why the duplicate key is
  // made by editing text instead.
  Json doc = Json::parse(text);
  edit(doc);
  return doc.dump(1);
}

// A 512-bit RSA key, too small for an identity, as the Base64 text of its
// record. Made once with Mbed TLS directly.
std::string small_key_text() {
  mbedtls_pk_context pk;
  mbedtls_pk_init(&pk);
  EXPECT_EQ(mbedtls_pk_setup(&pk, mbedtls_pk_info_from_type(MBEDTLS_PK_RSA)), 0);
  // State of the byte stream below. Starting from the same value gives the generator the same
  // bytes on each run, so no entropy source is needed and the key does not vary.
  unsigned counter = 1;
  EXPECT_EQ(mbedtls_rsa_gen_key(
                mbedtls_pk_rsa(pk),
                [](void* state, unsigned char* out, std::size_t n) {
                  // A fixed stream: the key need not be secret, only valid.
                  auto* c = static_cast<unsigned*>(state);
                  // Each byte takes bits 16 to 23 of the state, as the low bits of such a
                  // generator repeat after few steps. From the start value 1 the state becomes
                  // 1103527590, which gives 198 as the first byte. Unsigned arithmetic wraps by
                  // definition, so the overflow in later steps is well defined.
                  for (std::size_t i = 0; i < n; ++i) {
                    *c = *c * 1103515245u + 12345u;
                    out[i] = static_cast<unsigned char>(*c >> 16);
                  }
                  // Zero tells Mbed TLS that the random bytes were delivered; any other value
                  // would end the key generation with an error.
                  return 0;
                },
                &counter, 512, 65537),
            0);
  // Mbed TLS writes the DER at the end of the buffer and returns its length, so the key is in the
  // last n bytes. With n at 320, for instance, it would fill bytes 704 to 1023, which is why the
  // result is taken from buf.end() - n.
  std::vector<unsigned char> buf(1024);
  const int n = mbedtls_pk_write_key_der(&pk, buf.data(), buf.size());
  EXPECT_GT(n, 0);
  mbedtls_pk_free(&pk);
  return base64_text(key_record(std::vector<unsigned char>(buf.end() - n, buf.end())));
}

TEST_F(ReaderTest, RefusalsNameTheKeyAndTheReason) {
  const std::string text = written(base());
  const std::string peer_id = base().identity.peer_id;
  const std::string range = "expected a whole number from -2147483648 to 2147483647";
  const RsaPrivateKey& key = base().identity.private_key;
  const std::vector<unsigned char> der(key.der, key.der + key.der_length);
  std::vector<unsigned char> flipped = der;
  flipped[20] ^= 0x01;  // a byte of the modulus: the numbers no longer agree
  // The record starts with 08 00 12, and its second byte gives the key type. Making it 01 leaves
  // the length and the DER intact, so the type is the one thing left to refuse.
  std::vector<unsigned char> wrong_type_record = key_record(der);
  wrong_type_record[1] = 0x01;

  const auto lines = std::count(text.begin(), text.end(), '\n') + 1;
  // The extra Type goes in before Path, inside Datastore, so that section has the key twice. The
  // closing quote in the search text keeps it from matching PathPrefixes.
  std::string duplicated = text;
  duplicated.insert(duplicated.find("  \"Path\""), "  \"Type\": \"leveldb\",\n");

  // reason labels a failure, text is the whole input, and message is the full refusal expected,
  // key path included. Comparing the whole message means that a change of wording in the reader
  // has to be made here too.
  struct Case {
    const char* reason;
    std::string text;
    std::string message;
  };
  // Starts from the same valid text for each case, so a single edit is the only cause for a
  // refusal.
  const auto edit = [&](const std::function<void(Json&)>& change) { return edited(text, change); };
  const Case cases[] = {
      {"nothing", "",
       "not JSON: at line 1, column 1: syntax error while parsing value - "
       "unexpected end of input; expected '[', '{', or a literal"},
      {"a trailing comma", "{\"Identity\": 1,}",
       "not JSON: at line 1, column 16: syntax error while parsing object key - unexpected "
       "'}'; expected string literal"},
      {"text after the object", text + "\n}",
       "not JSON: at line " + std::to_string(lines + 1) +
           ", column 1: syntax error while parsing value - unexpected '}'; expected end of "
           "input"},
      {"a list at the top", "[]", "the file: expected an object, found a list"},
      {"a key twice", duplicated, "Datastore.Type: the key appears twice"},
      {"an unknown key, a typo", edit([](Json& d) { d["Datastore"]["StorageMx"] = "10GB"; }),
       "Datastore.StorageMx: unknown key"},
      {"an unknown section", edit([](Json& d) { d["Pubsub"] = Json::object(); }),
       "Pubsub: unknown key"},
      {"a missing key", edit([](Json& d) { d["Datastore"].erase("StorageMax"); }),
       "Datastore.StorageMax: missing"},
      {"a missing section", edit([](Json& d) { d.erase("Gateway"); }), "Gateway: missing"},
      {"a number for a text", edit([](Json& d) { d["Datastore"]["StorageMax"] = 10; }),
       "Datastore.StorageMax: expected a text, found a number"},
      {"a text for a number", edit([](Json& d) { d["Datastore"]["StorageGCWatermark"] = "90"; }),
       "Datastore.StorageGCWatermark: " + range + ", found a text"},
      {"a fraction", edit([](Json& d) { d["Discovery"]["MDNS"]["Interval"] = 1.5; }),
       "Discovery.MDNS.Interval: " + range + ", found 1.5"},
      {"above the int range", edit([](Json& d) { d["Mirt"]["ResolveCacheSize"] = 2147483648u; }),
       "Mirt.ResolveCacheSize: " + range + ", found 2147483648"},
      {"below the int range",
       edit([](Json& d) { d["Datastore"]["BloomFilterSize"] = -2147483649ll; }),
       "Datastore.BloomFilterSize: " + range + ", found -2147483649"},
      {"a number for a flag", edit([](Json& d) { d["Datastore"]["NoSync"] = 0; }),
       "Datastore.NoSync: expected true or false, found a number"},
      {"a text for a flag", edit([](Json& d) { d["Gateway"]["Writable"] = "false"; }),
       "Gateway.Writable: expected true or false, found a text"},
      {"a text for a list", edit([](Json& d) { d["Addresses"]["Swarm"] = "/ip4/0.0.0.0"; }),
       "Addresses.Swarm: expected a list of texts, found a text"},
      {"a number in a list", edit([](Json& d) { d["Bootstrap"][3] = 4001; }),
       "Bootstrap[3]: expected a text, found a number"},
      {"an object for a section", edit([](Json& d) { d["Mounts"] = Json::array(); }),
       "Mounts: expected an object, found a list"},
      {"an API origin of any origin", edit([](Json& d) {
         // The nested braces build an object with one key whose value is a list of one text: a
         // pair that begins with a text becomes a member, and {"*"} becomes a list. The expected
         // path ends in [0] for that reason.
         d["API"]["HTTPHeaders"] = {{"Access-Control-Allow-Origin", {"*"}}};
       }),
       "API.HTTPHeaders.Access-Control-Allow-Origin[0]: an origin is a scheme, a host and maybe a "
       "port (\"http://localhost:3000\"), not \"*\", without control characters, at most 256 "
       "bytes"},
      {"an API origin with a line break", edit([](Json& d) {
         // A CR LF inside a value would end the header line in an HTTP response and start another,
         // so one configured text would turn into two headers.
         d["API"]["HTTPHeaders"] = {{"Access-Control-Allow-Origin", {"http://a\r\nX: 1"}}};
       }),
       "API.HTTPHeaders.Access-Control-Allow-Origin[0]: an origin is a scheme, a host and maybe a "
       "port (\"http://localhost:3000\"), not \"*\", without control characters, at most 256 "
       "bytes"},
      {"an API header other than the origins", edit([](Json& d) {
         // Unlike the gateway's headers, whose names are free within the syntax, this section
         // refuses a name it does not know.
         d["API"]["HTTPHeaders"] = {{"X-Other", {"1"}}};
       }),
       "API.HTTPHeaders.X-Other: unknown key"},
      {"API origins as one text", edit([](Json& d) {
         d["API"]["HTTPHeaders"] = {{"Access-Control-Allow-Origin", "*"}};
       }),
       "API.HTTPHeaders.Access-Control-Allow-Origin: expected a list of texts, found a text"},
      {"a header with a bare text",
       edit([](Json& d) { d["Gateway"]["HTTPHeaders"]["Access-Control-Allow-Origin"] = "*"; }),
       "Gateway.HTTPHeaders.Access-Control-Allow-Origin: expected a list of one text, found a "
       "text"},
      {"a header with two values", edit([](Json& d) {
         // Two texts in braces become a list of two, not an object. The gateway takes exactly one
         // value per header, so even a list of proper texts is refused when its length is not 1.
         d["Gateway"]["HTTPHeaders"]["Access-Control-Allow-Methods"] = {"GET", "PUT"};
       }),
       "Gateway.HTTPHeaders.Access-Control-Allow-Methods: expected a list of one text, found a "
       "list of 2"},
      {"a header value that is no text",
       edit([](Json& d) { d["Gateway"]["HTTPHeaders"]["X-N"] = {1}; }),
       "Gateway.HTTPHeaders.X-N[0]: expected a text, found a number"},
      {"a header name with a space",
       edit([](Json& d) { d["Gateway"]["HTTPHeaders"]["X Frame"] = {"DENY"}; }),
       "Gateway.HTTPHeaders.X Frame: a header's name holds only letters, digits and "
       "!#$%&'*+-.^_`|~ (no space, ':' or control character)"},
      {"a header name with a colon",
       edit([](Json& d) { d["Gateway"]["HTTPHeaders"]["X-A:"] = {"1"}; }),
       "Gateway.HTTPHeaders.X-A:: a header's name holds only letters, digits and "
       "!#$%&'*+-.^_`|~ (no space, ':' or control character)"},
      {"a header value with CR LF",
       edit([](Json& d) { d["Gateway"]["HTTPHeaders"]["X-A"] = {"1\r\nSet-Cookie: a=b"}; }),
       "Gateway.HTTPHeaders.X-A: a header's value cannot hold a CR or LF"},
      {"a header value with a bare LF",
       edit([](Json& d) { d["Gateway"]["HTTPHeaders"]["X-A"] = {"1\n"}; }),
       "Gateway.HTTPHeaders.X-A: a header's value cannot hold a CR or LF"},
      {"a header value with NUL",
       edit([](Json& d) { d["Gateway"]["HTTPHeaders"]["X-A"] = {std::string("a\0b", 3)}; }),
       "Gateway.HTTPHeaders.X-A[0]: a text cannot hold U+0000"},
      {"a header value with another control",
       edit([](Json& d) { d["Gateway"]["HTTPHeaders"]["X-A"] = {"a\x01"}; }),
       "Gateway.HTTPHeaders.X-A: a header's value cannot hold a control character"},
      {"a header name too long",
       edit([](Json& d) { d["Gateway"]["HTTPHeaders"][std::string(257, 'X')] = {"1"}; }),
       "Gateway.HTTPHeaders." + std::string(257, 'X') + ": the name is longer than 256 bytes"},
      {"a header value too long",
       edit([](Json& d) { d["Gateway"]["HTTPHeaders"]["X-A"] = {std::string(4097, 'v')}; }),
       "Gateway.HTTPHeaders.X-A: the value is longer than 4096 bytes"},
      {"headers too large together", edit([](Json& d) {
         // Each value is below the limit of 4096 for one value, so only the total can refuse them.
         // X-A and X-B with their names take 8006 bytes, which leaves 186 of the 8192 for the
         // headers already there; X-C goes past the limit and is the one named.
         d["Gateway"]["HTTPHeaders"]["X-A"] = {std::string(4000, 'v')};
         d["Gateway"]["HTTPHeaders"]["X-B"] = {std::string(4000, 'v')};
         d["Gateway"]["HTTPHeaders"]["X-C"] = {std::string(4000, 'v')};
       }),
       "Gateway.HTTPHeaders.X-C: the headers' names and values together exceed 8192 bytes"},
      {"UseSubdomains as a text", edit([](Json& d) { d["Gateway"]["UseSubdomains"] = "yes"; }),
       "Gateway.UseSubdomains: expected true or false, found a text"},
      {"a public gateway with a port",
       edit([](Json& d) { d["Gateway"]["PublicGateways"] = {"gw.example:8080"}; }),
       "Gateway.PublicGateways[0]: a host name holds only lower-case letters, digits, '-' and "
       "'.'"},
      {"a public gateway with an empty label", edit([](Json& d) {
         // The first host is valid, so the index [1] shows that the message points at the bad
         // entry and not just at the list. "gw..example" splits into "gw", an empty label and
         // "example", and the empty one breaks the minimum of 1 character.
         d["Gateway"]["PublicGateways"] = {"ok.example", "gw..example"};
       }),
       "Gateway.PublicGateways[1]: each label of a host name has 1 to 63 characters"},
      {"a public gateway label ending in '-'",
       edit([](Json& d) { d["Gateway"]["PublicGateways"] = {"gw-.example"}; }),
       "Gateway.PublicGateways[0]: a label of a host name cannot begin or end with '-'"},
      {"a public gateway that is no text",
       edit([](Json& d) { d["Gateway"]["PublicGateways"] = {7}; }),
       "Gateway.PublicGateways[0]: expected a text, found a number"},
      {"another key in the gateway", edit([](Json& d) { d["Gateway"]["UseSubdomain"] = true; }),
       "Gateway.UseSubdomain: unknown key"},
      {"a root redirect with CR LF",
       edit([](Json& d) { d["Gateway"]["RootRedirect"] = "/zavu/x\r\nX-A: 1"; }),
       "Gateway.RootRedirect: a redirect's location cannot hold a CR or LF"},
      {"a root redirect with a tab", edit([](Json& d) { d["Gateway"]["RootRedirect"] = "/a\tb"; }),
       "Gateway.RootRedirect: a redirect's location cannot hold a control character"},
      {"a text holding U+0000",
       edit([](Json& d) { d["Addresses"]["API"] = std::string("a\0b", 3); }),
       "Addresses.API: a text cannot hold U+0000"},
      {"Params set", edit([](Json& d) { d["Datastore"]["Params"] = Json::object(); }),
       "Datastore.Params: expected null (the only value this version supports), found an "
       "object"},
      {"FuseAllowOther on", edit([](Json& d) { d["Mounts"]["FuseAllowOther"] = true; }),
       "Mounts.FuseAllowOther: expected false (the only value this version supports), found "
       "true"},
      {"a republish period", edit([](Json& d) { d["Mirt"]["RepublishedPeriod"] = "1h"; }),
       "Mirt.RepublishedPeriod: expected an empty text (the only value this version supports), "
       "found another text"},
      {"path prefixes", edit([](Json& d) { d["Gateway"]["PathPrefixes"] = {"/x"}; }),
       "Gateway.PathPrefixes: expected an empty list (the only value this version supports), "
       "found a list"},
      {"routing servers", edit([](Json& d) { d["SupernodeRouting"]["Servers"] = Json::array(); }),
       "SupernodeRouting.Servers: expected null (the only value this version supports), found a "
       "list"},
      {"a key that is no text", edit([](Json& d) { d["Identity"]["PrivKey"] = 7; }),
       "Identity.PrivKey: expected a text, found a number"},
      {"a key that is not Base64", edit([](Json& d) { d["Identity"]["PrivKey"] = "!!!!"; }),
       "Identity.PrivKey: not Base64 text in its standard form"},
      {"a key with a line break", edit([](Json& d) {
         // Splits the text after 64 characters, the way PEM files wrap theirs. The characters are
         // otherwise unchanged, so the line break alone must cause the refusal.
         std::string k = d["Identity"]["PrivKey"];
         d["Identity"]["PrivKey"] = k.substr(0, 64) + "\n" + k.substr(64);
       }),
       "Identity.PrivKey: not Base64 text in its standard form"},
      {"a key record of another key type",
       edit([&](Json& d) { d["Identity"]["PrivKey"] = base64_text(wrong_type_record); }),
       "Identity.PrivKey: not an RSA key record (08 00 12, the length, the PKCS#1 DER of the "
       "key)"},
      {"a key whose numbers disagree",
       edit([&](Json& d) { d["Identity"]["PrivKey"] = base64_text(key_record(flipped)); }),
       "Identity.PrivKey: does not hold an RSA private key in PKCS#1 DER of at most 16384 bits "
       "whose numbers agree"},
      {"a 512-bit key", edit([&](Json& d) {
         // The numbers of this key agree, so its size is what gets refused. The peer id is emptied
         // as well, because the old one belongs to another key and would be a second reason to
         // refuse.
         d["Identity"]["PrivKey"] = small_key_text();
         d["Identity"]["PeerID"] = "";
       }),
       "Identity.PrivKey: a 512-bit key is too small: at least 1024 bits are needed"},
      {"another node's peer id", edit([](Json& d) {
         // PrivKey stays as it was, so the id derived from it differs from this one. The message
         // has to give both: the id found and the id the key yields.
         d["Identity"]["PeerID"] = "QmTjWFJdgD4DnU4CbdXmUcfWzeAgSNmZY5jJAZDCmfQrTu";
       }),
       "Identity.PeerID: 'QmTjWFJdgD4DnU4CbdXmUcfWzeAgSNmZY5jJAZDCmfQrTu' is not the peer id "
       "of Identity.PrivKey, " +
           peer_id},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(refusal(c.text), c.message) << c.reason;
  }
}

TEST_F(ReaderTest, DepthAndSizeLimits) {
  const std::string text = written(base());
  // Lists nested deeper than the limit, in a value of the layout.
  std::string deep = text;
  const std::string params = "\"Params\": null";
  std::string nested;
  std::string path = "Datastore.Params";
  // Params is a member of Datastore, which is a member of the top object, so a list there is
  // already at depth 3. The loop appends [0] 14 times, for depths 2 to 15, and the path then
  // points at the list at depth 17, the first beyond 16.
  for (std::size_t depth = 2; depth < REPO_CONFIG_MAX_DEPTH; ++depth) path += "[0]";
  // Sixteen lists starting at depth 3 reach depth 18, so the limit is crossed before the innermost
  // one. The brackets balance, which leaves depth as the only reason to refuse.
  for (std::size_t i = 0; i < REPO_CONFIG_MAX_DEPTH; ++i) nested += "[";
  for (std::size_t i = 0; i < REPO_CONFIG_MAX_DEPTH; ++i) nested += "]";
  deep.replace(deep.find(params), params.size(), "\"Params\": " + nested);
  EXPECT_EQ(refusal(deep), path + ": nested more than 16 deep");

  // Blanks after the object: up to the limit, and one byte more.
  std::string padded = text + std::string(REPO_CONFIG_FILE_MAX_SIZE - text.size(), ' ');
  // JSON allows white space after the value, so a text of exactly 1048576 bytes is still read; the
  // single blank added next makes it too large.
  EXPECT_EQ(refusal(padded), "");
  padded += ' ';
  EXPECT_EQ(refusal(padded), "larger than 1048576 bytes");
}

// Every allocation of a read failed in turn: refused, the record untouched,
// nothing left behind.
TEST_F(ReaderTest, EveryFailedAllocationIsReportedAndReleased) {
  // Written before any watch exists, so the writer's own allocations are not counted.
  const std::string text = written(base());
  int calls = 0;
  {
    // The first run fails nothing and only counts the allocations of one successful read. The
    // inner scope ends this watch before the failing ones start.
    AllocationWatch watch;
    RepoConfig config;
    std::memset(&config, 0, sizeof config);
    ASSERT_EQ(repo_config_parse_config_text(text.data(), text.size(), &config, nullptr), 1);
    calls = watch.calls();
    repo_config_free(&config);
    EXPECT_EQ(watch.live(), 0);
  }
  // Guards against an empty test: if the watch counted nothing, the loop below would run zero
  // times and pass.
  ASSERT_GT(calls, 30);
  for (int fail_at = 1; fail_at <= calls; ++fail_at) {
    AllocationWatch watch(fail_at);
    RepoConfig config;
    std::memset(&config, 0, sizeof config);
    OsError error{};
    // The text is the same as in the counting run, so each number from 1 to calls falls on an
    // allocation that the read makes.
    EXPECT_EQ(repo_config_parse_config_text(text.data(), text.size(), &config, &error), 0)
        << fail_at;
    EXPECT_TRUE(is_all_zero(config)) << fail_at;
    // There is no repo_config_free before this check: a refused read hands nothing to the caller,
    // so the reader itself must have released whatever it took before the failure.
    EXPECT_EQ(watch.live(), 0) << fail_at;
  }
}

TEST_F(ReaderTest, TheFileMustBeAPrivateRegularFile) {
  const std::string name = dir_ / "config";
  const std::string text = written(base());
  ASSERT_TRUE(write_file(name, text));
  struct Case {
    const char* reason;
    mode_t mode;
    std::string message;  // "" when read
  };
  // The ending shared by the refusals about the mode. It repeats the file's name, so that the
  // command in the message can be used as it stands.
  const std::string fix =
      ", but it holds the node's private key: make it private with 'chmod "
      "600 " +
      name + "'";
  const Case cases[] = {
      {"the owner's alone", 0600, ""},
      {"read-only for the owner", 0400, ""},
      {"readable by all", 0644, name + " is readable by other users (mode 0644)" + fix},
      {"readable by the group", 0640, name + " is readable by other users (mode 0640)" + fix},
      {"writable by the group", 0620, name + " is open to other users (mode 0620)" + fix},
      {"executable by others", 0601, name + " is open to other users (mode 0601)" + fix},
  };
  for (const Case& c : cases) {
    // chmod sets the mode exactly, whereas a mode given when creating a file is reduced by the
    // umask.
    ASSERT_EQ(chmod(name.c_str(), c.mode), 0);
    RepoConfig config;
    std::memset(&config, 0, sizeof config);
    OsError error{};
    // A read bit for the group or others, as in 0644 and 0640, gives "readable"; other bits alone,
    // as in 0620 and 0601, give "open". The owner's bits may vary, since 0400 is accepted as well
    // as 0600.
    const int read = repo_config_read_config_file(name.c_str(), &config, &error);
    EXPECT_EQ(read, c.message.empty() ? 1 : 0) << c.reason;
    if (read == 1) {
      EXPECT_STREQ(config.identity.peer_id, base().identity.peer_id);
      repo_config_free(&config);
    } else {
      EXPECT_EQ(std::string(error.message), c.message) << c.reason;
      EXPECT_TRUE(is_all_zero(config)) << c.reason;
    }
  }
  // The loop ended with mode 0601. The target of the link below gets its private mode back, so
  // that being a link is the only reason left to refuse it.
  ASSERT_EQ(chmod(name.c_str(), 0600), 0);

  const std::string link = dir_ / "link";
  ASSERT_EQ(symlink(name.c_str(), link.c_str()), 0);
  const std::string fifo = dir_ / "fifo";
  // Opening a pipe for reading normally waits for a writer, and none ever comes here, so a reader
  // that opened it the plain way would hang this test.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string large = dir_ / "large";
  // The blanks alone reach the limit, so with the text in front the file is too large whatever the
  // length of the text.
  ASSERT_TRUE(write_file(large, text + std::string(REPO_CONFIG_FILE_MAX_SIZE, ' ')));
  ASSERT_EQ(chmod(large.c_str(), 0600), 0);
  const std::string broken = dir_ / "broken";
  // Well-formed JSON, so the refusal comes from the layout. The empty Identity lacks its keys too,
  // but the expected message shows that the missing Datastore section is reported first.
  ASSERT_TRUE(write_file(broken, "{\"Identity\": {}}"));
  ASSERT_EQ(chmod(broken.c_str(), 0600), 0);
  // Just a name: nothing is created there, so the open fails with ENOENT.
  const std::string missing = dir_ / "missing";

  const struct {
    const char* reason;
    std::string name;
    std::string message;
  } files[] = {
      {"a symbolic link", link, link + " is a symbolic link, not a regular file"},
      {"a directory", dir_.path(), dir_.path() + " is not a regular file"},
      {"a pipe, which must not block", fifo, fifo + " is not a regular file"},
      {"too large", large, large + " is larger than 1048576 bytes"},
      {"the reader's reason, after the name", broken, broken + ": Datastore: missing"},
      {"missing", missing, "cannot open " + missing + ": " + std::strerror(ENOENT)},
  };
  for (const auto& f : files) {
    RepoConfig config;
    // Cleared for each file, since the check at the end of the loop needs a record that was all
    // zero before the call.
    std::memset(&config, 0, sizeof config);
    OsError error{};
    EXPECT_EQ(repo_config_read_config_file(f.name.c_str(), &config, &error), 0) << f.reason;
    EXPECT_EQ(std::string(error.message), f.message) << f.reason;
    EXPECT_TRUE(is_all_zero(config)) << f.reason;
  }
}

}  // namespace
