// The tool's side of the commands through the daemon's API: when the daemon
// of the repository runs, a parsed command goes to it as a request and its
// output, message and exit status are those of the daemon's run.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "cmd/zavu/api_commands.h"
#include "cmd/zavu/progress.h"
#include "commands/cli/concat.h"
#include "commands/cli/json.h"
#include "zavu/api/client.h"
#include "zavu/commands/cli/output.h"
#include "zavu/commands/cli/parse.h"
#include "zavu/commands/cli/root.h"
#include "zavu/os/tar.h"
#include "zavu/repo/fsrepo/fs_repo.h"

namespace {

// Commands that never go to the daemon: those that make or are the daemon,
// and those that need no repository.
bool runs_here(const Request* request) {
  const std::string path = request->command_path != nullptr ? request->command_path : "";
  std::string words = path;
  for (char& c : words) c = c == ' ' ? '/' : c;
  if (path.empty() || zavu_cmd_zavu_api_local_only(words.c_str()) || path == "cid" ||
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
  AddProgress* opt_progress;  // the progress line of the bytes sent
  std::uint64_t sent;
};

// Counts what was sent for the progress line, and wipes the line at the end
// of the input, before the daemon's lines come back.
void count_sent(AddProgress* opt_progress, std::uint64_t* sent, long n) {
  if (opt_progress == nullptr || n < 0) return;
  *sent += static_cast<std::uint64_t>(n);
  if (n > 0) {
    add_progress_show(opt_progress, *sent);
  } else {
    add_progress_clear(opt_progress);
  }
}

long read_fd(void* cls, char* buffer, std::size_t size, OsError* opt_error) {
  auto* source = static_cast<FdSource*>(cls);
  for (;;) {
    const ssize_t n = read(source->fd, buffer, size);
    count_sent(source->opt_progress, &source->sent, n);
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
    os_error_set_errno(opt_error, errno, "cannot add %s", path);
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

int forward_tree(const ApiEndpoint& endpoint, Request* request, const Words& words,
                 const std::string& path, AddProgress* opt_progress);

// Commands whose path arguments are the client's files: one request per
// path, its bytes as the body ("-" is standard input).
int forward_files(const ApiEndpoint& endpoint, Request* request, const Words& words) {
  int count = 0;
  const char* const* values = cli_argument_values(request, 0, &count);
  std::vector<std::string> paths(values, values + count);
  if (paths.empty()) paths.emplace_back("-");
  // The progress line, as a local add shows it on a terminal.
  bool show = words.path == "add" && isatty(STDERR_FILENO);
  for (const auto& [name, value] : words.options) {
    if ((name == "quiet" || name == "quieter" || name == "json") && value == "true") show = false;
  }
  AddProgress progress{};
  for (const std::string& p : paths) {
    FdSource source{STDIN_FILENO, "standard input", show ? &progress : nullptr, 0};
    progress = AddProgress{};
    progress.start = std::chrono::steady_clock::now();
    struct stat st {};
    if (p == "-") {
      progress.total_known = fstat(STDIN_FILENO, &st) == 0 && S_ISREG(st.st_mode);
      progress.total = progress.total_known ? static_cast<std::uint64_t>(st.st_size) : 0;
    } else if (show) {
      progress.total_known = true;
      progress.total = add_progress_total(p.c_str());
    }
    if (words.path == "add" && p != "-" && lstat(p.c_str(), &st) == 0 &&
        (S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode))) {
      const int status = forward_tree(endpoint, request, words, p, show ? &progress : nullptr);
      if (status != 0) return status;
      continue;
    }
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

// ---- trees as tar streams: `add -r` sends one, `get` receives one ----

struct TarPipe {
  int fd;
  std::atomic<bool> failed{false};
  OsError error{};
  AddProgress* opt_progress = nullptr;
  std::uint64_t sent = 0;
};

int write_pipe(void* cls, const void* data, std::size_t size) {
  const int fd = *static_cast<int*>(cls);
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return 0;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return 1;
}

int names_in(int dir_fd, const std::string& shown, std::vector<std::string>* names,
             OsError* opt_error) {
  const int fd = fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
  DIR* dir = fd >= 0 ? fdopendir(fd) : nullptr;
  if (dir == nullptr) {
    if (fd >= 0) close(fd);
    os_error_set_errno(opt_error, errno, "cannot read the directory %s", shown.c_str());
    return 0;
  }
  while (const dirent* e = readdir(dir)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
      names->emplace_back(e->d_name);
    }
  }
  closedir(dir);
  std::sort(names->begin(), names->end());
  return 1;
}

// Writes the entry `name` of the directory `dir_fd` (its path `shown`, its
// name in the stream `entry`) and everything below it.
int tar_local(int dir_fd, const char* name, const std::string& shown, const std::string& entry,
              int fd_out, int depth, OsError* opt_error) {
  struct stat st {};
  if (fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    os_error_set_errno(opt_error, errno, "cannot add %s", shown.c_str());
    return 0;
  }
  if (S_ISLNK(st.st_mode)) {
    std::vector<char> target(static_cast<std::size_t>(st.st_size) + 2);
    const ssize_t len = readlinkat(dir_fd, name, target.data(), target.size());
    if (len < 0 || static_cast<std::size_t>(len) >= target.size()) {
      os_error_set_errno(opt_error, len < 0 ? errno : EAGAIN, "cannot read the symbolic link %s",
                         shown.c_str());
      return 0;
    }
    const std::string text(target.data(), static_cast<std::size_t>(len));
    return os_tar_write_header(write_pipe, &fd_out, entry, OS_TAR_SYMLINK, 0, text.c_str(),
                               opt_error);
  }
  if (S_ISDIR(st.st_mode)) {
    if (depth >= 128) {
      os_error_set(opt_error, ELOOP, "%s: directories nest too deep", shown.c_str());
      return 0;
    }
    const int fd = openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      os_error_set_errno(opt_error, errno, "cannot open %s", shown.c_str());
      return 0;
    }
    std::vector<std::string> names;
    int ok =
        names_in(fd, shown, &names, opt_error) &&
        os_tar_write_header(write_pipe, &fd_out, entry, OS_TAR_DIRECTORY, 0, nullptr, opt_error);
    for (std::size_t i = 0; ok && i < names.size(); ++i) {
      ok = tar_local(fd, names[i].c_str(), shown + "/" + names[i], entry + "/" + names[i], fd_out,
                     depth + 1, opt_error);
    }
    close(fd);
    return ok;
  }
  if (!S_ISREG(st.st_mode)) {
    os_error_set(opt_error, EINVAL, "cannot add %s: it is %s, not a file or directory",
                 shown.c_str(),
                 S_ISFIFO(st.st_mode)   ? "a fifo"
                 : S_ISSOCK(st.st_mode) ? "a socket"
                                        : "a device");
    return 0;
  }
  const int fd = openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  struct stat opened {};
  if (fd < 0 || fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) {
    os_error_set_errno(opt_error, fd < 0 ? errno : EINVAL, "cannot add %s", shown.c_str());
    if (fd >= 0) close(fd);
    return 0;
  }
  const std::uint64_t size = static_cast<std::uint64_t>(opened.st_size);
  int ok = os_tar_write_header(write_pipe, &fd_out, entry, OS_TAR_FILE, size, nullptr, opt_error);
  std::vector<char> buffer(65536);
  std::uint64_t sent = 0;
  while (ok) {
    const ssize_t n = read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      os_error_set_errno(opt_error, errno, "cannot read %s", shown.c_str());
      ok = 0;
    } else if (n == 0) {
      break;
    } else if (sent + static_cast<std::uint64_t>(n) > size) {
      ok = 0;
    } else {
      sent += static_cast<std::uint64_t>(n);
      if (write_pipe(&fd_out, buffer.data(), static_cast<std::size_t>(n)) == 0) {
        os_error_set_errno(opt_error, errno, "cannot send %s", shown.c_str());
        ok = 0;
      }
    }
  }
  struct stat after {};
  if ((ok || sent != size) &&
      (sent != size || fstat(fd, &after) != 0 || after.st_mtim.tv_sec != opened.st_mtim.tv_sec ||
       after.st_mtim.tv_nsec != opened.st_mtim.tv_nsec)) {
    os_error_set(opt_error, EAGAIN,
                 "cannot add %s: it changed while it was read: add it again when it is no "
                 "longer written",
                 shown.c_str());
    ok = 0;
  }
  close(fd);
  return ok && os_tar_write_padding(write_pipe, &fd_out, size, opt_error);
}

// The body source of a tree: what the walking thread wrote into the pipe; a
// failed walk fails the body, so the daemon never takes a part for the whole.
long read_tar_pipe(void* cls, char* buffer, std::size_t size, OsError* opt_error) {
  auto* pipe = static_cast<TarPipe*>(cls);
  for (;;) {
    const ssize_t n = read(pipe->fd, buffer, size);
    if (n < 0 && errno == EINTR) continue;
    count_sent(pipe->opt_progress, &pipe->sent, n);
    if (n > 0) return static_cast<long>(n);
    if (n == 0 && !pipe->failed.load()) return 0;
    if (opt_error != nullptr) *opt_error = pipe->error;
    return -1;
  }
}

// The name a tree is shown by: its path's last name.
std::string last_name(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  const std::size_t slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

// Sends the tree at `path` as a tar body of one call.
int forward_tree(const ApiEndpoint& endpoint, Request* request, const Words& words,
                 const std::string& path, AddProgress* opt_progress) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    os_error_set_errno(request->opt_error, errno, "cannot make a pipe");
    return 1;
  }
  TarPipe source;
  source.fd = fds[0];
  source.opt_progress = opt_progress;
  const std::string name = last_name(path);
  std::thread walker([&] {
    int out = fds[1];
    const bool ok = tar_local(AT_FDCWD, path.c_str(), path, name, out, 0, &source.error) &&
                    os_tar_write_end(write_pipe, &out, &source.error);
    if (!ok) source.failed.store(true);
    close(fds[1]);
  });
  std::vector<ApiParam> params;
  for (const auto& [key, value] : words.options) params.push_back({key.c_str(), value.c_str()});
  params.push_back({"arg", path.c_str()});
  ApiCallOptions options{words.path.c_str(),  params.data(), params.size(),
                         "application/x-tar", read_tar_pipe, &source};
  ApiOutcome outcome{};
  std::FILE* out = request->out_stream != nullptr ? request->out_stream : stdout;
  const int called = api_call(&endpoint, &options, out, &outcome, nullptr, request->opt_error);
  close(fds[0]);  // a walker still writing gets EPIPE and ends
  walker.join();
  if (source.failed.load() && request->opt_error != nullptr) *request->opt_error = source.error;
  if (called == 0 || source.failed.load()) return 1;
  if (outcome.status != 0) {
    os_error_set(request->opt_error, 0, "%s", outcome.message);
    request->usage_error = outcome.status == 2 ? 1 : 0;
  }
  return outcome.status;
}

struct TarSink {
  int fd;
};

long read_fd_plain(void* cls, void* buffer, std::size_t size) {
  const int fd = static_cast<TarSink*>(cls)->fd;
  for (;;) {
    const ssize_t n = read(fd, buffer, size);
    if (n < 0 && errno == EINTR) continue;
    return static_cast<long>(n);
  }
}

// A reason of the tar extraction names an entry by its path in the stream,
// which begins with `top`; it names OUT as typed instead ("x/sub/f", not
// "top/sub/f"), as a local get does.
void name_out(OsError* opt_error, const std::string& top, const std::string& out) {
  if (opt_error == nullptr || top.empty()) return;
  std::string reason = opt_error->message;
  std::size_t at = reason.rfind(cli_concat({" ", top}), reason.find(": "));
  if (at != std::string::npos) {
    at += 1;
  } else if (reason.starts_with(top)) {
    at = 0;
  } else {
    return;
  }
  const char after = at + top.size() < reason.size() ? reason[at + top.size()] : '\0';
  if (after != '/' && after != ':') return;
  reason.replace(at, top.size(), out);
  os_error_set(opt_error, opt_error->errno_value, "%s", reason.c_str());
}

// `get` through the daemon: its tar stream written under a temporary
// directory beside OUT, then moved to OUT, which must not exist; nothing is
// left behind when it fails.
int forward_get(const ApiEndpoint& endpoint, Request* request, const Words& words) {
  OsError* err = request->opt_error;
  std::string given;  // OUT as typed, which the messages name as a local get does
  for (const auto& [key, value] : words.options) {
    if (key == "output") given = value;
  }
  std::string out_path = given;
  while (out_path.size() > 1 && out_path.back() == '/') out_path.pop_back();
  const std::size_t slash = out_path.rfind('/');
  const std::string parent = out_path.empty() || slash == std::string::npos
                                 ? "."
                                 : (slash == 0 ? "/" : out_path.substr(0, slash));
  const std::string name = last_name(out_path);
  if (!given.empty() && (name.empty() || name == "." || name == ".." || name == "/")) {
    os_error_set(err, EINVAL, "cannot write to %s: name a new file or directory", given.c_str());
    return 1;
  }
  struct stat st {};
  if (!given.empty() && fstatat(AT_FDCWD, given.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    os_error_set(err, EEXIST, "%s already exists: it is not replaced", given.c_str());
    return 1;
  }
  const int parent_fd = open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (parent_fd < 0) {
    os_error_set_errno(err, errno, "cannot open %s", parent.c_str());
    return 1;
  }
  std::string staging = parent + "/.zavu-get-XXXXXX";
  if (mkdtemp(staging.data()) == nullptr) {
    os_error_set_errno(err, errno, "cannot write in %s", parent.c_str());
    close(parent_fd);
    return 1;
  }
  const std::string staging_name = last_name(staging);
  const int staging_fd =
      openat(parent_fd, staging_name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  int fds[2];
  if (staging_fd < 0 || pipe2(fds, O_CLOEXEC) != 0) {
    os_error_set_errno(err, errno, "cannot write in %s", parent.c_str());
    if (staging_fd >= 0) close(staging_fd);
    os_tar_remove(parent_fd, staging_name.c_str());
    close(parent_fd);
    return 1;
  }
  // The top entry keeps the name the daemon gave it (the default OUT) unless
  // OUT was named.
  std::string top = out_path.empty() ? std::string() : last_name(out_path);
  OsError extract_error{};
  int extracted = 0;
  std::string made_name;
  std::thread writer([&] {
    TarSink sink{fds[0]};
    // The name is learnt from the stream's first entry when OUT was not named.
    extracted = os_tar_extract(read_fd_plain, &sink, staging_fd,
                               top.empty() ? nullptr : top.c_str(), &extract_error);
    // Whatever the daemon still sends is read and dropped.
    char drain[4096];
    while (read(fds[0], drain, sizeof drain) > 0) {
    }
    close(fds[0]);
  });
  std::FILE* stream = fdopen(fds[1], "w");
  const std::vector<std::string> args(request->argument_values,
                                      request->argument_values + request->argument_value_count);
  std::vector<ApiParam> params;
  for (const auto& [key, value] : words.options) params.push_back({key.c_str(), value.c_str()});
  for (const std::string& arg : args) params.push_back({"arg", arg.c_str()});
  ApiCallOptions options{
      words.path.c_str(), params.data(), params.size(), nullptr, nullptr, nullptr};
  ApiOutcome outcome{};
  const int called =
      stream != nullptr && api_call(&endpoint, &options, stream, &outcome, nullptr, err);
  if (stream != nullptr) {
    std::fclose(stream);
  } else {
    close(fds[1]);
  }
  writer.join();
  int status = 1;
  if (called == 0) {
    // api_call said why.
  } else if (outcome.status != 0) {
    os_error_set(err, 0, "%s", outcome.message);
    request->usage_error = outcome.status == 2 ? 1 : 0;
    status = outcome.status;
  } else if (extracted == 0) {
    if (err != nullptr) *err = extract_error;
    if (!given.empty()) name_out(err, top, given);
  } else {
    std::vector<std::string> names;
    names_in(staging_fd, staging, &names, nullptr);
    made_name = names.size() == 1 ? names[0] : std::string();
    const std::string final_name = top.empty() ? made_name : top;
    const std::string shown = given.empty() ? made_name : given;
    if (made_name.empty()) {
      os_error_set(err, EPROTO, "the daemon sent no tree");
    } else if (renameat2(staging_fd, made_name.c_str(), parent_fd, final_name.c_str(),
                         RENAME_NOREPLACE) != 0) {
      os_error_set_errno(
          err, errno, errno == EEXIST ? "%s already exists: it is not replaced" : "cannot write %s",
          shown.c_str());
    } else {
      const int said = cli_json_wanted(request) ? cli_json_say(request, {{"Wrote", shown}})
                                                : cli_say(request, "wrote %s", shown.c_str());
      status = said == 1 ? 0 : 1;
    }
  }
  close(staging_fd);
  os_tar_remove(parent_fd, staging_name.c_str());
  close(parent_fd);
  return status;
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
  Words words = words_of(request);
  if (offline != 0) {
    if (opt_api != nullptr) {
      os_error_set(err, 0, "--offline and --api exclude each other");
      request->usage_error = 1;
      *status = 2;
      return ZAVU_API_DONE;
    }
    // A command that would fetch reads the daemon's store alone; the others
    // need the repository the daemon holds.
    if (zavu_cmd_zavu_api_fetches(words.path.c_str()) == 0) {
      fs_repo_in_use(root, err);
      OsError said = err != nullptr ? *err : OsError{};
      os_error_set(err, said.errno_value, "--offline: %s: stop the daemon to work offline",
                   said.message);
      return ZAVU_API_DONE;
    }
    words.options.emplace_back(ZAVU_API_OFFLINE, "true");
  }
  if (words.path == "add" || words.path == "block/put") {
    *status = forward_files(endpoint, request, words);
    return ZAVU_API_DONE;
  }
  // `get -o -` is answered with the bytes for standard output, as cat is.
  const bool to_stdout = std::any_of(words.options.begin(), words.options.end(), [](const auto& o) {
    return o.first == "output" && o.second == "-";
  });
  if (words.path == "get" && !to_stdout) {
    *status = forward_get(endpoint, request, words);
    return ZAVU_API_DONE;
  }
  const std::vector<std::string> args(request->argument_values,
                                      request->argument_values + request->argument_value_count);
  *status = call_once(endpoint, request, words, args, nullptr);
  return ZAVU_API_DONE;
}
