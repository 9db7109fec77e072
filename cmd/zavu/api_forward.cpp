// The tool's side of the commands through the daemon's API: when the daemon
// of the repository runs, a parsed command goes to it as a request and its
// output, message and exit status are those of the daemon's run.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cmd/zavu/api_commands.h"
#include "zavu/api/client.h"
#include "zavu/commands/cli/output.h"
#include "zavu/commands/cli/parse.h"
#include "zavu/commands/cli/root.h"
#include "zavu/repo/fsrepo/fs_repo.h"

namespace {

// Commands that never go to the daemon: those that make or are the daemon,
// and those that need no repository.
bool runs_here(const Request* request) {
  const std::string path = request->command_path != nullptr ? request->command_path : "";
  if (path.empty() || path == "init" || path == "daemon" || path == "cid" ||
      path.rfind("cid ", 0) == 0) {
    return true;
  }
  if (path == "add") {
    for (int i = 0; i < request->cmd.option_count; ++i) {
      const CommandOption* o = request->cmd.options[i];
      if (std::strcmp(o->names[0], "only-hash") == 0 && o->default_bool_val != 0) return true;
    }
  }
  return false;
}

// An option's value as the command line would spell it.
std::string option_text(const CommandOption* option) {
  char text[64];
  switch (option->kind) {
    case boolean:
      return option->default_bool_val != 0 ? "true" : "false";
    case integer:
      std::snprintf(text, sizeof text, "%d", option->default_int_val);
      return text;
    case unsignedInt:
      std::snprintf(text, sizeof text, "%u", static_cast<unsigned>(option->default_uint_val));
      return text;
    case decimal:
      std::snprintf(text, sizeof text, "%.9g", static_cast<double>(option->default_float_val));
      return text;
    case str:
      return option->default_string_val != nullptr ? option->default_string_val : "";
    default:
      return "";
  }
}

struct Words {
  std::string path;                                          // "block/put"
  std::vector<std::pair<std::string, std::string>> options;  // long name, value
};

Words words_of(const Request* request) {
  Words words;
  for (const char* c = request->command_path; c != nullptr && *c != '\0'; ++c) {
    words.path += *c == ' ' ? '/' : *c;
  }
  for (int i = 0; i < request->cmd.option_count; ++i) {
    const CommandOption* o = request->cmd.options[i];
    if (o->given != 0) words.options.emplace_back(o->names[0], option_text(o));
  }
  return words;
}

struct FdSource {
  int fd;
  const char* shown;
};

long read_fd(void* cls, char* buffer, std::size_t size, OsError* opt_error) {
  auto* source = static_cast<FdSource*>(cls);
  for (;;) {
    const ssize_t n = read(source->fd, buffer, size);
    if (n >= 0) return static_cast<long>(n);
    if (errno == EINTR) continue;
    os_error_set_errno(opt_error, errno, "cannot read %s", source->shown);
    return -1;
  }
}

// One call: the request's options, `args` as its positional words and the
// bytes of `opt_body` as its input. Returns the exit status; a failure's
// reason goes into request->opt_error (usage errors flagged), for the tool to
// print as it prints a local run's.
int call_once(const ApiEndpoint& endpoint, Request* request, const Words& words,
              const std::vector<std::string>& args, FdSource* opt_body) {
  std::vector<ApiParam> params;
  for (const auto& [name, value] : words.options) params.push_back({name.c_str(), value.c_str()});
  for (const std::string& arg : args) params.push_back({"arg", arg.c_str()});
  ApiCallOptions options{words.path.c_str(),
                         params.data(),
                         params.size(),
                         nullptr,
                         opt_body != nullptr ? read_fd : nullptr,
                         opt_body};
  ApiOutcome outcome{};
  int connected = 0;
  std::FILE* out = request->out_stream != nullptr ? request->out_stream : stdout;
  if (api_call(&endpoint, &options, out, &outcome, &connected, request->opt_error) == 0) return 1;
  if (outcome.status != 0) {
    os_error_set(request->opt_error, 0, "%s", outcome.message);
    request->usage_error = outcome.status == 2 ? 1 : 0;
  }
  return outcome.status;
}

// Opens a path argument of the client to send its bytes: a regular file,
// opened without following a link and without blocking on a fifo, its type
// checked on what was opened. Returns the descriptor, or -1 with the reason.
int open_input(const char* path, OsError* opt_error) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    os_error_set_errno(opt_error, errno, "cannot open %s", path);
    return -1;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    const bool dir = S_ISDIR(st.st_mode);
    close(fd);
    os_error_set(opt_error, dir ? EISDIR : EINVAL,
                 dir ? "%s is a directory: adding a directory through the daemon needs it to "
                       "be stopped for now ('zavu add --offline' after stopping it)"
                     : "%s is not a regular file",
                 path);
    return -1;
  }
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

// Commands whose path arguments are the client's files: one request per
// path, its bytes as the body ("-" is standard input).
int forward_files(const ApiEndpoint& endpoint, Request* request, const Words& words) {
  int count = 0;
  const char* const* values = cli_argument_values(request, 0, &count);
  std::vector<std::string> paths(values, values + count);
  if (paths.empty()) paths.emplace_back("-");
  for (const std::string& p : paths) {
    FdSource source{STDIN_FILENO, "standard input"};
    if (p != "-") {
      source.fd = open_input(p.c_str(), request->opt_error);
      source.shown = p.c_str();
      if (source.fd < 0) return 1;
    }
    std::vector<std::string> args;
    if (p != "-" || count > 0) args.push_back(p);
    const int status = call_once(endpoint, request, words, args, &source);
    if (source.fd != STDIN_FILENO) close(source.fd);
    if (status != 0) return status;
  }
  return 0;
}

}  // namespace

ZavuApiForward zavu_cmd_zavu_api_forward(Request* request, const char* opt_api, int offline,
                                         int* status) {
  *status = 1;
  if (runs_here(request)) return ZAVU_API_LOCAL;
  OsError* err = request->opt_error;
  if (cli_find_root(request) == 0) return ZAVU_API_LOCAL;  // the local run says why
  const char* root = cli_repository_root(request);
  ApiEndpoint endpoint{};
  int found = 0;
  if (opt_api != nullptr) {
    const char* token = std::getenv("ZAVU_API_TOKEN");
    ApiEndpoint local{};
    if (token == nullptr && api_find_daemon(root, &local, nullptr) == 1) token = local.token;
    found = api_endpoint_from_address(opt_api, token, &endpoint, err) == 1 ? 1 : -1;
    if (found == 1 && endpoint.token[0] == '\0') {
      os_error_set(err, EACCES,
                   "--api %s: no token for that daemon: set ZAVU_API_TOKEN to its api.token",
                   opt_api);
      found = -1;
    }
  } else {
    found = api_find_daemon(root, &endpoint, err);
  }
  if (found == 0) return ZAVU_API_LOCAL;
  if (found < 0) return ZAVU_API_DONE;
  if (offline != 0) {
    if (opt_api != nullptr) {
      os_error_set(err, 0, "--offline and --api exclude each other");
      request->usage_error = 1;
      *status = 2;
      return ZAVU_API_DONE;
    }
    fs_repo_in_use(root, err);
    OsError said = err != nullptr ? *err : OsError{};
    os_error_set(err, said.errno_value, "--offline: %s: stop the daemon to work offline",
                 said.message);
    return ZAVU_API_DONE;
  }
  const Words words = words_of(request);
  if (words.path == "add" || words.path == "block/put") {
    *status = forward_files(endpoint, request, words);
    return ZAVU_API_DONE;
  }
  if (words.path == "get") {
    os_error_set(err, ENOTSUP,
                 "get through the daemon is not supported yet: stop the daemon, or use "
                 "'zavu cat'");
    return ZAVU_API_DONE;
  }
  const std::vector<std::string> args(request->argument_values,
                                      request->argument_values + request->argument_value_count);
  *status = call_once(endpoint, request, words, args, nullptr);
  return ZAVU_API_DONE;
}
