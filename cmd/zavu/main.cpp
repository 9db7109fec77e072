// zavu: the node's command-line tool. `zavu init` initialises a repository
// through the init command's own definition and hooks; the options it accepts
// are those of the command's option records.
//
// Exit status: 0 on success, 1 when the work failed, 2 for a usage error.

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestro/crypto/rsa.h"
#include "zavu/cmd/zavu/init.h"
#include "zavu/commands/command.h"
#include "zavu/commands/context.h"
#include "zavu/commands/request.h"
#include "zavu/os/utils.h"
#include "zavu/repo/config/config.h"
#include "zavu/repo/config/identity.h"
#include "zavu/repo/fsrepo/fs_repo.h"

#ifndef ZAVU_VERSION
#error "ZAVU_VERSION must be defined by the build"
#endif

namespace {

constexpr int kSuccess = 0;
constexpr int kFailure = 1;
constexpr int kUsage = 2;

constexpr std::string_view kBitsOption = "bits";
// Key sizes that key generation accepts and whose encoding always fits.
constexpr int kMinKeyBits = static_cast<int>(REPO_CONFIG_IDENTITY_MIN_BITS);
constexpr int kMaxKeyBits = static_cast<int>(KESTRO_CRYPTO_RSA_MAX_BITS);
static_assert(kMaxKeyBits >= nBitsForKeypairDefault, "the default key size must be accepted");

// A usage error (kUsage) or a failure of the work (kFailure), printed as
// "zavu: <command>: <message>".
struct Error {
  int status;
  std::string message;
};

void print_error(std::string_view command, const std::string& message) {
  std::fflush(stdout);  // what was said before the error comes first, also in one log
  if (command.empty()) {
    std::fprintf(stderr, "zavu: %s\n", message.c_str());
  } else {
    std::fprintf(stderr, "zavu: %.*s: %s\n", static_cast<int>(command.size()), command.data(),
                 message.c_str());
  }
}

// Appended in place: "'" + std::string + "'" makes g++ 12 at -O3 warn of an
// overlapping copy (-Wrestrict) that cannot happen.
std::string quoted(std::string_view text) {
  std::string result = "'";
  result.append(text).push_back('\'');
  return result;
}

// ----- Help built from the command's records -----

bool is_short_name(const char* name) { return std::strlen(name) == 1; }

// "-b, --bits <int>" from the option's names and kind.
std::string option_label(const CommandOption& option) {
  std::string short_names;
  std::string long_names;
  for (int i = 0; i < option.name_count; ++i) {
    const char* name = option.names[i];
    std::string& into = is_short_name(name) ? short_names : long_names;
    if (!into.empty()) into += ", ";
    into += (is_short_name(name) ? "-" : "--") + std::string(name);
  }
  std::string label = short_names;
  if (!label.empty() && !long_names.empty()) label += ", ";
  label += long_names;
  if (option.kind == integer) label += " <int>";
  return label;
}

// "-b <int>": the short name when there is one, else the long one.
std::string option_synopsis(const CommandOption& option) {
  const char* chosen = option.names[0];
  for (int i = 0; i < option.name_count; ++i) {
    if (is_short_name(option.names[i])) chosen = option.names[i];
  }
  std::string synopsis = (is_short_name(chosen) ? "-" : "--") + std::string(chosen);
  if (option.kind == integer) synopsis += " <int>";
  return synopsis;
}

std::string option_default(const CommandOption& option) {
  switch (option.kind) {
    case integer:
      return "default: " + std::to_string(option.default_int_val);
    case boolean:
      return option.default_bool_val != 0 ? "default: on" : "default: off";
    default:
      return "";
  }
}

void print_rows(std::FILE* out, const std::vector<std::pair<std::string, std::string>>& rows) {
  std::size_t width = 0;
  for (const auto& row : rows) width = std::max(width, row.first.size());
  for (const auto& [label, text] : rows) {
    std::fprintf(out, "  %-*s  %s\n", static_cast<int>(width), label.c_str(), text.c_str());
  }
}

void print_command_help(std::FILE* out, const char* name, const Command& cmd) {
  std::string synopsis = "usage: zavu " + std::string(name);
  for (int i = 0; i < cmd.option_count; ++i) {
    synopsis += " [" + option_synopsis(*cmd.options[i]) + "]";
  }
  std::fprintf(out, "%s\n\n%s\n", synopsis.c_str(), cmd.help_text.tagline);
  if (cmd.help_text.short_description != nullptr) {
    std::fprintf(out, "%s\n", cmd.help_text.short_description);
  }

  if (cmd.argument_count > 0) {
    std::vector<std::pair<std::string, std::string>> rows;
    for (int i = 0; i < cmd.argument_count; ++i) {
      const Argument& argument = *cmd.arguments[i];
      rows.emplace_back(argument.name,
                        std::string(argument.description) + " (not supported by this tool yet)");
    }
    std::fprintf(out, "\nArguments:\n");
    print_rows(out, rows);
  }

  std::vector<std::pair<std::string, std::string>> rows;
  for (int i = 0; i < cmd.option_count; ++i) {
    const CommandOption& option = *cmd.options[i];
    std::string text = option.description;
    const std::string fallback = option_default(option);
    if (!fallback.empty()) text += " (" + fallback + ")";
    rows.emplace_back(option_label(option), text);
  }
  rows.emplace_back("-h, --help", "Show this help");
  std::fprintf(out, "\nOptions:\n");
  print_rows(out, rows);
}

void print_tool_help(std::FILE* out, const Command& init) {
  std::fprintf(out,
               "usage: zavu <command> [<options>]\n"
               "       zavu --help | --version\n"
               "\n"
               "Commands:\n");
  print_rows(out, {{"init", init.help_text.tagline},
                   {"help", "Show this help, or with a command name that command's help"}});
  std::fprintf(out,
               "\n"
               "The repository is $ZAVU_PATH when it is set, else $HOME/.zavu.\n"
               "Run 'zavu <command> --help' for the options of a command.\n");
}

// ----- Options read from the command's records -----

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

std::optional<Error> set_integer(CommandOption* option, const std::string& spelled,
                                 std::string_view value) {
  int parsed = 0;
  const char* end = value.data() + value.size();
  const auto [stop, error] = std::from_chars(value.data(), end, parsed);
  if (value.empty() || error == std::errc::invalid_argument || stop != end) {
    return Error{kUsage, "option " + spelled + " needs a whole number, not " + quoted(value)};
  }
  if (error == std::errc::result_out_of_range) {
    return Error{kUsage, "option " + spelled + ": " + quoted(value) + " is out of range"};
  }
  option->default_int_val = parsed;
  return std::nullopt;
}

Error unexpected_argument(std::string_view arg) {
  return Error{kUsage, "unexpected argument " + quoted(arg) +
                           ": initialising from a given configuration is not supported"};
}

// Applies the init command's options in `args` to its option records. Sets
// *help when --help or -h is given.
std::optional<Error> parse_options(Command& cmd, const std::vector<std::string_view>& args,
                                   bool* help) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (arg == "--help" || arg == "-h") {
      *help = true;
      return std::nullopt;
    }
    if (arg == "--") {
      if (i + 1 < args.size()) return unexpected_argument(args[i + 1]);
      return std::nullopt;
    }
    if (arg.size() < 2 || arg[0] != '-') return unexpected_argument(arg);

    const bool long_form = arg.starts_with("--");
    std::string_view name = arg.substr(long_form ? 2 : 1);
    std::optional<std::string_view> attached;
    if (long_form) {
      if (const std::size_t eq = name.find('='); eq != std::string_view::npos) {
        attached = name.substr(eq + 1);
        name = name.substr(0, eq);
      }
    } else if (name.size() > 1) {
      attached = name.substr(1);
      name = name.substr(0, 1);
    }
    const std::string spelled = (long_form ? "--" : "-") + std::string(name);

    CommandOption* option = find_option(cmd, name, !long_form);
    if (option == nullptr) return Error{kUsage, "unknown option " + quoted(spelled)};

    switch (option->kind) {
      case boolean:
        if (attached) return Error{kUsage, "option " + spelled + " takes no value"};
        option->default_bool_val = 1;
        break;
      case integer: {
        std::string_view value;
        if (attached) {
          value = *attached;
        } else if (i + 1 < args.size()) {
          value = args[++i];
        } else {
          return Error{kUsage, "option " + spelled + " needs a value"};
        }
        if (auto error = set_integer(option, spelled, value)) return error;
        break;
      }
      default:
        return Error{kFailure, "option " + spelled + " has a kind this tool cannot read"};
    }
  }
  return std::nullopt;
}

// A key size that key generation accepts and whose encoding fits.
std::optional<Error> check_key_size(const Command& cmd) {
  const CommandOption* bits = find_option(cmd, kBitsOption, false);
  if (bits == nullptr) return std::nullopt;
  const int value = bits->default_int_val;
  if (value < kMinKeyBits || value > kMaxKeyBits || value % 2 != 0) {
    return Error{kUsage, "option --bits: " + std::to_string(value) +
                             " cannot be used: the key size must be an even number of bits from " +
                             std::to_string(kMinKeyBits) + " to " + std::to_string(kMaxKeyBits)};
  }
  return std::nullopt;
}

// ----- The repository root -----

// Creates `path` and its missing parents, each with mode 0700.
std::optional<Error> make_directories(const std::string& path) {
  for (std::size_t end = path.find('/', 1);; end = path.find('/', end + 1)) {
    const std::string prefix = path.substr(0, end);
    if (!prefix.empty() && prefix.back() != '/' && mkdir(prefix.c_str(), 0700) != 0 &&
        errno != EEXIST) {
      return Error{kFailure, "cannot create " + prefix + ": " + std::strerror(errno)};
    }
    if (end == std::string::npos) break;
  }
  return std::nullopt;
}

// Makes sure the root exists as a writable directory without a config file,
// creating it when it is missing.
std::optional<Error> prepare_root(const std::string& root) {
  struct stat info {};
  if (stat(root.c_str(), &info) != 0) {
    if (errno != ENOENT) return Error{kFailure, "cannot use " + root + ": " + std::strerror(errno)};
    if (auto error = make_directories(root)) return error;
    std::printf("created %s\n", root.c_str());
    return std::nullopt;
  }
  if (!S_ISDIR(info.st_mode)) return Error{kFailure, root + " is not a directory"};
  if (os_utils_directory_writeable(root.c_str()) != 1) {
    return Error{kFailure, root + " is not writable"};
  }
  if (fs_repo_is_initialized(root.c_str()) != 0) {
    return Error{kFailure, root + " is already initialised: " + root +
                               "/config exists and was left untouched"};
  }
  return std::nullopt;
}

std::optional<Error> default_root(std::string* root) {
  char* found = nullptr;
  if (config_get_default_path_root(&found) == 0) {
    return Error{kFailure, "no repository root: set ZAVU_PATH (or HOME)"};
  }
  *root = found;
  std::free(found);
  if (root->empty()) return Error{kFailure, "no repository root: ZAVU_PATH is set but empty"};
  return std::nullopt;
}

// ----- The init command -----

// Initialises the repository at the default root with the command in
// `request`, whose options are already applied.
std::optional<Error> init(Request* request) {
  if (auto error = check_key_size(request->cmd)) return error;

  std::string root;
  if (auto error = default_root(&root)) return error;

  // The config file holds the private key: what the tool creates is for the
  // user alone.
  umask(077);
  std::printf("initializing zavu repository at %s\n", root.c_str());
  if (auto error = prepare_root(root)) return error;

  Context context{};
  context.config_root = root.c_str();
  request->invoc_context = &context;
  std::printf("generating a %d-bit RSA key pair, this can take a few seconds...\n",
              request->cmd.options[0]->default_int_val);
  std::fflush(stdout);
  // The hooks in order; the first that fails ends the run.
  const Command& cmd = request->cmd;
  const bool ran = cmd.pre_run(request) != 0 && cmd.run(request) != 0 && cmd.post_run(request) != 0;
  request->invoc_context = nullptr;
  if (!ran) return Error{kFailure, "could not initialise the repository at " + root};
  std::printf("wrote %s/config\n", root.c_str());
  return std::nullopt;
}

int run_help(std::FILE* out, std::optional<std::string_view> command, int status);

int run_init(const std::vector<std::string_view>& args) {
  Request request{};
  if (zavu_cmd_zavu_init_command_new(&request.cmd) == 0) {
    zavu_cmd_zavu_init_command_free(&request.cmd);
    print_error("init", "out of memory");
    return kFailure;
  }
  bool help = false;
  std::optional<Error> error = parse_options(request.cmd, args, &help);
  if (!error && !help) error = init(&request);
  zavu_cmd_zavu_init_command_free(&request.cmd);
  // The help shows the definition's defaults, not options given before --help.
  if (!error && help) return run_help(stdout, "init", kSuccess);
  if (!error) return kSuccess;
  print_error("init", error->message);
  if (error->status == kUsage) std::fprintf(stderr, "Run 'zavu init --help' for its options.\n");
  return error->status;
}

// Prints the tool's help, or a command's help, on `out`.
int run_help(std::FILE* out, std::optional<std::string_view> command, int status) {
  Command init_cmd{};
  if (zavu_cmd_zavu_init_command_new(&init_cmd) == 0) {
    zavu_cmd_zavu_init_command_free(&init_cmd);
    print_error("", "out of memory");
    return kFailure;
  }
  if (!command) {
    print_tool_help(out, init_cmd);
  } else if (*command == "init") {
    print_command_help(out, "init", init_cmd);
  } else {
    print_error("help", "unknown command " + quoted(*command));
    status = kUsage;
  }
  zavu_cmd_zavu_init_command_free(&init_cmd);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (args.empty()) return run_help(stderr, std::nullopt, kUsage);

  const std::string_view command = args[0];
  const std::vector<std::string_view> rest(args.begin() + 1, args.end());
  if (command == "--help" || command == "-h") return run_help(stdout, std::nullopt, kSuccess);
  if (command == "help") {
    if (rest.size() > 1) {
      print_error("help", "takes at most one command name");
      return kUsage;
    }
    return run_help(stdout, rest.empty() ? std::nullopt : std::optional(rest[0]), kSuccess);
  }
  if (command == "--version") {
    std::printf("zavu %s\n", ZAVU_VERSION);
    return kSuccess;
  }
  if (command == "init") return run_init(rest);

  print_error(
      "", (command.starts_with("-") ? "unknown option " : "unknown command ") + quoted(command));
  std::fprintf(stderr, "Run 'zavu --help' for the commands.\n");
  return kUsage;
}
