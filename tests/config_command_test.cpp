// `zavu id` and `zavu config`, run as a real executable on fresh repositories,
// their whole outputs compared with what the test derives on its own from the
// config file.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <mbedtls/pk.h>
#include <mbedtls/sha256.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base58_oracle.h"
#include "repo_fixture.h"
#include "run_process.h"
#include "zavu/os/lock.h"
#include "zavu/repo/config/reader.h"
#include "zavu/repo/fsrepo/fs_repo.h"

namespace {

using Json = nlohmann::ordered_json;

// The identity of a config file's text, derived here: the private key's
// record opened, parsed by Mbed TLS, its public key written by Mbed TLS, the
// public key record, SHA-256, the multihash, Base58.
struct Derived {
  // Base58 text of the 34-byte multihash; empty when derive could not open the private key's
  // record.
  std::string peer_id;
  std::string public_key;  // Base64 of the public key record
};

// Works from the config text alone and asks the tool nothing, so agreement with the tool's output
// is real evidence. Its checks are EXPECTs, which record a failure and go on; ASSERT cannot be
// used in a function that returns a value.
Derived derive(const std::string& config_text) {
  const Json config = Json::parse(config_text);
  const std::vector<unsigned char> record = base64_bytes(config["Identity"]["PrivKey"]);
  const std::optional<std::vector<unsigned char>> der = key_of_record(record);
  EXPECT_TRUE(der.has_value());
  // The EXPECT above does not stop the function, so this return keeps an empty optional from being
  // dereferenced. The caller gets two empty strings.
  if (!der) return {};
  mbedtls_pk_context pk;
  mbedtls_pk_init(&pk);
  EXPECT_EQ(mbedtls_pk_parse_key(&pk, der->data(), der->size(), nullptr, 0), 0);
  std::vector<unsigned char> buf(4096);
  // Mbed TLS writes the DER at the end of the buffer and returns its length, which is why the key
  // is taken from buf.end() - n. With n = 162 in the 4096-byte buffer, it lies at offsets 3934 to
  // 4095.
  const int n = mbedtls_pk_write_pubkey_der(&pk, buf.data(), buf.size());
  mbedtls_pk_free(&pk);
  EXPECT_GT(n, 0);
  const std::vector<unsigned char> public_record =
      key_record(std::vector<unsigned char>(buf.end() - n, buf.end()));
  // A multihash is a code, a length and a digest: 0x12 names SHA-256, 0x20 is the digest's 32
  // bytes, and 2 + 32 gives the 34. The digest is written from offset 2 so that the two leading
  // bytes stay.
  unsigned char multihash[34] = {0x12, 0x20};
  // The last argument, 0, selects SHA-256; 1 would select SHA-224.
  EXPECT_EQ(mbedtls_sha256_ret(public_record.data(), public_record.size(), multihash + 2, 0), 0);
  unsigned char text[64];
  // Goes in as the room in the buffer and comes back as a count one larger than the text, so the
  // return below takes text_size - 1 characters. A peer ID of 46 characters comes back as 47.
  std::size_t text_size = sizeof text;
  EXPECT_EQ(base58_oracle_encode(multihash, sizeof multihash, text, &text_size), 1);
  return {std::string(reinterpret_cast<const char*>(text), text_size - 1),
          base64_text(public_record)};
}

// A repository made by `zavu init` in a fresh directory.
class ConfigCommandTest : public testing::Test {
 protected:
  // A failed ASSERT here keeps the test body from running, so the tests can rely on a repository
  // that exists and a config_ that is not empty. root_ has to be set before zavu() is called,
  // which passes it on.
  void SetUp() override {
    root_ = dir_ / "node";
    const ProcessResult init = zavu({"init", "-b", "1024"});
    ASSERT_EQ(init.exit_status, 0) << init.err;
    // An unreadable file becomes an empty text, which the next line turns into a failure.
    config_ = read_file(config_file()).value_or("");
    ASSERT_FALSE(config_.empty());
  }

  // Every call is a new process that finds the repository through ZAVU_PATH, so what one call sets
  // can reach a later one only through the files on disk. The arguments are passed as a list,
  // which lets the cases hold quotes, backslashes and control bytes as they are.
  ProcessResult zavu(const std::vector<std::string>& args) const {
    std::vector<std::string> argv = {ZAVU_TOOL_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_process(argv, {"ZAVU_PATH=" + root_});
  }

  std::string config_file() const { return root_ + "/config"; }

  // GoogleTest builds a new fixture object for each test, so each test gets its own directory and
  // changes to the repository do not carry over.
  TempDir dir_;
  std::string root_;
  // Serves as the reference for "unchanged", so tests edit a copy of it and leave this one alone.
  std::string config_;  // the file as init wrote it
};

TEST_F(ConfigCommandTest, IdPrintsTheIdentityAsOneObject) {
  const Derived expected = derive(config_);
  // A 34-byte multihash that starts with 0x12 0x20 takes 46 Base58 characters whatever its digest.
  // This also stops the test when derive returned empty strings, before they are compared with
  // anything.
  ASSERT_EQ(expected.peer_id.size(), 46u);
  EXPECT_EQ(Json::parse(config_)["Identity"]["PeerID"], expected.peer_id) << "init wrote it";

  const ProcessResult id = zavu({"id"});
  EXPECT_EQ(id.exit_status, 0);
  EXPECT_EQ(id.err, "");
  // Compared as text, not as parsed JSON, so the order of the members, the two-space indent, the
  // empty list on one line and the single final newline are all fixed by this test.
  EXPECT_EQ(id.out, "{\n  \"ID\": \"" + expected.peer_id + "\",\n  \"PublicKey\": \"" +
                        expected.public_key + "\",\n  \"Addresses\": []\n}\n");

  // The format names <id> twice to check that every occurrence is filled in, not just the first.
  // The text between the placeholders is kept, and one newline is added at the end.
  const ProcessResult format = zavu({"id", "--format=<id> is <id>, key <pubkey>"});
  EXPECT_EQ(format.exit_status, 0);
  EXPECT_EQ(format.out,
            expected.peer_id + " is " + expected.peer_id + ", key " + expected.public_key + "\n");
  EXPECT_EQ(zavu({"id", "-f", "<id>"}).out, expected.peer_id + "\n");
}

TEST_F(ConfigCommandTest, ShowPrintsTheFileWithTheKeyLeftOut) {
  std::string expected = config_;
  const std::string key = Json::parse(config_)["Identity"]["PrivKey"];
  // The parsed key can be searched for in the raw file because Base64 characters need no escaping
  // in JSON. Were it not found, replace would throw on the npos position and fail the test.
  expected.replace(expected.find(key), key.size(), "(left out)");
  const ProcessResult show = zavu({"config", "show"});
  EXPECT_EQ(show.exit_status, 0);
  EXPECT_EQ(show.err, "");
  // The file's own text is printed unchanged apart from the key, followed by one newline.
  EXPECT_EQ(show.out, expected + "\n");
  EXPECT_EQ(show.out.find(key.substr(0, 40)), std::string::npos) << "no piece of the key";
}

TEST_F(ConfigCommandTest, GetPrintsTextsBareAndTheRestAsCompactJson) {
  // dump() with no indent gives the compact form, so the expected text of a list can be built from
  // the file itself.
  const Json config = Json::parse(config_);
  // The cases cover each kind of value: an empty text prints a bare newline, null prints as null,
  // and a header's name with hyphens works as the last part of a dotted key. Asking for the whole
  // Identity object must still hide the private key inside it.
  const struct {
    std::string key;
    std::string out;
  } cases[] = {
      {"Datastore.Path", root_ + "/datastore\n"},
      {"Datastore.StorageMax", "10GB\n"},
      {"Addresses.Gateway", "/ip4/127.0.0.1/tcp/8080\n"},
      {"Identity.PeerID", config["Identity"]["PeerID"].get<std::string>() + "\n"},
      {"Datastore.StorageGCWatermark", "90\n"},
      {"Datastore.NoSync", "false\n"},
      {"Datastore.Params", "null\n"},
      {"Gateway.RootRedirect", "\n"},
      {"Bootstrap", config["Bootstrap"].dump() + "\n"},
      {"Discovery.MDNS", "{\"Enabled\":true,\"Interval\":10}\n"},
      {"Gateway.HTTPHeaders.Access-Control-Allow-Methods", "[\"GET\"]\n"},
      {"Identity", "{\"PeerID\":\"" + config["Identity"]["PeerID"].get<std::string>() +
                       "\",\"PrivKey\":\"(left out)\"}\n"},
  };
  for (const auto& c : cases) {
    const ProcessResult get = zavu({"config", c.key});
    EXPECT_EQ(get.out, c.out) << c.key;
    EXPECT_EQ(get.err, "") << c.key;
    EXPECT_EQ(get.exit_status, 0) << c.key;
  }
}

// Each set changes exactly its value's text in the file, which stays
// private, and reads back.
TEST_F(ConfigCommandTest, SetChangesOnlyItsValue) {
  // before and after are raw file text with indentation, commas and newlines, so formatting is
  // checked along with values. The options come before the key in some cases and last in another.
  // The HTTPHeaders case shows that setting an object replaces it whole, without merging, and
  // keeps the given order: X-B stays ahead of X-A.
  const struct {
    std::vector<std::string> args;
    std::string before;  // the line in the file before
    std::string after;   // and after
  } cases[] = {
      {{"config", "Datastore.StorageMax", "20GB"},
       "  \"StorageMax\": \"10GB\",\n",
       "  \"StorageMax\": \"20GB\",\n"},
      {{"config", "Addresses.API", "/ip4/127.0.0.1/tcp/5002"},
       "  \"API\": \"/ip4/127.0.0.1/tcp/5001\",\n",
       "  \"API\": \"/ip4/127.0.0.1/tcp/5002\",\n"},
      {{"config", "Gateway.RootRedirect", "/zavu/x \"quoted\" \\"},
       "  \"RootRedirect\": \"\",\n",
       "  \"RootRedirect\": \"/zavu/x \\\"quoted\\\" \\\\\",\n"},
      {{"config", "Datastore.GCPeriod", "1h\t\x01"},
       "  \"GCPeriod\": \"1h\",\n",
       "  \"GCPeriod\": \"1h\\t\\u0001\",\n"},
      {{"config", "--json", "Discovery.MDNS.Interval", "30"},
       "   \"Interval\": 10\n",
       "   \"Interval\": 30\n"},
      {{"config", "Datastore.NoSync", "true", "--bool"},
       "  \"NoSync\": false,\n",
       "  \"NoSync\": true,\n"},
      {{"config", "--json", "Addresses.Swarm", "[\"/ip4/0.0.0.0/tcp/4002\"]"},
       "  \"Swarm\": [\n   \"/ip4/0.0.0.0/tcp/4001\",\n   \"/ip6/::/tcp/4001\"\n  ],\n",
       "  \"Swarm\": [\n   \"/ip4/0.0.0.0/tcp/4002\"\n  ],\n"},
      {{"config", "--json", "Gateway.HTTPHeaders", "{\"X-B\": [\"2\"], \"X-A\": [\"1\"]}"},
       "  \"HTTPHeaders\": {\n   \"Access-Control-Allow-Origin\": [\n    \"*\"\n  ],\n"
       "   \"Access-Control-Allow-Methods\": [\n    \"GET\"\n  ],\n"
       "   \"Access-Control-Allow-Headers\": [\n    \"X-Requested-With\"\n  ]\n  },\n",
       "  \"HTTPHeaders\": {\n   \"X-B\": [\n    \"2\"\n  ],\n   \"X-A\": [\n    \"1\"\n  ]\n  "
       "},\n"},
  };
  // Carries over from case to case: each edit is applied on top of the earlier ones, so every
  // comparison also shows that the earlier sets survived.
  std::string expected = config_;
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const ProcessResult set = zavu(c.args);
    EXPECT_EQ(set.exit_status, 0) << set.err;
    EXPECT_EQ(set.out, "");
    EXPECT_EQ(set.err, "");
    // The first match is the one replaced, so a new case needs a before text whose first
    // occurrence in the file is the intended line, in the state the earlier cases left it.
    const std::size_t at = expected.find(c.before);
    ASSERT_NE(at, std::string::npos);
    expected.replace(at, c.before.size(), c.after);
    EXPECT_EQ(read_file(config_file()), expected);
    struct stat st {};
    ASSERT_EQ(stat(config_file().c_str(), &st), 0);
    // The mask 07777 drops the file type and keeps the permission bits with setuid, setgid and
    // sticky. It is checked after each set because a write that creates a new file could easily
    // lose the private mode, and the file holds the private key.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
  }
  EXPECT_EQ(zavu({"config", "Gateway.RootRedirect"}).out, "/zavu/x \"quoted\" \\\n");
  EXPECT_EQ(zavu({"config", "Datastore.GCPeriod"}).out, "1h\t\x01\n") << "a text as it is";
}

TEST_F(ConfigCommandTest, OptionalKeysShowTheirDefaultAndAreAddedWhenSet) {
  // Left out of the file by init, read as their defaults.
  EXPECT_EQ(config_.find("UseSubdomains"), std::string::npos);
  // The value comes from the default, since the key was just shown to be absent from the file.
  EXPECT_EQ(zavu({"config", "Gateway.UseSubdomains"}).out, "true\n");
  EXPECT_EQ(zavu({"config", "Gateway.PublicGateways"}).out, "[]\n");
  const ProcessResult set = zavu({"config", "--bool", "Gateway.UseSubdomains", "false"});
  EXPECT_EQ(set.exit_status, 0) << set.err;
  const ProcessResult hosts =
      zavu({"config", "--json", "Gateway.PublicGateways", "[\"gw.example\"]"});
  EXPECT_EQ(hosts.exit_status, 0) << hosts.err;
  std::string expected = config_;
  // There is no comma after the list, so PathPrefixes is the last member of its object. Added keys
  // go after it, which gives its line a comma; they appear here in the order they were set.
  const std::string tail = "  \"PathPrefixes\": []\n";
  expected.replace(expected.find(tail), tail.size(),
                   "  \"PathPrefixes\": [],\n  \"UseSubdomains\": false,\n  \"PublicGateways\": "
                   "[\n   \"gw.example\"\n  ]\n");
  EXPECT_EQ(read_file(config_file()), expected);
  EXPECT_EQ(zavu({"config", "Gateway.UseSubdomains"}).out, "false\n");
  // Without --bool or --json a value is taken as a text, so this is refused for its type before
  // its wording matters. The file must keep the two keys added above.
  const ProcessResult wrong = zavu({"config", "Gateway.UseSubdomains", "no"});
  EXPECT_EQ(wrong.err,
            "zavu: config: Gateway.UseSubdomains: expected true or false, found a text\n");
  EXPECT_EQ(read_file(config_file()), expected);
}

TEST_F(ConfigCommandTest, RefusalsSayWhyAndChangeNothing) {
  // Status 1 goes with a refused key or value, and status 2 with wrong use of the options, where
  // the message also points to --help. A message names the innermost place at fault: the second
  // address of a list is Addresses.Swarm[1], and an object given without a required member is
  // reported under that member's key. In the syntax error, the input ["a", has five characters, so
  // its unexpected end is at column 6.
  const struct {
    std::vector<std::string> args;
    std::string err;
    int status;
  } cases[] = {
      {{"config", "Datastore.StorageMax", "--json", "10"},
       "zavu: config: Datastore.StorageMax: expected a text, found a number\n",
       1},
      {{"config", "Datastore.StorageMax", "2.5MB"},
       "zavu: config: Datastore.StorageMax \"2.5MB\" is not a size: digits and a unit (B, kB, MB, "
       "GB, TB, PB), as \"10GB\"\n",
       1},
      {{"config", "Datastore.StorageGCWatermark", "90"},
       "zavu: config: Datastore.StorageGCWatermark: expected a whole number from -2147483648 to "
       "2147483647, found a text\n",
       1},
      {{"config", "--json", "Mounts.FuseAllowOther", "true"},
       "zavu: config: Mounts.FuseAllowOther: expected false (the only value this version "
       "supports), found true\n",
       1},
      {{"config", "--json", "Discovery", "{\"MDNS\": {\"Enabled\": true}}"},
       "zavu: config: Discovery.MDNS.Interval: missing\n",
       1},
      {{"config", "--json", "Discovery.MDNS",
        "{\"Enabled\": true, \"Interval\": 1, \"Interval\": 2}"},
       "zavu: config: Discovery.MDNS: the value given with --json: Interval: the key appears "
       "twice\n",
       1},
      {{"config", "--json", "Bootstrap", "[\"a\","},
       "zavu: config: Bootstrap: the value given with --json: not JSON: at line 1, column 6: "
       "syntax error while parsing value - unexpected end of input; expected '[', '{', or a "
       "literal\n",
       1},
      {{"config", "Datastore.StorageMax", "\xff"},
       "zavu: config: Datastore.StorageMax: the value is not valid UTF-8\n",
       1},
      {{"config", "Identity.PeerID", "QmTjWFJdgD4DnU4CbdXmUcfWzeAgSNmZY5jJAZDCmfQrTu"},
       "zavu: config: Identity.PeerID cannot be set: the identity is the node's key pair, made "
       "by 'zavu init'\n",
       1},
      {{"config", "Identity.PrivKey"},
       "zavu: config: Identity.PrivKey is not shown: it is the node's private key, kept in " +
           config_file() + "\n",
       1},
      {{"config", "Datastore.StorageMx", "10GB"},
       "zavu: config: Datastore.StorageMx: no such key\n",
       1},
      {{"config", "Datastore.StorageMax.Value"},
       "zavu: config: Datastore.StorageMax.Value: no such key\n",
       1},
      {{"config", "--bool", "Gateway.Writable", "yes"},
       "zavu: config: option --bool takes true or false, not 'yes'\nRun 'zavu config --help' for "
       "its options.\n",
       2},
      {{"config", "--json", "--bool", "Gateway.Writable", "true"},
       "zavu: config: options --json and --bool exclude each other\nRun 'zavu config --help' for "
       "its options.\n",
       2},
      {{"config", "--json", "Gateway.HTTPHeaders", "{\"X-A\": [\"1\\r\\nSet-Cookie: a=b\"]}"},
       "zavu: config: Gateway.HTTPHeaders.X-A: a header's value cannot hold a CR or LF\n",
       1},
      {{"config", "--json", "Gateway.HTTPHeaders", "{\"X A\": [\"1\"]}"},
       "zavu: config: Gateway.HTTPHeaders.X A: a header's name holds only letters, digits and "
       "!#$%&'*+-.^_`|~ (no space, ':' or control character)\n",
       1},
      {{"config", "--json", "Gateway.HTTPHeaders", "{\"Content-Type\": [\"text/html\"]}"},
       "zavu: config: Gateway.HTTPHeaders.Content-Type: the gateway sets this header itself\n",
       1},
      {{"config", "Gateway.RootRedirect", "/zavu/x\r\nX-A: 1"},
       "zavu: config: Gateway.RootRedirect: a redirect's location cannot hold a CR or LF\n",
       1},
      {{"config", "Addresses.Gateway", "/ip4/127.0.0.1/tcp/99999"},
       "zavu: config: Addresses.Gateway: address '/ip4/127.0.0.1/tcp/99999': the port must be a "
       "number from 0 to 65535 (0: any free port)\n",
       1},
      {{"config", "Addresses.API", "/dns4/localhost/tcp/5001"},
       "zavu: config: Addresses.API: address '/dns4/localhost/tcp/5001': 'dns4' is not supported, "
       "only a numeric ip4 or ip6 address can be listened on: expected /ip4/<address>/tcp/<port> "
       "or /ip6/<address>/tcp/<port>\n",
       1},
      {{"config", "--json", "Addresses.Swarm", "[\"/ip4/0.0.0.0/tcp/4001\", \"/ip4/1.2.3/tcp/1\"]"},
       "zavu: config: Addresses.Swarm[1]: address '/ip4/1.2.3/tcp/1': '1.2.3' is not an IPv4 "
       "address\n",
       1},
      {{"config", "--json", "Gateway.Writable"},
       "zavu: config: option --json goes with a VALUE to set\nRun 'zavu config --help' for its "
       "options.\n",
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const ProcessResult run = zavu(c.args);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(run.exit_status, c.status);
    // The reference is the file as init wrote it, so the cases do not depend on each other's
    // order. A refused value that was written anyway would fail here and in the cases after it.
    EXPECT_EQ(read_file(config_file()), config_);
  }
}

TEST_F(ConfigCommandTest, EveryCommandSaysWhenThereIsNoRepositoryOrItsConfigDoesNotRead) {
  const std::string missing = dir_ / "missing";
  // A.B is not a known key, yet the expected message is about the repository: its absence is
  // reported before the key is looked at.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"id"}, {"config", "show"}, {"config", "Datastore.Path"}, {"config", "A.B", "c"}}) {
    SCOPED_TRACE(testing::PrintToString(args));
    // The argument list is built here because zavu() would point the tool at root_, where a
    // repository exists.
    std::vector<std::string> argv = {ZAVU_TOOL_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    const ProcessResult run = run_process(argv, {"ZAVU_PATH=" + missing});
    // Messages name the command with its subcommand, "config show", while getting and setting a
    // key are plain "config". The size is tested before args[1] is read because {"id"} has one
    // element.
    const std::string path =
        args[0] == "config" && args.size() > 1 && args[1] == "show" ? "config show" : args[0];
    EXPECT_EQ(run.err,
              "zavu: " + path + ": no zavu repository at " + missing + ": run 'zavu init'\n");
    EXPECT_EQ(run.exit_status, 1);
  }

  // Opens the file to other users, which must make the tool refuse to run, not merely warn.
  ASSERT_EQ(chmod(config_file().c_str(), 0644), 0);
  const ProcessResult id = zavu({"id"});
  EXPECT_EQ(id.err, "zavu: id: " + config_file() +
                        " is readable by other users (mode 0644), but it holds the node's "
                        "private key: make it private with 'chmod 600 " +
                        config_file() + "'\n");
  EXPECT_EQ(id.exit_status, 1);
}

// A write that fails (here at a file-size limit below the config's size)
// is reported with its reason, and the old file stays whole, alone.
TEST_F(ConfigCommandTest, AFailedWriteLeavesTheOldConfig) {
  const ProcessResult set = run_process({ZAVU_TOOL_PATH, "config", "Datastore.StorageMax", "40GB"},
                                        {"ZAVU_PATH=" + root_}, [] {
                                          // Sets the soft and hard limits to 1024 bytes. Passing
                                          // the limit also raises SIGXFSZ, whose default action
                                          // ends the process, so the expected message and exit
                                          // status can appear only if that signal does not kill
                                          // the tool and the write returns EFBIG.
                                          const rlimit limit{1024, 1024};
                                          return setrlimit(RLIMIT_FSIZE, &limit) == 0;
                                        });
  EXPECT_EQ(set.exit_status, 1);
  EXPECT_EQ(set.err,
            "zavu: config: cannot write " + config_file() + ": " + std::strerror(EFBIG) + "\n");
  EXPECT_EQ(read_file(config_file()), config_);
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(root_)) {
    names.push_back(entry.path().filename());
  }
  // A directory is listed in no particular order, so the names are sorted before the comparison. A
  // leftover temporary file would show up as a third name.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"config", "repo.lock"})) << "no temporary left";
}

// An editor waits for the repository's lock: while another process holds it,
// the file is not touched; once it is free, the editor writes.
TEST_F(ConfigCommandTest, SetWaitsForTheRepositoryLock) {
  // Carries one byte from the child to say whether it holds the lock. The set must not start
  // before that, or it could write before there was anything to wait for.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t holder = fork();
  if (holder == 0) {
    close(ready[0]);
    OsLock lock{};
    // A return of 1 means the lock was taken. Any other result is sent as 'n' and stops the parent
    // at its ASSERT.
    const char status =
        fs_repo_lock(root_.c_str(), "zavu init", 0, &lock, nullptr) == 1 ? 'y' : 'n';
    (void)write(ready[1], &status, 1);
    // Long enough for the parent's set to start and meet the lock, yet well below the two seconds
    // an editor waits before it gives up.
    usleep(400 * 1000);
    // Read while the lock is still held, so a change seen here was written without waiting for it.
    // The result travels in the exit status because a GoogleTest failure recorded in the child
    // would not reach the parent.
    const bool untouched = read_file(config_file()) == config_;
    // _exit skips destructors and exit handlers, so the child does not clean up the fixture that
    // the parent still uses. The child makes no call to release the lock; it holds it until the
    // process ends here.
    _exit(untouched ? 0 : 1);
  }
  ASSERT_GT(holder, 0);
  // With the parent's copy of the write end closed, a child that dies early makes the read below
  // return 0 instead of blocking forever.
  close(ready[1]);
  char status = 'n';
  ASSERT_EQ(read(ready[0], &status, 1), 1);
  close(ready[0]);
  ASSERT_EQ(status, 'y');

  const ProcessResult set = zavu({"config", "Datastore.StorageMax", "30GB"});
  EXPECT_EQ(set.exit_status, 0) << set.err;
  int child = 0;
  ASSERT_EQ(waitpid(holder, &child, 0), holder);
  EXPECT_TRUE(WIFEXITED(child) && WEXITSTATUS(child) == 0) << "written while the lock was held";
  EXPECT_EQ(zavu({"config", "Datastore.StorageMax"}).out, "30GB\n");
}

// Editors at once: each takes the lock in turn, or, when its two seconds of
// waiting run out on a slow machine, fails saying who holds it. The file is
// always a whole config that reads; editors of one key leave one of their
// values, and editors of other keys lose no update to each other.
TEST_F(ConfigCommandTest, ConcurrentSettersLoseNothing) {
  struct Edit {
    std::string key;
    std::string value;
  };
  // The order matters: the first four edits share one key, and the checks at the end rely on
  // indexes 0 to 3 being those. Each later edit has a key of its own.
  const std::vector<Edit> edits = {
      {"Datastore.StorageMax", "1GB"},
      {"Datastore.StorageMax", "2GB"},
      {"Datastore.StorageMax", "3GB"},
      {"Datastore.StorageMax", "4GB"},
      {"Datastore.GCPeriod", "2h"},
      {"Datastore.Type", "leveldb2"},
      {"Addresses.API", "/ip4/127.0.0.1/tcp/1"},
      {"Addresses.Gateway", "/ip4/127.0.0.1/tcp/2"},
      {"Mounts.ZAVU", "/z"},
      {"Mounts.MIRT", "/m"},
      {"Gateway.RootRedirect", "/home"},
  };
  // Holds the children back so that they start together. Nothing is written to it: a read returns
  // only at end of file, once every copy of the write end is closed.
  int barrier[2];
  ASSERT_EQ(pipe(barrier), 0);
  const std::string env = "ZAVU_PATH=" + root_;
  std::vector<pid_t> pids;
  for (std::size_t i = 0; i < edits.size(); ++i) {
    const Edit& edit = edits[i];
    // Kept in dir_, outside the repository, one file per editor so that their messages do not mix.
    const std::string err_file = dir_ / ("err" + std::to_string(i));
    const pid_t pid = fork();
    if (pid == 0) {
      // The child inherited a copy of the write end. If it kept it open, its own read and those of
      // its siblings would never see end of file.
      close(barrier[1]);
      char c;
      (void)read(barrier[0], &c, 1);  // returns when the parent closes its end
      const int err = open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      // The statuses 126 and 127 mark a child that never became the tool. Both differ from the 1
      // expected of a refused edit, so they fail the check in the loop below.
      if (err < 0 || dup2(err, 2) < 0) _exit(126);
      char* const argv[] = {const_cast<char*>(ZAVU_TOOL_PATH), const_cast<char*>("config"),
                            const_cast<char*>(edit.key.c_str()),
                            const_cast<char*>(edit.value.c_str()), nullptr};
      // The tool's environment holds nothing but the repository's path.
      char* const envp[] = {const_cast<char*>(env.c_str()), nullptr};
      execve(ZAVU_TOOL_PATH, argv, envp);
      _exit(127);
    }
    ASSERT_GT(pid, 0);
    pids.push_back(pid);
  }
  close(barrier[0]);
  close(barrier[1]);

  // Read the file while they write: it must always be a config that reads.
  int reads = 0;
  std::vector<bool> succeeded(edits.size(), false);
  // Has no step of its own: running drops only when a child has been collected, and each pass
  // reads the file once before it looks for one.
  for (std::size_t running = edits.size(); running > 0;) {
    RepoConfig config;
    // Zeroed first because repo_config_free below runs whether or not the read succeeded.
    std::memset(&config, 0, sizeof config);
    OsError error{};
    // This read takes no lock, so it can fall at any moment of a write. A file rewritten in place
    // could be caught empty or half written and would fail here.
    EXPECT_EQ(repo_config_read_config_file(config_file().c_str(), &config, &error), 1)
        << error.message;
    repo_config_free(&config);
    ++reads;
    int status = 0;
    // WNOHANG makes waitpid return 0 at once when no child has ended, and the loop goes back to
    // reading.
    const pid_t done = waitpid(-1, &status, WNOHANG);
    if (done <= 0) continue;
    --running;
    // pids was filled in the order of edits, so a position in one is the index in the other.
    const std::size_t i =
        static_cast<std::size_t>(std::find(pids.begin(), pids.end(), done) - pids.begin());
    ASSERT_LT(i, edits.size());
    ASSERT_TRUE(WIFEXITED(status));
    succeeded[i] = WEXITSTATUS(status) == 0;
    if (!succeeded[i]) {
      const std::string err = read_file(dir_ / ("err" + std::to_string(i))).value_or("");
      EXPECT_EQ(WEXITSTATUS(status), 1) << err;
      // Running out of time for the lock is the only failure accepted, and the holder named must
      // be another zavu config.
      EXPECT_NE(err.find(" is in use by zavu config (pid "), std::string::npos) << err;
    }
  }
  EXPECT_GT(reads, 1);

  const std::string storage_max = zavu({"config", "Datastore.StorageMax"}).out;
  // The value init wrote may remain only when all four editors of this key failed. Otherwise it
  // must come from one that succeeded: if editors 0 and 2 did, "1GB" and "3GB" pass, while "2GB"
  // does not.
  bool one_of_them =
      storage_max == "10GB\n" && !succeeded[0] && !succeeded[1] && !succeeded[2] && !succeeded[3];
  for (std::size_t i = 0; i < 4; ++i) {
    one_of_them = one_of_them || (succeeded[i] && storage_max == edits[i].value + "\n");
  }
  EXPECT_TRUE(one_of_them) << storage_max;
  // Catches an editor that reads the config before it has the lock: it would write back an old
  // copy and drop another's finished change. An editor that reported failure is skipped, since its
  // value is not expected in the file.
  for (std::size_t i = 4; i < edits.size(); ++i) {
    if (!succeeded[i]) continue;
    EXPECT_EQ(zavu({"config", edits[i].key}).out, edits[i].value + "\n")
        << "lost: " << edits[i].key;
  }
}

}  // namespace
