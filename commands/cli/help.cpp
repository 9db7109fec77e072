/*
 * Prints the help of one command from its definition: usage, tagline, long text, then tables of
 * subcommands, arguments and options. The small functions above the printer turn one option or
 * argument into text, and print_rows aligns the collected pairs. Subcommands are built before the
 * first line is written, so running out of memory there yields an error and no half-printed help.
 * Option defaults are read from the same fields the parser overwrites, so the command passed in
 * should be freshly built.
 */
#include "zavu/commands/cli/help.h"

#include <algorithm>
#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "commands/cli/concat.h"

namespace {

using Rows = std::vector<std::pair<std::string, std::string>>;

// Counts bytes: a name is short when it has exactly one. The first test keeps the second from
// reading past the end of an empty name.
bool is_short_name(const char* name) { return name[0] != '\0' && name[1] == '\0'; }

// The label carries its own leading space and is empty for a boolean, so callers can append it
// without a test.
const char* value_label(Kind kind) {
  switch (kind) {
    case integer:
      return " <int>";
    case unsignedInt:
      return " <uint>";
    case decimal:
      return " <number>";
    case str:
      return " <text>";
    default:
      return "";
  }
}

// "-b, --bits <int>": the short names first, then the long ones.
std::string option_label(const CommandOption& option) {
  // Two lists are filled in one pass, so short names lead whatever order the definition has them
  // in.
  std::string short_names;
  std::string long_names;
  for (int i = 0; i < option.name_count; ++i) {
    const char* name = option.names[i];
    std::string& into = is_short_name(name) ? short_names : long_names;
    if (!into.empty()) into += ", ";
    into += cli_concat({is_short_name(name) ? "-" : "--", name});
  }
  std::string label = short_names;
  if (!label.empty() && !long_names.empty()) label += ", ";
  return label + long_names + value_label(option.kind);
}

// "-b <int>": the short name when there is one, else the first.
std::string option_synopsis(const CommandOption& option) {
  const char* chosen = option.names[0];
  for (int i = 0; i < option.name_count; ++i) {
    if (is_short_name(option.names[i])) {
      chosen = option.names[i];
      break;
    }
  }
  return cli_concat({is_short_name(chosen) ? "-" : "--", chosen, value_label(option.kind)});
}

// An empty result means that no default is shown.
std::string option_default(const CommandOption& option) {
  switch (option.kind) {
    case boolean:
      return option.default_bool_val != 0 ? "on" : "off";
    case integer:
      return std::to_string(option.default_int_val);
    case unsignedInt:
      return std::to_string(option.default_uint_val);
    case decimal: {
      char text[32];
      // "%g" keeps six significant digits, which hides the float's rounding: 0.1f widened to
      // double still prints as 0.1.
      std::snprintf(text, sizeof text, "%g", static_cast<double>(option.default_float_val));
      return text;
    }
    case str:
      // A null string and an empty one are treated alike, since neither has anything to show.
      return option.default_string_val != nullptr && option.default_string_val[0] != '\0'
                 ? option.default_string_val
                 : "";
    default:
      return "";
  }
}

// "<name>", "[<name>]", "<name>..." or "[<name>...]".
std::string argument_synopsis(const Argument& argument) {
  const std::string text =
      cli_concat({"<", argument.name, ">", argument.variadic != 0 ? "..." : ""});
  return argument.required != 0 ? text : cli_concat({"[", text, "]"});
}

// Pads each label to the widest one, so the texts start in one column. The width is counted in
// bytes.
void print_rows(std::FILE* out, const Rows& rows) {
  std::size_t width = 0;
  for (const auto& row : rows) width = std::max(width, row.first.size());
  for (const auto& [label, text] : rows) {
    std::fprintf(out, "  %-*s  %s\n", static_cast<int>(width), label.c_str(), text.c_str());
  }
}

}  // namespace

int cli_help_print(std::FILE* out, const char* tool_name, const char* command_path,
                   const Command* cmd, OsError* opt_error) {
  std::string name = tool_name;
  if (command_path != nullptr && command_path[0] != '\0')
    name = cli_concat({name, " ", command_path});

  // The subcommands' taglines, read from their definitions.
  Rows commands;
  // Each child is built only to read its tagline, which the row copies as a std::string before the
  // child is freed.
  for (int i = 0; i < cmd->child_count; ++i) {
    const CommandEntry& child = cmd->children[i];
    Command built{};
    const bool made = child.command_new(&built) != 0;
    const char* tagline = built.help_text.tagline;
    commands.emplace_back(child.name, made && tagline != nullptr ? tagline : "");
    // Freed even when the build failed, because a constructor that ran out of memory leaves what
    // it did allocate for this call.
    child.command_free(&built);
    if (!made) {
      os_error_set(opt_error, ENOMEM, "cannot build the command '%s %s': out of memory",
                   name.c_str(), child.name);
      return 0;
    }
  }

  // The synopsis of the command itself; for the tool's own command it reads "zavu [--version]
  // [--api-endpoints]".
  std::string own = name;
  for (int i = 0; i < cmd->option_count; ++i)
    own += cli_concat({" [", option_synopsis(*cmd->options[i]), "]"});
  for (int i = 0; i < cmd->argument_count; ++i)
    own += cli_concat({" ", argument_synopsis(*cmd->arguments[i])});
  // A command that has subcommands and also a run hook gets two usage lines, one for each way to
  // call it.
  if (cmd->child_count > 0) {
    std::fprintf(out, "usage: %s <command> ...\n", name.c_str());
    if (cmd->run != nullptr) std::fprintf(out, "       %s\n", own.c_str());
  } else {
    std::fprintf(out, "usage: %s\n", own.c_str());
  }
  if (cmd->help_text.tagline != nullptr) std::fprintf(out, "\n%s\n", cmd->help_text.tagline);
  if (const char* text = cmd->help_text.short_description; text != nullptr && text[0] != '\0') {
    // A blank line between the tagline and the long text, whether or not
    // the text begins with one.
    std::fprintf(out, "%s%s\n", text[0] == '\n' ? "" : "\n", text);
  }

  if (cmd->child_count > 0) {
    // "help" is a word the parser handles itself and no child may be named so, hence the row added
    // by hand.
    commands.emplace_back("help", "Show this help, or with a command name that command's help");
    std::fprintf(out, "\nCommands:\n");
    print_rows(out, commands);
  }

  if (cmd->argument_count > 0) {
    Rows rows;
    for (int i = 0; i < cmd->argument_count; ++i) {
      const Argument& argument = *cmd->arguments[i];
      rows.emplace_back(argument.name, argument.description != nullptr ? argument.description : "");
    }
    std::fprintf(out, "\nArguments:\n");
    print_rows(out, rows);
  }

  Rows options;
  for (int i = 0; i < cmd->option_count; ++i) {
    const CommandOption& option = *cmd->options[i];
    std::string text = option.description != nullptr ? option.description : "";
    // A description that names its default itself (one the record cannot
    // hold, such as a config key's) gets no second one.
    if (const std::string fallback = option_default(option);
        !fallback.empty() && text.find("(default: ") == std::string::npos) {
      text += cli_concat({" (default: ", fallback, ")"});
    }
    options.emplace_back(option_label(option), text);
  }
  // The parser takes these two names before it looks at the definition, so they are never among
  // the command's own options.
  options.emplace_back("-h, --help", "Show this help");
  std::fprintf(out, "\nOptions:\n");
  print_rows(out, options);

  if (cmd->child_count > 0) {
    std::fprintf(out, "\nRun '%s <command> --help' for the options of a command.\n", name.c_str());
  }
  return 1;
}
