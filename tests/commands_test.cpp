// The command model: arguments, options, commands, and the node builder
// entry point. The command-line parser has tests of its own (cli_test.cpp).

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "alloc_failure.h"
#include "zavu/commands/argument.h"
#include "zavu/commands/command.h"
#include "zavu/commands/command_option.h"
#include "zavu/commands/context.h"
#include "zavu/commands/request.h"
#include "zavu/core/builder.h"

namespace {

// A change to either underlying type stops the build here, before any test can run.
static_assert(sizeof(ArgumentType) == 4 && sizeof(Kind) == 4, "enumerations are 32-bit");

TEST(CommandsTest, EnumerationValuesAreFixed) {
  EXPECT_EQ(string, 0);
  EXPECT_EQ(file, 1);
  const std::pair<Kind, int> kinds[] = {{invalid, 0},     {boolean, 1}, {integer, 2},
                                        {unsignedInt, 3}, {decimal, 4}, {str, 5}};
  // The cast turns the enumerator into a plain number, so a mismatch is reported as two integers.
  for (const auto& [kind, value] : kinds) EXPECT_EQ(static_cast<int>(kind), value);
}

// Passes its arguments on unchanged, so the initializer that leaves the type alone fits the same
// function pointer column as the string and file variants.
int init_plain(Argument* a, const char* n, int r, int v, const char* d) {
  return commands_argument_init(a, n, r, v, d);
}

TEST(CommandsTest, ArgumentInitStoresItsFourFieldsAndTheVariantsSetTheType) {
  struct Case {
    const char* variant;
    int (*init)(Argument*, const char*, int, int, const char*);
    int expected_type;  // -1: the type is left as it was
  };
  const Case cases[] = {
      {"plain", init_plain, -1},
      {"string", commands_argument_string_init, string},
      {"file", commands_argument_file_init, file},
  };
  const char* name = "default-config";
  const char* description = "Initialize with the given configuration";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.variant);
    Argument argument;
    // The fill makes untouched fields recognizable: a variant that cleared supports_stdin, for
    // instance, would turn its 0xCC bytes into zeros and differ from the snapshot taken next.
    std::memset(&argument, 0xCC, sizeof argument);
    Argument before = argument;

    EXPECT_EQ(c.init(&argument, name, 1, 0, description), 1);
    EXPECT_EQ(argument.name, name) << "the pointer is stored, not a copy";
    EXPECT_EQ(argument.description, description);
    EXPECT_EQ(argument.required, 1);
    EXPECT_EQ(argument.variadic, 0);
    // For the plain variant the expected type is whatever the fill left behind; the other two must
    // have written string (0) or file (1) over it.
    EXPECT_EQ(static_cast<int>(argument.type),
              c.expected_type < 0 ? static_cast<int>(before.type) : c.expected_type);
    EXPECT_EQ(argument.supports_stdin, before.supports_stdin);
    EXPECT_EQ(argument.recursive, before.recursive);
    EXPECT_EQ(argument.enable_stdin, before.enable_stdin);

    // A second snapshot, now of the filled record: release must leave its bytes alone, the stored
    // pointers included. It reports 1, where the option and command releases report 0.
    before = argument;
    EXPECT_EQ(commands_argument_free(&argument), 1);
    EXPECT_EQ(std::memcmp(&argument, &before, sizeof argument), 0) << "an argument owns nothing";
  }
}

TEST(CommandsTest, OptionInitAllocatesTheNamesArrayForTheCallerToFill) {
  const char* description = "Number of bits";
  for (const int count : {0, 1, 2, 5}) {
    SCOPED_TRACE(count);
    CommandOption option{};
    // The count has to be in place before init, which sizes the array from it and takes only the
    // description as an argument.
    option.name_count = count;
    AllocationWatch watch;
    ASSERT_EQ(commands_command_option_init(&option, description), 1);
    EXPECT_EQ(option.description, description);
    ASSERT_NE(option.names, nullptr) << "an empty array is still an array";
    EXPECT_TRUE(watch.owns(option.names));
    for (int i = 0; i < count; ++i) EXPECT_EQ(option.names[i], nullptr);

    const char* long_name = "bits";
    // The slots get a string literal, which no allocator handed out, so a release that freed the
    // texts along with the array would go wrong here.
    for (int i = 0; i < count; ++i) option.names[i] = long_name;
    EXPECT_EQ(commands_command_option_free(&option), 0);
    // The cleared pointer is what leaves the second release below with nothing to free.
    EXPECT_EQ(option.names, nullptr);
    EXPECT_EQ(watch.live(), 0) << "the array is released";
    EXPECT_STREQ(long_name, "bits") << "the texts are not";
    EXPECT_EQ(commands_command_option_free(&option), 0) << "a second release does nothing";
  }
}

TEST(CommandsTest, OptionInitRefusesANegativeCountAndAFailedAllocation) {
  CommandOption negative{};
  negative.name_count = -1;
  EXPECT_EQ(commands_command_option_init(&negative, "d"), 0);
  EXPECT_EQ(negative.names, nullptr);

  CommandOption starved{};
  starved.name_count = 2;
  {
    // Makes the first allocation fail. A call count of 1 shows that init gives up rather than
    // trying again, and the inner block ends the watch before the starved option is examined and
    // released.
    AllocationWatch watch(1);
    EXPECT_EQ(commands_command_option_init(&starved, "d"), 0);
    EXPECT_EQ(watch.calls(), 1);
  }
  EXPECT_EQ(starved.names, nullptr);
  EXPECT_EQ(commands_command_option_free(&starved), 0);
}

TEST(CommandsTest, OptionDefineNamesTheOptionLongNameFirst) {
  struct Case {
    const char* short_name;
    int name_count;
  };
  for (const Case& c : {Case{"b", 2}, Case{nullptr, 1}}) {
    SCOPED_TRACE(c.name_count);
    CommandOption option{};
    // Set before the call, so that the check further down can tell whether define overwrote it.
    option.default_int_val = 2048;
    ASSERT_EQ(commands_command_option_define(&option, "bits", c.short_name, integer, "Key size"),
              1);
    // The count follows from the short name: "b" gives two names, a null pointer gives one, so
    // slot 1 exists only in the first case.
    ASSERT_EQ(option.name_count, c.name_count);
    EXPECT_STREQ(option.names[0], "bits");
    if (c.short_name != nullptr) {
      // Compared as a pointer: define keeps the caller's text without copying it, so the text has
      // to outlive the option.
      EXPECT_EQ(option.names[1], c.short_name);
    }
    EXPECT_EQ(option.kind, integer);
    EXPECT_STREQ(option.description, "Key size");
    EXPECT_EQ(option.default_int_val, 2048) << "the defaults are the caller's";
    commands_command_option_free(&option);
  }
  CommandOption starved{};
  {
    // The names array is the first thing define allocates. When that fails, define returns 0 and
    // leaves names null, so the release afterwards finds no array.
    AllocationWatch watch(1);
    EXPECT_EQ(commands_command_option_define(&starved, "bits", "b", integer, "d"), 0);
  }
  EXPECT_EQ(starved.names, nullptr);
  EXPECT_EQ(commands_command_option_free(&starved), 0);
}

// Serves as a recognizable address: the tests store it in a command and compare it, but do not
// call it.
int hook(Request* /*request*/) { return 1; }

TEST(CommandsTest, CommandInitMakesOneZeroFilledRecordPerEntry) {
  // The pairs cover both lists empty, both filled, and each one empty while the other is filled.
  const std::pair<int, int> counts[] = {{0, 0}, {1, 2}, {3, 0}, {0, 3}};
  for (const auto& [argument_count, option_count] : counts) {
    SCOPED_TRACE(std::to_string(argument_count) + " arguments, " + std::to_string(option_count) +
                 " options");
    Command cmd{};
    cmd.argument_count = argument_count;
    cmd.option_count = option_count;
    cmd.run = hook;
    cmd.help_text.tagline = "kept";

    AllocationWatch watch;
    ASSERT_EQ(commands_command_init(&cmd), 1);
    // One argument and two options take 2 + 1 + 2 = 5 allocations. With none of either it is still
    // 2, because an empty list gets its array too.
    EXPECT_EQ(watch.calls(), 2 + argument_count + option_count) << "two arrays and the records";
    ASSERT_NE(cmd.arguments, nullptr);
    ASSERT_NE(cmd.options, nullptr);
    const Argument zero_argument{};
    for (int i = 0; i < argument_count; ++i) {
      ASSERT_TRUE(watch.owns(cmd.arguments[i]));
      EXPECT_EQ(std::memcmp(cmd.arguments[i], &zero_argument, sizeof zero_argument), 0);
    }
    const CommandOption zero_option{};
    for (int i = 0; i < option_count; ++i) {
      ASSERT_TRUE(watch.owns(cmd.options[i]));
      EXPECT_EQ(std::memcmp(cmd.options[i], &zero_option, sizeof zero_option), 0);
    }
    EXPECT_EQ(cmd.run, hook);
    EXPECT_STREQ(cmd.help_text.tagline, "kept");

    // Give each option its names array, as a command's builder does.
    for (int i = 0; i < option_count; ++i) {
      // The names arrays come on top of init's own blocks: for one argument and two options, 5 + 2
      // = 7 blocks that the one command release must return. It therefore has to release an
      // option's names before the record that points to them.
      cmd.options[i]->name_count = 2;
      ASSERT_EQ(commands_command_option_init(cmd.options[i], "d"), 1);
    }
    EXPECT_EQ(commands_command_free(&cmd), 0);
    EXPECT_EQ(watch.live(), 0) << "arrays, records and names arrays are all released";
    EXPECT_EQ(cmd.arguments, nullptr);
    EXPECT_EQ(cmd.options, nullptr);
    // Release clears the two array pointers but not the counts, so a nonzero count alone does not
    // mean that the arrays exist.
    EXPECT_EQ(cmd.argument_count, argument_count);
    EXPECT_EQ(cmd.option_count, option_count);
    EXPECT_EQ(cmd.run, hook);
    EXPECT_STREQ(cmd.help_text.tagline, "kept");
  }
}

TEST(CommandsTest, CommandInitStopsAtTheFirstFailedAllocationAndFreeReleasesWhatWasMade) {
  // One argument and two options: the arguments array, its record, the
  // options array, its two records, in this order.
  struct Case {
    // Which allocation fails, counted from 1.
    int fail_at;
    const char* what;
    bool arguments_array;
    bool argument_record;
    int option_records;  // -1: no options array
  };
  const Case cases[] = {
      {1, "arguments array", false, false, -1},   {2, "argument record", true, false, -1},
      {3, "options array", true, true, -1},       {4, "first option record", true, true, 0},
      {5, "second option record", true, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Command cmd;
    // If init returned at the first failure without setting both pointers, the release at the end
    // of the loop would follow 0xCC garbage.
    std::memset(&cmd, 0xCC, sizeof cmd);  // the arrays are set before anything can fail
    cmd.argument_count = 1;
    cmd.option_count = 2;

    AllocationWatch watch(c.fail_at);
    EXPECT_EQ(commands_command_init(&cmd), 0);
    EXPECT_EQ(watch.calls(), c.fail_at) << "nothing is tried after the failure";
    EXPECT_EQ(cmd.arguments != nullptr, c.arguments_array);
    if (cmd.arguments != nullptr) {
      EXPECT_EQ(cmd.arguments[0] != nullptr, c.argument_record);
    }
    EXPECT_EQ(cmd.options != nullptr, c.option_records >= 0);
    if (cmd.options != nullptr) {
      // Slots from the failed record on must be null, because release is told only option_count,
      // not how many records were made. With fail_at 5, slot 0 is filled and slot 1 is null.
      for (int i = 0; i < 2; ++i) EXPECT_EQ(cmd.options[i] != nullptr, i < c.option_records);
    }
    EXPECT_EQ(commands_command_free(&cmd), 0);
    EXPECT_EQ(watch.live(), 0);
  }
}

TEST(CommandsTest, CommandInitRefusesNegativeCounts) {
  const std::pair<int, int> counts[] = {{-1, 0}, {0, -1}, {-5, -5}};
  for (const auto& [argument_count, option_count] : counts) {
    Command cmd{};
    cmd.argument_count = argument_count;
    cmd.option_count = option_count;
    AllocationWatch watch;
    EXPECT_EQ(commands_command_init(&cmd), 0);
    // No allocation even for {0, -1} means that both counts are checked before the arguments array
    // is made.
    EXPECT_EQ(watch.calls(), 0);
    EXPECT_EQ(cmd.arguments, nullptr);
    EXPECT_EQ(cmd.options, nullptr);
    EXPECT_EQ(commands_command_free(&cmd), 0);
  }
}

TEST(CommandsTest, CommandDefineFillsTheTextsTheHookAndTheRecords) {
  Command cmd{};
  const CommandEntry children[] = {{"kept", nullptr, nullptr}};
  cmd.children = children;
  cmd.pre_run = hook;
  // The last two numbers are the argument and option counts, which define stores before making the
  // records. The children and pre_run set above must come through unchanged.
  ASSERT_EQ(commands_command_define(&cmd, "A tagline.", "\nThe long text.", hook, 1, 2), 1);
  EXPECT_STREQ(cmd.help_text.tagline, "A tagline.");
  EXPECT_STREQ(cmd.help_text.short_description, "\nThe long text.");
  EXPECT_EQ(cmd.run, hook);
  EXPECT_EQ(cmd.pre_run, hook) << "the other hooks are the caller's";
  EXPECT_EQ(cmd.children, children);
  ASSERT_EQ(cmd.argument_count, 1);
  ASSERT_EQ(cmd.option_count, 2);
  EXPECT_NE(cmd.arguments[0], nullptr);
  EXPECT_NE(cmd.options[1], nullptr);
  commands_command_free(&cmd);

  Command refused{};
  // The argument count of -1 is refused, as it is by commands_command_init, and the command can
  // still be handed to release.
  EXPECT_EQ(commands_command_define(&refused, "t", nullptr, nullptr, -1, 0), 0);
  EXPECT_EQ(commands_command_free(&refused), 0);
}

TEST(CommandsTest, CommandFreeOnAZeroedCommandDoesNothing) {
  Command cmd{};
  EXPECT_EQ(commands_command_free(&cmd), 0);
  EXPECT_EQ(cmd.arguments, nullptr);
  EXPECT_EQ(cmd.options, nullptr);
}

TEST(CommandsTest, BuilderSucceedsForAnyInput) {
  // Only the return value is checked: 1 comes back even with three null pointers, so it does not
  // tell a caller that a node was filled in.
  EXPECT_EQ(zavu_core_builder_new_node(nullptr, nullptr, nullptr), 1);
  BuildCfg build_cfg{1, 1, 1};
  ZavuNode node{};
  EXPECT_EQ(zavu_core_builder_new_node(nullptr, &build_cfg, &node), 1);
  Context context{};
  context.config_root = "/tmp/.zavu";
  EXPECT_EQ(zavu_core_builder_new_node(&context, &build_cfg, &node), 1);
}

}  // namespace
