/*
 * Turns the words of a command line into a filled Request, and gives command hooks the helpers to
 * read it. The Parser walks the words once and builds the tool's command, then each subcommand
 * named, so that request->cmd is the command reached so far. Option values are written over the
 * defaults in that command's options; positional words are collected and handed over at the end. A
 * CLI_PARSE_ result says whether to run, show help or report an error. The request keeps pointers
 * to the words, not copies, so they must stay valid while it is used.
 */
#include "zavu/commands/cli/parse.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "commands/cli/concat.h"
#include "os/copy_text.h"
#include "zavu/commands/context.h"
#include "zavu/os/error.h"

namespace {

// True for a name of exactly one byte, which is what makes it a "-x" option and not a "--x" one.
bool is_short_name(const char* name) { return name[0] != '\0' && name[1] == '\0'; }

std::string quoted(std::string_view text) { return cli_concat({"'", text, "'"}); }

// Why `cmd` breaks the rules the parser relies on, or "" when it keeps them.
std::string definition_fault(const Command& cmd) {
  // The counts are checked first, then the arrays, because the loops below use the one to index
  // the other.
  if (cmd.option_count < 0 || cmd.argument_count < 0 || cmd.child_count < 0) {
    return "a count is negative";
  }
  if ((cmd.option_count > 0 && cmd.options == nullptr) ||
      (cmd.argument_count > 0 && cmd.arguments == nullptr) ||
      (cmd.child_count > 0 && cmd.children == nullptr)) {
    return "an array is missing";
  }
  // Shared by all options of the command, so a name repeated in another option is found as well as
  // one repeated in the same option.
  std::vector<std::string_view> names;
  for (int i = 0; i < cmd.option_count; ++i) {
    const CommandOption* option = cmd.options[i];
    const std::string which = cli_concat({"option ", std::to_string(i + 1)});
    if (option == nullptr) return which + " is missing";
    if (option->name_count < 1 || option->names == nullptr) return which + " has no name";
    for (int n = 0; n < option->name_count; ++n) {
      // A long option word is split at its first '=', so a name that holds one could never be
      // matched.
      const char* name = option->names[n];
      if (name == nullptr || name[0] == '\0' || name[0] == '-' ||
          std::strchr(name, '=') != nullptr) {
        return which + " has a name that is empty or starts with '-' or holds '='";
      }
      // read_named takes these two names before it searches the options, so an option named so
      // could not be reached.
      if (std::strcmp(name, "h") == 0 || std::strcmp(name, "help") == 0) {
        return cli_concat({which, " is named '", name, "', which asks for help"});
      }
      for (const std::string_view seen : names) {
        if (seen == name) return cli_concat({which, " repeats the name '", name, "'"});
      }
      names.emplace_back(name);
    }
    if (option->kind < boolean || option->kind > str) return which + " has no kind of value";
  }
  bool optional_seen = false;
  for (int i = 0; i < cmd.argument_count; ++i) {
    const Argument* argument = cmd.arguments[i];
    const std::string which = cli_concat({"argument ", std::to_string(i + 1)});
    if (argument == nullptr) return which + " is missing";
    if (argument->name == nullptr || argument->name[0] == '\0') return which + " has no name";
    // Words are given to arguments by position, so a required argument after an optional one would
    // leave it unclear which of them a single word fills.
    if (argument->required != 0 && optional_seen)
      return which + " is required after an optional one";
    if (argument->required == 0) optional_seen = true;
    // A variadic argument takes every word from its position on, which leaves none for a later
    // one.
    if (argument->variadic != 0 && i + 1 != cmd.argument_count) {
      return which + " takes many words but is not the last";
    }
  }
  for (int i = 0; i < cmd.child_count; ++i) {
    const CommandEntry& child = cmd.children[i];
    const std::string which = cli_concat({"subcommand ", std::to_string(i + 1)});
    // A word that starts with '-' is read as an option and would never be looked up as a
    // subcommand.
    if (child.name == nullptr || child.name[0] == '\0' || child.name[0] == '-') {
      return which + " has a name that is empty or starts with '-'";
    }
    if (std::strcmp(child.name, "help") == 0)
      return which + " is named 'help', which asks for help";
    if (child.command_new == nullptr || child.command_free == nullptr) {
      return which + " cannot be built";
    }
    // Only the earlier entries are compared, whose names have already been checked for null.
    for (int j = 0; j < i; ++j) {
      if (std::strcmp(cmd.children[j].name, child.name) == 0) {
        return cli_concat({which, " repeats the name '", child.name, "'"});
      }
    }
  }
  if (cmd.child_count == 0 && cmd.run == nullptr)
    return "it has neither a run hook nor subcommands";
  return "";
}

const CommandEntry* find_child(const Command& cmd, std::string_view word) {
  for (int i = 0; i < cmd.child_count; ++i) {
    if (word == cmd.children[i].name) return &cmd.children[i];
  }
  return nullptr;
}

// The form has to match as well as the name: "--b" does not find an option named "b", nor does a
// joined short letter find a long name.
CommandOption* find_option(const Command& cmd, std::string_view name, bool short_form) {
  for (int i = 0; i < cmd.option_count; ++i) {
    CommandOption* option = cmd.options[i];
    for (int n = 0; n < option->name_count; ++n) {
      const char* candidate = option->names[n];
      if (is_short_name(candidate) == short_form && name == candidate) return option;
    }
  }
  return nullptr;
}

// The optimal string alignment distance of `a` and `b`: insertions,
// deletions, substitutions and swaps of neighbours, one each.
std::size_t edit_distance(std::string_view a, std::string_view b) {
  // d[i][j] is the distance between the first i characters of `a` and the first j of `b`; the
  // first row and column are pure insertions or deletions.
  std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      // Two neighbours in swapped order cost one edit in place of two substitutions, so "sawrm" is
      // at distance 1 from "swarm".
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[a.size()][b.size()];
}

std::size_t common_prefix(std::string_view a, std::string_view b) {
  std::size_t n = 0;
  while (n < a.size() && n < b.size() && a[n] == b[n]) ++n;
  return n;
}

// ": did you mean '<prefix><name>'?" for the candidate nearest to `word`
// (at most two edits, and fewer than the word has characters; of equals, the
// one that begins as the word does, then the first), or "" when none is near.
std::string suggestion(std::string_view word, const std::vector<std::string_view>& candidates,
                       std::string_view prefix) {
  std::string_view best;
  // One more than the two edits allowed, so the first candidate accepted has to be at distance 2
  // or less.
  std::size_t best_distance = 3;
  for (const std::string_view candidate : candidates) {
    const std::size_t distance = edit_distance(word, candidate);
    // As many edits as the word has characters would replace all of it: "x" is at distance 2 from
    // "id" and gets no suggestion.
    if (distance >= word.size()) continue;
    // For "cad", both "cid" and "cat" are one edit away; "cat" shares two leading characters and
    // "cid" one, so "cat" replaces the earlier "cid".
    if (distance < best_distance || (distance == best_distance && !best.empty() &&
                                     common_prefix(word, candidate) > common_prefix(word, best))) {
      best = candidate;
      best_distance = distance;
    }
  }
  return best.empty() ? "" : cli_concat({": did you mean '", prefix, best, "'?"});
}

std::string command_suggestion(const Command& cmd, std::string_view word) {
  std::vector<std::string_view> names;
  for (int i = 0; i < cmd.child_count; ++i) names.emplace_back(cmd.children[i].name);
  return suggestion(word, names, "");
}

std::string long_option_suggestion(const Command& cmd, std::string_view word) {
  // "help" is listed by hand because no definition holds it.
  std::vector<std::string_view> names = {"help"};
  for (int i = 0; i < cmd.option_count; ++i) {
    for (int n = 0; n < cmd.options[i]->name_count; ++n) {
      if (!is_short_name(cmd.options[i]->names[n])) names.emplace_back(cmd.options[i]->names[n]);
    }
  }
  return suggestion(word, names, "--");
}

// Reads the whole of `value` as a number of type T; a from_chars error, or
// characters left over, is reported as such.
template <typename T>
std::errc read_number(const char* value, T* out) {
  const char* end = value + std::strlen(value);
  T parsed{};
  // from_chars skips no spaces, accepts no leading '+' and ignores the locale; for an unsigned
  // type it refuses '-' too.
  const auto [stop, error] = std::from_chars(value, end, parsed);
  if (error != std::errc()) return error;
  // "12x" stops at the 'x' and is refused whole. The target is written only after this test, so a
  // bad value leaves the default in place.
  if (stop != end || stop == value) return std::errc::invalid_argument;
  *out = parsed;
  return std::errc();
}

// Holds the state of one parse and is used once. path_, first_option_ and given_ describe the
// command reached and change with each descent; values_ needs no reset, because no subcommand is
// entered after a positional word. A helper that returns false has already set the error, and its
// caller only has to pass the failure on.
class Parser {
 public:
  Parser(const CommandEntry* tool, Request* request) : tool_(tool), request_(request) {}

  int parse(const char* const* params) {
    if (tool_ == nullptr || tool_->name == nullptr || tool_->command_new == nullptr ||
        tool_->command_free == nullptr) {
      return fail(0, "the tool has no command to build");
    }
    if (!build(tool_)) return finish(CLI_PARSE_FAILED);

    bool end_of_options = false;
    // read_option receives this cursor by reference and moves it when an option takes the next
    // word as its value. A null `params` counts as no words.
    for (const char* const* at = params; at != nullptr && *at != nullptr; ++at) {
      const char* word = *at;
      const std::string_view text = word;
      // Tested first, so after the word "help" even "--" or an option is looked up as a subcommand
      // name.
      if (help_word_) {
        if (int result = read_help_word(text); result != CLI_PARSE_RUN) return finish(result);
        continue;
      }
      // Only the first "--" is dropped; a second one is an ordinary positional word.
      if (!end_of_options && text == "--") {
        end_of_options = true;
        continue;
      }
      // A lone "-" is too short to be an option and is kept as a positional word.
      if (!end_of_options && text.size() > 1 && text[0] == '-') {
        if (!read_option(at)) return finish(CLI_PARSE_USAGE);
        continue;
      }
      const Command& cmd = request_->cmd;
      // Subcommands are looked up only until the first positional word or "--"; from then on a
      // word is a value even if it equals a subcommand's name.
      if (!end_of_options && cmd.child_count > 0 && values_.empty()) {
        if (const CommandEntry* child = find_child(cmd, text); child != nullptr) {
          // Entering the child discards the command the option was stored in, so the option is
          // refused, not dropped silently: "zavu --version id" fails. A help option is not
          // recorded here, so "zavu --help id" goes on to the help of "id".
          if (!first_option_.empty()) {
            return usage(cli_concat(
                {"option ", first_option_, " does not go with the command ", quoted(text)}));
          }
          if (!descend(child)) return finish(CLI_PARSE_FAILED);
          continue;
        }
        if (text == "help") {
          help_ = true;
          help_word_ = true;
          continue;
        }
        // A command that has both subcommands and arguments takes an unknown word as its argument;
        // without arguments the word can only be a mistake.
        if (cmd.argument_count == 0) {
          return usage(
              cli_concat({"unknown command ", quoted(text), command_suggestion(cmd, text)}));
        }
      }
      values_.push_back(word);
      given_ = true;
    }
    // Checked before the argument count, so help can be had without the required arguments. A
    // faulty word anywhere on the line has already returned its error.
    if (help_) {
      // The help shows the definition's defaults, not the values given.
      return finish(build(request_->entry) ? CLI_PARSE_HELP : CLI_PARSE_FAILED);
    }

    const Command& cmd = request_->cmd;
    // With nothing given, a command that has subcommands is not run even if it has a hook; "zavu
    // --version" sets given_ and goes on to run.
    if (cmd.child_count > 0 && (cmd.run == nullptr || !given_)) {
      return finish(CLI_PARSE_NO_SUBCOMMAND);
    }
    if (int result = check_argument_count(); result != CLI_PARSE_RUN) return finish(result);
    // Skipped when there are no words, since malloc(0) may return null and would look like a lack
    // of memory.
    if (!values_.empty()) {
      // The vector ends with the parser, so its pointers move to an array from malloc, which
      // cli_request_free releases with free.
      request_->argument_values =
          static_cast<const char**>(std::malloc(values_.size() * sizeof(const char*)));
      if (request_->argument_values == nullptr) return fail(ENOMEM, "out of memory");
      std::memcpy(request_->argument_values, values_.data(), values_.size() * sizeof(const char*));
      request_->argument_value_count = static_cast<int>(values_.size());
    }
    return finish(CLI_PARSE_RUN);
  }

 private:
  // Builds `entry` into request->cmd, in place of what was there, and checks
  // the definition.
  bool build(const CommandEntry* entry) {
    // `entry` is non-null exactly while `cmd` has something to free, so moving to a child releases
    // the parent here.
    if (request_->entry != nullptr) request_->entry->command_free(&request_->cmd);
    request_->cmd = Command{};
    // Set before command_new runs, so that a command built only in part is still freed by the next
    // build or by cli_request_free.
    request_->entry = entry;
    const std::string name = full_name();
    if (entry->command_new(&request_->cmd) == 0) {
      // fail also stores the command path. Callers then pass the failure to finish again, which
      // keeps the path already stored.
      fail(ENOMEM, cli_concat({"cannot build the command '", name, "': out of memory"}));
      return false;
    }
    if (const std::string fault = definition_fault(request_->cmd); !fault.empty()) {
      fail(0, cli_concat({"the definition of '", name, "' is faulty: ", fault}));
      return false;
    }
    return true;
  }

  bool descend(const CommandEntry* child) {
    if (!path_.empty()) path_ += ' ';
    // The path grows before the child is built, so an error from build names the child and not its
    // parent.
    path_ += child->name;
    // Options and words given so far belonged to the parent, so the child starts with none.
    first_option_.clear();
    given_ = false;
    return build(child);
  }

  // After the word "help": each word names a subcommand of the command
  // reached so far, or is "help" again, the help word itself, whose help is
  // the command's own (its list of commands).
  int read_help_word(std::string_view word) {
    const CommandEntry* child = find_child(request_->cmd, word);
    // CLI_PARSE_RUN here means only "read on": for "help help" the command reached stays the same.
    if (child == nullptr && word == "help" && request_->cmd.child_count > 0) return CLI_PARSE_RUN;
    if (child == nullptr) {
      // Composed before the path is cleared, so the message for "zavu help pin ad" names 'pin ad'
      // while the stored command path is empty.
      const std::string named = path_.empty() ? std::string(word) : cli_concat({path_, " ", word});
      path_.clear();
      return usage(cli_concat(
          {"help: unknown command ", quoted(named), command_suggestion(request_->cmd, word)}));
    }
    return descend(child) ? CLI_PARSE_RUN : CLI_PARSE_FAILED;
  }

  // Reads the option word at *at, and its value from the next word when it
  // takes one that is not attached; `at` then moves past the value. Short
  // options may be joined in one word ("-rQ"): each without a value, until
  // one that takes a value, which takes the rest of the word or the next.
  bool read_option(const char* const*& at) {
    const char* word = *at;
    // The caller passes only words of two or more characters, and not a bare "--" that ends the
    // options, so word[1] can be read.
    if (word[1] != '-') {
      for (const char* c = word + 1; *c != '\0'; ++c) {
        const std::string_view name(c, 1);
        const char* rest = c[1] != '\0' ? c + 1 : nullptr;
        // Reached only when the option before it took no value. With a boolean "r", "-rx" reports
        // the unknown '-x' in '-rx', while "-r5" says that -r takes no value. An unknown first
        // character is left to read_named.
        if (name != "h" && find_option(request_->cmd, name, true) == nullptr && c != word + 1) {
          // A letter is taken for an option joined to the one before, anything
          // else for a value given to an option that takes none.
          const bool letter = std::isalpha(static_cast<unsigned char>(*c)) != 0;
          return usage_message(
              letter ? cli_concat({"unknown option '-", name, "' in ", quoted(word)})
                     : cli_concat({"option -", std::string_view(c - 1, 1), " takes no value"}));
        }
        bool value_taken = false;
        if (!read_named(at, name, false, rest, &value_taken)) return false;
        // The option has taken the rest of the word as its value, or the next word, so no letters
        // remain to be read.
        if (value_taken) break;
      }
      return true;
    }
    const char* name_start = word + 2;
    const char* attached = nullptr;
    std::string_view name = name_start;
    // Split at the first '=' only, so a value may hold others: "--api=a=b" gives "a=b".
    if (const char* eq = std::strchr(name_start, '='); eq != nullptr) {
      attached = eq + 1;
      name = std::string_view(name_start, static_cast<std::size_t>(eq - name_start));
    }
    bool value_taken = false;
    return read_named(at, name, true, attached, &value_taken);
  }

  // Reads the option `name`, long or short, with `attached` the text after
  // it in its word ("=value" of a long one, less the '='; the rest of a short
  // one's word), or null. *value_taken tells whether a short option took
  // `attached` as its value.
  bool read_named(const char* const*& at, std::string_view name, bool long_form,
                  const char* attached, bool* value_taken) {
    const std::string spelled = cli_concat({long_form ? "--" : "-", name});
    if ((long_form && name == "help") || (!long_form && name == "h")) {
      // For the short form, `attached` is merely the other letters joined in the word, so it is no
      // error there.
      if (long_form && attached != nullptr)
        return usage_message(cli_concat({"option ", spelled, " takes no value"}));
      // Returns before first_option_ and given_ are set, so asking for help does not count as an
      // option of the command.
      help_ = true;
      return true;
    }
    CommandOption* option = find_option(request_->cmd, name, !long_form);
    if (option == nullptr) {
      return usage_message(
          cli_concat({"unknown option ", quoted(spelled),
                      long_form ? long_option_suggestion(request_->cmd, name) : std::string()}));
    }
    if (first_option_.empty()) first_option_ = spelled;
    given_ = true;

    if (option->kind == boolean) {
      // A short flag ignores `attached`, which holds the letters joined after it; only
      // "--name=..." can carry a value for a boolean.
      if (attached == nullptr || !long_form) {
        option->default_bool_val = 1;
      } else if (std::strcmp(attached, "true") == 0 || std::strcmp(attached, "false") == 0) {
        // The text is known to be "true" or "false" here, so its first letter decides.
        option->default_bool_val = attached[0] == 't' ? 1 : 0;
      } else {
        return usage_message(
            cli_concat({"option ", spelled, " takes true or false, not ", quoted(attached)}));
      }
      option->given = 1;
      return true;
    }

    const char* value = attached;
    *value_taken = true;
    // "--name=" attaches an empty value, which is not null, so the next word is not taken in its
    // place.
    if (value == nullptr) {
      if (at[1] == nullptr)
        return usage_message(cli_concat({"option ", spelled, " needs a value"}));
      // The next word is taken whatever it looks like, even "--" or another option. Moving `at`
      // keeps the loop in parse from reading it again.
      value = *++at;
    }
    if (!store_value(option, spelled, value)) return false;
    // Set only after the value was stored, so `given` is never true for a value that was refused.
    option->given = 1;
    return true;
  }

  // Writes into the field that held the default, so an option given twice keeps its last value.
  bool store_value(CommandOption* option, const std::string& spelled, const char* value) {
    std::errc error = std::errc();
    std::string wanted;
    switch (option->kind) {
      case integer:
        error = read_number(value, &option->default_int_val);
        wanted = "a whole number";
        break;
      case unsignedInt:
        error = read_number(value, &option->default_uint_val);
        wanted = "a whole number of 0 or more";
        break;
      case decimal: {
        // Parsed into a local first, because from_chars accepts "inf" and "nan" and these must not
        // reach the option.
        float parsed = 0;
        error = read_number(value, &parsed);
        if (error == std::errc() && !std::isfinite(parsed)) error = std::errc::invalid_argument;
        if (error == std::errc()) option->default_float_val = parsed;
        wanted = "a number";
        break;
      }
      default:  // str: the checked definitions have no other kind
        // Keeps the pointer to the command line word and copies nothing.
        option->default_string_val = value;
        return true;
    }
    if (error == std::errc::result_out_of_range) {
      return usage_message(
          cli_concat({"option ", spelled, ": ", quoted(value), " is out of range"}));
    }
    if (error != std::errc()) {
      return usage_message(
          cli_concat({"option ", spelled, " needs ", wanted, ", not ", quoted(value)}));
    }
    return true;
  }

  int check_argument_count() {
    const Command& cmd = request_->cmd;
    const std::size_t given = values_.size();
    for (int i = 0; i < cmd.argument_count; ++i) {
      const Argument& argument = *cmd.arguments[i];
      // Required arguments come before optional ones, so the first index without a word is the one
      // to name: with two required and one word, index 0 passes and index 1 is missing.
      if (argument.required != 0 && given <= static_cast<std::size_t>(i)) {
        return usage(cli_concat({"missing argument <", argument.name, ">"}));
      }
    }
    const bool open_ended =
        cmd.argument_count > 0 && cmd.arguments[cmd.argument_count - 1]->variadic;
    if (!open_ended && given > static_cast<std::size_t>(cmd.argument_count)) {
      // With more words than arguments, the index argument_count is that of the first surplus
      // word.
      return usage(cli_concat({"unexpected argument ", quoted(values_[cmd.argument_count])}));
    }
    return CLI_PARSE_RUN;
  }

  // "zavu block put": the tool's name and the path.
  std::string full_name() const {
    return path_.empty() ? std::string(tool_->name) : cli_concat({tool_->name, " ", path_});
  }

  // Returns false so that the readers can report and fail in one statement; parse turns that into
  // CLI_PARSE_USAGE.
  bool usage_message(const std::string& message) {
    os_error_set(request_->opt_error, 0, "%s", message.c_str());
    return false;
  }

  int usage(const std::string& message) {
    usage_message(message);
    return finish(CLI_PARSE_USAGE);
  }

  int fail(int errno_value, const std::string& message) {
    os_error_set(request_->opt_error, errno_value, "%s", message.c_str());
    return finish(CLI_PARSE_FAILED);
  }

  // Stores the command path and returns `result`; the path is stored once.
  int finish(int result) {
    // Failures can pass through here more than once; the first call stores the path and the later
    // ones leave it. If the copy fails, whatever result was due becomes CLI_PARSE_FAILED.
    if (request_->command_path == nullptr) {
      request_->command_path = os_copy_text(path_.c_str());
      if (request_->command_path == nullptr) {
        os_error_set(request_->opt_error, ENOMEM, "out of memory");
        return CLI_PARSE_FAILED;
      }
    }
    return result;
  }

  const CommandEntry* tool_;
  Request* request_;
  std::string path_;                 // the words that chose the command, after the tool's name
  std::vector<const char*> values_;  // positional words of the command reached
  std::string first_option_;         // the first option given to the command reached, as spelled
  bool given_ = false;               // an option or a positional word was given to it
  // Help was asked for by option or by word; acted on only after the last word has been read.
  bool help_ = false;
  bool help_word_ = false;  // the word "help" was given: the next words name subcommands
};

}  // namespace

// The request must arrive with `entry` and `command_path` null: build frees through a non-null
// entry, and finish keeps a path that is already there.
int cli_parse(const char* const* params, std::FILE* in_stream, const CommandEntry* tool,
              Request* request) {
  request->in_stream = in_stream;
  Parser parser(tool, request);
  return parser.parse(params);
}

const char* const* cli_argument_values(const Request* request, int index, int* count) {
  *count = 0;
  const Command& cmd = request->cmd;
  // An optional argument that was not given also ends here, with a null result and a count of 0.
  if (index < 0 || index >= cmd.argument_count || index >= request->argument_value_count) {
    return nullptr;
  }
  *count = cmd.arguments[index]->variadic != 0 ? request->argument_value_count - index : 1;
  // Points into the request's own array, so it is valid until cli_request_free. For a variadic
  // argument at index 1 of 4 words, the count is 3.
  return request->argument_values + index;
}

CommandOption* cli_option(const Request* request, const char* long_name) {
  for (int i = 0; i < request->cmd.option_count; ++i) {
    CommandOption* option = request->cmd.options[i];
    // Only the first name of an option is compared, so an option has to be looked up by the name
    // its definition lists first.
    if (option != nullptr && option->name_count > 0 &&
        std::strcmp(option->names[0], long_name) == 0) {
      return option;
    }
  }
  return nullptr;
}

int cli_run_hooks(Request* request) {
  // A null hook is skipped and the first one to return 0 ends the loop, so post_run does not run
  // after a failed run.
  for (const CommandHook hook : {request->cmd.pre_run, request->cmd.run, request->cmd.post_run}) {
    if (hook != nullptr && hook(request) == 0) return 0;
  }
  return 1;
}

// Each pointer is cleared once released, so a second call finds nothing left to free.
int cli_request_free(Request* request) {
  if (request->entry != nullptr) request->entry->command_free(&request->cmd);
  request->entry = nullptr;
  std::free(request->command_path);
  request->command_path = nullptr;
  // Frees the array only; the words it points to belong to the caller of cli_parse.
  std::free(static_cast<void*>(request->argument_values));
  request->argument_values = nullptr;
  request->argument_value_count = 0;
  if (request->repo_root != nullptr) {
    Context* context = request->invoc_context;
    // The context may share this very string as its config root; clearing that pointer first keeps
    // it from outliving the memory.
    if (context != nullptr && context->config_root == request->repo_root) {
      context->config_root = nullptr;
    }
    std::free(request->repo_root);
    request->repo_root = nullptr;
  }
  return 1;
}

namespace {

// A span of milliseconds in the largest unit that shows it whole: "24h", "90s", "1500ms".
std::string duration_text(std::uint64_t ms) {
  // Goes from the largest unit down and takes the first that divides evenly: 90000 is no whole
  // number of hours or minutes, so it becomes "90s".
  for (const auto& [factor, unit] :
       {std::pair<std::uint64_t, const char*>{3600000, "h"}, {60000, "m"}, {1000, "s"}}) {
    // Zero is divisible by every factor, so without the first test it would print as "0h" and not
    // "0ms".
    if (ms != 0 && ms % factor == 0) return cli_concat({std::to_string(ms / factor), unit});
  }
  return cli_concat({std::to_string(ms), "ms"});
}

}  // namespace

// Writes *ms only on success. A null text is read as an empty one and refused as no time.
int cli_duration_ms(const char* text, std::uint64_t max_ms, std::uint64_t* ms, OsError* opt_error) {
  const char* shown = text != nullptr ? text : "";
  const char* begin = shown;
  const char* end = begin + std::strlen(shown);
  const char* digits_end = begin;
  while (digits_end != end && *digits_end >= '0' && *digits_end <= '9') ++digits_end;
  // Whatever follows the digits has to be a unit in full, so "1.5s" leaves ".5s" and is refused,
  // as is a sign or a space.
  const std::string_view unit(digits_end, static_cast<std::size_t>(end - digits_end));
  std::uint64_t factor = 0;
  if (unit == "ms") {
    factor = 1;
  } else if (unit == "s" || unit.empty()) {
    factor = 1000;
  } else if (unit == "m") {
    factor = 60000;
  } else if (unit == "h") {
    factor = 3600000;
  }
  if (digits_end == begin || factor == 0) {
    os_error_set(opt_error, EINVAL,
                 "'%s' is not a time: a whole number and ms, s, m or h (seconds when none)", shown);
    return 0;
  }
  std::uint64_t count = 0;
  const auto [stop, error] = std::from_chars(begin, digits_end, count);
  // The limit is divided instead of the count being multiplied, so a huge count cannot overflow.
  // With a limit of 90000, "2m" is refused because 90000 / 60000 is 1.
  if (error != std::errc() || stop != digits_end || count == 0 || count > max_ms / factor) {
    os_error_set(opt_error, ERANGE, "'%s' is not from 1ms to %s", shown,
                 duration_text(max_ms).c_str());
    return 0;
  }
  *ms = count * factor;
  return 1;
}
