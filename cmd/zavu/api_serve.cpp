// The daemon's side of the commands through its API: each request is parsed
// and run as the same words on the command line would be, on the daemon's
// store, with the request body as input and the response as output.

#include <cstdio>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/zavu/api_commands.h"
#include "zavu/commands/cli/help.h"
#include "zavu/commands/cli/parse.h"
#include "zavu/commands/context.h"
#include "zavu/os/error.h"

namespace {

// Cuts at each slash: "pin/add" gives "pin" and "add", and "a//b" keeps an empty word in the
// middle. An empty path gives no words, and a trailing slash adds none, since the loop ends when
// nothing is left.
std::vector<std::string> split_path(std::string_view path) {
  std::vector<std::string> words;
  while (!path.empty()) {
    const std::size_t slash = path.find('/');
    words.emplace_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return words;
}

// What a command needs of the collection lock.
enum class Collecting { none, shared, alone };

// repo/gc excludes the three adding commands, which may overlap one another. Other paths take no
// lock and can run during a collection.
Collecting collecting_of(const std::string& path) {
  if (path == "repo/gc") return Collecting::alone;
  if (path == "add" || path == "pin/add" || path == "block/put") return Collecting::shared;
  return Collecting::none;
}

// Commands whose output is bulk bytes are buffered in large pieces; the
// others' lines go out as they are written.
bool bulk_output(const std::string& path) {
  return path == "cat" || path == "get" || path == "block/get";
}

// snprintf cuts a message that is longer than the outcome's buffer and still ends it with a null
// byte.
void set_outcome(ApiOutcome* outcome, int status, const char* message) {
  outcome->status = status;
  std::snprintf(outcome->message, sizeof outcome->message, "%s", message);
}

}  // namespace

int zavu_cmd_zavu_api_local_only(const char* command_path) {
  const std::string path(command_path);
  return path == "init" || path == "daemon" || path == "repo/repair" ||
         path.rfind("init/", 0) == 0 || path.rfind("daemon/", 0) == 0;
}

int zavu_cmd_zavu_api_fetches(const char* command_path) {
  const std::string path(command_path);
  return path == "cat" || path == "get" || path == "ls" || path == "pin/add" || path == "block/get";
}

// Walks the command tree one word at a time and returns 1 only if the last word names a command
// with a run hook. An unknown word, an empty path or a local-only command gives 0.
int zavu_cmd_zavu_api_route(void* host, const char* command_path) {
  const auto* api = static_cast<const ZavuApiHost*>(host);
  const std::vector<std::string> words = split_path(command_path);
  if (words.empty() || zavu_cmd_zavu_api_local_only(command_path)) return 0;
  Command tool{};
  if (api->tool->command_new(&tool) == 0) {
    api->tool->command_free(&tool);
    return 0;
  }
  // Read before the free, but the table is used after it, so a command's children must outlive the
  // Command, as a static array does.
  const CommandEntry* table = tool.children;
  int table_cnt = tool.child_count;
  api->tool->command_free(&tool);
  bool runs = false;
  for (const std::string& word : words) {
    const CommandEntry* found = nullptr;
    for (int i = 0; table != nullptr && i < table_cnt; ++i) {
      if (word == table[i].name) found = &table[i];
    }
    if (found == nullptr) return 0;
    Command cmd{};
    const int made = found->command_new(&cmd);
    table = cmd.children;
    table_cnt = cmd.child_count;
    // Overwritten for each word, so only the last one decides.
    runs = made != 0 && cmd.run != nullptr;
    found->command_free(&cmd);
    if (made == 0) return 0;
  }
  return runs ? 1 : 0;
}

void zavu_cmd_zavu_api_serve(void* host, const ApiRequest* api_request, std::FILE* body,
                             std::FILE* out, ApiOutcome* outcome) {
  auto* api = static_cast<ZavuApiHost*>(host);
  const std::string path(api_request->command_path);
  std::vector<std::string> words = split_path(path);
  std::vector<std::string> arguments;
  bool offline = false;
  for (std::size_t i = 0; i < api_request->param_cnt; ++i) {
    const ApiParam& param = api_request->params[i];
    if (std::strcmp(param.key, ZAVU_API_OFFLINE) == 0) {
      offline = std::strcmp(param.value, "true") == 0;
    } else if (std::strcmp(param.key, "arg") == 0) {
      arguments.emplace_back(param.value);
    } else {
      words.push_back(std::string("--") + param.key + "=" + param.value);
    }
  }
  if (offline && zavu_cmd_zavu_api_fetches(api_request->command_path) == 0) {
    set_outcome(outcome, 2,
                "offline=true is for the commands that fetch from peers: cat, get, ls, pin "
                "add and block get");
    return;
  }
  // For block/put with format=raw and arg=x the words become: block put --format=raw -- x. The
  // "--" ends the options, so an argument that begins with a dash stays an argument.
  words.emplace_back("--");
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<const char*> params;
  // The pointers stay valid only while words is unchanged, so this follows the last insertion. The
  // null entry ends the list.
  for (const std::string& word : words) params.push_back(word.c_str());
  params.push_back(nullptr);

  // setvbuf has to come before any other operation on the stream, hence before the command can
  // write.
  if (bulk_output(path)) {
    std::setvbuf(out, nullptr, _IOFBF, 262144);
  } else {
    std::setvbuf(out, nullptr, _IOLBF, 4096);
  }

  Context context{};
  context.config_root = api->root.c_str();
  context.opt_shared_store = api->store;
  context.opt_net_host = api->net;
  // Offline, the command reads the store alone: nothing is fetched.
  context.opt_exchange = offline ? nullptr : api->exchange;
  context.opt_listen_addrs = api->listen_addrs.c_str();
  // Makes block put take its bytes from the request body instead of opening the named file on the
  // daemon's side.
  context.remote = 1;
  context.repo_lock_held = 1;
  context.opt_remote_type = api_request->opt_content_type;
  OsError error{};
  Request request{};
  request.invoc_context = &context;
  request.out_stream = out;
  request.opt_error = &error;

  // Both start unlocked and at most one is taken. It is held until return, so it covers the parse,
  // the run and cli_request_free.
  std::shared_lock<std::shared_mutex> shared(api->collecting, std::defer_lock);
  std::unique_lock<std::shared_mutex> alone(api->collecting, std::defer_lock);
  switch (collecting_of(path)) {
    case Collecting::shared:
      shared.lock();
      break;
    case Collecting::alone:
      alone.lock();
      break;
    case Collecting::none:
      break;
  }

  int status = 1;
  switch (cli_parse(params.data(), body, api->tool, &request)) {
    case CLI_PARSE_RUN:
      // A hook result other than 1 is a failure, and usage_error then picks 2 over 1: bootstrap rm
      // with neither an address nor --all ends as 2.
      status = cli_run_hooks(&request) == 1 ? 0 : request.usage_error != 0 ? 2 : 1;
      break;
    case CLI_PARSE_HELP:
      status = cli_help_print(out, api->tool->name, request.command_path, &request.cmd, &error) == 1
                   ? 0
                   : 1;
      break;
    case CLI_PARSE_USAGE:
    case CLI_PARSE_NO_SUBCOMMAND:
      status = 2;
      break;
    default:
      status = 1;
      break;
  }
  if (status == 0) {
    set_outcome(outcome, 0, "");
  } else {
    set_outcome(outcome, status,
                error.message[0] != '\0' ? error.message : "failed (no reason was given)");
  }
  cli_request_free(&request);
}
