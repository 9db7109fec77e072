// The command-line parser on any words (the input split at NUL bytes),
// against the init command and a group with every kind of option: no crash
// or leak; a usage error has a reason, which escaped is one line of UTF-8
// without terminal controls; a parsed command's positional words and text
// values are words of the command line, as many as its arguments allow.

#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz_util.h"
#include "zavu/cmd/zavu/init.h"
#include "zavu/commands/cli/output.h"
#include "zavu/commands/cli/parse.h"
#include "zavu/os/utf8.h"

namespace {

// Serves the tool and "all" as their callback; "group" passes nullptr in that place.
int succeed(Request* /*request*/) { return 1; }

int release(Command* cmd) {
  commands_command_free(cmd);
  return 1;
}

int all_kinds_new(Command* cmd) {
  if (commands_command_define(cmd, nullptr, nullptr, succeed, 2, 5) == 0) return 0;
  // "first" is required and "rest" is optional and variadic, so a parsed "all" needs at least one
  // positional word and has no upper limit.
  commands_argument_init(cmd->arguments[0], "first", 1, 0, "d");
  commands_argument_init(cmd->arguments[1], "rest", 0, 1, "d");
  const char* names[5][2] = {
      {"int", "i"}, {"uint", "u"}, {"num", "n"}, {"text", "t"}, {"flag", "f"}};
  const Kind kinds[5] = {integer, unsignedInt, decimal, str, boolean};
  // names[i] and kinds[i] pair up by index, and the 5 here must match the option count given to
  // commands_command_define above.
  for (int i = 0; i < 5; ++i) {
    if (commands_command_option_define(cmd->options[i], names[i][0], names[i][1], kinds[i], "d") ==
        0) {
      return 0;
    }
  }
  return 1;
}

const CommandEntry kGroupChildren[] = {{"all", all_kinds_new, release}};

int group_new(Command* cmd) {
  cmd->children = kGroupChildren;
  cmd->child_count = 1;
  return commands_command_define(cmd, nullptr, nullptr, nullptr, 0, 0);
}

const CommandEntry kChildren[] = {
    {"init", zavu_cmd_zavu_init_command_new, zavu_cmd_zavu_init_command_free},
    {"group", group_new, release}};

int tool_new(Command* cmd) {
  cmd->children = kChildren;
  cmd->child_count = 2;
  return commands_command_define(cmd, nullptr, nullptr, succeed, 0, 0);
}

// Compares addresses, not characters: text must point into the storage of one of the words. The
// end is included, so a pointer to the terminator of a 7-character word (offset 7) passes as an
// empty tail.
bool is_word_tail(const std::vector<std::string>& words, const char* text) {
  for (const std::string& word : words) {
    if (text >= word.c_str() && text <= word.c_str() + word.size()) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> words(1);
  // Each NUL opens a new word, so "a", NUL, NUL, "b" gives "a", "" and "b". The 64th NUL opens
  // word 65 and ends the loop, which leaves that word empty.
  for (std::size_t i = 0; i < size && words.size() <= 64; ++i) {
    if (data[i] == 0) {
      words.emplace_back();
    } else {
      words.back().push_back(static_cast<char>(data[i]));
    }
  }
  // Empty input means no words at all, not one empty word.
  if (size == 0) words.clear();
  std::vector<const char*> params;
  // Taken only once words has stopped growing, since a reallocation could move the characters and
  // leave these pointers dangling.
  for (const std::string& word : words) params.push_back(word.c_str());
  params.push_back(nullptr);

  const CommandEntry tool = {"zavu", tool_new, release};
  OsError error{};
  Request request{};
  request.opt_error = &error;
  const int result = cli_parse(params.data(), nullptr, &tool, &request);
  FUZZ_CHECK(result >= CLI_PARSE_RUN && result <= CLI_PARSE_NO_SUBCOMMAND);
  FUZZ_CHECK(request.command_path != nullptr);
  if (result == CLI_PARSE_USAGE) {
    FUZZ_CHECK(error.message[0] != '\0');
    char* shown = nullptr;
    std::size_t shown_size = 0;
    std::FILE* out = open_memstream(&shown, &shown_size);
    FUZZ_CHECK(out != nullptr);
    cli_write_escaped(out, error.message);
    // The stream must be closed before shown and shown_size are read; only a flush or close brings
    // them up to date.
    std::fclose(out);
    FUZZ_CHECK(os_utf8_valid(shown, shown_size) == 1);
    for (std::size_t i = 0; i < shown_size; ++i) {
      const unsigned char c = static_cast<unsigned char>(shown[i]);
      FUZZ_CHECK(c >= 0x20 && c != 0x7f);
      // U+0080 to U+009F are control characters too, encoded as 0xc2 and then 0x80 to 0x9f.
      FUZZ_CHECK(
          !(c == 0xc2 && i + 1 < shown_size && static_cast<unsigned char>(shown[i + 1]) < 0xa0));
    }
    std::free(shown);
  }
  if (result == CLI_PARSE_RUN) {
    const Command& cmd = request.cmd;
    int required = 0;
    for (int i = 0; i < cmd.argument_count; ++i) required += cmd.arguments[i]->required != 0;
    FUZZ_CHECK(request.argument_value_count >= required);
    // The count test keeps the index from becoming -1 for a command without arguments.
    const bool open_ended =
        cmd.argument_count > 0 && cmd.arguments[cmd.argument_count - 1]->variadic != 0;
    FUZZ_CHECK(open_ended || request.argument_value_count <= cmd.argument_count);
    for (int i = 0; i < request.argument_value_count; ++i) {
      FUZZ_CHECK(is_word_tail(words, request.argument_values[i]));
    }
    for (int i = 0; i < cmd.option_count; ++i) {
      const CommandOption& option = *cmd.options[i];
      // An option that was not given may hold a default, which is no part of the command line.
      if (option.kind == str && option.given != 0) {
        FUZZ_CHECK(is_word_tail(words, option.default_string_val));
      }
    }
  }
  // Runs for every result, and after the checks above, because cmd is a reference into request.
  cli_request_free(&request);
  FUZZ_CHECK(request.entry == nullptr && request.command_path == nullptr);
  return 0;
}
