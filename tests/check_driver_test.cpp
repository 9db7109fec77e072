// The check driver's whole output and exit status, and its runner.

#include <gtest/gtest.h>
#include <mbedtls/base64.h>
#include <mbedtls/pk.h>
#include <sys/stat.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "repo/stored_private_key.h"
#include "run_process.h"
#include "testit.h"

namespace {

std::string announce(const std::string& name) { return "Testing " + name + "...\n"; }
std::string passed(const std::string& name) { return name + " success!\n"; }
std::string failed(const std::string& name) { return "** Uh oh! " + name + " failed.**\n"; }

// The stored private-key text decoded with Mbed TLS directly, independently
// of the check and of the project's Base64 wrapper.
std::vector<unsigned char> stored_key_record() {
  const std::string text = CHECKS_STORED_PRIVATE_KEY;
  std::vector<unsigned char> record(text.size());
  std::size_t length = 0;
  EXPECT_EQ(mbedtls_base64_decode(record.data(), record.size(), &length,
                                  reinterpret_cast<const unsigned char*>(text.data()), text.size()),
            0);
  record.resize(length);
  return record;
}

// What the private-key check prints: each byte as upper-case hexadecimal
// without leading zeros, a hyphen, the byte itself and a blank; then
// "String: " and the bytes 0x20 to 0x7F in order.
std::string private_key_dump() {
  static const char digits[] = "0123456789ABCDEF";
  std::string dump;
  std::string printable;
  for (const unsigned char b : stored_key_record()) {
    if (b >= 0x10) dump += digits[b >> 4];
    dump += digits[b & 0xF];
    dump += '-';
    dump += static_cast<char>(b);
    dump += ' ';
    if (b >= 0x20 && b <= 0x7F) printable += static_cast<char>(b);
  }
  return dump + "String: " + printable;
}

TEST(CheckDriverTest, StoredPrivateKeyIsASerialisedRsaKey) {
  const std::string text = CHECKS_STORED_PRIVATE_KEY;
  EXPECT_EQ(text.size(), 1596u);
  EXPECT_EQ(text.find('='), text.size() - 1) << "one '=' of padding, at the end";

  const std::vector<unsigned char> record = stored_key_record();
  ASSERT_EQ(record.size(), 1196u);
  // Field 1 (varint) = 0, RSA; field 2 (length-delimited), 1191 bytes.
  EXPECT_EQ(std::vector<unsigned char>(record.begin(), record.begin() + 5),
            (std::vector<unsigned char>{0x08, 0x00, 0x12, 0xA7, 0x09}));
  mbedtls_pk_context pk;
  mbedtls_pk_init(&pk);
  EXPECT_EQ(mbedtls_pk_parse_key(&pk, record.data() + 5, record.size() - 5, nullptr, 0), 0)
      << "PKCS#1 DER";
  EXPECT_EQ(mbedtls_pk_get_type(&pk), MBEDTLS_PK_RSA);
  EXPECT_EQ(mbedtls_pk_get_bitlen(&pk), 2048u);
  mbedtls_pk_free(&pk);
  // The dump covers bytes of every kind: the NUL, bytes above 0x7F, digits.
  const std::string dump = private_key_dump();
  EXPECT_NE(dump.find(std::string("0-\0 ", 4)), std::string::npos);
  EXPECT_NE(dump.find("30-0 "), std::string::npos);
}

// Two runs in a row: the config-file check removes what the last run left.
TEST(CheckDriverTest, PrintsTwoLinesPerCheckInListOrderAndExitsWithOne) {
  const std::string expected =
      announce("test_cid_new_free") + passed("test_cid_new_free") +
      announce("test_cid_cast_multihash") + passed("test_cid_cast_multihash") +
      announce("test_cid_cast_non_multihash") + failed("test_cid_cast_non_multihash") +
      announce("test_repo_config_init") + passed("test_repo_config_init") +
      announce("test_repo_config_write") + passed("test_repo_config_write") +
      announce("test_repo_config_identity_new") + "Private key structure size should be 72" +
      failed("test_repo_config_identity_new") + announce("test_repo_config_identity_private_key") +
      private_key_dump() + failed("test_repo_config_identity_private_key") +
      announce("test_reop_bootstrap_peers_init") + passed("test_reop_bootstrap_peers_init");
  for (int run_number = 1; run_number <= 2; ++run_number) {
    const ProcessResult run = run_process({ZAVU_CHECKS_PATH, "ignored-argument"});
    EXPECT_EQ(run.out, expected) << "run " << run_number;
    EXPECT_EQ(run.err, "") << "run " << run_number;
    EXPECT_EQ(run.exit_status, 1) << "run " << run_number;
  }

  // What the config-file check leaves behind.
  struct stat st;
  ASSERT_EQ(lstat("/tmp/config", &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  std::ifstream in("/tmp/config", std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  const nlohmann::json doc = nlohmann::json::parse(text.str());
  EXPECT_EQ(doc["Datastore"]["Path"], "/tmp/datastore");
  EXPECT_EQ(doc["Bootstrap"].size(), 9u);
}

int succeed() { return 1; }
int fail() { return 0; }
int odd_success() { return 7; }

TEST(CheckDriverTest, RunnerReportsAndPassesTheResultBack) {
  struct Case {
    CheckFunction func;
    int result;
    std::string output;
  };
  const Case cases[] = {
      {succeed, 1, announce("alpha") + passed("alpha")},
      {fail, 0, announce("alpha") + failed("alpha")},
      {odd_success, 7, announce("alpha") + passed("alpha")},
  };
  for (const Case& c : cases) {
    testing::internal::CaptureStdout();
    const int result = testit("alpha", c.func);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.output);
    EXPECT_EQ(result, c.result);
  }
}

}  // namespace
