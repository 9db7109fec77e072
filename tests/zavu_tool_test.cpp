// The `zavu` command-line tool, run as a real executable on temporary roots
// given through ZAVU_PATH.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "repo_fixture.h"
#include "run_process.h"
#include "zavu/cmd/zavu/init.h"

namespace {

ProcessResult zavu(const std::vector<std::string>& args, const std::string& zavu_path) {
  std::vector<std::string> argv = {ZAVU_TOOL_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_process(argv, {"ZAVU_PATH=" + zavu_path});
}

// child_setup runs in the child alone, so the limits, signal settings, redirections and directory
// changes the tests make with it do not reach the test process.
ProcessResult zavu_with(const std::vector<std::string>& args, const std::string& zavu_path,
                        const std::function<bool()>& child_setup) {
  std::vector<std::string> argv = {ZAVU_TOOL_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_process(argv, {"ZAVU_PATH=" + zavu_path}, child_setup);
}

// Child set-ups that give the tool a standard output that fails.
bool stdout_to_dev_full() {
  // Every write to /dev/full fails with ENOSPC. It takes the place of the output run_process()
  // collects, so a case that uses it can look only at err and the status.
  const int fd = open("/dev/full", O_WRONLY);
  return fd >= 0 && dup2(fd, STDOUT_FILENO) == STDOUT_FILENO;
}

// A pipe whose reader is gone, with SIGPIPE as a shell leaves it.
bool stdout_to_closed_pipe() {
  int fds[2];
  if (pipe(fds) != 0 || dup2(fds[1], STDOUT_FILENO) != STDOUT_FILENO) return false;
  // With the read end still open in the child, writes would go into the pipe's buffer and succeed.
  close(fds[0]);
  // An ignored signal stays ignored in the program that is started; the tool would then get EPIPE
  // from the write instead of being ended by the signal.
  return std::signal(SIGPIPE, SIG_DFL) != SIG_ERR;
}

// A regular file at the file-size limit (ulimit -f 0), with SIGXFSZ as a
// shell leaves it.
bool stdout_to_file_at_size_limit() {
  char name[] = "/tmp/zavu-tool-stdout-XXXXXX";
  const int fd = mkstemp(name);
  // Unlinked at once: the file lives only as long as its descriptors, so no run leaves one behind.
  if (fd < 0 || unlink(name) != 0 || dup2(fd, STDOUT_FILENO) != STDOUT_FILENO) return false;
  const rlimit none{0, 0};
  // SIGXFSZ by default ends the process that writes past the limit. The cases expect a message and
  // status 1, so the tool has to see to the signal itself to get EFBIG from the write.
  return setrlimit(RLIMIT_FSIZE, &none) == 0 && std::signal(SIGXFSZ, SIG_DFL) != SIG_ERR;
}

bool exists_or_link(const std::string& path) {
  struct stat st {};
  // lstat() looks at the link itself, so a link to nothing counts as present; stat() would follow
  // it and report it missing.
  return lstat(path.c_str(), &st) == 0;
}

mode_t mode_of(const std::string& path) {
  struct stat st {};
  // 0 stands for a path that cannot be examined, and equals none of the modes the tests expect.
  if (stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// The peer id in the config file of `root`, or "?" when there is none.
std::string peer_id_of(const std::string& root) {
  // The last argument turns exceptions off: bad text, and the empty text of a missing file, give a
  // discarded value instead of a throw.
  const nlohmann::json config =
      nlohmann::json::parse(read_file(root + "/config").value_or(""), nullptr, false);
  if (config.is_discarded() || !config.contains("Identity")) return "?";
  return config["Identity"].value("PeerID", "?");
}

// What a successful init says; the peer id line names what the config holds.
std::string init_output(const std::string& root, bool created, int bits) {
  // Call this after the run, since the peer id comes from the config that init wrote. Only the
  // root has a "created" line; parents made on the way get none.
  return "initializing zavu repository at " + root + "\n" +
         (created ? "created " + root + "\n" : "") + "generating a " + std::to_string(bits) +
         "-bit RSA key pair, this can take a few seconds...\n" + "wrote " + root + "/config\n" +
         "peer identity: " + peer_id_of(root) + "\n";
}

TEST(ZavuToolTest, InitCreatesAMissingRootAndWritesAPrivateConfig) {
  TempDir dir;
  const std::string root = dir / "nodes/first";
  const ProcessResult run = zavu({"init"}, root);
  EXPECT_EQ(run.out, init_output(root, true, 2048));
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.exit_status, 0);

  EXPECT_EQ(mode_of(dir / "nodes"), 0700u) << "missing parents are made for the user alone";
  EXPECT_EQ(mode_of(root), 0700u);
  EXPECT_EQ(mode_of(root + "/config"), 0600u);
  const std::optional<std::string> text = read_file(root + "/config");
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(config_key_bits(*text), 2048u);
  EXPECT_EQ(nlohmann::json::parse(*text)["Datastore"]["Path"], root + "/datastore");

  // A second run is refused and leaves the config as it was.
  const ProcessResult again = zavu({"init", "--bits", "1024"}, root);
  EXPECT_EQ(again.out, "initializing zavu repository at " + root + "\n");
  EXPECT_EQ(again.err, "zavu: init: " + root + " is already initialised: " + root +
                           "/config exists and was left untouched\n");
  EXPECT_EQ(again.exit_status, 1);
  EXPECT_EQ(read_file(root + "/config"), text);
}

TEST(ZavuToolTest, InitInAnExistingEmptyDirectory) {
  TempDir dir;
  const ProcessResult run = zavu({"init", "-b", "1024"}, dir.path());
  // created is false: the directory was there already, so init must not say that it made it.
  EXPECT_EQ(run.out, init_output(dir.path(), false, 1024));
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(config_key_bits(read_file(dir / "config").value_or("")), 1024u);
}

TEST(ZavuToolTest, EverySpellingOfTheOptionsSetsTheKeySize) {
  struct Case {
    std::vector<std::string> args;
    std::size_t bits;
  };
  // Long and short forms, values joined or apart, a flag with an explicit value, and "--" as the
  // end of the options. None of the expected sizes is the default 2048, so an option that was
  // ignored would show.
  const Case cases[] = {
      {{"init", "--bits", "1024"}, 1024},
      {{"init", "--bits=1024", "--empty-repo"}, 1024},
      {{"init", "-e", "-b1024"}, 1024},
      {{"init", "-b", "2048", "--bits", "1026", "--"}, 1026},  // the last one given wins
      {{"init", "--empty-repo=false", "-b", "1024"}, 1024},
      {{"init", "--bits", "2774"}, 2774},  // the largest accepted size
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    // A new directory for each case, as init refuses a root that already has a config.
    TempDir dir;
    const ProcessResult run = zavu(c.args, dir.path());
    EXPECT_EQ(run.err, "");
    ASSERT_EQ(run.exit_status, 0);
    EXPECT_EQ(config_key_bits(read_file(dir / "config").value_or("")), c.bits);
  }
}

TEST(ZavuToolTest, BadInputIsRefusedBeforeAnyKeyIsGenerated) {
  const std::string init_hint = "Run 'zavu init --help' for its options.\n";
  const std::string tool_hint = "Run 'zavu --help' for the commands.\n";
  const std::string sizes = "the key size must be an even number of bits from 1024 to 2774\n";
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // Some cases fix how words are read: "-2048" after --bits is its value, not an option; "--b" is
  // not taken as short for --bits; after "--" even "-b" is an argument; and of two arguments it is
  // the second that is reported.
  const Case cases[] = {
      {{"init", "--bits", "1023"}, "zavu: init: option --bits: 1023 cannot be used: " + sizes},
      {{"init", "-b", "1025"}, "zavu: init: option --bits: 1025 cannot be used: " + sizes},
      {{"init", "--bits=2776"}, "zavu: init: option --bits: 2776 cannot be used: " + sizes},
      {{"init", "--bits", "-2048"}, "zavu: init: option --bits: -2048 cannot be used: " + sizes},
      {{"init", "--bits", "abc"}, "zavu: init: option --bits needs a whole number, not 'abc'\n"},
      {{"init", "--bits", "20x"}, "zavu: init: option --bits needs a whole number, not '20x'\n"},
      {{"init", "--bits="}, "zavu: init: option --bits needs a whole number, not ''\n"},
      {{"init", "-b"}, "zavu: init: option -b needs a value\n"},
      {{"init", "--bits", "99999999999"},
       "zavu: init: option --bits: '99999999999' is out of range\n"},
      {{"init", "--empty-repo=yes"},
       "zavu: init: option --empty-repo takes true or false, not 'yes'\n"},
      {{"init", "--help=yes"}, "zavu: init: option --help takes no value\n"},
      {{"init", "a.json", "b.json"}, "zavu: init: unexpected argument 'b.json'\n"},
      {{"init", "-e1"}, "zavu: init: option -e takes no value\n"},
      {{"init", "--frob"}, "zavu: init: unknown option '--frob'\n"},
      {{"init", "-x"}, "zavu: init: unknown option '-x'\n"},
      {{"init", "--b"}, "zavu: init: unknown option '--b'\n"},
      {{"init", "my-config.json"},
       "zavu: init: unexpected argument 'my-config.json': initialising from a given "
       "configuration is not supported\n"},
      {{"init", "--", "-b"},
       "zavu: init: unexpected argument '-b': initialising from a given configuration is not "
       "supported\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    TempDir dir;
    // The root does not exist yet, so its absence after the run shows that init stopped while
    // reading its words.
    const std::string root = dir / "root";
    const ProcessResult run = zavu(c.args, root);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, c.err + init_hint);
    // Status 2 is for words the tool cannot accept; a root it cannot use or an output it cannot
    // write gives 1.
    EXPECT_EQ(run.exit_status, 2);
    EXPECT_FALSE(std::filesystem::exists(root)) << "nothing is created";
  }

  // These fail before a command is chosen, so the hint is the tool's own and is already part of
  // err.
  const Case tool_cases[] = {
      {{"frob"}, "zavu: unknown command 'frob'\n" + tool_hint},
      {{"--frob"}, "zavu: unknown option '--frob'\n" + tool_hint},
      {{"help", "frob"}, "zavu: help: unknown command 'frob'\n" + tool_hint},
      {{"help", "init", "more"}, "zavu: help: unknown command 'init more'\n" + tool_hint},
      {{"help", "--bits"}, "zavu: help: unknown command '--bits'\n" + tool_hint},
  };
  for (const Case& c : tool_cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const ProcessResult run = zavu(c.args, "/nonexistent");
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(run.exit_status, 2);
  }
}

TEST(ZavuToolTest, RootsThatCannotBeUsed) {
  TempDir dir;
  ASSERT_TRUE(write_file(dir / "file", "not a directory"));
  struct Case {
    std::string zavu_path;
    std::string err;
  };
  // file/sub fails because of its parent: no directory can be made under a regular file. The empty
  // path gives "ZAVU_PATH=", set but empty, which is not the same as unset: HOME is not tried in
  // its place.
  const Case cases[] = {
      {dir / "file", "zavu: init: " + (dir / "file") + " is not a directory\n"},
      {dir / "file/sub", "zavu: init: cannot create " + (dir / "file/sub") + ": Not a directory\n"},
      {"", "zavu: init: no repository root: ZAVU_PATH is set but empty\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.zavu_path);
    const ProcessResult run = zavu({"init"}, c.zavu_path);
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_EQ(run.out.find("generating"), std::string::npos) << "no key is generated";
  }
  EXPECT_EQ(read_file(dir / "file"), "not a directory");
}

TEST(ZavuToolTest, WithoutZavuPathTheRootIsUnderHome) {
  TempDir dir;
  const std::string root = dir / "home/.zavu";
  // The bare name ZAVU_PATH unsets the variable, whatever the test itself was started with. The
  // home directory does not exist either, so init has to make both levels.
  const ProcessResult run =
      run_process({ZAVU_TOOL_PATH, "init", "-b", "1024"}, {"ZAVU_PATH", "HOME=" + (dir / "home")});
  EXPECT_EQ(run.out, init_output(root, true, 1024));
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(config_key_bits(read_file(root + "/config").value_or("")), 1024u);

  const ProcessResult neither = run_process({ZAVU_TOOL_PATH, "init"}, {"ZAVU_PATH", "HOME"});
  EXPECT_EQ(neither.err, "zavu: init: no repository root: set ZAVU_PATH (or HOME)\n");
  EXPECT_EQ(neither.exit_status, 1);
}

TEST(ZavuToolTest, HelpIsBuiltFromTheCommandsRecords) {
  // The record is built in the test process and its texts are looked for in the tool's output, so
  // new wording in the record needs no change here.
  Command cmd{};
  ASSERT_EQ(zavu_cmd_zavu_init_command_new(&cmd), 1);

  const ProcessResult tool_help = zavu({"--help"}, "/nonexistent");
  EXPECT_EQ(tool_help.exit_status, 0);
  EXPECT_EQ(tool_help.err, "");
  // The names are padded to the longest command name.
  const std::size_t init_at = tool_help.out.find("\n  init ");
  ASSERT_NE(init_at, std::string::npos) << tool_help.out;
  // "\n  init" is 7 characters, so the search starts in the padding and stops at the tagline,
  // however wide the column is.
  const std::size_t tagline_at = tool_help.out.find_first_not_of(' ', init_at + 7);
  // The newline makes the comparison fail when anything follows the tagline on its line.
  const std::string tagline = std::string(cmd.help_text.tagline) + "\n";
  EXPECT_EQ(tool_help.out.substr(tagline_at, tagline.size()), tagline) << tool_help.out;
  for (const char* spelling : {"-h", "help"}) {
    EXPECT_EQ(zavu({spelling}, "/nonexistent").out, tool_help.out) << spelling;
  }
  const ProcessResult bare = zavu({}, "/nonexistent");
  EXPECT_EQ(bare.err, tool_help.out) << "without a command the usage goes to standard error";
  EXPECT_EQ(bare.exit_status, 2);

  const ProcessResult init_help = zavu({"init", "--help"}, "/nonexistent");
  EXPECT_EQ(init_help.exit_status, 0);
  EXPECT_EQ(init_help.err, "");
  const std::string& out = init_help.out;
  // rfind() from position 0 can match only at the start, so this asks for a prefix.
  EXPECT_EQ(out.rfind("usage: zavu init [-b <int>] [-e] [<default-config>]\n\n", 0), 0u) << out;
  EXPECT_NE(
      out.find(std::string(cmd.help_text.tagline) + "\n" + cmd.help_text.short_description + "\n"),
      std::string::npos);
  EXPECT_NE(
      out.find(std::string("  ") + cmd.arguments[0]->name + "  " + cmd.arguments[0]->description),
      std::string::npos);
  // The options are taken by their place in the record, which has to keep --bits first and
  // --empty-repo second.
  EXPECT_NE(out.find("  -b, --bits <int>  " + std::string(cmd.options[0]->description) +
                     " (default: 2048)\n"),
            std::string::npos);
  EXPECT_NE(out.find("  -e, --empty-repo  " + std::string(cmd.options[1]->description) +
                     " (default: off)\n"),
            std::string::npos);
  for (const std::vector<std::string>& spelling : std::vector<std::vector<std::string>>{
           {"init", "-h"}, {"help", "init"}, {"init", "-b", "1024", "--help"}}) {
    EXPECT_EQ(zavu(spelling, "/nonexistent").out, out) << testing::PrintToString(spelling);
  }
  // "abc" is reached before --help and ends the reading. In the loop above -b had a value that is
  // accepted, so --help was still reached.
  EXPECT_EQ(zavu({"init", "--bits", "abc", "--help"}, "/nonexistent").exit_status, 2)
      << "options are read in order";
  // The texts of cmd are used up to here, so it is freed last.
  zavu_cmd_zavu_init_command_free(&cmd);
}

TEST(ZavuToolTest, VersionAndHelpTakeNoOtherWords) {
  const std::string tool_hint = "Run 'zavu --help' for the commands.\n";
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // The extra word is looked up as a command, so the message names that word and not the option
  // before it; when it is a command, as init is, the message is about the two not going together.
  const Case cases[] = {
      {{"--version", "extra"}, "zavu: unknown command 'extra'\n" + tool_hint},
      {{"--help", "extra"}, "zavu: unknown command 'extra'\n" + tool_hint},
      {{"-h", "extra"}, "zavu: unknown command 'extra'\n" + tool_hint},
      {{"--version", "init"},
       "zavu: option --version does not go with the command 'init'\n" + tool_hint},
      {{"--version=yes"}, "zavu: option --version takes true or false, not 'yes'\n" + tool_hint},
      // A typo is answered with the nearest command: of 'add' and 'id', one
      // edit each, the one that begins as the word does.
      {{"ad"}, "zavu: unknown command 'ad': did you mean 'add'?\n" + tool_hint},
      {{"inti"}, "zavu: unknown command 'inti': did you mean 'init'?\n" + tool_hint},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const ProcessResult run = zavu(c.args, "/nonexistent");
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(run.exit_status, 2);
  }

  // Help asked before the command's name is that command's help.
  const std::string init_help = zavu({"init", "--help"}, "/nonexistent").out;
  // Makes sure the text to compare with is really the help: two empty outputs would be equal as
  // well.
  ASSERT_EQ(init_help.rfind("usage: zavu init ", 0), 0u) << init_help;
  for (const std::vector<std::string>& spelling :
       std::vector<std::vector<std::string>>{{"-h", "init"}, {"--help", "init"}}) {
    const ProcessResult run = zavu(spelling, "/nonexistent");
    EXPECT_EQ(run.out, init_help) << testing::PrintToString(spelling);
    EXPECT_EQ(run.exit_status, 0);
  }
}

TEST(ZavuToolTest, AFailingStandardOutputEndsWithStatusOneAClosedOneSilently) {
  TempDir dir;
  const std::string root = dir / "root";
  const std::string full = "No space left on device";
  struct Case {
    std::vector<std::string> args;
    std::function<bool()> setup;
    std::string err;
    int status = 1;  // -1: ended by a signal
  };
  const Case cases[] = {
      {{"--version"}, stdout_to_dev_full, "zavu: cannot write to standard output: " + full + "\n"},
      {{"--help"}, stdout_to_dev_full, "zavu: cannot write to standard output: " + full + "\n"},
      {{"init", "--help"},
       stdout_to_dev_full,
       "zavu: init: cannot write to standard output: " + full + "\n"},
      {{"init", "-b", "1024"},
       stdout_to_dev_full,
       "zavu: init: cannot write to standard output: " + full + "\n"},
      // A reader gone ends the tool silently, by SIGPIPE, as cat and git end.
      {{"init", "-b", "1024"}, stdout_to_closed_pipe, "", -1},
      {{"--version"}, stdout_to_closed_pipe, "", -1},
      {{"--version"},
       stdout_to_file_at_size_limit,
       "zavu: cannot write to standard output: File too large\n"},
      {{"init", "-b", "1024"},
       stdout_to_file_at_size_limit,
       "zavu: init: cannot write to standard output: File too large\n"},
  };
  // All cases share one root, which none of them may make. 1024 is an accepted size, so the init
  // cases get as far as their first output.
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const ProcessResult run = zavu_with(c.args, root, c.setup);
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(run.exit_status, c.status);
    EXPECT_FALSE(exists_or_link(root)) << "init stops before it makes the root";
  }
}

TEST(ZavuToolTest, AnEmptyHomeIsRefusedLikeAnEmptyZavuPath) {
  // Joined to an empty HOME, the default root would be /.zavu, at the top of the file system. The
  // refusal comes before any output.
  const ProcessResult run =
      run_process({ZAVU_TOOL_PATH, "init", "-b", "1024"}, {"ZAVU_PATH", "HOME="});
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "zavu: init: no repository root: HOME is set but empty\n");
  EXPECT_EQ(run.exit_status, 1);
}

TEST(ZavuToolTest, ARelativeRootIsMadeAbsoluteFirst) {
  TempDir dir;
  const std::string root = dir / "rel/node";
  // chdir() runs in the child, so "." means dir there and the test keeps its own directory. The
  // leading "./", the doubled slash, the inner "." and the last slash all go, which leaves
  // dir/rel/node.
  const ProcessResult run = zavu_with({"init", "-b", "1024"}, "./rel//./node/",
                                      [&] { return chdir(dir.path().c_str()) == 0; });
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.out, init_output(root, true, 1024));
  ASSERT_EQ(run.exit_status, 0);
  const std::optional<std::string> text = read_file(root + "/config");
  ASSERT_TRUE(text.has_value());
  // The stored path is absolute too, so it does not depend on the directory a later command is run
  // from.
  EXPECT_EQ(nlohmann::json::parse(*text)["Datastore"]["Path"], root + "/datastore");
}

TEST(ZavuToolTest, RootsRefusedBeforeAKeyIsGeneratedAndWithTheReason) {
  TempDir dir;
  const std::string dangling = dir / "dangling";
  // Nothing makes the target, so exists_or_link() can show after the runs whether init made
  // something through the link.
  ASSERT_EQ(symlink((dir / "missing").c_str(), dangling.c_str()), 0);
  // Here the root itself is usable and only its config is a dangling link.
  const std::string linked_config = dir / "linked-config";
  ASSERT_EQ(mkdir(linked_config.c_str(), 0700), 0);
  ASSERT_EQ(symlink((dir / "missing-config").c_str(), (linked_config + "/config").c_str()), 0);
  const std::string shared = dir / "shared";
  ASSERT_EQ(mkdir(shared.c_str(), 0700), 0);
  // mkdir() takes the umask off the mode: with 022, asking for 0770 would give 0750. chmod() sets
  // the mode exactly.
  ASSERT_EQ(chmod(shared.c_str(), 0770), 0);
  const std::string public_root = dir / "public";
  ASSERT_EQ(mkdir(public_root.c_str(), 0700), 0);
  // 0703 lets others write but not the group, and 0770 the reverse, so each of the two write bits
  // is tested by itself.
  ASSERT_EQ(chmod(public_root.c_str(), 0703), 0);
  // Someone else's directory: one made and given away when the test runs as
  // root, the file system's root otherwise.
  std::string foreign = "/";
  // Only root may give a directory away. Otherwise "/" serves, which belongs to uid 0; foreign_uid
  // below follows the same choice.
  if (geteuid() == 0) {
    foreign = dir / "foreign";
    ASSERT_EQ(mkdir(foreign.c_str(), 0700), 0);
    ASSERT_EQ(chown(foreign.c_str(), 65534, 65534), 0);
  }
  const std::string foreign_uid = std::to_string(geteuid() == 0 ? 65534 : 0);

  struct Case {
    std::string root;
    std::string err;  // after "zavu: init: "
  };
  const Case cases[] = {
      {dangling, "cannot use " + dangling + ": it is a symbolic link to " + (dir / "missing") +
                     ", which does not exist"},
      {linked_config, "cannot use " + linked_config + ": " + linked_config +
                          "/config is a symbolic link to " + (dir / "missing-config") +
                          ", which does not exist; it was left untouched"},
      {shared, "cannot use " + shared +
                   ": other users may write to it (mode 0770); make it yours alone with "
                   "'chmod go-w'"},
      {public_root, "cannot use " + public_root +
                        ": other users may write to it (mode 0703); make it yours alone with "
                        "'chmod go-w'"},
      {foreign,
       "cannot use " + foreign + ": it is owned by another user (uid " + foreign_uid + ")"},
      {dir / std::string(300, 'n'),
       "cannot create " + (dir / std::string(300, 'n')) + ": File name too long"},
  };
  // 1024 is a size init accepts, so the root alone is the cause of each refusal. The name of 300
  // bytes is over the 255 that common Linux file systems allow for one name.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.root);
    const ProcessResult run = zavu({"init", "-b", "1024"}, c.root);
    EXPECT_EQ(run.out, "initializing zavu repository at " + c.root + "\n")
        << "nothing is said that did not happen";
    EXPECT_EQ(run.err, "zavu: init: " + c.err + "\n");
    EXPECT_EQ(run.exit_status, 1);
  }
  EXPECT_FALSE(exists_or_link(dir / "missing")) << "nothing is made through the link";
  EXPECT_FALSE(exists_or_link(dir / "missing-config"));
  // The test's own user owns these two and could write there, so only the refusal keeps a config
  // out.
  for (const std::string& root : {shared, public_root}) {
    EXPECT_FALSE(exists_or_link(root + "/config")) << root;
  }
}

TEST(ZavuToolTest, ARootThatIsNotUtf8IsRefusedBeforeAnythingHappens) {
  TempDir dir;
  // 0xe9 opens a three-byte sequence in UTF-8, and nothing follows it. The config holds the root's
  // path as JSON text, which has to be UTF-8.
  const std::string root = dir / "caf\xe9";  // Latin-1, not UTF-8
  const ProcessResult run = zavu({"init", "-b", "1024"}, root);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "zavu: init: cannot use " + dir.path() +
                         "/caf\\xe9 as the repository root: the name is not valid UTF-8\n");
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_FALSE(exists_or_link(root));
}

TEST(ZavuToolTest, TerminalControlsOfTheArgumentsAreShownEscaped) {
  const std::string tool_hint = "Run 'zavu --help' for the commands.\n";
  const std::string init_hint = "Run 'zavu init --help' for its options.\n";
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // The literal with \x9b is split because a hex escape takes in all the hex digits that follow,
  // here "31". The bytes c2 9b are U+009B, well-formed UTF-8 but a control that a terminal may
  // read as ESC [, so being well-formed is not enough for a character to be shown as it is.
  const Case cases[] = {
      {{"\x1b[31mred"}, "zavu: unknown command '\\x1b[31mred'\n" + tool_hint},
      {{"init", "--bits", "\x1b]0;title\x07"},
       "zavu: init: option --bits needs a whole number, not '\\x1b]0;title\\x07'\n" + init_hint},
      {{"init",
        "--\xc2\x9b"
        "31m"},
       "zavu: init: unknown option '--\\xc2\\x9b31m'\n" + init_hint},
      {{"init", "line\nbreak"},
       "zavu: init: unexpected argument 'line\\x0abreak': initialising from a given "
       "configuration is not supported\n" +
           init_hint},
      {{"init", "caf\xc3\xa9"},  // well-formed UTF-8 is shown as it is
       "zavu: init: unexpected argument 'caf\xc3\xa9': initialising from a given "
       "configuration is not supported\n" +
           init_hint},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const ProcessResult run = zavu(c.args, "/nonexistent");
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(run.exit_status, 2);
  }

  TempDir dir;
  // Such a name is valid UTF-8 and is accepted as a root; it is escaped only in what is printed.
  const std::string root = dir / "\x1b[2J";
  const ProcessResult run = zavu({"init", "-b", "1024"}, root);
  EXPECT_EQ(run.exit_status, 0) << run.err;
  EXPECT_EQ(run.out.find('\x1b'), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("wrote " + dir.path() + "/\\x1b[2J/config\n"), std::string::npos)
      << run.out;
}

TEST(ZavuToolTest, AFailedInitRemovesTheDirectoriesItCreated) {
  TempDir dir;
  const std::string root = dir / "made/root";
  // No file may grow beyond 0 bytes (SIGXFSZ as a shell leaves it): writing
  // the config fails with EFBIG after the root and its parent were made.
  const ProcessResult run = zavu_with({"init", "-b", "1024"}, root, [] {
    const rlimit none{0, 0};
    return std::signal(SIGXFSZ, SIG_DFL) != SIG_ERR && setrlimit(RLIMIT_FSIZE, &none) == 0;
  });
  EXPECT_EQ(run.exit_status, 1);
  // With no config left, init_output() puts "?" for the peer id, but that is in the part cut off
  // here. Three lines stay, the last being the one about generating the key.
  std::string said = init_output(root, true, 1024);
  said.erase(said.find("wrote "));
  EXPECT_EQ(run.out, said);
  EXPECT_EQ(run.err, "zavu: init: cannot write " + root + "/config: File too large\n")
      << "the writer's reason reaches the message";
  EXPECT_FALSE(exists_or_link(dir / "made")) << "the root and its parent are removed again";
  // The directory that was there before the run stays, and is empty: only what init made is
  // removed.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(ZavuToolTest, Version) {
  const ProcessResult run = zavu({"--version"}, "/nonexistent");
  // ZAVU_VERSION has to be a string literal, since it is joined to its neighbours at compile time.
  EXPECT_EQ(run.out, "zavu " ZAVU_VERSION "\n");
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.exit_status, 0);
}

}  // namespace
