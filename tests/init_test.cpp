// The init command: its definition, its release, its hooks and the
// initialisation behind its run hook.

#include "zavu/cmd/zavu/init.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "alloc_failure.h"
#include "repo_fixture.h"
#include "zavu/commands/context.h"
#include "zavu/os/utils.h"
#include "zavu/repo/fsrepo/fs_repo.h"

namespace {

constexpr const char* kLongHelp =
    "\nInitializes ZAVU configuration files and generates a new keypair.\n\nzavu uses a "
    "repository in the local file system. By default, the repo is\nlocated at ~/.zavu. To "
    "change the repo location, set the $ZAVU_PATH\nenvironment variable.:\n\n    export "
    "ZAVU_PATH=/path/to/zavurepo";

// Puts marker values in three fields before the definition runs, so the checks further down can
// tell a field that was left alone from one that was set to zero.
TEST(InitCommandTest, DefinitionIsExactlyTheTable) {
  Command cmd{};
  const char* subcommands[] = {"kept"};
  cmd.external = 7;
  cmd.subcommands = subcommands;
  cmd.help_text.usage = "kept";

  AllocationWatch watch;
  ASSERT_EQ(zavu_cmd_zavu_init_command_new(&cmd), 1);

  EXPECT_STREQ(cmd.help_text.tagline, "Initializes ZAVU config file.");
  ASSERT_NE(cmd.help_text.short_description, nullptr);
  EXPECT_EQ(std::strlen(cmd.help_text.short_description), 271u);
  EXPECT_STREQ(cmd.help_text.short_description, kLongHelp);
  EXPECT_EQ(cmd.pre_run, init_pre_run);
  EXPECT_EQ(cmd.run, init_run);
  EXPECT_EQ(cmd.post_run, init_post_run);

  ASSERT_EQ(cmd.argument_count, 1);
  const Argument& argument = *cmd.arguments[0];
  EXPECT_STREQ(argument.name, "default-config");
  EXPECT_EQ(argument.required, 0);
  EXPECT_EQ(argument.variadic, 0);
  EXPECT_STREQ(argument.description, "Initialize with the given configuration");
  EXPECT_EQ(argument.enable_stdin, 1);

  struct ExpectedOption {
    const char* long_name;
    const char* short_name;
    Kind kind;
    int default_int_val;
    int default_bool_val;
    const char* description;
  };
  // The order matters as well as the content: the run hook takes the key size from options[0], so
  // "bits" has to stay first.
  const ExpectedOption expected[] = {
      {"bits", "b", integer, 2048, 0, "Number of bits to use in the generated RSA private key"},
      {"empty-repo", "e", boolean, 0, 0, "Don't add and pin help files to the local storage"},
  };
  ASSERT_EQ(cmd.option_count, 2);
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(expected[i].long_name);
    const CommandOption& option = *cmd.options[i];
    ASSERT_EQ(option.name_count, 2);
    EXPECT_STREQ(option.names[0], expected[i].long_name);
    EXPECT_STREQ(option.names[1], expected[i].short_name);
    EXPECT_EQ(option.kind, expected[i].kind);
    EXPECT_EQ(option.default_int_val, expected[i].default_int_val);
    EXPECT_EQ(option.default_bool_val, expected[i].default_bool_val);
    EXPECT_STREQ(option.description, expected[i].description);
  }
  EXPECT_EQ(nBitsForKeypairDefault, 2048);

  // Fields the definition does not set keep what the record held.
  EXPECT_EQ(cmd.external, 7);
  EXPECT_EQ(cmd.subcommands, subcommands);
  EXPECT_STREQ(cmd.help_text.usage, "kept");

  EXPECT_EQ(zavu_cmd_zavu_init_command_free(&cmd), 1);
  EXPECT_EQ(watch.live(), 0) << "arrays, records and names arrays released";
}

// Runs the definition once to count its allocations, then once per allocation with that one
// failing. With fail_at 3 the third request fails, the call returns 0 and calls() stays at 3. The
// free function must accept a command that was only half built and release the part that was made.
TEST(InitCommandTest, EveryFailedAllocationIsReportedAndReleased) {
  // The arguments array and record, the options array and two records, and
  // each option's names array.
  int allocations = 0;
  {
    Command cmd{};
    AllocationWatch watch;
    ASSERT_EQ(zavu_cmd_zavu_init_command_new(&cmd), 1);
    allocations = watch.calls();
    zavu_cmd_zavu_init_command_free(&cmd);
  }
  // 2 for the argument, 3 for the options and 2 for their names. A definition that allocates more
  // or less must change this number too.
  EXPECT_EQ(allocations, 7);
  for (int fail_at = 1; fail_at <= allocations; ++fail_at) {
    SCOPED_TRACE(fail_at);
    Command cmd{};
    AllocationWatch watch(fail_at);
    EXPECT_EQ(zavu_cmd_zavu_init_command_new(&cmd), 0);
    EXPECT_EQ(watch.calls(), fail_at) << "nothing is tried after the failure";
    EXPECT_EQ(zavu_cmd_zavu_init_command_free(&cmd), 1);
    EXPECT_EQ(watch.live(), 0);
  }
}

// Both hooks have to work without looking into the request, since null is passed as well as an
// empty one.
TEST(InitCommandTest, PreAndPostRunSucceedForAnyRequest) {
  Request request{};
  EXPECT_EQ(init_pre_run(&request), 1);
  EXPECT_EQ(init_post_run(&request), 1);
  EXPECT_EQ(init_pre_run(nullptr), 1);
  EXPECT_EQ(init_post_run(nullptr), 1);
}

// A request holding the init command and a context for `root`, released at
// the end of the scope.
class InitRequest {
 public:
  // The request points at context_, and context_ at the characters of root_. The object keeps its
  // own copy of root, so a temporary string may be passed. A failed definition is only noted in
  // made_, so each test asserts made() before it calls a hook.
  explicit InitRequest(const std::string& root) : root_(root) {
    made_ = zavu_cmd_zavu_init_command_new(&request_.cmd);
    context_.config_root = root_.c_str();
    request_.invoc_context = &context_;
  }
  ~InitRequest() { zavu_cmd_zavu_init_command_free(&request_.cmd); }
  // A copy would hold pointers into the original and would free the same command arrays a second
  // time.
  InitRequest(const InitRequest&) = delete;
  InitRequest& operator=(const InitRequest&) = delete;

  bool made() const { return made_ == 1; }
  Request* get() { return &request_; }
  Command& cmd() { return request_.cmd; }

 private:
  std::string root_;
  Context context_{};
  Request request_{};
  int made_ = 0;
};

TEST(InitRunTest, RefusesARootThatDoesNotExistAndCreatesNothing) {
  TempDir dir;
  const std::string root = dir / "missing";
  InitRequest request(root);
  ASSERT_TRUE(request.made());
  EXPECT_EQ(request.cmd().run(request.get()), 0);
  // A root named by the context has to exist already: the run must not make the directory itself.
  EXPECT_EQ(os_utils_file_exists(root.c_str()), 0);
}

TEST(InitRunTest, RefusesAnInitialisedRootAndLeavesItsConfigUnchanged) {
  TempDir dir;
  const std::string config = dir / "config";
  // Not valid JSON, so the test shows that a config which cannot be parsed still counts as one
  // that must not be replaced.
  const std::string original = "{\"Identity\": {}} not even valid \x01\xff";
  ASSERT_TRUE(write_file(config, original));
  InitRequest request(dir.path());
  ASSERT_TRUE(request.made());
  EXPECT_EQ(request.cmd().run(request.get()), 0);
  EXPECT_EQ(read_file(config), original);
}

TEST(InitRunTest, InitialisesAnEmptyDirectoryWithADefaultKey) {
  TempDir dir;
  InitRequest request(dir.path());
  ASSERT_TRUE(request.made());
  EXPECT_EQ(request.cmd().pre_run(request.get()), 1);
  ASSERT_EQ(request.cmd().run(request.get()), 1);
  EXPECT_EQ(request.cmd().post_run(request.get()), 1);

  const std::optional<std::string> text = read_file(dir / "config");
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(config_key_bits(*text), 2048u);
  const nlohmann::json config = nlohmann::json::parse(*text);
  EXPECT_EQ(config["Datastore"]["Path"], dir.path() + "/datastore");

  // A second run on the same root is refused and leaves the file as it was.
  EXPECT_EQ(request.cmd().run(request.get()), 0);
  EXPECT_EQ(read_file(dir / "config"), text);
}

// The run hook reads the size from default_int_val, so the test sets that field directly. Setting
// the second option neither stops the run nor alters the key size.
TEST(InitRunTest, KeySizeComesFromTheFirstOptionAndTheSecondChangesNothing) {
  TempDir dir;
  InitRequest request(dir.path());
  ASSERT_TRUE(request.made());
  request.cmd().options[0]->default_int_val = 1024;
  request.cmd().options[1]->default_bool_val = 1;
  ASSERT_EQ(request.cmd().run(request.get()), 1);
  const std::optional<std::string> text = read_file(dir / "config");
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(config_key_bits(*text), 1024u);
}

// A zeroed RepoConfig has no peer id, so do_init would have to make a key and must refuse the size
// first. -2048 differs from a usable size by its sign alone, so it shows that the sign is looked
// at.
TEST(DoInitTest, RefusesKeySizesThatCannotWorkWithoutWriting) {
  struct Case {
    int bits;
    const char* reason;
  };
  const Case cases[] = {
      {1023, "below the smallest accepted size"},
      {-2048, "negative"},
      {0, "zero"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    TempDir dir;
    RepoConfig conf;
    std::memset(&conf, 0, sizeof conf);
    EXPECT_EQ(do_init(stdout, dir.path().c_str(), 1, c.bits, &conf), 0);
    EXPECT_EQ(os_utils_file_exists((dir / "config").c_str()), 0);
    repo_config_free(&conf);
  }
}

// A peer id already in the record makes do_init keep the identity and generate nothing. The root
// stored by the caller stays as well: the Datastore path follows "/given/root", not the directory
// written to.
TEST(DoInitTest, AConfigurationWithAPeerIdIsWrittenAsGiven) {
  TempDir dir;
  RepoConfig conf;
  std::memset(&conf, 0, sizeof conf);
  ASSERT_EQ(repo_config_init(&conf, 1024, "/given/root"), 1);
  ASSERT_EQ(repo_config_identity_derive_peer_id(&conf.identity), 1);
  const std::string peer_id = conf.identity.peer_id;

  // A size that repo_config_init would refuse: it must not be called.
  EXPECT_EQ(do_init(nullptr, dir.path().c_str(), 0, 1023, &conf), 1);
  const std::optional<std::string> text = read_file(dir / "config");
  ASSERT_TRUE(text.has_value());
  const nlohmann::json config = nlohmann::json::parse(*text);
  EXPECT_EQ(config["Identity"]["PeerID"], peer_id);
  EXPECT_EQ(config["Datastore"]["Path"], "/given/root/datastore");
  EXPECT_EQ(config_key_bits(*text), 1024u);
  repo_config_free(&conf);
}

// A peer id that is not the key's would make a config that no command can
// open again: refused before anything is written.
TEST(DoInitTest, APeerIdThatIsNotTheKeysIsRefused) {
  TempDir dir;
  RepoConfig conf;
  std::memset(&conf, 0, sizeof conf);
  ASSERT_EQ(repo_config_init(&conf, 1024, "/given/root"), 1);
  char peer_id[] = "QmTjWFJdgD4DnU4CbdXmUcfWzeAgSNmZY5jJAZDCmfQrTu";
  // Points at an array on the stack, so it has to be taken out again before repo_config_free runs.
  conf.identity.peer_id = peer_id;
  OsError error{};
  EXPECT_EQ(do_init(nullptr, dir.path().c_str(), 0, 1024, &conf, &error), 0);
  EXPECT_EQ(std::string(error.message),
            "the configuration's peer id QmTjWFJdgD4DnU4CbdXmUcfWzeAgSNmZY5jJAZDCmfQrTu is not the "
            "peer id of its key: it could not be opened again");
  EXPECT_EQ(os_utils_file_exists((dir / "config").c_str()), 0);
  conf.identity.peer_id = nullptr;
  repo_config_free(&conf);
}

// Builds one bad root per case, then checks the exact message for each. The refusal has to come
// before key generation: nothing may be printed and the key must still be null.
TEST(DoInitTest, SaysWhyARootCannotTakeARepositoryBeforeAnyKeyIsMade) {
  TempDir dir;
  ASSERT_TRUE(write_file(dir / "file", "x"));
  ASSERT_EQ(symlink((dir / "nowhere").c_str(), (dir / "dangling").c_str()), 0);
  ASSERT_EQ(mkdir((dir / "open").c_str(), 0700), 0);
  // The umask reduces the mode given to mkdir, so with 022 a request for 0720 would give 0700;
  // chmod sets the group-write bit regardless.
  ASSERT_EQ(chmod((dir / "open").c_str(), 0720), 0);
  ASSERT_EQ(mkdir((dir / "done").c_str(), 0700), 0);
  ASSERT_TRUE(write_file(dir / "done/config", "{}"));
  ASSERT_EQ(mkdir((dir / "linked").c_str(), 0700), 0);
  ASSERT_EQ(symlink("elsewhere", (dir / "linked/config").c_str()), 0);
  ASSERT_EQ(mkdir((dir / "config-dir").c_str(), 0700), 0);
  ASSERT_EQ(mkdir((dir / "config-dir/config").c_str(), 0700), 0);
  struct Case {
    std::string root;
    std::string reason;
    // Holds the errno where the message ends in the system's own error text, such as ENOENT for
    // the missing root, and 0 where the message explains the refusal in other words.
    int errno_value;
  };
  const Case cases[] = {
      {dir / "missing", "cannot use " + (dir / "missing") + ": No such file or directory", ENOENT},
      {dir / "file", (dir / "file") + " is not a directory", 0},
      {dir / "file/sub", "cannot use " + (dir / "file/sub") + ": Not a directory", ENOTDIR},
      {dir / "dangling",
       "cannot use " + (dir / "dangling") + ": it is a symbolic link to " + (dir / "nowhere") +
           ", which does not exist",
       0},
      {dir / "open",
       "cannot use " + (dir / "open") +
           ": other users may write to it (mode 0720); make it yours alone with 'chmod go-w'",
       0},
      {dir / "done",
       (dir / "done") + " is already initialised: " + (dir / "done/config") +
           " exists and was left untouched",
       0},
      {dir / "linked",
       "cannot use " + (dir / "linked") + ": " + (dir / "linked/config") +
           " is a symbolic link to elsewhere, which does not exist; it was left untouched",
       0},
      {dir / "config-dir",
       (dir / "config-dir") + " is already initialised: " + (dir / "config-dir/config") +
           " exists and was left untouched",
       0},
      {dir / "caf\xe9",
       "cannot use " + (dir / "caf\xe9") + " as the repository root: the name is not valid UTF-8",
       0},
  };
  // The last root does not exist either, yet its name is refused first: a lone 0xe9 byte at the
  // end is not valid UTF-8, and the expected errno is 0, not ENOENT.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.root);
    RepoConfig conf;
    std::memset(&conf, 0, sizeof conf);
    OsError error{};
    char* said = nullptr;
    std::size_t said_size = 0;
    std::FILE* out = open_memstream(&said, &said_size);
    EXPECT_EQ(do_init(out, c.root.c_str(), 1, 1024, &conf, &error), 0);
    // fclose flushes the memory stream and settles said and said_size, so both are read only after
    // it. The buffer then belongs to the test, which frees it.
    std::fclose(out);
    EXPECT_EQ(std::string(said, said_size), "") << "no key is generated";
    std::free(said);
    EXPECT_EQ(error.message, c.reason);
    EXPECT_EQ(error.errno_value, c.errno_value);
    EXPECT_EQ(conf.identity.private_key.der, nullptr);
    repo_config_free(&conf);
  }
  EXPECT_EQ(read_file(dir / "done/config"), "{}");
  EXPECT_FALSE(std::filesystem::exists(dir / "nowhere"));
}

// A link as such is no reason to refuse: here the target exists, and the config is written through
// the link into the real directory.
TEST(DoInitTest, AcceptsALinkToADirectoryOfTheUsersOwn) {
  TempDir dir;
  ASSERT_EQ(mkdir((dir / "real").c_str(), 0700), 0);
  ASSERT_EQ(symlink((dir / "real").c_str(), (dir / "link").c_str()), 0);
  RepoConfig conf;
  std::memset(&conf, 0, sizeof conf);
  OsError error{};
  EXPECT_EQ(do_init(nullptr, (dir / "link").c_str(), 1, 1024, &conf, &error), 1) << error.message;
  repo_config_free(&conf);
  EXPECT_TRUE(std::filesystem::exists(dir / "real/config"));
}

// A stream whose first write makes "<root>/config", as another init would
// that wins the race between do_init's checks and its write.
std::FILE* stream_that_writes_a_config(std::string* root) {
  // stdio calls the write function when the stream is flushed, not for each print, so the test
  // needs do_init to flush its progress text before it writes the config. The text itself is
  // ignored; returning size reports it as written.
  cookie_io_functions_t functions{};
  functions.write = [](void* cookie, const char* /*buf*/, std::size_t size) -> ssize_t {
    auto* path = static_cast<std::string*>(cookie);
    if (!path->empty()) {
      EXPECT_TRUE(write_file(*path + "/config", "{\"theirs\": true}"));
      // The emptied path marks the job as done, so later writes do not create the file again.
      path->clear();
    }
    return static_cast<ssize_t>(size);
  };
  return fopencookie(root, "w", functions);
}

TEST(DoInitTest, SaysWhenAnotherInitWonTheRace) {
  TempDir dir;
  std::string winner_root = dir.path();
  std::FILE* out = stream_that_writes_a_config(&winner_root);
  ASSERT_NE(out, nullptr);
  RepoConfig conf;
  std::memset(&conf, 0, sizeof conf);
  OsError error{};
  // The early checks find no config, then the first progress output creates one, so the final
  // write has to notice the file and leave it alone.
  EXPECT_EQ(do_init(out, dir.path().c_str(), 1, 1024, &conf, &error), 0);
  std::fclose(out);
  repo_config_free(&conf);
  EXPECT_EQ(error.message, dir.path() + " was initialised by another process meanwhile: " +
                               dir.path() + "/config was left untouched");
  EXPECT_EQ(read_file(dir / "config"), "{\"theirs\": true}");
}

// The run must set usage_error to 1 besides failing. The first case has a valid size, so its
// argument is the cause; 2776 is even, so it fails on the upper limit alone, while 1023 and 2775
// are also odd.
TEST(InitRunTest, RefusesAnArgumentAndABadKeySizeAsUsageErrors) {
  TempDir dir;
  struct Case {
    int bits;
    std::vector<const char*> arguments;
    std::string reason;
  };
  const Case cases[] = {
      {2048,
       {"my.json"},
       "unexpected argument 'my.json': initialising from a given configuration is not supported"},
      {1023,
       {},
       "option --bits: 1023 cannot be used: the key size must be an even number of bits from "
       "1024 to 2774"},
      {2775,
       {},
       "option --bits: 2775 cannot be used: the key size must be an even number of bits from "
       "1024 to 2774"},
      {2776,
       {},
       "option --bits: 2776 cannot be used: the key size must be an even number of bits from "
       "1024 to 2774"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    InitRequest request(dir.path());
    ASSERT_TRUE(request.made());
    OsError error{};
    request.get()->opt_error = &error;
    request.cmd().options[0]->default_int_val = c.bits;
    std::vector<const char*> arguments = c.arguments;
    request.get()->argument_values = arguments.data();
    request.get()->argument_value_count = static_cast<int>(arguments.size());
    EXPECT_EQ(request.cmd().run(request.get()), 0);
    EXPECT_EQ(error.message, c.reason);
    EXPECT_EQ(request.get()->usage_error, 1);
    // arguments was declared after request and is destroyed before it, so the pointer is taken out
    // while it is still valid.
    request.get()->argument_values = nullptr;
    request.get()->argument_value_count = 0;
  }
  // The cases share one directory, so this covers them together: a usage error leaves not even a
  // lock file behind.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(InitRunTest, SaysWhatItDidOnTheRequestsStream) {
  TempDir dir;
  InitRequest request(dir.path());
  ASSERT_TRUE(request.made());
  request.cmd().options[0]->default_int_val = 1024;
  char* said = nullptr;
  std::size_t said_size = 0;
  std::FILE* out = open_memstream(&said, &said_size);
  request.get()->out_stream = out;
  EXPECT_EQ(request.cmd().run(request.get()), 1);
  std::fclose(out);
  const nlohmann::json config = nlohmann::json::parse(read_file(dir / "config").value_or("{}"));
  // The expected text is built from the peer id stored in the config, so the message and the file
  // have to name the same one.
  const std::string peer_id = config["Identity"]["PeerID"];
  EXPECT_EQ(peer_id.size(), 46u);
  EXPECT_EQ(std::string(said, said_size),
            "initializing zavu repository at " + dir.path() +
                "\ngenerating a 1024-bit RSA key pair, this can take a few seconds...\nwrote " +
                dir.path() + "/config\npeer identity: " + peer_id + "\n")
      << "a root named by the context is not created, so nothing says so";
  std::free(said);
}

// do_init writes the new peer id back into the caller's record, and the file must hold the same
// string. The null stream shows that progress output is optional.
TEST(DoInitTest, FillsThePeerIdOfTheNewKey) {
  TempDir dir;
  RepoConfig conf;
  std::memset(&conf, 0, sizeof conf);
  ASSERT_EQ(do_init(nullptr, dir.path().c_str(), 0, 1024, &conf), 1);
  ASSERT_NE(conf.identity.peer_id, nullptr);
  EXPECT_EQ(std::strlen(conf.identity.peer_id), 46u);
  const nlohmann::json config = nlohmann::json::parse(read_file(dir / "config").value_or(""));
  EXPECT_EQ(config["Identity"]["PeerID"], conf.identity.peer_id);
  repo_config_free(&conf);
}

// Init takes the repository's lock: while another process holds it, init
// waits, and writes only once the holder is done; a holder that stays is
// named.
TEST(DoInitTest, WaitsForTheRepositoryLock) {
  TempDir dir;
  // The child reports through this pipe once it has tried to take the lock. The parent's read
  // blocks until then, so do_init does not start before the lock is held.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    close(ready[0]);
    OsLock lock{};
    const char status =
        fs_repo_lock(dir.path().c_str(), "a test", 0, &lock, nullptr) == 1 ? 'y' : 'n';
    (void)write(ready[1], &status, 1);
    // Holds the lock for 300 ms without releasing it by hand, so it is still held when the file is
    // looked for. The exit code carries the result to the parent, and _exit skips cleanup that
    // belongs to the parent.
    usleep(300 * 1000);
    // The config must not have appeared while the lock was held.
    _exit(os_utils_file_exists((dir / "config").c_str()) == 0 ? 0 : 1);
  }
  ASSERT_GT(pid, 0);
  // With its own write end closed, the parent reads end of file if the child dies early; otherwise
  // the read would block for ever.
  close(ready[1]);
  char status = 'n';
  ASSERT_EQ(read(ready[0], &status, 1), 1);
  close(ready[0]);
  ASSERT_EQ(status, 'y');

  RepoConfig conf;
  std::memset(&conf, 0, sizeof conf);
  OsError error{};
  EXPECT_EQ(do_init(nullptr, dir.path().c_str(), 0, 1024, &conf, &error), 1) << error.message;
  int child = 0;
  ASSERT_EQ(waitpid(pid, &child, 0), pid);
  EXPECT_TRUE(WIFEXITED(child) && WEXITSTATUS(child) == 0) << "init wrote while the lock was held";
  EXPECT_EQ(os_utils_file_exists((dir / "config").c_str()), 1);
  repo_config_free(&conf);
}

// Opening the repository reads and checks its config: a file that is not a
// config is refused.
TEST(InitializeMirtKeyspaceTest, NeedsAConfigFileThatReads) {
  TempDir dir;
  EXPECT_EQ(initialize_mirt_keyspace(dir.path().c_str()), 0);
  ASSERT_TRUE(write_file(dir / "config", "{}"));
  // With mode 0600 the permissions should give no ground for refusal, which leaves the empty
  // object as the cause.
  chmod((dir / "config").c_str(), 0600);
  EXPECT_EQ(initialize_mirt_keyspace(dir.path().c_str()), 0);

  RepoConfig conf;
  std::memset(&conf, 0, sizeof conf);
  ASSERT_EQ(repo_config_init(&conf, 1024, dir.path().c_str()), 1);
  ASSERT_EQ(repo_config_write_config_file((dir / "config").c_str(), &conf), 1);
  // The record is released first, so the last call has to work from the file.
  repo_config_free(&conf);
  EXPECT_EQ(initialize_mirt_keyspace(dir.path().c_str()), 1);
}

}  // namespace
