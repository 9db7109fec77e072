// `zavu bootstrap`: the config's Bootstrap list.

#include "zavu/cmd/zavu/bootstrap.h"

#include <iterator>
#include <string>
#include <vector>

#include "zavu/cmd/zavu/config.h"
#include "zavu/commands/cli/output.h"
#include "zavu/commands/cli/parse.h"
#include "zavu/commands/cli/root.h"
#include "zavu/commands/request.h"
#include "zavu/net/address.h"
#include "zavu/repo/fsrepo/fs_repo.h"

namespace {

// The list as the config holds it.
bool read_list(Request* request, std::vector<std::string>* list) {
  // Appends to list without clearing it, so callers pass an empty one. The addresses are copied
  // into strings, which stay valid after fs_repo_free.
  FSRepo repo{};
  if (cli_open_repository(request, &repo) == 0) return false;
  const BootstrapPeers& peers = repo.config.peer_addresses;
  for (int i = 0; i < peers.num_peers; ++i) {
    // Empty slots in the config's array are skipped, not treated as errors.
    if (peers.peers[i] != nullptr && peers.peers[i]->entire_string != nullptr) {
      list->push_back(peers.peers[i]->entire_string);
    }
  }
  fs_repo_free(&repo);
  return true;
}

// Writes `list` as the Bootstrap value. The addresses were read by
// net_address_parse or the config reader: no character needs escaping.
bool write_list(Request* request, const std::vector<std::string>& list) {
  // An empty list gives [], and a and b give ["a","b"]: json is longer than 1 only after the first
  // entry, which decides on the comma. The value is replaced as a whole, so callers pass the
  // complete list.
  std::string json = "[";
  for (const std::string& a : list) json += (json.size() > 1 ? ",\"" : "\"") + a + "\"";
  json += "]";
  return zavu_cmd_zavu_config_set(request, "Bootstrap", json.c_str()) == 1;
}

int list_run(Request* request) {
  std::vector<std::string> list;
  if (!read_list(request, &list)) return 0;
  for (const std::string& a : list) {
    if (cli_say(request, "%s", a.c_str()) == 0) return 0;
  }
  return 1;
}

int add_run(Request* request) {
  int count = 0;
  const char* const* words = cli_argument_values(request, 0, &count);
  std::vector<std::string> list;
  if (!read_list(request, &list)) return 0;
  std::vector<std::string> added;
  for (int i = 0; i < count; ++i) {
    NetAddress a{};
    // Every word is checked before the list is written, so one bad address among several leaves
    // the config as it was.
    if (net_address_parse(words[i], &a, request->opt_error) == 0) return 0;
    // An address can parse without a peer id or with port 0, so both are tested here.
    if (a.peer_id[0] == '\0' || a.port == 0) {
      os_error_set(request->opt_error, 0,
                   "%s: a bootstrap address names a port and the peer: "
                   "/ip4/<address>/tcp/<port>/zavu/<peer id>",
                   words[i]);
      return 0;
    }
    bool known = false;
    // Compares the exact text, so two spellings of one address count as different. As list grows
    // inside the loop, a word given twice is added once.
    for (const std::string& b : list) known |= b == words[i];
    if (!known) {
      list.push_back(words[i]);
      added.push_back(words[i]);
    }
  }
  // If every address was known, nothing is written or printed and the command succeeds. The
  // "added" lines come only after the write has worked.
  if (!added.empty() && !write_list(request, list)) return 0;
  for (const std::string& a : added) {
    if (cli_say(request, "added %s", a.c_str()) == 0) return 0;
  }
  return 1;
}

int rm_run(Request* request) {
  const bool all = request->cmd.options[0]->default_bool_val != 0;
  int count = 0;
  const char* const* words = cli_argument_values(request, 0, &count);
  // Catches both wrong uses in one test: --all with addresses is true == true, and neither of them
  // is false == false.
  if (all == (count > 0)) {
    os_error_set(request->opt_error, 0, "name the addresses to remove, or --all, not both");
    // Marks wrong usage, which zavu_cmd_zavu_api_serve turns into status 2 instead of 1.
    request->usage_error = 1;
    return 0;
  }
  std::vector<std::string> list;
  if (!read_list(request, &list)) return 0;
  std::vector<std::string> kept;
  std::vector<std::string> removed;
  for (const std::string& a : list) {
    // With --all every address starts as named, so kept stays empty and [] is written. Otherwise
    // each copy of a named address is removed, not just the first.
    bool named = all;
    for (int i = 0; i < count; ++i) named |= a == words[i];
    (named ? removed : kept).push_back(a);
  }
  // Runs before the write, so one address that is not in the list leaves the config unchanged.
  // With --all count is 0 and the loop does nothing, so an empty list is no error.
  for (int i = 0; i < count; ++i) {
    bool found = false;
    for (const std::string& a : removed) found |= a == words[i];
    if (!found) {
      os_error_set(request->opt_error, 0, "%s is not in the Bootstrap list", words[i]);
      return 0;
    }
  }
  // Written before the "removed" lines, so a failed print returns 0 although the change is already
  // saved.
  if (!write_list(request, kept)) return 0;
  for (const std::string& a : removed) {
    if (cli_say(request, "removed %s", a.c_str()) == 0) return 0;
  }
  return 1;
}

int list_new(Command* cmd) {
  return commands_command_define(cmd, "List the bootstrap peers.",
                                 "\nPrints the config's Bootstrap addresses, one a line.", list_run,
                                 0, 0);
}

int add_new(Command* cmd) {
  if (commands_command_define(cmd, "Add bootstrap peers.",
                              "\nAdds each ADDRESS (/ip4/A/tcp/P/zavu/<peer id> or the same with\n"
                              "/ip6/) to the Bootstrap list, once; the daemon dials them from its\n"
                              "next start.",
                              add_run, 1, 0) == 0) {
    return 0;
  }
  // The two 1s make the argument required and repeatable, so add_run can expect at least one word.
  return commands_argument_init(cmd->arguments[0], "address", 1, 1, "The peers' addresses");
}

int rm_new(Command* cmd) {
  if (commands_command_define(
          cmd, "Remove bootstrap peers.",
          "\nRemoves each ADDRESS from the Bootstrap list, or with --all every\n"
          "one, so that the daemon dials no one at start. An ADDRESS that is\n"
          "not in the list is an error, and then nothing is removed.",
          rm_run, 1, 1) == 0) {
    return 0;
  }
  // Optional for the parser, because --all goes without addresses; rm_run checks the combination
  // itself.
  commands_argument_init(cmd->arguments[0], "address", 0, 1, "The peers' addresses");
  return commands_command_option_define(cmd->options[0], "all", nullptr, boolean,
                                        "Remove every bootstrap peer");
}

int free_command(Command* cmd) {
  commands_command_free(cmd);
  return 1;
}

// Each row pairs a subcommand's word with the functions that build and free its Command; a row's
// word is what the user types after "bootstrap".
const CommandEntry kBootstrapCommands[] = {
    {"list", list_new, free_command},
    {"add", add_new, free_command},
    {"rm", rm_new, free_command},
};

}  // namespace

int zavu_cmd_zavu_bootstrap_command_new(Command* cmd) {
  cmd->children = kBootstrapCommands;
  // Counted from the table, so a new row needs no other change here.
  cmd->child_count = static_cast<int>(std::size(kBootstrapCommands));
  return commands_command_define(cmd, "Show or change the bootstrap peers.",
                                 "\nThe peers the daemon dials at start, and again with backoff\n"
                                 "while it has few connections: the config's Bootstrap list.",
                                 nullptr, 0, 0);
}

int zavu_cmd_zavu_bootstrap_command_free(Command* cmd) {
  commands_command_free(cmd);
  return 1;
}
