// The command-line layer: the parser against a small tool of its own, the
// help rendered from the records, the escaping of messages and the
// repository root.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "alloc_failure.h"
#include "repo_fixture.h"
#include "zavu/commands/cli/help.h"
#include "zavu/commands/cli/output.h"
#include "zavu/commands/cli/parse.h"
#include "zavu/commands/cli/root.h"
#include "zavu/commands/context.h"
#include "zavu/repo/config/identity.h"

namespace {

// ----- A tool to parse against -----
//
//   t [--verbose]
//   t leaf [-n <int>] [-u <uint>] [--ratio <number>] [-o <text>] [-f] <first> [<rest>...]
//   t block put <file>...
//   t block stat <cid>
//   t config show
//   t config <key> [<value>]

int succeed(Request* /*request*/) { return 1; }

// Fills `option` with the names, kind and description.
bool add_option(CommandOption* option, const std::vector<const char*>& names, Kind kind,
                const char* description) {
  // The count goes in before the init call, which is given only the record and the description,
  // and the names are stored right after it. The record keeps the pointers, not copies, so the
  // names must outlive it; string literals do.
  option->name_count = static_cast<int>(names.size());
  if (commands_command_option_init(option, description) == 0) return false;
  for (std::size_t i = 0; i < names.size(); ++i) option->names[i] = names[i];
  option->kind = kind;
  return true;
}

// The tests address the options by position: 0 number, 1 count, 2 ratio, 3 output, 4 force. A
// change of order here has to be made in their tables too. Some options list the long name first
// and one the short, which lets the help test show that the order in the record does not matter.
int leaf_new(Command* cmd) {
  // The last two numbers are the counts of arguments and options, here 2 and 5. They must cover
  // each index filled below. A result of 0 is passed on, which the parser reports as lack of
  // memory.
  if (commands_command_define(cmd, "A leaf with every kind of option.", nullptr, succeed, 2, 5) ==
      0) {
    return 0;
  }
  // The two flags after the name mean required and variadic: 1, 0 is shown as <first>, and 0, 1 as
  // [<rest>...].
  commands_argument_string_init(cmd->arguments[0], "first", 1, 0, "The first word");
  commands_argument_string_init(cmd->arguments[1], "rest", 0, 1, "The other words");
  if (!add_option(cmd->options[0], {"number", "n"}, integer, "A number")) return 0;
  // Default and parsed value share this field. An option that is not given keeps the default, and
  // the given flag is what tells the two apart.
  cmd->options[0]->default_int_val = 7;
  if (!add_option(cmd->options[1], {"u", "count"}, unsignedInt, "A count")) return 0;
  if (!add_option(cmd->options[2], {"ratio"}, decimal, "A ratio")) return 0;
  cmd->options[2]->default_float_val = 0.5f;
  if (!add_option(cmd->options[3], {"output", "o"}, str, "A file name")) return 0;
  cmd->options[3]->default_string_val = "-";
  if (!add_option(cmd->options[4], {"force", "f"}, boolean, "A flag")) return 0;
  return 1;
}

int put_new(Command* cmd) {
  if (commands_command_define(cmd, "Stores blocks.", nullptr, succeed, 1, 0) == 0) return 0;
  commands_argument_file_init(cmd->arguments[0], "file", 1, 1, "Files to store");
  return 1;
}

int stat_new(Command* cmd) {
  // This long text starts with a line break and that of "show" does not. The help test uses the
  // pair to check that both end up behind a single blank line.
  if (commands_command_define(cmd, "Shows a block.", "\nPrints its size.", succeed, 1, 0) == 0) {
    return 0;
  }
  commands_argument_string_init(cmd->arguments[0], "cid", 1, 0, "The block's CID");
  return 1;
}

int show_new(Command* cmd) {
  return commands_command_define(cmd, "Shows the configuration.", "Prints every value.", succeed, 0,
                                 0);
}

// The counterpart of the *_new functions: each entry pairs its builder with this, so that what
// commands_command_define set up is given back.
int release(Command* cmd) {
  commands_command_free(cmd);
  return 1;
}

const CommandEntry kBlockChildren[] = {{"put", put_new, release}, {"stat", stat_new, release}};

// A group without a run hook: "t block" alone has nothing to run and parses as
// CLI_PARSE_NO_SUBCOMMAND. The children are set before the define call, which must leave them in
// place.
int block_new(Command* cmd) {
  cmd->children = kBlockChildren;
  cmd->child_count = 2;
  return commands_command_define(cmd, "Works on blocks.", nullptr, nullptr, 0, 0);
}

const CommandEntry kConfigChildren[] = {{"show", show_new, release}};

// A command that has a subcommand and also takes arguments, so its first word may be either.
// "config show" picks the child, while "config Datastore.Path" runs this command with a key.
int config_new(Command* cmd) {
  cmd->children = kConfigChildren;
  cmd->child_count = 1;
  if (commands_command_define(cmd, "Reads or sets a configuration value.", nullptr, succeed, 2,
                              0) == 0) {
    return 0;
  }
  commands_argument_string_init(cmd->arguments[0], "key", 1, 0, "The key");
  commands_argument_string_init(cmd->arguments[1], "value", 0, 0, "The new value");
  return 1;
}

const CommandEntry kToolChildren[] = {
    {"leaf", leaf_new, release}, {"block", block_new, release}, {"config", config_new, release}};

// The root has a run hook as well as children. Without any words it still asks for a subcommand;
// with --verbose it runs.
int tool_new(Command* cmd) {
  cmd->children = kToolChildren;
  cmd->child_count = 3;
  if (commands_command_define(cmd, "A tool to test with.", nullptr, succeed, 0, 1) == 0) return 0;
  return add_option(cmd->options[0], {"verbose"}, boolean, "Says more") ? 1 : 0;
}

const CommandEntry kTool = {"t", tool_new, release};

// A request parsed from `words`, released at the end of the scope.
struct Parsed {
  explicit Parsed(const std::vector<const char*>& words, const CommandEntry* tool = &kTool) {
    // cli_parse finds the end of the words by the null pointer. This array is gone once the
    // constructor returns, so the request may keep pointers to the words but not to the array; the
    // words are literals and stay.
    std::vector<const char*> params = words;
    params.push_back(nullptr);
    // The request points at a member of this same object. A copy would go on pointing into the
    // original and would release the request twice, which is why copying is deleted.
    request.opt_error = &error;
    result = cli_parse(params.data(), stdin, tool, &request);
  }
  // Runs whatever the parse returned, so cli_request_free has to cope with requests that were
  // refused or only partly built.
  ~Parsed() { cli_request_free(&request); }
  Parsed(const Parsed&) = delete;
  Parsed& operator=(const Parsed&) = delete;

  const CommandOption& option(int i) const { return *request.cmd.options[i]; }
  // The braces choose the constructor from two iterators, since a pointer to pointers does not
  // convert to a string. With no arguments the range is empty, and so is the vector.
  std::vector<std::string> values() const {
    return {request.argument_values, request.argument_values + request.argument_value_count};
  }

  OsError error{};
  Request request{};
  int result = -1;
};

TEST(CliParseTest, ChoosesTheCommandAndCollectsItsArguments) {
  struct Case {
    std::vector<const char*> words;
    int result;
    // The path names the subcommands without the tool: "block put", and an empty string for the
    // tool itself.
    const char* path;
    std::vector<std::string> values;
  };
  // A word can name a child only where a child may stand: in "config k show" the key has been
  // read, so "show" is the value. In "leaf - -- -n --" the lone '-' is an argument, the first "--"
  // ends the options and is dropped, and what follows is taken literally, which leaves "-", "-n"
  // and "--".
  const Case cases[] = {
      {{}, CLI_PARSE_NO_SUBCOMMAND, "", {}},
      {{"--verbose"}, CLI_PARSE_RUN, "", {}},
      {{"leaf", "a"}, CLI_PARSE_RUN, "leaf", {"a"}},
      {{"leaf", "a", "b", "c"}, CLI_PARSE_RUN, "leaf", {"a", "b", "c"}},
      {{"leaf", "leaf"}, CLI_PARSE_RUN, "leaf", {"leaf"}},  // a leaf has no subcommands
      {{"leaf", "-", "--", "-n", "--"}, CLI_PARSE_RUN, "leaf", {"-", "-n", "--"}},
      {{"block"}, CLI_PARSE_NO_SUBCOMMAND, "block", {}},
      {{"block", "put", "x", "y"}, CLI_PARSE_RUN, "block put", {"x", "y"}},
      {{"block", "stat", "put"}, CLI_PARSE_RUN, "block stat", {"put"}},
      {{"config"}, CLI_PARSE_NO_SUBCOMMAND, "config", {}},
      {{"config", "show"}, CLI_PARSE_RUN, "config show", {}},
      {{"config", "Datastore.Path"}, CLI_PARSE_RUN, "config", {"Datastore.Path"}},
      {{"config", "k", "show"}, CLI_PARSE_RUN, "config", {"k", "show"}},  // a value, not a child
      {{"config", "--", "show"}, CLI_PARSE_RUN, "config", {"show"}},      // "--": no child
      {{"--help"}, CLI_PARSE_HELP, "", {}},
      {{"help"}, CLI_PARSE_HELP, "", {}},
      {{"-h", "block", "put"}, CLI_PARSE_HELP, "block put", {}},
      {{"help", "block", "put"}, CLI_PARSE_HELP, "block put", {}},
      {{"block", "help", "stat"}, CLI_PARSE_HELP, "block stat", {}},
      {{"help", "help"}, CLI_PARSE_HELP, "", {}},  // the help word's help: the list
      {{"block", "help", "help"}, CLI_PARSE_HELP, "block", {}},
      {{"leaf", "--help"}, CLI_PARSE_HELP, "leaf", {}},  // a required argument is not asked for
      {{"leaf", "help"}, CLI_PARSE_RUN, "leaf", {"help"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.words));
    Parsed parsed(c.words);
    EXPECT_EQ(parsed.result, c.result) << parsed.error.message;
    // Even without a subcommand the path is an empty string and not null. The assertion stops here
    // because the comparison below is about the text.
    ASSERT_NE(parsed.request.command_path, nullptr);
    EXPECT_STREQ(parsed.request.command_path, c.path);
    EXPECT_EQ(parsed.values(), c.values);
    EXPECT_EQ(parsed.request.in_stream, stdin);
    // A missing subcommand and a call for help are not errors, so the record stays empty for them
    // too.
    EXPECT_STREQ(parsed.error.message, "");
  }
}

TEST(CliParseTest, ReadsEveryKindAndSpellingOfOption) {
  struct Case {
    std::vector<const char*> words;
    int number;
    std::uint32_t count;
    float ratio;
    const char* output;
    int force;
    std::vector<int> given;  // the `given` flag of the five options
  };
  const Case cases[] = {
      {{"leaf", "a"}, 7, 0, 0.5f, "-", 0, {0, 0, 0, 0, 0}},
      {{"leaf", "--number", "12", "a"}, 12, 0, 0.5f, "-", 0, {1, 0, 0, 0, 0}},
      {{"leaf", "--number=-12", "a"}, -12, 0, 0.5f, "-", 0, {1, 0, 0, 0, 0}},
      {{"leaf", "-n", "-3", "a"}, -3, 0, 0.5f, "-", 0, {1, 0, 0, 0, 0}},
      {{"leaf", "-n42", "a"}, 42, 0, 0.5f, "-", 0, {1, 0, 0, 0, 0}},
      {{"leaf", "a", "-n", "1", "-n", "2"}, 2, 0, 0.5f, "-", 0, {1, 0, 0, 0, 0}},
      {{"leaf", "-u", "4294967295", "a"}, 7, 4294967295u, 0.5f, "-", 0, {0, 1, 0, 0, 0}},
      {{"leaf", "--count=0", "a"}, 7, 0, 0.5f, "-", 0, {0, 1, 0, 0, 0}},
      {{"leaf", "--ratio", "2.25", "a"}, 7, 0, 2.25f, "-", 0, {0, 0, 1, 0, 0}},
      {{"leaf", "--ratio=-1e3", "a"}, 7, 0, -1000.0f, "-", 0, {0, 0, 1, 0, 0}},
      {{"leaf", "-o", "out.txt", "a"}, 7, 0, 0.5f, "out.txt", 0, {0, 0, 0, 1, 0}},
      {{"leaf", "--output=", "a"}, 7, 0, 0.5f, "", 0, {0, 0, 0, 1, 0}},
      {{"leaf", "--output=a=b", "a"}, 7, 0, 0.5f, "a=b", 0, {0, 0, 0, 1, 0}},
      {{"leaf", "-o--", "a"}, 7, 0, 0.5f, "--", 0, {0, 0, 0, 1, 0}},
      {{"leaf", "-o", "--help", "a"}, 7, 0, 0.5f, "--help", 0, {0, 0, 0, 1, 0}},
      {{"leaf", "-f", "a"}, 7, 0, 0.5f, "-", 1, {0, 0, 0, 0, 1}},
      {{"leaf", "--force", "a"}, 7, 0, 0.5f, "-", 1, {0, 0, 0, 0, 1}},
      {{"leaf", "--force=true", "a"}, 7, 0, 0.5f, "-", 1, {0, 0, 0, 0, 1}},
      {{"leaf", "-f", "--force=false", "a"}, 7, 0, 0.5f, "-", 0, {0, 0, 0, 0, 1}},
      // Short options joined: the one that takes a value takes the rest, or the next word.
      {{"leaf", "-fn5", "a"}, 5, 0, 0.5f, "-", 1, {1, 0, 0, 0, 1}},
      {{"leaf", "-fo", "out", "a"}, 7, 0, 0.5f, "out", 1, {0, 0, 0, 1, 1}},
      {{"leaf", "-ff", "a"}, 7, 0, 0.5f, "-", 1, {0, 0, 0, 0, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.words));
    Parsed parsed(c.words);
    ASSERT_EQ(parsed.result, CLI_PARSE_RUN) << parsed.error.message;
    EXPECT_EQ(parsed.option(0).default_int_val, c.number);
    EXPECT_EQ(parsed.option(1).default_uint_val, c.count);
    EXPECT_EQ(parsed.option(2).default_float_val, c.ratio);
    EXPECT_STREQ(parsed.option(3).default_string_val, c.output);
    EXPECT_EQ(parsed.option(4).default_bool_val, c.force);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(parsed.option(i).given, c.given[i]) << "option " << i;
    EXPECT_EQ(parsed.values().back(), "a");
  }
}

// Compares addresses, not characters: the parser stores the caller's pointers without copying. The
// command line must therefore stay alive and unchanged for as long as the request is used.
TEST(CliParseTest, TextValuesPointIntoTheCommandLine) {
  const char* words[] = {"leaf", "--output=name", "first", "-o", "other", nullptr};
  OsError error{};
  Request request{};
  request.opt_error = &error;
  ASSERT_EQ(cli_parse(words, nullptr, &kTool, &request), CLI_PARSE_RUN);
  // words[4] is "other": the later -o replaces the value of --output=name, although the two use
  // different names of the same option.
  EXPECT_EQ(request.cmd.options[3]->default_string_val, words[4]);
  ASSERT_EQ(request.argument_value_count, 1);
  EXPECT_EQ(request.argument_values[0], words[2]);
  cli_request_free(&request);
}

TEST(CliParseTest, RefusesWordsThatDoNotFitWithTheReason) {
  struct Case {
    std::vector<const char*> words;
    const char* path;
    const char* reason;
  };
  const Case cases[] = {
      {{"frob"}, "", "unknown command 'frob'"},  // nothing near
      {{"lef"}, "", "unknown command 'lef': did you mean 'leaf'?"},
      {{"blcok", "put"}, "", "unknown command 'blcok': did you mean 'block'?"},
      {{"block", "sat"}, "block", "unknown command 'sat': did you mean 'stat'?"},
      {{"help", "block", "pt"}, "", "help: unknown command 'block pt': did you mean 'put'?"},
      {{"--frob"}, "", "unknown option '--frob'"},
      {{"--verbose", "leaf", "a"}, "", "option --verbose does not go with the command 'leaf'"},
      {{"block", "frob"}, "block", "unknown command 'frob'"},
      {{"help", "frob"}, "", "help: unknown command 'frob'"},
      {{"help", "block", "frob"}, "", "help: unknown command 'block frob'"},
      {{"help", "leaf", "a"}, "", "help: unknown command 'leaf a'"},
      {{"help", "leaf", "help"}, "", "help: unknown command 'leaf help'"},  // leaf lists none
      {{"help", "-n"}, "", "help: unknown command '-n'"},
      {{"leaf"}, "leaf", "missing argument <first>"},
      {{"leaf", "-f"}, "leaf", "missing argument <first>"},
      {{"block", "put"}, "block put", "missing argument <file>"},
      {{"block", "stat", "a", "b"}, "block stat", "unexpected argument 'b'"},
      {{"config", "show", "x"}, "config show", "unexpected argument 'x'"},
      {{"config", "k", "v", "w"}, "config", "unexpected argument 'w'"},
      {{"leaf", "a", "--number"}, "leaf", "option --number needs a value"},
      {{"leaf", "a", "-n"}, "leaf", "option -n needs a value"},
      {{"leaf", "a", "--number="}, "leaf", "option --number needs a whole number, not ''"},
      {{"leaf", "a", "-n", "12x"}, "leaf", "option -n needs a whole number, not '12x'"},
      {{"leaf", "a", "-n", " 12"}, "leaf", "option -n needs a whole number, not ' 12'"},
      {{"leaf", "a", "-n", "+12"}, "leaf", "option -n needs a whole number, not '+12'"},
      {{"leaf", "a", "-n", "0x10"}, "leaf", "option -n needs a whole number, not '0x10'"},
      {{"leaf", "a", "-n", "2147483648"}, "leaf", "option -n: '2147483648' is out of range"},
      {{"leaf", "a", "-u", "-1"}, "leaf", "option -u needs a whole number of 0 or more, not '-1'"},
      {{"leaf", "a", "-u", "4294967296"}, "leaf", "option -u: '4294967296' is out of range"},
      {{"leaf", "a", "--ratio=nan"}, "leaf", "option --ratio needs a number, not 'nan'"},
      {{"leaf", "a", "--ratio=inf"}, "leaf", "option --ratio needs a number, not 'inf'"},
      {{"leaf", "a", "--ratio=1e99"}, "leaf", "option --ratio: '1e99' is out of range"},
      {{"leaf", "a", "--force=yes"}, "leaf", "option --force takes true or false, not 'yes'"},
      {{"leaf", "a", "--force="}, "leaf", "option --force takes true or false, not ''"},
      {{"leaf", "a", "-f1"}, "leaf", "option -f takes no value"},
      {{"leaf", "a", "-fx"}, "leaf", "unknown option '-x' in '-fx'"},
      {{"leaf", "a", "-fn"}, "leaf", "option -n needs a value"},  // joined, the last takes one
      {{"leaf", "a", "--n"}, "leaf", "unknown option '--n'"},     // a short name, spelled long
      {{"leaf", "a", "-x"}, "leaf", "unknown option '-x'"},
      {{"leaf", "a", "--numb"}, "leaf", "unknown option '--numb': did you mean '--number'?"},
      {{"leaf", "a", "--froce"}, "leaf", "unknown option '--froce': did you mean '--force'?"},
      {{"leaf", "a", "--help=1"}, "leaf", "option --help takes no value"},
      {{"leaf", "a", "--frob=1"}, "leaf", "unknown option '--frob'"},
      {{"leaf", "--help", "-x"}, "leaf", "unknown option '-x'"},  // help does not hide errors
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.words));
    Parsed parsed(c.words);
    EXPECT_EQ(parsed.result, CLI_PARSE_USAGE);
    EXPECT_STREQ(parsed.error.message, c.reason);
    EXPECT_EQ(parsed.error.errno_value, 0);
    ASSERT_NE(parsed.request.command_path, nullptr);
    EXPECT_STREQ(parsed.request.command_path, c.path);
  }
}

// The help prints its defaults from the fields that hold parsed values. If the 99 were still
// there, the help would claim "default: 99", so the records must be back at their defaults when
// help is asked for.
TEST(CliParseTest, HelpShowsTheDefaultsNotTheValuesGiven) {
  Parsed parsed({"leaf", "-n", "99", "-f", "--help"});
  ASSERT_EQ(parsed.result, CLI_PARSE_HELP);
  EXPECT_EQ(parsed.option(0).default_int_val, 7);
  EXPECT_EQ(parsed.option(0).given, 0);
  EXPECT_EQ(parsed.option(4).default_bool_val, 0);
}

// A time for an option such as --timeout: a whole number and a unit, or
// seconds alone; anything else is refused with the text and the range.
TEST(CliDurationTest, ReadsAWholeNumberAndAUnitOrRefusesWithTheReason) {
  constexpr std::uint64_t kDay = 86400000;
  const struct {
    const char* text;
    std::uint64_t max_ms;
    std::uint64_t ms;  // 0: refused
    int errno_value;
    const char* reason;
  } cases[] = {
      {"500ms", kDay, 500, 0, ""},
      {"2s", kDay, 2000, 0, ""},
      {"90", kDay, 90000, 0, "a bare number is seconds"},
      {"1m", kDay, 60000, 0, ""},
      {"1h", kDay, 3600000, 0, ""},
      {"24h", kDay, kDay, 0, "the largest"},
      {"1ms", kDay, 1, 0, "the smallest"},
      {"007s", kDay, 7000, 0, "leading zeros"},
      {"86400000ms", kDay, kDay, 0, ""},
      {"", kDay, 0, EINVAL,
       "'' is not a time: a whole number and ms, s, m or h (seconds when none)"},
      {"-1", kDay, 0, EINVAL,
       "'-1' is not a time: a whole number and ms, s, m or h (seconds when none)"},
      {"+2s", kDay, 0, EINVAL,
       "'+2s' is not a time: a whole number and ms, s, m or h (seconds when none)"},
      {"2 s", kDay, 0, EINVAL,
       "'2 s' is not a time: a whole number and ms, s, m or h (seconds when none)"},
      {"1.5s", kDay, 0, EINVAL,
       "'1.5s' is not a time: a whole number and ms, s, m or h (seconds when none)"},
      {"2d", kDay, 0, EINVAL,
       "'2d' is not a time: a whole number and ms, s, m or h (seconds when none)"},
      {"2S", kDay, 0, EINVAL,
       "'2S' is not a time: a whole number and ms, s, m or h (seconds when none)"},
      {"s", kDay, 0, EINVAL,
       "'s' is not a time: a whole number and ms, s, m or h (seconds when none)"},
      {"2sms", kDay, 0, EINVAL,
       "'2sms' is not a time: a whole number and ms, s, m or h (seconds when none)"},
      {"0", kDay, 0, ERANGE, "'0' is not from 1ms to 24h"},
      {"0ms", kDay, 0, ERANGE, "'0ms' is not from 1ms to 24h"},
      {"25h", kDay, 0, ERANGE, "'25h' is not from 1ms to 24h"},
      {"86401", kDay, 0, ERANGE, "'86401' is not from 1ms to 24h"},
      {"86400001ms", kDay, 0, ERANGE, "'86400001ms' is not from 1ms to 24h"},
      // A count whose product with the unit overflows 64 bits, and one
      // that overflows by itself.
      {"5124095576030432h", kDay, 0, ERANGE, "'5124095576030432h' is not from 1ms to 24h"},
      {"99999999999999999999999s", kDay, 0, ERANGE,
       "'99999999999999999999999s' is not from 1ms to 24h"},
      {"1500ms", 1500, 1500, 0, ""},
      {"2s", 1500, 0, ERANGE, "'2s' is not from 1ms to 1500ms"},
      {"2m", 90000, 0, ERANGE, "'2m' is not from 1ms to 90s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::uint64_t ms = 12345;
    OsError error{};
    const int read = cli_duration_ms(c.text, c.max_ms, &ms, &error);
    if (c.ms != 0) {
      EXPECT_EQ(read, 1);
      EXPECT_EQ(ms, c.ms);
      EXPECT_STREQ(error.message, "") << "nothing said on success";
    } else {
      EXPECT_EQ(read, 0);
      EXPECT_EQ(ms, 12345u) << "left unchanged";
      EXPECT_EQ(error.errno_value, c.errno_value);
      EXPECT_STREQ(error.message, c.reason);
    }
  }
  std::uint64_t ms = 0;
  EXPECT_EQ(cli_duration_ms("2s", kDay, &ms, nullptr), 1) << "no record needed";
  EXPECT_EQ(cli_duration_ms("2x", kDay, &ms, nullptr), 0);
}

TEST(CliArgumentValuesTest, GivesEachArgumentItsWords) {
  Parsed parsed({"leaf", "a", "b", "c"});
  ASSERT_EQ(parsed.result, CLI_PARSE_RUN);
  int count = -1;
  // The index is that of the argument's definition, not of a word. With the words a, b, c, index 0
  // gives the one word from position 0 and index 1 the two words from position 1.
  const char* const* first = cli_argument_values(&parsed.request, 0, &count);
  ASSERT_EQ(count, 1);
  EXPECT_STREQ(first[0], "a");
  const char* const* rest = cli_argument_values(&parsed.request, 1, &count);
  ASSERT_EQ(count, 2) << "the variadic argument takes the rest";
  EXPECT_STREQ(rest[0], "b");
  EXPECT_STREQ(rest[1], "c");
  // An index outside the definitions gives null and a count of 0. This command has two arguments,
  // so 2 is the first index past them.
  EXPECT_EQ(cli_argument_values(&parsed.request, 2, &count), nullptr);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(cli_argument_values(&parsed.request, -1, &count), nullptr);

  Parsed one({"leaf", "a"});
  // An optional argument that was left out looks the same as one that does not exist: null and 0.
  // Callers can go by the count alone.
  EXPECT_EQ(cli_argument_values(&one.request, 1, &count), nullptr) << "not given";
  EXPECT_EQ(count, 0);
}

// ----- Faulty definitions -----

int no_run_new(Command* cmd) {
  // Neither a run hook nor children, so nothing could ever be done with the command. The two
  // builders with faulty children end in this call as well; there the children exist, and the
  // fault found is theirs.
  return commands_command_define(cmd, nullptr, nullptr, nullptr, 0, 0);
}

// --help is handled by the parser itself, so an option of that name could never be reached.
int option_named_help_new(Command* cmd) {
  if (commands_command_define(cmd, nullptr, nullptr, succeed, 0, 1) == 0) return 0;
  return add_option(cmd->options[0], {"help"}, boolean, "d") ? 1 : 0;
}

int repeated_name_new(Command* cmd) {
  if (commands_command_define(cmd, nullptr, nullptr, succeed, 0, 2) == 0) return 0;
  // The clash is between the second name of one option and the first name of another: names must
  // differ across the whole command, not just within one option.
  return add_option(cmd->options[0], {"size", "s"}, integer, "d") &&
                 add_option(cmd->options[1], {"s"}, boolean, "d")
             ? 1
             : 0;
}

int dashed_name_new(Command* cmd) {
  if (commands_command_define(cmd, nullptr, nullptr, succeed, 0, 1) == 0) return 0;
  // Names are stored without their dashes. The parser takes those off the word, so a name stored
  // with them would not match.
  return add_option(cmd->options[0], {"--size"}, integer, "d") ? 1 : 0;
}

int no_kind_new(Command* cmd) {
  if (commands_command_define(cmd, nullptr, nullptr, succeed, 0, 1) == 0) return 0;
  // The kind decides how a value is read, and invalid names none.
  return add_option(cmd->options[0], {"size"}, invalid, "d") ? 1 : 0;
}

// Words are handed out in order, so with a single word there would be no telling whether it
// belongs to the optional argument or to the required one behind it.
int required_after_optional_new(Command* cmd) {
  if (commands_command_define(cmd, nullptr, nullptr, succeed, 2, 0) == 0) return 0;
  commands_argument_init(cmd->arguments[0], "a", 0, 0, "d");
  commands_argument_init(cmd->arguments[1], "b", 1, 0, "d");
  return 1;
}

// A variadic argument takes the words that remain, which would leave none for the required one
// after it.
int variadic_first_new(Command* cmd) {
  if (commands_command_define(cmd, nullptr, nullptr, succeed, 2, 0) == 0) return 0;
  commands_argument_init(cmd->arguments[0], "a", 1, 1, "d");
  commands_argument_init(cmd->arguments[1], "b", 1, 0, "d");
  return 1;
}

const CommandEntry kTwins[] = {{"x", show_new, release}, {"x", show_new, release}};

int twin_children_new(Command* cmd) {
  cmd->children = kTwins;
  cmd->child_count = 2;
  return no_run_new(cmd);
}

const CommandEntry kHelpChild[] = {{"help", show_new, release}};

// "help" is a word the parser understands in any command that has children, so a child of that
// name would be hidden.
int help_child_new(Command* cmd) {
  cmd->children = kHelpChild;
  cmd->child_count = 1;
  return no_run_new(cmd);
}

// A builder reports failure by returning 0, and the parser reads that as lack of memory. No
// allocation has to fail for it.
int out_of_memory_new(Command* /*cmd*/) { return 0; }

// The fault lies in the program and not in the words typed, so the result is CLI_PARSE_FAILED and
// not CLI_PARSE_USAGE. The messages count options, arguments and subcommands from 1, so options[0]
// is "option 1".
TEST(CliParseTest, AFaultyDefinitionIsAFailureNotAUsageError) {
  struct Case {
    int (*command_new)(Command*);
    const char* reason;
  };
  const Case cases[] = {
      {no_run_new, "the definition of 't' is faulty: it has neither a run hook nor subcommands"},
      {option_named_help_new,
       "the definition of 't' is faulty: option 1 is named 'help', which asks for help"},
      {repeated_name_new, "the definition of 't' is faulty: option 2 repeats the name 's'"},
      {dashed_name_new,
       "the definition of 't' is faulty: option 1 has a name that is empty or starts with '-' "
       "or holds '='"},
      {no_kind_new, "the definition of 't' is faulty: option 1 has no kind of value"},
      {required_after_optional_new,
       "the definition of 't' is faulty: argument 2 is required after an optional one"},
      {variadic_first_new,
       "the definition of 't' is faulty: argument 1 takes many words but is not the last"},
      {twin_children_new, "the definition of 't' is faulty: subcommand 2 repeats the name 'x'"},
      {help_child_new,
       "the definition of 't' is faulty: subcommand 1 is named 'help', which asks for help"},
      {out_of_memory_new, "cannot build the command 't': out of memory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    // Declared before the Parsed, and so destroyed after it: the release in that destructor may
    // still go through this entry.
    const CommandEntry tool = {"t", c.command_new, release};
    // There are no words at all, so the definition is checked before the parser looks for a
    // subcommand; otherwise the twin children would end in CLI_PARSE_NO_SUBCOMMAND.
    Parsed parsed({}, &tool);
    EXPECT_EQ(parsed.result, CLI_PARSE_FAILED);
    EXPECT_STREQ(parsed.error.message, c.reason);
  }

  // An entry without hooks can neither build nor release a command. The request must not keep it,
  // or the destructor would have a release hook to call that is null.
  const CommandEntry nothing = {"t", nullptr, nullptr};
  Parsed parsed({}, &nothing);
  EXPECT_EQ(parsed.result, CLI_PARSE_FAILED);
  EXPECT_EQ(parsed.request.entry, nullptr);
}

TEST(CliParseTest, EveryFailedAllocationIsReportedAndReleased) {
  // The tool's records, then the subcommands' in turn, the path and the
  // argument array.
  const std::vector<const char*> words = {"block", "put", "a", "b"};
  int allocations = 0;
  {
    // A first run with nothing failing counts the allocations. The same words need the same ones
    // each time, so the loop below can fail them one after another, from the first to the last.
    AllocationWatch watch;
    {
      Parsed parsed(words);
      ASSERT_EQ(parsed.result, CLI_PARSE_RUN);
      // Read while the parsed request is still alive, so the count covers the parse and not its
      // release.
      allocations = watch.calls();
    }
    EXPECT_EQ(watch.live(), 0);
  }
  // With a count of 0 the loop below would check nothing and the test would still pass.
  ASSERT_GT(allocations, 0);
  for (int fail_at = 1; fail_at <= allocations; ++fail_at) {
    SCOPED_TRACE(fail_at);
    // The watch is declared outside the inner scope so that live() is read after the request has
    // been released. Anything still live then was lost on the failure path of this one allocation.
    AllocationWatch watch(fail_at);
    {
      Parsed parsed(words);
      EXPECT_EQ(parsed.result, CLI_PARSE_FAILED);
      EXPECT_NE(std::strstr(parsed.error.message, "out of memory"), nullptr)
          << parsed.error.message;
    }
    EXPECT_EQ(watch.live(), 0);
  }
}

// ----- Hooks -----

std::vector<std::string>* hook_calls = nullptr;

// Hooks are plain function pointers and can carry no state, so they record through the global
// hook_calls. A test has to set it before running them and clear it before its vector goes out of
// scope.
int record_pre(Request* /*request*/) {
  hook_calls->push_back("pre");
  return 1;
}
// Fails the way a real hook does, with a reason in the request's error record and a result of 0.
int record_run_fails(Request* request) {
  hook_calls->push_back("run");
  os_error_set(request->opt_error, 0, "no luck");
  return 0;
}
int record_post(Request* /*request*/) {
  hook_calls->push_back("post");
  return 1;
}

TEST(CliRunHooksTest, RunsTheHooksInOrderUntilOneFails) {
  std::vector<std::string> calls;
  hook_calls = &calls;
  OsError error{};
  Request request{};
  request.opt_error = &error;
  request.cmd.pre_run = record_pre;
  request.cmd.run = record_run_fails;
  request.cmd.post_run = record_post;
  // The run hook returns 0, so post_run is not reached, and the reason it left is still there for
  // the caller.
  EXPECT_EQ(cli_run_hooks(&request), 0);
  EXPECT_EQ(calls, (std::vector<std::string>{"pre", "run"}));
  EXPECT_STREQ(error.message, "no luck");

  calls.clear();
  request.cmd.pre_run = nullptr;
  // record_post serves as the run hook here simply because it succeeds and leaves a trace. The
  // hooks on both sides are null and have to be skipped.
  request.cmd.run = record_post;
  request.cmd.post_run = nullptr;
  EXPECT_EQ(cli_run_hooks(&request), 1) << "a null hook counts as success";
  EXPECT_EQ(calls, (std::vector<std::string>{"post"}));
  hook_calls = nullptr;
}

// ----- Help -----

std::string help_of(const std::vector<const char*>& words) {
  Parsed parsed(words);
  EXPECT_EQ(parsed.result, CLI_PARSE_HELP);
  char* text = nullptr;
  std::size_t size = 0;
  // The stream collects its output in a buffer that the C library allocates. text and size are
  // dependable only after a flush or a close, so fclose has to come before the string is built,
  // and the buffer is then released with free.
  std::FILE* out = open_memstream(&text, &size);
  EXPECT_EQ(
      cli_help_print(out, "t", parsed.request.command_path, &parsed.request.cmd, &parsed.error), 1);
  std::fclose(out);
  std::string help(text, size);
  std::free(text);
  return help;
}

TEST(CliHelpTest, IsRenderedFromTheRecords) {
  // The descriptions line up two spaces after the widest entry of their section, here "-o,
  // --output <text>" with 19 characters. The short name is printed first whichever way the record
  // lists them: {"number", "n"} and {"u", "count"} take the same form.
  EXPECT_EQ(help_of({"leaf", "--help"}),
            "usage: t leaf [-n <int>] [-u <uint>] [--ratio <number>] [-o <text>] [-f] <first> "
            "[<rest>...]\n"
            "\n"
            "A leaf with every kind of option.\n"
            "\n"
            "Arguments:\n"
            "  first  The first word\n"
            "  rest   The other words\n"
            "\n"
            "Options:\n"
            "  -n, --number <int>   A number (default: 7)\n"
            "  -u, --count <uint>   A count (default: 0)\n"
            "  --ratio <number>     A ratio (default: 0.5)\n"
            "  -o, --output <text>  A file name (default: -)\n"
            "  -f, --force          A flag (default: off)\n"
            "  -h, --help           Show this help\n");
  // The root can both run and lead to subcommands, so it gets a usage line for each. The lines for
  // "help" and for -h, --help have no record behind them and are added by the printer.
  EXPECT_EQ(help_of({"help"}),
            "usage: t <command> ...\n"
            "       t [--verbose]\n"
            "\n"
            "A tool to test with.\n"
            "\n"
            "Commands:\n"
            "  leaf    A leaf with every kind of option.\n"
            "  block   Works on blocks.\n"
            "  config  Reads or sets a configuration value.\n"
            "  help    Show this help, or with a command name that command's help\n"
            "\n"
            "Options:\n"
            "  --verbose   Says more (default: off)\n"
            "  -h, --help  Show this help\n"
            "\n"
            "Run 't <command> --help' for the options of a command.\n");
  // A group that cannot run has only the usage line with <command>, and the closing hint carries
  // its path.
  EXPECT_EQ(help_of({"block", "-h"}),
            "usage: t block <command> ...\n"
            "\n"
            "Works on blocks.\n"
            "\n"
            "Commands:\n"
            "  put   Stores blocks.\n"
            "  stat  Shows a block.\n"
            "  help  Show this help, or with a command name that command's help\n"
            "\n"
            "Options:\n"
            "  -h, --help  Show this help\n"
            "\n"
            "Run 't block <command> --help' for the options of a command.\n");
  // The long text comes after one blank line, whether its record begins with
  // a line break or not.
  for (const auto& [words, text] :
       {std::pair<std::vector<const char*>, std::string>{{"block", "stat", "-h"},
                                                         "Shows a block.\n\nPrints its size.\n"},
        {{"config", "show", "-h"}, "Shows the configuration.\n\nPrints every value.\n"}}) {
    const std::string help = help_of(words);
    // The search text begins with the end of the blank line above the short description, so it
    // covers the spacing on both sides of it. Two blank lines before the long text would not
    // match.
    EXPECT_NE(help.find("\n\n" + text + "\n"), std::string::npos) << help;
  }
  const std::string config = help_of({"help", "config"});
  // rfind with position 0 can match only at the start, so this tests for a prefix and leaves the
  // rest of the help open.
  EXPECT_EQ(config.rfind("usage: t config <command> ...\n       t config <key> [<value>]\n", 0), 0u)
      << config;
  EXPECT_EQ(help_of({"help", "block", "put"}).rfind("usage: t block put <file>...\n", 0), 0u);
}

// ----- Messages -----

std::string written(void (*write)(std::FILE*)) {
  char* text = nullptr;
  std::size_t size = 0;
  std::FILE* out = open_memstream(&text, &size);
  write(out);
  std::fclose(out);
  std::string result(text, size);
  std::free(text);
  return result;
}

std::string escaped(const std::string& text) {
  // A static variable can be used in a lambda without being captured, and written() accepts no
  // captures. The text is passed on as a C string, so a case cannot contain a NUL.
  static std::string input;
  input = text;
  return written([](std::FILE* out) { cli_write_escaped(out, input.c_str()); });
}

TEST(CliOutputTest, TerminalControlsAndStrayBytesAreEscaped) {
  struct Case {
    std::string text;
    std::string shown;
    const char* what;
  };
  const Case cases[] = {
      {"plain /path", "plain /path", "printable ASCII"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
       "well-formed UTF-8"},
      {"\x1b[31mred", "\\x1b[31mred", "ESC of a colour sequence"},
      {"a\nb\rc\td", "a\\x0ab\\x0dc\\x09d", "line break, return, tab"},
      {"\x07\x7f", "\\x07\\x7f", "BEL and DEL"},
      {"\xc2\x9b"
       "1m",
       "\\xc2\\x9b1m", "C1 CSI as UTF-8"},
      {"\xc2\xa0", "\xc2\xa0", "U+00A0 is no control"},
      {"\x9b"
       "1m",
       "\\x9b1m", "a raw C1 byte"},
      {"\xff\xfe", "\\xff\\xfe", "bytes that are never UTF-8"},
      {"\xc0\xaf", "\\xc0\\xaf", "an overlong '/'"},
      {"\xe2\x82", "\\xe2\\x82", "a sequence cut short"},
      {"\xed\xa0\x80", "\\xed\\xa0\\x80", "a surrogate"},
      {"a\\x1b", "a\\\\x1b", "a backslash, which would make it read as ESC"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(escaped(c.text), c.shown);
  }
}

TEST(CliOutputTest, AFailureIsOneLineWithTheCommandsPathAndAHintForUsage) {
  // The line break inside the reason is escaped, which is what keeps a failure on one line. The
  // final argument of 0 leaves out the hint about --help.
  EXPECT_EQ(written([](std::FILE* err) {
              cli_report_failure(err, "zavu", "block put", "cannot read 'a\nb'", 0);
            }),
            "zavu: block put: cannot read 'a\\x0ab'\n");
  EXPECT_EQ(written([](std::FILE* err) {
              cli_report_failure(err, "zavu", "init", "unknown option '-x'", 1);
            }),
            "zavu: init: unknown option '-x'\nRun 'zavu init --help' for its options.\n");
  // With an empty path both the prefix and the hint drop the command's name, and the hint speaks
  // of the commands and not of options.
  EXPECT_EQ(written([](std::FILE* err) {
              cli_report_failure(err, "zavu", "", "unknown command 'x'", 1);
            }),
            "zavu: unknown command 'x'\nRun 'zavu --help' for the commands.\n");
}

TEST(CliOutputTest, AUsageErrorFromAHookIsTheReasonAndTheFlag) {
  OsError error{};
  Request request{};
  request.opt_error = &error;
  // The result is 0, a hook's sign of failure, so a hook can return this call directly. The flag
  // is what marks the failure as one of usage.
  EXPECT_EQ(cli_usage_error(&request, "option --%s: %d is neither 0 nor 1", "cid-version", 2), 0);
  EXPECT_STREQ(error.message, "option --cid-version: 2 is neither 0 nor 1");
  EXPECT_EQ(request.usage_error, 1);

  // A reason too long for the record is cut at a character boundary.
  const std::string long_text = std::string(OS_ERROR_MESSAGE_SIZE - 2, 'a') + "\xc3\xa9";
  EXPECT_EQ(cli_usage_error(&request, "%s", long_text.c_str()), 0);
  EXPECT_EQ(std::string(error.message), std::string(OS_ERROR_MESSAGE_SIZE - 2, 'a'));

  // The flag is cleared first, because the earlier calls had set it and the check below would pass
  // without this one doing anything.
  request.opt_error = nullptr;
  request.usage_error = 0;
  EXPECT_EQ(cli_usage_error(&request, "no record"), 0);
  EXPECT_EQ(request.usage_error, 1) << "the flag without a record for the reason";
}

TEST(CliOutputTest, SayReportsAFailedWrite) {
  // On Linux each write to /dev/full fails with ENOSPC, which gives a full disk without having to
  // fill one.
  std::FILE* full = std::fopen("/dev/full", "w");
  ASSERT_NE(full, nullptr);
  OsError error{};
  Request request{};
  request.out_stream = full;
  request.opt_error = &error;
  // The stream is buffered, so a short text would at first seem to be written. The failure can
  // show here only if the call pushes the buffer out before it returns.
  EXPECT_EQ(cli_say(&request, "hello %s", "there"), 0);
  EXPECT_STREQ(error.message, "cannot write to standard output: No space left on device");
  EXPECT_EQ(error.errno_value, ENOSPC);
  std::fclose(full);

  OsError close_error{};
  std::FILE* again = std::fopen("/dev/full", "w");
  ASSERT_NE(again, nullptr);
  // This text only reaches the buffer. The error comes up when cli_close_output empties it, so its
  // result is the last chance to learn of lost output. The test leaves the closing of the stream
  // to that call.
  std::fputs("data", again);
  EXPECT_EQ(cli_close_output(again, &close_error), 0);
  EXPECT_STREQ(close_error.message, "cannot write to standard output: No space left on device");

  request.out_stream = nullptr;
  EXPECT_EQ(cli_say(&request, "nowhere"), 1) << "no stream: nothing to say";
}

// A command's data goes out as it is: controls and stray bytes are not
// escaped, a NUL is written, and the line break follows.
TEST(CliOutputTest, WriteLineWritesDataAsItIs) {
  // The explicit length keeps the NUL in the middle, where a C string would end. The literal has
  // ten characters, so 11 takes in its closing NUL too, and the line break must come after that.
  // The string is static so that the lambda can use it without a capture.
  static const std::string data("a\x1b[31m\0\xff\nb", 11);
  EXPECT_EQ(written([](std::FILE* out) {
              OsError error{};
              Request request{};
              request.out_stream = out;
              request.opt_error = &error;
              EXPECT_EQ(cli_write_line(&request, data.data(), data.size()), 1) << error.message;
            }),
            data + "\n");

  std::FILE* full = std::fopen("/dev/full", "w");
  ASSERT_NE(full, nullptr);
  // Without a buffer the write itself fails, whether or not the call flushes. setvbuf has to come
  // before any other use of the stream.
  ASSERT_EQ(std::setvbuf(full, nullptr, _IONBF, 0), 0);
  OsError error{};
  Request request{};
  request.out_stream = full;
  request.opt_error = &error;
  EXPECT_EQ(cli_write_line(&request, "x", 1), 0);
  EXPECT_STREQ(error.message, "cannot write to standard output: No space left on device");
  EXPECT_EQ(error.errno_value, ENOSPC);
  std::fclose(full);

  request.out_stream = nullptr;
  EXPECT_EQ(cli_write_line(&request, "x", 1), 1) << "no stream: nothing to write";
}

// ----- The repository root -----

// Sets the variables ("NAME=value", or "NAME" to unset) and the working
// directory for the scope, and puts them back.
class Environment {
 public:
  Environment(const std::vector<std::string>& settings, const std::string& directory = "") {
    // Just these two names are saved, so the settings should name no others: a third variable
    // would keep its new value after the scope.
    for (const char* name : {"ZAVU_PATH", "HOME"}) {
      const char* value = std::getenv(name);
      // An unset variable is kept apart from an empty one, since cli_find_root treats them
      // differently. The value is copied because the pointer from getenv may not survive the
      // setenv below.
      saved_.emplace_back(name,
                          value != nullptr ? std::optional<std::string>(value) : std::nullopt);
    }
    for (const std::string& setting : settings) {
      // "HOME=" sets the variable to an empty string and "HOME" removes it; both cases appear in
      // the tables.
      const std::size_t eq = setting.find('=');
      if (eq == std::string::npos) {
        unsetenv(setting.c_str());
      } else {
        setenv(setting.substr(0, eq).c_str(), setting.c_str() + eq + 1, 1);
      }
    }
    char cwd[4096];
    // Taken before chdir, so that the destructor knows the way back. If getcwd fails, cwd_ stays
    // empty and the destructor leaves the directory alone.
    if (getcwd(cwd, sizeof cwd) != nullptr) cwd_ = cwd;
    if (!directory.empty()) {
      EXPECT_EQ(chdir(directory.c_str()), 0);
    }
  }
  ~Environment() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
    if (!cwd_.empty()) {
      EXPECT_EQ(chdir(cwd_.c_str()), 0);
    }
  }
  // A copy would put the old values back a second time, perhaps over those of a later scope.
  Environment(const Environment&) = delete;
  Environment& operator=(const Environment&) = delete;

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
  std::string cwd_;
};

TEST(CliFindRootTest, TakesTheRootFromTheEnvironmentAndMakesItAbsolute) {
  TempDir dir;
  struct Case {
    std::vector<std::string> settings;
    std::string root;  // "" when refused
    std::string reason;
  };
  // ZAVU_PATH comes first, and HOME counts only when it is unset: set but empty, it is an error
  // and does not fall back to HOME. A relative root is joined to the working directory without its
  // "." parts and doubled slashes, so "./a/./b//c/" becomes a/b/c below it, but ".." stays. An
  // absolute one is left as written, even with a doubled slash.
  const Case cases[] = {
      {{"ZAVU_PATH=/abs/root"}, "/abs/root", ""},
      {{"ZAVU_PATH=/abs//root/"}, "/abs//root/", ""},  // an absolute root is used as it is
      {{"ZAVU_PATH=rel"}, dir / "rel", ""},
      {{"ZAVU_PATH=./a/./b//c/"}, dir / "a/b/c", ""},
      {{"ZAVU_PATH=."}, dir.path(), ""},
      {{"ZAVU_PATH=../up"}, dir / "../up", ""},
      {{"ZAVU_PATH", "HOME=/home/u"}, "/home/u/.zavu", ""},
      {{"ZAVU_PATH", "HOME=home"}, dir / "home/.zavu", ""},
      {{"ZAVU_PATH=/z", "HOME="}, "/z", ""},
      {{"ZAVU_PATH="}, "", "no repository root: ZAVU_PATH is set but empty"},
      {{"ZAVU_PATH", "HOME="}, "", "no repository root: HOME is set but empty"},
      {{"ZAVU_PATH", "HOME"}, "", "no repository root: set ZAVU_PATH (or HOME)"},
      {{"ZAVU_PATH=/r\xff"},
       "",
       "cannot use /r\xff as the repository root: the name is not valid UTF-8"},
      {{"ZAVU_PATH", "HOME=/h\xc0\xaf"},
       "",
       "cannot use /h\xc0\xaf/.zavu as the repository root: the name is not valid UTF-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.settings));
    // Made anew for each row, so the settings of one row are undone before the next begins.
    Environment environment(c.settings, dir.path());
    OsError error{};
    Context context{};
    Request request{};
    request.invoc_context = &context;
    request.opt_error = &error;
    EXPECT_EQ(cli_find_root(&request), c.root.empty() ? 0 : 1);
    EXPECT_STREQ(error.message, c.reason.c_str());
    if (!c.root.empty()) {
      // Must be an ASSERT: the next line compares the pointer with a std::string, which reads the
      // characters behind it.
      ASSERT_NE(context.config_root, nullptr);
      EXPECT_EQ(context.config_root, c.root);
      // Both are character pointers, so this compares addresses. The context borrows the string
      // that the request owns.
      EXPECT_EQ(context.config_root, request.repo_root);
    } else {
      EXPECT_EQ(context.config_root, nullptr);
    }
    cli_request_free(&request);
    // Freeing the request also has to clear the borrowed pointer, or the context would name
    // released memory. A later cli_find_root would then take that for a root already given.
    EXPECT_EQ(context.config_root, nullptr) << "the released root is no longer named";
    EXPECT_EQ(request.repo_root, nullptr);
  }
}

TEST(CliFindRootTest, ARootNamedByTheContextIsUsedAsItIs) {
  // With both variables unset a lookup could only fail, so success shows that the root in the
  // context was taken. It is relative and stays so.
  Environment environment({"ZAVU_PATH", "HOME"});
  Context context{};
  context.config_root = "given";
  Request request{};
  request.invoc_context = &context;
  EXPECT_EQ(cli_find_root(&request), 1);
  EXPECT_STREQ(context.config_root, "given");
  // The root came from the caller, so the request must not own it; releasing the string literal
  // would be an error.
  EXPECT_EQ(request.repo_root, nullptr);
}

TEST(CliFindRepositoryTest, NeedsAConfigFileAtTheRoot) {
  TempDir dir;
  Environment environment({"ZAVU_PATH=" + dir.path()});
  OsError error{};
  Context context{};
  Request request{};
  request.invoc_context = &context;
  request.opt_error = &error;
  EXPECT_EQ(cli_find_repository(&request), 0);
  EXPECT_EQ(error.message, "no zavu repository at " + dir.path() + ": run 'zavu init'");
  // Needed before the request is used again: it drops the root from the context, so the next call
  // looks it up in the environment afresh.
  cli_request_free(&request);

  // The call looks for the file and does not judge its content. The same "{}" is refused by
  // cli_open_repository in the next test.
  ASSERT_TRUE(write_file(dir / "config", "{}"));
  EXPECT_EQ(cli_find_repository(&request), 1);
  EXPECT_EQ(context.config_root, dir.path());
  cli_request_free(&request);
}

TEST(CliOpenRepositoryTest, ReadsTheConfigOrSaysWhyNot) {
  TempDir dir;
  Environment environment({"ZAVU_PATH=" + dir.path()});
  OsError error{};
  Context context{};
  Request request{};
  request.invoc_context = &context;
  request.opt_error = &error;
  FSRepo repo{};
  EXPECT_EQ(cli_open_repository(&request, &repo), 0);
  EXPECT_EQ(error.message, "no zavu repository at " + dir.path() + ": run 'zavu init'");
  EXPECT_EQ(error.errno_value, ENOENT);
  // A failed open leaves the repository record empty, so there is nothing to pass to fs_repo_free
  // after it.
  EXPECT_EQ(repo.path, nullptr);
  cli_request_free(&request);

  // A config that the reader refuses: its reason, not the hint.
  ASSERT_TRUE(write_file(dir / "config", "{}"));
  // Sets the mode outright, so that the result does not depend on the umask under which the file
  // was written.
  ASSERT_EQ(chmod((dir / "config").c_str(), 0600), 0);
  EXPECT_EQ(cli_open_repository(&request, &repo), 0);
  // The file exists, so advice to run 'zavu init' would mislead. The message has to carry the
  // reader's own reason, here the missing Identity.
  EXPECT_EQ(std::string(error.message).find("no zavu repository"), std::string::npos)
      << error.message;
  EXPECT_NE(std::string(error.message).find("Identity: missing"), std::string::npos)
      << error.message;
  EXPECT_EQ(repo.path, nullptr);
  cli_request_free(&request);

  RepoConfig config{};
  ASSERT_EQ(repo_config_init(&config, 1024, dir.path().c_str()), 1);
  // The peer ID is filled in before the config is stored, since it is what the last comparison
  // looks for after the config has been read back.
  ASSERT_EQ(repo_config_identity_derive_peer_id(&config.identity), 1);
  // The refused "{}" is removed first, so the repository is created in a directory without a
  // config.
  ASSERT_EQ(unlink((dir / "config").c_str()), 0);
  ASSERT_EQ(fs_repo_init(dir.path().c_str(), &config, &error), 1) << error.message;
  EXPECT_EQ(cli_open_repository(&request, &repo), 1) << error.message;
  EXPECT_EQ(repo.path, dir.path());
  // Equal text in two separate records: one was built in memory, the other read from the
  // directory. This shows that the identity survives being written and opened.
  EXPECT_STREQ(repo.config.identity.peer_id, config.identity.peer_id);
  // Three owners, released separately: the opened repository, the config it was created from, and
  // the request with its root.
  fs_repo_free(&repo);
  repo_config_free(&config);
  cli_request_free(&request);
}

}  // namespace
