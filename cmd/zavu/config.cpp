/*
 * Prints or changes one value of a repository's config by its dotted key, or prints the whole
 * config. Reading and changing share a path: the config is written out as text without the private
 * key, parsed as JSON and searched for the key. A change first checks the key and the value, then
 * takes the lock, opens the repository, edits the JSON and parses it back into a config with the
 * stored identity. Only when that config passes its checks is the file written, so an earlier
 * refusal leaves it as it was.
 */
#include "zavu/cmd/zavu/config.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "repo/config/json_syntax.h"
#include "zavu/commands/cli/output.h"
#include "zavu/commands/cli/parse.h"
#include "zavu/commands/cli/root.h"
#include "zavu/commands/context.h"
#include "zavu/os/utf8.h"
#include "zavu/repo/config/reader.h"
#include "zavu/repo/fsrepo/fs_repo.h"

namespace {

using Json = nlohmann::ordered_json;

constexpr const char* kTagline = "Show or change the node's config.";
constexpr const char* kLongHelp =
    "\nWith a KEY, prints its value: a text as it is, anything else as JSON.\n"
    "KEY is a dotted path into the config, such as Datastore.StorageMax,\n"
    "Addresses.Gateway or Bootstrap. With a KEY and a VALUE, sets the value:\n"
    "a text, or with --json any JSON value, with --bool true or false. The\n"
    "value must have the type of the key, and the keys under Identity cannot\n"
    "be set. 'zavu config show' prints the whole config, the private key left\n"
    "out.\n"
    "\n"
    "    zavu config Datastore.StorageMax 20GB\n"
    "    zavu config --json Discovery.MDNS.Interval 30\n"
    "    zavu config --bool Gateway.Writable true";

constexpr const char* kShowTagline = "Print the whole config, the private key left out.";

// How long an editor waits for another command that holds the lock.
constexpr int kLockWaitMs = 2000;

const CommandEntry kConfigCommands[] = {
    {"show", zavu_cmd_zavu_config_show_command_new, zavu_cmd_zavu_config_show_command_free},
};

// The config as `config show` prints it, without its final line break.
bool shown_text(const RepoConfig& config, std::string* text, OsError* err) {
  char* buffer = nullptr;
  std::size_t size = 0;
  std::FILE* out = open_memstream(&buffer, &size);
  if (out == nullptr) {
    os_error_set_errno(err, errno, "cannot show the config");
    return false;
  }
  const int written = repo_config_write_shown_config(out, &config, err);
  // The buffer and size of a memory stream are settled by fclose, so it comes before they are
  // read, and the buffer must be freed even when writing failed. A failed close is reported only
  // if the writer succeeded, which keeps the writer's own reason.
  const bool closed = std::fclose(out) == 0;
  if (written == 1 && closed) text->assign(buffer, size);
  std::free(buffer);
  if (written == 1 && !closed) os_error_set(err, ENOMEM, "cannot show the config: out of memory");
  return written == 1 && closed;
}

// The member of `doc` that the dotted `key` names, or null.
Json* find_key(Json& doc, std::string_view key) {
  // Takes one name per turn. For "Datastore.StorageMax" the dot is at 9, so "Datastore" is entered
  // and 10 characters are dropped; then no dot is left and the member "StorageMax" is returned.
  // contains is asked first because operator[] would insert a missing name. An empty name, as in
  // "A..B" or "A.", finds nothing.
  Json* at = &doc;
  while (true) {
    const std::size_t dot = key.find('.');
    const std::string name(key.substr(0, dot));
    if (name.empty() || !at->is_object() || !at->contains(name)) return nullptr;
    at = &(*at)[name];
    if (dot == std::string_view::npos) return at;
    key.remove_prefix(dot + 1);
  }
}

// The dot in the prefix keeps a key such as "IdentityX" out of the match, while "Identity" and the
// keys below it are caught.
bool is_identity(std::string_view key) { return key == "Identity" || key.starts_with("Identity."); }

bool get_value(Request* request, const char* key) {
  OsError* err = request->opt_error;
  // Answered by name, because the text searched below leaves the private key out. The repository
  // is looked up first since the message names its root.
  if (std::strcmp(key, "Identity.PrivKey") == 0) {
    if (cli_find_repository(request) == 0) return false;
    os_error_set(err, 0, "%s is not shown: it is the node's private key, kept in %s/config", key,
                 cli_repository_root(request));
    return false;
  }
  FSRepo repo{};
  if (cli_open_repository(request, &repo) == 0) return false;
  std::string text;
  const bool shown = shown_text(repo.config, &text, err);
  fs_repo_free(&repo);
  if (!shown) return false;
  Json doc = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  const Json* value = doc.is_discarded() ? nullptr : find_key(doc, key);
  const char* by_default = repo_config_optional_default(key);
  // The default answers only for an optional key that the config text lacks; a value found there
  // wins.
  if (value == nullptr && by_default != nullptr) {
    return cli_write_line(request, by_default, std::strlen(by_default)) == 1;
  }
  if (value == nullptr) {
    os_error_set(err, 0, "%s: no such key", key);
    return false;
  }
  // A text is printed without quotes, 20GB and not "20GB". Other values go through dump, which
  // puts an object or a list on one line.
  const std::string shown_value = value->is_string() ? value->get<std::string>() : value->dump();
  return cli_write_line(request, shown_value.data(), shown_value.size()) == 1;
}

// The value to set, from the command line and the option given.
bool new_value(Request* request, const char* key, const char* given, bool as_json, bool as_bool,
               Json* value) {
  if (as_bool) {
    if (std::strcmp(given, "true") != 0 && std::strcmp(given, "false") != 0) {
      return cli_usage_error(request, "option --bool takes true or false, not '%s'", given) != 0;
    }
    *value = std::strcmp(given, "true") == 0;
    return true;
  }
  // Without an option the argument is text whatever it looks like: 30 becomes the string "30", so
  // a key that holds a number needs --json.
  if (!as_json) {
    // The config is JSON text, which must be UTF-8.
    if (os_utf8_valid(given, std::strlen(given)) == 0) {
      os_error_set(request->opt_error, 0, "%s: the value is not valid UTF-8", key);
      return false;
    }
    *value = given;
    return true;
  }
  OsError* err = request->opt_error;
  // Checked first because Json::parse throws on bad input, and so that the message can name the
  // key.
  if (repo_config_check_json_syntax(given, std::strlen(given), err) == 0) {
    os_error_prefix(err, "%s: the value given with --json", key);
    return false;
  }
  *value = Json::parse(given);
  return true;
}

// An address the edit brings in must be one the node can listen on, and a
// header one the gateway sends: said now, not when the daemon starts.
// Values the file already held are left to the commands that use them.
bool changes_are_usable(const RepoConfig& old, const RepoConfig& updated, OsError* err) {
  // An unchanged address passes before it is parsed, which is what leaves old values alone. On a
  // refusal the key is put in front of the parser's reason.
  const auto usable_address = [err](const char* key, const char* before, const char* after) {
    ListenAddress address{};
    if (std::strcmp(before, after) == 0 ||
        repo_config_listen_address_parse(after, &address, err) == 1) {
      return true;
    }
    os_error_prefix(err, "%s", key);
    return false;
  };
  if (!usable_address("Addresses.API", old.addresses.api, updated.addresses.api) ||
      !usable_address("Addresses.Gateway", old.addresses.gateway, updated.addresses.gateway)) {
    return false;
  }
  const SwarmAddresses& swarm = updated.addresses.swarm;
  for (int i = 0; i < swarm.num_addresses; ++i) {
    const std::string key = "Addresses.Swarm[" + std::to_string(i) + "]";
    // Entries are compared by position. With two old addresses and three new ones, index 2 has no
    // counterpart and is compared with "", so a new address there gets parsed.
    const char* before =
        i < old.addresses.swarm.num_addresses ? old.addresses.swarm.addresses[i] : "";
    if (!usable_address(key.c_str(), before, swarm.addresses[i])) return false;
  }
  const HTTPHeaders& headers = updated.gateway.http_headers;
  const HTTPHeaders& held = old.gateway.http_headers;
  for (int i = 0; i < headers.num_elements; ++i) {
    const char* name = headers.headers[i]->header;
    bool was_held = false;
    for (int j = 0; j < held.num_elements; ++j) {
      // Only the name counts as held; a new value under a name the config already had is not
      // questioned.
      was_held = was_held || std::strcmp(held.headers[j]->header, name) == 0;
    }
    if (!was_held && repo_config_gateway_header_is_own(name) == 1) {
      os_error_set(err, 0, "Gateway.HTTPHeaders.%s: the gateway sets this header itself", name);
      return false;
    }
  }
  return true;
}

// Sets the value under the lock; the lock's holder is released by the caller.
bool set_locked(Request* request, const char* root, const char* key, const Json& value) {
  OsError* err = request->opt_error;
  FSRepo repo{};
  // Opened only now, with the lock held, so that the edit is made to what the file holds at this
  // moment and does not undo a change another command has just written.
  if (fs_repo_open(root, &repo, err) == 0) return false;
  bool ok = false;
  do {
    std::string text;
    if (!shown_text(repo.config, &text, err)) break;
    Json doc = Json::parse(text, nullptr, /*allow_exceptions=*/false);
    Json* target = doc.is_discarded() ? nullptr : find_key(doc, key);
    if (target == nullptr && !doc.is_discarded() && repo_config_optional_default(key) != nullptr) {
      // An optional key the file leaves out: added where it belongs, with
      // the optional sections it sits in (Swarm.ConnMgr).
      std::string_view dotted(key);
      Json* at = &doc;
      while (at != nullptr && at->is_object()) {
        const std::size_t dot = dotted.find('.');
        // operator[] adds a missing name as null, which becomes an object if more names follow.
        // For "Swarm.ConnMgr.X" in a config without ConnMgr, "ConnMgr" is added as an object and
        // "X" as a null, which the value then replaces.
        at = &(*at)[std::string(dotted.substr(0, dot))];
        if (dot == std::string_view::npos) break;
        if (at->is_null()) *at = Json::object();
        dotted.remove_prefix(dot + 1);
      }
      target = at;
    }
    if (target == nullptr) {
      os_error_set(err, 0, "%s: no such key", key);
      break;
    }
    *target = value;
    const std::string changed = doc.dump(1);
    RepoConfig updated;
    std::memset(&updated, 0, sizeof updated);
    // The edited text must parse as a whole config before anything is written, so a refused value
    // leaves the file untouched. The identity is handed over from the opened repository because
    // the text lacks the private key, which the written file would otherwise lose.
    if (repo_config_parse_config_text_with_identity(changed.data(), changed.size(),
                                                    &repo.config.identity, &updated, err) != 1) {
      break;
    }
    // A limit the block store could not read would stop every store command.
    std::uint64_t storage_max = 0;
    if (repo_config_datastore_storage_max(updated.datastore.storage_max, &storage_max, err) != 1 ||
        !changes_are_usable(repo.config, updated, err)) {
      repo_config_free(&updated);
      break;
    }
    char* config_file = nullptr;
    if (repo_config_get_file_name(root, &config_file) == 0) {
      os_error_set(err, ENOMEM, "cannot write the config of %s: out of memory", root);
    } else if (repo_config_write_config_file(config_file, &updated, err) != 1) {
      // The reason says what failed ("cannot write <root>/config: No space
      // left on device"); the old file is as it was.
    } else {
      ok = true;
    }
    std::free(config_file);
    repo_config_free(&updated);
  } while (false);
  fs_repo_free(&repo);
  return ok;
}

bool set_value(Request* request, const char* key, const char* given, bool as_json, bool as_bool) {
  OsError* err = request->opt_error;
  // The root must be a repository before its lock file is made.
  if (cli_find_repository(request) == 0) return false;
  const char* root = cli_repository_root(request);
  if (is_identity(key)) {
    os_error_set(err, 0,
                 "%s cannot be set: the identity is the node's key pair, made by 'zavu init'", key);
    return false;
  }
  Json value;
  // Built before the lock is taken, so a malformed value is refused at once, without waiting for
  // another command.
  if (!new_value(request, key, given, as_json, as_bool, &value)) return false;
  OsLock lock{};
  // The daemon, which edits for a client of its API, holds the lock already.
  const bool held = request->invoc_context != nullptr && request->invoc_context->repo_lock_held;
  // When the lock is already held nothing is taken here and lock stays zeroed. Otherwise an edit
  // that cannot get it within 2000 ms ends here, before the config is read.
  if (!held && fs_repo_lock(root, "zavu config", kLockWaitMs, &lock, err) == 0) return false;
  const bool ok = set_locked(request, root, key, value);
  os_lock_release(&lock);
  return ok;
}

}  // namespace

// For callers with a key and a value at hand instead of a command line. The value is JSON, so a
// text comes with its quotes, "20GB" and not 20GB. The identity rule, the lock and the checks are
// those of the command.
int zavu_cmd_zavu_config_set(Request* request, const char* key, const char* json_text) {
  return set_value(request, key, json_text, true, false) ? 1 : 0;
}

// The command has a child, show, and also runs by itself. config_run reads --json from slot 0 and
// --bool from slot 1, so their order matters. The second argument is optional, since its absence
// is what asks for printing.
int zavu_cmd_zavu_config_command_new(Command* cmd) {
  cmd->children = kConfigCommands;
  cmd->child_count = static_cast<int>(std::size(kConfigCommands));
  if (commands_command_define(cmd, kTagline, kLongHelp, config_run, 2, 2) == 0) return 0;
  if (commands_argument_string_init(cmd->arguments[0], "key", 1, 0,
                                    "The dotted path of a value: Datastore.StorageMax") == 0 ||
      commands_argument_string_init(cmd->arguments[1], "value", 0, 0,
                                    "The value to set; without it the value is printed") == 0) {
    return 0;
  }
  if (commands_command_option_define(cmd->options[0], "json", nullptr, boolean,
                                     "Take the value as JSON") == 0 ||
      commands_command_option_define(cmd->options[1], "bool", nullptr, boolean,
                                     "Take the value as true or false") == 0) {
    return 0;
  }
  return 1;
}

int zavu_cmd_zavu_config_command_free(Command* cmd) {
  commands_command_free(cmd);
  return 1;
}

int zavu_cmd_zavu_config_show_command_new(Command* cmd) {
  if (commands_command_define(
          cmd, kShowTagline,
          "\nPrints the config in the layout of its file, with \"(left out)\" for the\n"
          "private key.",
          config_show_run, 0, 0) == 0) {
    return 0;
  }
  return 1;
}

int zavu_cmd_zavu_config_show_command_free(Command* cmd) {
  commands_command_free(cmd);
  return 1;
}

int config_run(Request* request) {
  int count = 0;
  const char* const* keys = cli_argument_values(request, 0, &count);
  // The next call writes count again, so the key is picked before it.
  const char* key = count > 0 ? keys[0] : nullptr;
  const char* const* values = cli_argument_values(request, 1, &count);
  const char* given = count > 0 ? values[0] : nullptr;
  const bool as_json = request->cmd.options[0]->default_bool_val != 0;
  const bool as_bool = request->cmd.options[1]->default_bool_val != 0;
  if (key == nullptr) return cli_usage_error(request, "a KEY is needed");
  if (as_json && as_bool) {
    return cli_usage_error(request, "options --json and --bool exclude each other");
  }
  // Without a VALUE the command prints, where neither option has a meaning, so the pairing is
  // refused and not silently ignored.
  if (given == nullptr && (as_json || as_bool)) {
    return cli_usage_error(request, "option --%s goes with a VALUE to set",
                           as_json ? "json" : "bool");
  }
  try {
    // An empty VALUE is still a VALUE: the pointer is not null, so it goes to set_value.
    const bool ok = given == nullptr ? get_value(request, key)
                                     : set_value(request, key, given, as_json, as_bool);
    return ok ? 1 : 0;
  } catch (const std::exception& e) {
    // The JSON library's refusals and a failed allocation: a reason, not an
    // abort.
    os_error_set(request->opt_error, 0, "%s: %s", key, e.what());
    return 0;
  }
}

int config_show_run(Request* request) {
  OsError* err = request->opt_error;
  FSRepo repo{};
  if (cli_open_repository(request, &repo) == 0) return 0;
  std::string text;
  const bool shown = shown_text(repo.config, &text, err);
  // text is a copy of its own, so the repository is released before printing, whether or not the
  // config could be shown.
  fs_repo_free(&repo);
  return shown && cli_write_line(request, text.data(), text.size()) == 1 ? 1 : 0;
}
