// The check driver's whole output and exit status, and its runner.
//
// The driver writes fixed names under /tmp ("/tmp/config", "/tmp/.zavu/config")
// that other test runs on the same machine use too. Each run here gets a /tmp
// of its own (a bind mount in private user and mount namespaces) where the
// system allows it; elsewhere, or with ZAVU_TEST_REAL_TMP=1 set, it uses the
// real /tmp and puts back the /tmp/.zavu that was there. Runs on the real
// /tmp take turns: within one CTest run through the resource lock
// real_tmp_zavu, and across test runs on the machine (other build trees,
// the driver's memcheck run) through the lock file ZAVU_REAL_TMP_LOCK.

#include <gtest/gtest.h>
#include <mbedtls/base64.h>
#include <mbedtls/pk.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cmd/zavu/test_init.h"
#include "private_tmp.h"
#include "repo/stored_private_key.h"
#include "repo_fixture.h"
#include "run_process.h"
#include "testit.h"
#include "zavu/cmd/zavu/init.h"
#include "zavu/os/lock.h"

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

// What the driver prints for one check: its own output, if any, runs
// between the two lines.
struct CheckOutcome {
  std::string name;
  bool success;
  std::string own_output;
};

std::string driver_output(const std::vector<CheckOutcome>& checks) {
  std::string out;
  for (const CheckOutcome& c : checks) {
    out += announce(c.name) + c.own_output + (c.success ? passed(c.name) : failed(c.name));
  }
  return out;
}

// The ten checks in list order; only test_init_new_installation depends on
// the state of /tmp/.zavu, and test_repo_config_write needs a writable /tmp.
std::string expected_output(bool init_succeeds) {
  return driver_output({
      {"test_cid_new_free", true, ""},
      {"test_cid_cast_multihash", true, ""},
      {"test_cid_cast_non_multihash", false, ""},
      {"test_init_new_installation", init_succeeds, ""},
      {"test_repo_config_init", true, ""},
      {"test_repo_config_write", true, ""},
      {"test_repo_config_identity_new", false, "Private key structure size should be 72"},
      {"test_repo_config_identity_private_key", false, private_key_dump()},
      {"test_reop_bootstrap_peers_init", true, ""},
      {"get_init_command", true, ""},
  });
}

// The state of /tmp/.zavu when the driver starts.
enum class ZavuDir { kAbsent, kEmptyDirectory };

// A /tmp for the driver, private where the system allows it, else the real
// one with its /tmp/.zavu moved aside and put back at the end of the scope.
class DriverTmp {
 public:
  explicit DriverTmp(ZavuDir state) {
    const char* force_real = std::getenv("ZAVU_TEST_REAL_TMP");
    isolated_ =
        (force_real == nullptr || std::string(force_real) != "1") && private_tmp_supported();
    if (isolated_) {
      tmp_ = private_.path();
    } else {
      OsError error{};
      EXPECT_EQ(os_lock_acquire(ZAVU_REAL_TMP_LOCK, "a check driver test", 120000, &lock_, &error),
                1)
          << error.message;
      tmp_ = "/tmp";
      saved_ = "/tmp/.zavu.saved-by-check-driver-test-" + std::to_string(getpid());
      moved_ = std::filesystem::exists(zavu_dir(), ignored_) &&
               std::rename(zavu_dir().c_str(), saved_.c_str()) == 0;
    }
    if (state == ZavuDir::kEmptyDirectory) {
      EXPECT_EQ(mkdir(zavu_dir().c_str(), 0700), 0);
    }
  }

  ~DriverTmp() {
    if (isolated_) return;  // the private /tmp goes with its TempDir
    std::filesystem::remove_all(zavu_dir(), ignored_);
    if (moved_) std::rename(saved_.c_str(), zavu_dir().c_str());
    os_lock_release(&lock_);
  }

  DriverTmp(const DriverTmp&) = delete;
  DriverTmp& operator=(const DriverTmp&) = delete;

  // Where the driver's /tmp/.zavu and /tmp/config are, seen from the test.
  std::string zavu_dir() const { return tmp_ + "/.zavu"; }
  std::string config_file() const { return tmp_ + "/config"; }

  ProcessResult run_driver() const {
    if (!isolated_) return run_process({ZAVU_CHECKS_PATH, "ignored-argument"});
    const std::string dir = tmp_;
    return run_process({ZAVU_CHECKS_PATH, "ignored-argument"}, {},
                       [dir] { return enter_private_tmp(dir, ZAVU_CHECKS_PATH); });
  }

 private:
  TempDir private_;
  bool isolated_ = false;
  std::string tmp_;
  std::string saved_;
  bool moved_ = false;
  std::error_code ignored_;
  OsLock lock_{};
};

// Two runs in a row: the config-file check removes what the last run left.
TEST(CheckDriverTest, WithoutTmpZavuTheInitCheckFailsAndCreatesNothing) {
  DriverTmp tmp(ZavuDir::kAbsent);
  for (int run_number = 1; run_number <= 2; ++run_number) {
    const ProcessResult run = tmp.run_driver();
    EXPECT_EQ(run.out, expected_output(false)) << "run " << run_number;
    EXPECT_EQ(run.err, "") << "run " << run_number;
    EXPECT_EQ(run.exit_status, 1) << "run " << run_number;
  }
  EXPECT_FALSE(std::filesystem::exists(tmp.zavu_dir()));

  // What the config-file check leaves behind.
  struct stat st;
  ASSERT_EQ(lstat(tmp.config_file().c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  const std::optional<std::string> text = read_file(tmp.config_file());
  ASSERT_TRUE(text.has_value());
  const nlohmann::json doc = nlohmann::json::parse(*text);
  EXPECT_EQ(doc["Datastore"]["Path"], "/tmp/datastore");
  EXPECT_EQ(doc["Bootstrap"].size(), 9u);
}

TEST(CheckDriverTest, WithAnEmptyTmpZavuTheInitCheckSucceedsOnceAndLeavesAConfig) {
  DriverTmp tmp(ZavuDir::kEmptyDirectory);
  const ProcessResult first = tmp.run_driver();
  EXPECT_EQ(first.out, expected_output(true));
  EXPECT_EQ(first.err, "");
  EXPECT_EQ(first.exit_status, 1);
  const std::optional<std::string> config = read_file(tmp.zavu_dir() + "/config");
  ASSERT_TRUE(config.has_value());
  EXPECT_EQ(config_key_bits(*config), 2048u);

  // The config left behind makes every later run fail the check.
  const ProcessResult second = tmp.run_driver();
  EXPECT_EQ(second.out, expected_output(false));
  EXPECT_EQ(second.exit_status, 1);
  EXPECT_EQ(read_file(tmp.zavu_dir() + "/config"), config) << "the config is left untouched";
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

TEST(InitChecksTest, GetInitCommandPassesSilentlyOnTheDefinition) {
  testing::internal::CaptureStderr();
  EXPECT_EQ(test_get_init_command(), 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(InitChecksTest, GetInitCommandPrintsTheFirstFaultOnStandardError) {
  struct Case {
    const char* reason;
    void (*mutate)(Command& cmd);
    int result;
    std::string message;
  };
  const Case cases[] = {
      {"no tagline", [](Command& cmd) { cmd.help_text.tagline = nullptr; }, 0,
       "short description is null\n"},
      {"another tagline, arguments not examined",
       [](Command& cmd) {
         cmd.help_text.tagline = "Initializes ZAVU config";
         cmd.argument_count = 0;
       },
       0, "short description is not null\n"},
      {"two arguments", [](Command& cmd) { cmd.argument_count = 2; }, 0,
       "argument count should be 1"},
      {"the name spelled with an underscore",
       [](Command& cmd) { cmd.arguments[0]->name = "default_config"; }, 0,
       "arg1 wrong name. Expected default_config but got default_config\n"},
      {"a name that only begins with the expected one",
       [](Command& cmd) { cmd.arguments[0]->name = "default-configuration"; }, 1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    Command cmd{};
    ASSERT_EQ(zavu_cmd_zavu_init_command_new(&cmd), 1);
    const int argument_count = cmd.argument_count;
    c.mutate(cmd);
    testing::internal::CaptureStderr();
    EXPECT_EQ(examine_init_command(&cmd), c.result);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
    cmd.argument_count = argument_count;  // what the arrays were made for
    zavu_cmd_zavu_init_command_free(&cmd);
  }
}

}  // namespace
