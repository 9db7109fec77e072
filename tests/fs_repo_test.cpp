#include "zavu/repo/fsrepo/fs_repo.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "alloc_failure.h"
#include "repo_fixture.h"
#include "zavu/os/utils.h"

namespace {

using nlohmann::json;

// Reads the link itself and does not follow it. readlink writes no terminator, so the string is
// cut to the returned count; an empty result means the name is absent or not a link.
std::string link_target(const std::string& name) {
  char buf[4096];
  const ssize_t n = readlink(name.c_str(), buf, sizeof buf);
  return n < 0 ? std::string() : std::string(buf, static_cast<std::size_t>(n));
}

// lstat does not follow links, so a symbolic link to a regular file gives false. That is what lets
// a test tell a replaced link from one that was written through.
bool is_regular_file(const std::string& name) {
  struct stat st;
  return lstat(name.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Runs `body` in a child process and returns its exit status (-1 when it did
// not exit normally).
int in_child(const std::function<int()>& body) {
  const pid_t pid = fork();
  // _exit ends the child here without flushing stdio buffers copied from the parent or running its
  // exit handlers, and keeps the child from going on with the remaining tests.
  if (pid == 0) _exit(body());
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
  // An exit status is 0 to 255, so -1 cannot be confused with one that `body` returned.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A scratch repository root under /tmp, removed with everything in it.
class FsRepoTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    root_ = dir_.path();
    config_file_ = root_ + "/config";
    // TearDown frees config_ whether or not fill_config ran, so it must start as zeros and not as
    // stray pointers.
    std::memset(&config_, 0, sizeof config_);
  }
  void TearDown() override { repo_config_free(&config_); }
  // A full default configuration; small keys keep the tests quick where the
  // key's size does not matter.
  void fill_config(unsigned int bits = 1024, const std::string& root = "/tmp") {
    ASSERT_EQ(repo_config_init(&config_, bits, root.c_str()), 1);
  }

  TempDir dir_;
  std::string root_;
  std::string config_file_;
  RepoConfig config_;
};

// The layout, piece by piece, with the generated key, the datastore path and
// the default bootstrap texts substituted.
std::string expected_layout(const RepoConfig& config) {
  const RsaPrivateKey& key = config.identity.private_key;
  std::string t;
  t += "{\n";
  t += " \"Identity\": {\n";
  // The fixture's config has no peer ID, and a null one is written as an empty text.
  t += "  \"PeerID\": \"\",\n";
  const std::vector<unsigned char> record =
      key_record(std::vector<unsigned char>(key.der, key.der + key.der_length));
  t += "  \"PrivKey\": \"" + base64_text(record) + "\"\n";
  t += " },\n";
  t += " \"Datastore\": {\n";
  t += "  \"Type\": \"leveldb\",\n";
  // The path goes in without escaping, so this holds only for roots that have no quote or
  // backslash.
  t += "  \"Path\": \"" + std::string(config.datastore.path) + "\",\n";
  t += "  \"StorageMax\": \"10GB\",\n";
  t += "  \"StorageGCWatermark\": 90,\n";
  t += "  \"GCPeriod\": \"1h\",\n";
  t += "  \"Params\": null,\n";
  t += "  \"NoSync\": false,\n";
  t += "  \"HashOnRead\": false,\n";
  t += "  \"BloomFilterSize\": 0\n";
  t += " },\n \"Addresses\": {\n";
  t += "  \"Swarm\": [\n";
  t += "   \"/ip4/0.0.0.0/tcp/4001\",\n";
  t += "   \"/ip6/::/tcp/4001\"\n";
  t += "  ],\n";
  t += "  \"API\": \"/ip4/127.0.0.1/tcp/5001\",\n";
  t += "  \"Gateway\": \"/ip4/127.0.0.1/tcp/8080\"\n";
  t += " },\n  \"Mounts\": {\n";
  t += "  \"ZAVU\": \"/zavu\",\n";
  t += "  \"MIRT\": \"/mirt\",\n";
  t += "  \"FuseAllowOther\": false\n";
  t += " },\n  \"Discovery\": {\n   \"MDNS\": {\n";
  t += "   \"Enabled\": true,\n";
  t += "   \"Interval\": 10\n  }\n },\n";
  t += " \"Mirt\": {\n";
  t += "  \"RepublishedPeriod\": \"\",\n";
  t += "  \"RecordLifetime\": \"\",\n";
  t += "  \"ResolveCacheSize\": 128\n";
  t += " },\n \"Bootstrap\": [\n";
  for (int i = 0; i < REPO_CONFIG_BOOTSTRAP_PEER_COUNT; ++i) {
    t += "  \"" + std::string(REPO_CONFIG_BOOTSTRAP_PEERS[i]) + "\"";
    // The last peer gets no comma, as JSON allows none before the closing bracket.
    t += i < REPO_CONFIG_BOOTSTRAP_PEER_COUNT - 1 ? ",\n" : "\n";
  }
  t += " ],\n \"Tour\": {\n  \"Last\": \"\"\n },\n";
  t += " \"Gateway\": {\n";
  t += "  \"HTTPHeaders\": {\n";
  t += "   \"Access-Control-Allow-Origin\": [\n    \"*\"\n  ],\n";
  t += "   \"Access-Control-Allow-Methods\": [\n    \"GET\"\n  ],\n";
  t += "   \"Access-Control-Allow-Headers\": [\n    \"X-Requested-With\"\n  ]\n";
  t += "  },\n";
  t += "  \"RootRedirect\": \"\",\n";
  t += "  \"Writable\": false,\n";
  t += "  \"PathPrefixes\": []\n";
  t += " },\n \"SupernodeRouting\": {\n";
  // No line break follows this comma, so "API" continues on the same line; the comparison needs it
  // that way.
  t += "  \"Servers\": null\n },";
  t += " \"API\": {\n  \"HTTPHeaders\": null\n },\n";
  t += " \"Swarm\": {\n  \"AddrFilters\": null\n }\n}";
  return t;
}

TEST_F(FsRepoTest, WritesTheWholeLayoutAndItParsesAsJson) {
  // A 2048-bit key gives a DER long enough to need a two-byte length, which the checks at the end
  // take apart. root_ is passed so that the datastore path can be checked.
  fill_config(2048, root_);
  ASSERT_EQ(fs_repo_write_config_file(root_.c_str(), &config_), 1);
  const std::string text = read_file(config_file_).value_or("");
  EXPECT_EQ(text, expected_layout(config_));
  // back() on an empty string is undefined, so the test stops here if the file could not be read.
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '}');

  const json doc = json::parse(text);
  const json& ds = doc["Datastore"];
  EXPECT_EQ(ds["Type"], "leveldb");
  EXPECT_EQ(ds["Path"], root_ + "/datastore");
  EXPECT_EQ(ds["StorageMax"], "10GB");
  EXPECT_EQ(ds["StorageGCWatermark"], 90);
  EXPECT_EQ(ds["GCPeriod"], "1h");
  EXPECT_TRUE(ds["Params"].is_null());
  EXPECT_EQ(ds["NoSync"], false);
  EXPECT_EQ(ds["HashOnRead"], false);
  EXPECT_EQ(ds["BloomFilterSize"], 0);
  EXPECT_EQ(doc["Addresses"]["Swarm"], json({"/ip4/0.0.0.0/tcp/4001", "/ip6/::/tcp/4001"}));
  EXPECT_EQ(doc["Addresses"]["API"], "/ip4/127.0.0.1/tcp/5001");
  EXPECT_EQ(doc["Addresses"]["Gateway"], "/ip4/127.0.0.1/tcp/8080");
  EXPECT_EQ(doc["Mounts"], json({{"ZAVU", "/zavu"}, {"MIRT", "/mirt"}, {"FuseAllowOther", false}}));
  EXPECT_EQ(doc["Discovery"]["MDNS"], json({{"Enabled", true}, {"Interval", 10}}));
  EXPECT_EQ(doc["Mirt"]["ResolveCacheSize"], 128);
  // Written as a number, while expected_layout follows the constant, so a change to the peer list
  // is noticed here.
  EXPECT_EQ(doc["Bootstrap"].size(), 9u);
  EXPECT_EQ(doc["Gateway"]["HTTPHeaders"],
            json({{"Access-Control-Allow-Origin", {"*"}},
                  {"Access-Control-Allow-Methods", {"GET"}},
                  {"Access-Control-Allow-Headers", {"X-Requested-With"}}}));
  EXPECT_EQ(doc["Gateway"]["RootRedirect"], "");
  EXPECT_EQ(doc["Gateway"]["Writable"], false);

  // The key text decodes, as plain RFC 4648 Base64, to exactly the key
  // record of the DER: 08 00 12, the DER's length as a varint, the DER.
  const std::string key_text = doc["Identity"]["PrivKey"];
  const RsaPrivateKey& key = config_.identity.private_key;
  // A varint carries 7 bits in each byte, so lengths below 0x80 take one byte, those below 0x4000
  // two, and the longer ones here three.
  const std::size_t varint_size = key.der_length < 0x80 ? 1 : key.der_length < 0x4000 ? 2 : 3;
  const std::size_t record_size = 3 + varint_size + key.der_length;
  // Padded Base64 writes 4 characters for each group of 3 bytes or part of one: 10 bytes would
  // make 4 groups and 16 characters.
  EXPECT_EQ(key_text.size(), (record_size + 2) / 3 * 4);
  const std::vector<unsigned char> record = base64_bytes(key_text);
  ASSERT_EQ(record.size(), record_size);
  EXPECT_EQ(record[0], 0x08);
  EXPECT_EQ(record[1], 0x00);
  EXPECT_EQ(record[2], 0x12);
  ASSERT_EQ(varint_size, 2u) << "a 2048-bit key's DER has 128 to 16383 bytes";
  // The low 7 bits come first, with the top bit set because another byte follows. A length of 1000
  // would be stored as 0xE8 0x07: 1000 & 0x7f is 0x68, and 1000 >> 7 is 7.
  EXPECT_EQ(record[3], (key.der_length & 0x7f) | 0x80);
  EXPECT_EQ(record[4], key.der_length >> 7);
  // The DER starts at 5, after the three fixed bytes and the two of the length.
  EXPECT_EQ(std::memcmp(record.data() + 5, key.der, key.der_length), 0);
}

TEST_F(FsRepoTest, FileIsPrivateWhateverTheUmask) {
  fill_config();
  // With a umask of 0 the system removes no permission bits, so 0600 can only come from the mode
  // the writer asks for. The umask belongs to the whole process and is put back before an
  // assertion can leave the test.
  const mode_t old_umask = umask(0);
  const int written = repo_config_write_config_file(config_file_.c_str(), &config_);
  umask(old_umask);
  ASSERT_EQ(written, 1);
  struct stat st;
  ASSERT_EQ(stat(config_file_.c_str(), &st), 0);
  // The mask 07777 takes in the set-ID and sticky bits as well as the nine permission bits.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(directory_entries(root_), std::set<std::string>{"config"}) << "no temporary left";
}

TEST_F(FsRepoTest, WriterReplacesAnExistingFileButTheRepositoryNever) {
  fill_config();
  ASSERT_TRUE(write_file(config_file_, "old text"));
  // The old file is made readable by others, so that keeping its mode would show below.
  chmod(config_file_.c_str(), 0644);

  EXPECT_EQ(fs_repo_write_config_file(root_.c_str(), &config_), 0);
  EXPECT_EQ(fs_repo_init(root_.c_str(), &config_), 0);
  EXPECT_EQ(read_file(config_file_), "old text") << "an initialised root is left alone";

  ASSERT_EQ(repo_config_write_config_file(config_file_.c_str(), &config_), 1);
  EXPECT_EQ(read_file(config_file_), expected_layout(config_));
  struct stat st;
  ASSERT_EQ(stat(config_file_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u) << "a new file, not the old one rewritten";
}

TEST_F(FsRepoTest, InitWritesOnceAndThenRefuses) {
  fill_config();
  EXPECT_EQ(fs_repo_is_initialized(root_.c_str()), 0);
  ASSERT_EQ(fs_repo_init(root_.c_str(), &config_), 1);
  EXPECT_EQ(fs_repo_is_initialized(root_.c_str()), 1);
  EXPECT_EQ(repo_check_initialized(root_.c_str()), 1);
  EXPECT_EQ(repo_config_is_initialized(root_.c_str()), 1);
  // The first text is kept so that the refused calls below can be shown to have left the file
  // alone.
  const std::string first = read_file(config_file_).value_or("");

  EXPECT_EQ(fs_repo_init(root_.c_str(), &config_), 0);
  EXPECT_EQ(fs_repo_write_config_file(root_.c_str(), &config_), 0);
  EXPECT_EQ(read_file(config_file_), first);
}

// A symbolic link at the config file's name is never written through. The
// dangling one is not seen by the existence test, so only the final
// no-replace move stops the repository from replacing it.
TEST_F(FsRepoTest, SymbolicLinkAtTheNameIsNeverFollowed) {
  fill_config();
  const std::string victim = root_ + "/victim";
  ASSERT_TRUE(write_file(victim, "victim text"));
  const struct {
    const char* reason;
    std::string target;
  } links[] = {{"link to a file", victim}, {"dangling link", root_ + "/absent"}};
  for (const auto& l : links) {
    ASSERT_EQ(symlink(l.target.c_str(), config_file_.c_str()), 0);
    // For both links the name counts as taken, whether or not its target exists.
    EXPECT_EQ(fs_repo_write_config_file(root_.c_str(), &config_), 0) << l.reason;
    EXPECT_EQ(fs_repo_init(root_.c_str(), &config_), 0) << l.reason;
    EXPECT_EQ(link_target(config_file_), l.target) << l.reason << ": still the same link";
    EXPECT_EQ(read_file(victim), "victim text") << l.reason;
    EXPECT_EQ(directory_entries(root_), (std::set<std::string>{"config", "victim"}))
        << l.reason << ": nothing created, no temporary left";
    // The name has to be free again, or symlink would fail with EEXIST in the next round.
    unlink(config_file_.c_str());
  }

  // The replacing writer replaces the link itself.
  ASSERT_EQ(symlink(victim.c_str(), config_file_.c_str()), 0);
  ASSERT_EQ(repo_config_write_config_file(config_file_.c_str(), &config_), 1);
  EXPECT_TRUE(is_regular_file(config_file_));
  EXPECT_EQ(read_file(victim), "victim text");
}

// A write that fails part-way, here at a file size limit: 0, and neither a
// config file nor a temporary is left.
TEST_F(FsRepoTest, FailedWriteLeavesNoFile) {
  fill_config();
  for (const bool through_repository : {false, true}) {
    // The limit and the ignored signal apply to a whole process, and a lowered hard limit cannot
    // be raised again without privilege, so they are set in a child that then ends.
    const int status = in_child([&] {
      signal(SIGXFSZ, SIG_IGN);  // the write fails with EFBIG instead
      // The config text is longer than 1000 bytes, so the file can be created and the write stops
      // part-way.
      const rlimit limit = {1000, 1000};
      // 2 marks a limit that could not be set, as distinct from 1, a write that wrongly reported
      // success.
      if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 2;
      const int written = through_repository
                              ? fs_repo_init(root_.c_str(), &config_)
                              : repo_config_write_config_file(config_file_.c_str(), &config_);
      return written == 0 ? 0 : 1;
    });
    EXPECT_EQ(status, 0) << "through_repository=" << through_repository << ": reported failure";
    EXPECT_TRUE(directory_entries(root_).empty()) << "through_repository=" << through_repository;
  }
}

// Under `ulimit -f` the write fails with EFBIG, reported with the file's
// name, and the SIGXFSZ it raises does not end the process (here nothing
// ignores it, as in the tool).
TEST_F(FsRepoTest, AFileSizeLimitIsReportedNotFatal) {
  fill_config();
  for (const bool through_repository : {false, true}) {
    SCOPED_TRACE(through_repository ? "fs_repo_init" : "repo_config_write_config_file");
    // Forked here and not through in_child, which turns death by a signal into -1; this test has
    // to see the signal itself.
    const pid_t pid = fork();
    if (pid == 0) {
      const rlimit limit = {1000, 1000};
      // Each step has its own exit status, because the child has no other way to tell the parent
      // which check failed. The last assertion lists them.
      if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(10);
      OsError error{};
      const int written = through_repository ? fs_repo_init(root_.c_str(), &config_, &error)
                                             : repo_config_write_config_file(config_file_.c_str(),
                                                                             &config_, &error);
      if (written != 0) _exit(11);
      if (error.errno_value != EFBIG) _exit(12);
      if (std::string(error.message) != "cannot write " + config_file_ + ": File too large") {
        _exit(13);
      }
      _exit(0);
    }
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_FALSE(WIFSIGNALED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "10 setrlimit, 11 written, 12 errno, 13 message";
    EXPECT_TRUE(directory_entries(root_).empty());
  }
}

// Each refusal says why, with the errno of the cause.
TEST_F(FsRepoTest, RefusalsGiveTheirReason) {
  fill_config();
  const std::string missing = root_ + "/missing";
  // The calls are std::function so that they can capture the fixture and the missing path, and
  // rows for both writers can share one loop.
  struct Case {
    const char* what;
    std::function<int(OsError*)> call;
    int errno_value;
    std::string message;
  };
  const Case cases[] = {
      {"a missing root", [&](OsError* e) { return fs_repo_init(missing.c_str(), &config_, e); },
       ENOENT, "cannot create " + missing + "/config: No such file or directory"},
      {"a missing directory",
       [&](OsError* e) {
         return repo_config_write_config_file((missing + "/config").c_str(), &config_, e);
       },
       ENOENT, "cannot create " + missing + "/config: No such file or directory"},
      {"an initialised root", [&](OsError* e) { return fs_repo_init(root_.c_str(), &config_, e); },
       EEXIST, root_ + " is already initialised: " + root_ + "/config exists"},
      {"an initialised root, written directly",
       [&](OsError* e) { return fs_repo_write_config_file(root_.c_str(), &config_, e); }, EEXIST,
       root_ + " is already initialised: " + root_ + "/config exists"},
  };
  // The old file must exist before the loop for the rows with an initialised root. The rows with a
  // missing directory name another path and are not affected.
  ASSERT_TRUE(write_file(config_file_, "old"));
  for (const Case& c : cases) {
    // A new error for each row, so that a reason left by the row before cannot satisfy the check.
    OsError error{};
    EXPECT_EQ(c.call(&error), 0) << c.what;
    EXPECT_EQ(error.errno_value, c.errno_value) << c.what;
    EXPECT_EQ(std::string(error.message), c.message) << c.what;
  }
  EXPECT_EQ(read_file(config_file_), "old");

  // A dangling link at the name: refused when the file is linked into place.
  ASSERT_EQ(unlink(config_file_.c_str()), 0);
  ASSERT_EQ(symlink((root_ + "/elsewhere").c_str(), config_file_.c_str()), 0);
  OsError error{};
  // The message differs from the one for an initialised root: the existence test follows the link,
  // finds nothing and lets the call go on, so the refusal comes from creating the file.
  EXPECT_EQ(fs_repo_write_config_file(root_.c_str(), &config_, &error), 0);
  EXPECT_EQ(error.errno_value, EEXIST);
  EXPECT_EQ(std::string(error.message), "cannot create " + config_file_ + ": File exists");

  // A key that cannot be encoded.
  ASSERT_EQ(unlink(config_file_.c_str()), 0);
  // The pointer is kept and put back after the call, so that TearDown still frees the key.
  char* const der = config_.identity.private_key.der;
  config_.identity.private_key.der = nullptr;
  EXPECT_EQ(fs_repo_init(root_.c_str(), &config_, &error), 0);
  config_.identity.private_key.der = der;
  EXPECT_EQ(std::string(error.message),
            "cannot write " + config_file_ + ": the identity has no private key to encode");
  EXPECT_TRUE(directory_entries(root_).empty());
}

// The temporary file an interrupted writer left (a complete config with the
// key, as an older version's SIGKILL left it) goes when the root is
// initialised or opened; other files stay.
TEST_F(FsRepoTest, InitAndOpenRemoveWhatAnInterruptedWriterLeft) {
  fill_config();
  // The name is the config's own with a dot and six characters after it, which is what marks it as
  // a leftover. notes.txt does not fit that and has to survive.
  const std::string leftover = root_ + "/config.Ab3xQ9";
  const std::string users = root_ + "/notes.txt";
  ASSERT_TRUE(write_file(leftover, expected_layout(config_)));
  ASSERT_TRUE(write_file(users, "mine"));
  ASSERT_EQ(fs_repo_init(root_.c_str(), &config_), 1);
  EXPECT_EQ(directory_entries(root_), (std::set<std::string>{"config", "notes.txt"}));

  // This time the leftover is not a valid config, so its removal depends on the name and not on
  // what it holds. The real config beside it is compared at the end.
  ASSERT_TRUE(write_file(leftover, "a truncated key"));
  FSRepo repo{};
  OsError error{};
  ASSERT_EQ(fs_repo_open(root_.c_str(), &repo, &error), 1) << error.message;
  fs_repo_free(&repo);
  EXPECT_EQ(directory_entries(root_), (std::set<std::string>{"config", "notes.txt"}));
  EXPECT_EQ(read_file(config_file_), expected_layout(config_));
}

TEST_F(FsRepoTest, ConcurrentInitsOfOneRootWriteOnce) {
  fill_config();
  // The pipe serves as a starting gate: the children block reading it until no process holds the
  // write end, so they start writing at nearly the same moment.
  int barrier[2];
  ASSERT_EQ(pipe(barrier), 0);
  constexpr int kProcesses = 8;
  std::vector<pid_t> children;
  for (int i = 0; i < kProcesses; ++i) {
    const pid_t pid = fork();
    if (pid == 0) {
      // Each child drops its inherited copy of the write end. A copy left open would keep the read
      // below from ever seeing the end of the pipe.
      close(barrier[1]);
      char c;
      (void)read(barrier[0], &c, 1);  // returns when the parent closes its end
      _exit(fs_repo_init(root_.c_str(), &config_) == 1 ? 0 : 1);
    }
    ASSERT_GT(pid, 0);
    children.push_back(pid);
  }
  close(barrier[0]);
  // Closes the last write end once all the children exist, and so releases them together.
  close(barrier[1]);
  int successes = 0;
  for (const pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    successes += WEXITSTATUS(status) == 0 ? 1 : 0;
  }
  // All may find the root uninitialised, but the final step does not replace an existing name, so
  // one succeeds and the rest are refused.
  EXPECT_EQ(successes, 1);
  // The children inherited the same config, so the expected text does not depend on which of them
  // won.
  EXPECT_EQ(read_file(config_file_), expected_layout(config_));
  EXPECT_EQ(directory_entries(root_), std::set<std::string>{"config"});
}

// Each text is checked twice: the exact escaped form in the file, then the value a JSON parser
// reads back. The quote row, for instance, must be written as a\"b and parse to a"b again.
TEST_F(FsRepoTest, EveryTextIsEscaped) {
  fill_config();
  struct Case {
    const char* reason;
    const char* text;
    const char* written;  // between the quotes
  };
  const Case cases[] = {
      {"plain text unchanged", "/ip4/127.0.0.1/tcp/5001", "/ip4/127.0.0.1/tcp/5001"},
      {"quote", "a\"b", "a\\\"b"},
      {"backslash", "a\\b", "a\\\\b"},
      {"short escapes", "\n\r\t\b\f", "\\n\\r\\t\\b\\f"},
      {"other control characters", "\x01\x1f", "\\u0001\\u001f"},
      {"DEL and UTF-8 pass through", "\x7f\xc3\xa9", "\x7f\xc3\xa9"},
      {"empty", "", ""},
  };
  // The original pointer is put back after the loop, because the literals lent to the config must
  // not be freed in TearDown.
  char* const api = config_.addresses.api;
  for (const Case& c : cases) {
    config_.addresses.api = const_cast<char*>(c.text);
    ASSERT_EQ(repo_config_write_config_file(config_file_.c_str(), &config_), 1) << c.reason;
    const std::string text = read_file(config_file_).value_or("");
    // The two leading spaces pick the entry under "Addresses", as the top-level "API" has one. The
    // closing quote in the pattern makes the whole value match and not just its start.
    EXPECT_NE(text.find("  \"API\": \"" + std::string(c.written) + "\",\n"), std::string::npos)
        << c.reason;
    EXPECT_EQ(json::parse(text)["Addresses"]["API"], c.text) << c.reason;
  }
  config_.addresses.api = api;
}

TEST_F(FsRepoTest, RootWithAQuoteStillParses) {
  const std::string root = root_ + "/a \"quoted\" \\root";
  // The root has to be made first, since fs_repo_init refuses a directory that does not exist.
  ASSERT_EQ(mkdir(root.c_str(), 0700), 0);
  // The config gets this root too, so the quotes and the backslash end up in the datastore path
  // that is written.
  fill_config(1024, root);
  ASSERT_EQ(fs_repo_init(root.c_str(), &config_), 1);
  const json doc = json::parse(read_file(root + "/config").value_or(""));
  EXPECT_EQ(doc["Datastore"]["Path"], root + "/datastore");
}

TEST_F(FsRepoTest, EmptyListsFlagsAndPeerId) {
  fill_config();
  // Empty lists, with their storage kept aside for the release.
  const int swarm_count = config_.addresses.swarm.num_addresses;
  const int peer_count = config_.peer_addresses.num_peers;
  const int header_count = config_.gateway.http_headers.num_elements;
  config_.addresses.swarm.num_addresses = 0;
  config_.peer_addresses.num_peers = 0;
  config_.gateway.http_headers.num_elements = 0;
  config_.gateway.writable = 2;
  // A local array that the config only borrows; the pointer is set back to null before the test
  // ends, so TearDown does not free it.
  char peer_id[] = "QmPeer";
  config_.identity.peer_id = peer_id;

  ASSERT_EQ(repo_config_write_config_file(config_file_.c_str(), &config_), 1);
  const std::string text = read_file(config_file_).value_or("");
  // Each text joins the opening line to the closing one, so it is found only when nothing stands
  // between them. An empty list keeps its two lines and is not shortened to [].
  for (const char* adjacent :
       {"  \"Swarm\": [\n  ],\n", "  \"HTTPHeaders\": {\n  },\n", " },\n \"Bootstrap\": [\n ],\n",
        "  \"Writable\": true,\n", "  \"PeerID\": \"QmPeer\",\n"}) {
    EXPECT_NE(text.find(adjacent), std::string::npos) << adjacent;
  }
  const json doc = json::parse(text);
  EXPECT_TRUE(doc["Addresses"]["Swarm"].empty());
  EXPECT_TRUE(doc["Bootstrap"].empty());
  EXPECT_TRUE(doc["Gateway"]["HTTPHeaders"].empty());
  EXPECT_EQ(doc["Gateway"]["Writable"], true) << "any non-zero flag";

  config_.identity.peer_id = nullptr;
  // The counts come back so that the release reaches every element again.
  config_.addresses.swarm.num_addresses = swarm_count;
  config_.peer_addresses.num_peers = peer_count;
  config_.gateway.http_headers.num_elements = header_count;
}

TEST_F(FsRepoTest, RefusalsCreateNothing) {
  fill_config();
  EXPECT_EQ(repo_config_write_config_file((root_ + "/missing/config").c_str(), &config_), 0);
  EXPECT_EQ(fs_repo_init((root_ + "/missing").c_str(), &config_), 0);

  // A key that cannot be encoded.
  char* const der = config_.identity.private_key.der;
  config_.identity.private_key.der = nullptr;
  EXPECT_EQ(repo_config_write_config_file(config_file_.c_str(), &config_), 0);
  EXPECT_EQ(fs_repo_init(root_.c_str(), &config_), 0);
  config_.identity.private_key.der = der;
  // An empty root also shows that the calls on the missing directory did not create it.
  EXPECT_TRUE(directory_entries(root_).empty());
}

// Takes one FSRepo through a refused open, a good open, two releases and another refused open. The
// same struct can be reused because both a failure and a release leave its pointers null.
TEST_F(FsRepoTest, OpenNeedsAnInitialisedRootAndReadsItsConfig) {
  FSRepo repo{};
  OsError error{};
  EXPECT_EQ(fs_repo_open(root_.c_str(), &repo, &error), 0);
  EXPECT_EQ(repo.path, nullptr) << "released on failure";
  EXPECT_EQ(std::string(error.message), "no zavu repository at " + root_);
  EXPECT_EQ(error.errno_value, ENOENT);

  // With root_ passed here, the datastore path read back can be compared with a known value.
  fill_config(1024, root_);
  ASSERT_EQ(fs_repo_init(root_.c_str(), &config_), 1);
  ASSERT_EQ(fs_repo_open(root_.c_str(), &repo, &error), 1) << error.message;
  EXPECT_EQ(repo.path, root_);
  EXPECT_STREQ(repo.config.datastore.path, (root_ + "/datastore").c_str());
  // The file was written with an empty PeerID, so a value here cannot have been copied from it.
  ASSERT_NE(repo.config.identity.peer_id, nullptr) << "derived from the key";
  EXPECT_EQ(std::strlen(repo.config.identity.peer_id), 46u);
  EXPECT_EQ(fs_repo_free(&repo), 1);
  EXPECT_EQ(repo.path, nullptr);
  EXPECT_EQ(repo.config.datastore.path, nullptr);
  EXPECT_EQ(fs_repo_free(&repo), 1) << "a second release does nothing";

  // A config file that does not read: refused with the reader's reason.
  ASSERT_TRUE(write_file(config_file_, "{}"));
  EXPECT_EQ(fs_repo_open(root_.c_str(), &repo, &error), 0);
  EXPECT_EQ(repo.path, nullptr);
  EXPECT_EQ(std::string(error.message), config_file_ + ": Identity: missing");
}

// Reading the config into a handle that holds one releases the one it held;
// a refused config leaves it as it was. Every block the handle took is back
// once it is released.
TEST_F(FsRepoTest, ReadingTheConfigAgainReplacesTheOneHeld) {
  fill_config(1024, root_);
  ASSERT_EQ(fs_repo_init(root_.c_str(), &config_), 1);
  const std::string datastore = root_ + "/datastore";
  AllocationWatch watch;
  FSRepo repo{};
  OsError error{};
  ASSERT_EQ(fs_repo_open(root_.c_str(), &repo, &error), 1) << error.message;
  EXPECT_EQ(fs_repo_open_config(&repo, &error), 1) << error.message;
  EXPECT_STREQ(repo.config.datastore.path, datastore.c_str());

  // Refused late, after the identity and the datastore were read.
  std::optional<std::string> text = read_file(config_file_);
  ASSERT_TRUE(text.has_value());
  json doc = json::parse(*text);
  doc["Datastore"]["Path"] = "/elsewhere";
  doc["Bootstrap"] = 5;
  ASSERT_TRUE(write_file(config_file_, doc.dump()));
  ASSERT_EQ(chmod(config_file_.c_str(), 0600), 0);
  EXPECT_EQ(fs_repo_open_config(&repo, &error), 0);
  EXPECT_STREQ(repo.config.datastore.path, datastore.c_str()) << "the config held is kept";
  ASSERT_NE(repo.config.identity.peer_id, nullptr);

  EXPECT_EQ(fs_repo_free(&repo), 1);
  EXPECT_EQ(watch.live(), 0) << "blocks of a config that was replaced are never released";
}

TEST(FsRepoPathTest, ConfigFileName) {
  // The name is the root with "/config" added and nothing tidied: a trailing slash is doubled, and
  // an empty root gives a name at the top of the file system.
  const std::pair<const char*, const char*> cases[] = {
      {"/tmp/.zavu", "/tmp/.zavu/config"}, {"/tmp/", "/tmp//config"}, {"", "/config"}};
  for (const auto& [root, name] : cases) {
    char* result = nullptr;
    ASSERT_EQ(repo_config_get_file_name(root, &result), 1) << root;
    EXPECT_STREQ(result, name);
    // The name is allocated for the caller, who frees it.
    std::free(result);
  }
}

TEST(FsRepoPathTest, HandleRootComesFromTheUserDatabase) {
  // Both variables are set to paths that must not appear in the result; with a null root the
  // handle takes the home directory from os_utils_get_homedir.
  setenv("ZAVU_PATH", "/x", 1);
  setenv("HOME", "/h", 1);
  const char* home = os_utils_get_homedir();
  ASSERT_NE(home, nullptr);
  FSRepo repo{};
  ASSERT_EQ(fs_repo_new_fs_repo(nullptr, &repo), 1);
  EXPECT_EQ(std::string(repo.path), std::string(home) + "/.zavu");
  // Freed before the struct is used again, or the first path would be lost.
  fs_repo_free(&repo);

  ASSERT_EQ(fs_repo_new_fs_repo("/given", &repo), 1);
  EXPECT_STREQ(repo.path, "/given");
  fs_repo_free(&repo);
}

TEST(FsRepoPathTest, DefaultRootAndConfigPath) {
  struct Case {
    const char* reason;
    const char* zavu_path;  // null: unset
    const char* home;       // null: unset
    const char* root;       // null: refused
  };
  const Case cases[] = {
      {"ZAVU_PATH used unchanged", "/x", "/h", "/x"},
      {"HOME and /.zavu", nullptr, "/h", "/h/.zavu"},
      {"neither", nullptr, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    // Every row sets or clears both variables, because the environment outlasts a row and the test
    // before this one.
    c.zavu_path ? setenv("ZAVU_PATH", c.zavu_path, 1) : unsetenv("ZAVU_PATH");
    c.home ? setenv("HOME", c.home, 1) : unsetenv("HOME");
    // On refusal the output pointer must still point here. The loop then moves on, as this array
    // must not be freed and there is no default root to build a path from.
    char sentinel[] = "unchanged";
    char* result = sentinel;
    EXPECT_EQ(config_get_default_path_root(&result), c.root ? 1 : 0) << c.reason;
    if (c.root == nullptr) {
      EXPECT_EQ(result, sentinel) << c.reason;
      continue;
    }
    EXPECT_STREQ(result, c.root) << c.reason;
    std::free(result);

    char path[32];
    // An empty root asks for the default one, so this must agree with the root found above.
    ASSERT_EQ(config_path("", "/config", path, sizeof path), 1) << c.reason;
    EXPECT_EQ(std::string(path), std::string(c.root) + "/config") << c.reason;
  }

  struct PathCase {
    const char* reason;
    const char* root;
    int capacity;
    const char* expected;  // null: refused
  };
  // The default root is fixed at two characters, the same length as "/r", so the capacity rows
  // mean the same for both.
  setenv("ZAVU_PATH", "/x", 1);
  // "/r/config" has 9 characters and needs a tenth byte for the terminator: 10 is just enough and
  // 9 is refused. A negative capacity is refused as well and not taken for a huge unsigned size.
  const PathCase paths[] = {
      {"a given root, room to spare", "/r", 16, "/r/config"},
      {"exact capacity", "/r", 10, "/r/config"},
      {"one short", "/r", 9, nullptr},
      {"default root, one short", "", 9, nullptr},
      {"negative capacity", "/r", -1, nullptr},
  };
  for (const PathCase& p : paths) {
    char buf[16];
    // Filled with a known byte so that a refusal can be shown to write nothing, not even a cut-off
    // path or a terminator.
    std::memset(buf, 0xCC, sizeof buf);
    EXPECT_EQ(config_path(p.root, "/config", buf, p.capacity), p.expected ? 1 : 0) << p.reason;
    if (p.expected) {
      EXPECT_STREQ(buf, p.expected) << p.reason;
    } else {
      // The cast matters where char is signed: the stored byte is then negative and would not
      // equal 0xCC as an int.
      for (char b : buf) EXPECT_EQ(b, static_cast<char>(0xCC)) << p.reason << ": untouched";
    }
  }
}

}  // namespace
