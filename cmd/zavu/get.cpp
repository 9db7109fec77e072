// `zavu get`: a file or a directory tree out of the store.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include "cmd/zavu/graph_common.h"
#include "commands/cli/json.h"
#include "zavu/cmd/zavu/graph_commands.h"
#include "zavu/commands/cli/output.h"
#include "zavu/commands/context.h"
#include "zavu/filegraph/export.h"
#include "zavu/filegraph/reader.h"
#include "zavu/os/tar.h"

namespace {

int write_stream(void* cls, const void* data, std::size_t size) {
  return size == 0 || std::fwrite(data, 1, size, static_cast<std::FILE*>(cls)) == size ? 1 : 0;
}

// For a client of the daemon's API the tree goes out as a tar stream, which
// the client writes under its OUT (its top entry named as OUT would be by
// default); the client says what it wrote.
int get_remote(Request* request, const FilegraphStore* store, const CidBinary* cid,
               const std::string& name) {
  if (request->out_stream == nullptr) return 1;
  return filegraph_export_tar(store, cid, name.c_str(), write_stream, request->out_stream,
                              request->opt_error);
}

// The name `get` gives its output by default: the last name of the path
// after the CID, or the CID.
std::string default_name(Request* request, const char* given, const CidBinary* cid) {
  CidBinary root{};
  std::string path;
  if (graph_parse_cid_path(request, given, &root, &path) == 0) return cid_binary_text(cid).text;
  while (!path.empty() && path.back() == '/') path.pop_back();
  const std::size_t slash = path.rfind('/');
  return path.empty() ? cid_binary_text(cid).text
                      : path.substr(slash == std::string::npos ? 0 : slash + 1);
}

// `get -o -`: a file's bytes, or a tar stream of a directory or link, to
// standard output.
int get_to_stdout(Request* request, const FilegraphStore* store, const CidBinary* cid,
                  const std::string& name) {
  if (request->out_stream == nullptr) return 1;
  FilegraphLoaded root{};
  const int loaded = filegraph_load(store, cid, &root, request->opt_error);
  const int kind = root.block.kind;
  filegraph_loaded_free(&root);
  if (loaded == 0) return 0;
  if (kind == FILEGRAPH_KIND_FILE) return graph_write_file(request, store, cid);
  return filegraph_export_tar(store, cid, name.c_str(), write_stream, request->out_stream,
                              request->opt_error);
}

// What a signal that ends `get` part-way must remove: the staging
// directory, and the line said when it cannot. Set before the handlers,
// read only by them.
struct Staged {
  char directory[4096];
  char note[4200];
  std::size_t note_sz;
  volatile sig_atomic_t active;
};
Staged staged{};

// Removes `name` in `dirfd` and everything below it, never following a
// link, with only calls a signal handler may make (getdents64 is the bare
// system call). Returns true when it is gone.
bool remove_in_handler(int dirfd, const char* name, int depth) {
  if (unlinkat(dirfd, name, 0) == 0) return true;
  if (depth > FILEGRAPH_PATH_DEPTH_MAX + 1) return false;
  const int fd = openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  // Entries removed while the directory is read may shift the rest: it is
  // read again until a pass finds nothing it can remove.
  for (bool removed = true; removed;) {
    removed = false;
    (void)lseek(fd, 0, SEEK_SET);
    alignas(dirent64) char buf[2048];
    for (ssize_t n; (n = getdents64(fd, buf, sizeof buf)) > 0;) {
      for (ssize_t at = 0; at < n;) {
        const auto* entry = reinterpret_cast<const dirent64*>(buf + at);
        at += entry->d_reclen;
        const char* entry_name = entry->d_name;
        if (std::strcmp(entry_name, ".") == 0 || std::strcmp(entry_name, "..") == 0) continue;
        if (remove_in_handler(fd, entry_name, depth + 1)) removed = true;
      }
    }
  }
  close(fd);
  return unlinkat(dirfd, name, AT_REMOVEDIR) == 0;
}

// A signal removes what was written so far, or says where it is left, then
// ends the tool as it would have.
extern "C" void on_interrupt(int sig) {
  if (staged.active != 0 && !remove_in_handler(AT_FDCWD, staged.directory, 0)) {
    (void)!write(STDERR_FILENO, staged.note, staged.note_sz);
  }
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

// Writes what *cid names to `out` through a staging directory beside it
// (".zavu-get-XXXXXX"), moved into place only when complete, never over an
// entry that appeared meanwhile; what a failure made is removed.
int get_to_path(Request* request, const FilegraphStore* store, const CidBinary* cid,
                const std::string& out) {
  OsError* err = request->opt_error;
  std::string path = out;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  const std::size_t slash = path.rfind('/');
  const std::string parent =
      slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  struct stat st {};
  if (name.empty() || name == "." || name == ".." ||
      fstatat(AT_FDCWD, out.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    // The export says why, as it always has.
    return filegraph_export(store, cid, out.c_str(), err);
  }
  const int parent_fd = open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (parent_fd < 0) {
    os_error_set_errno(err, errno, "cannot open %s", parent.c_str());
    return 0;
  }
  std::string staging = parent + "/.zavu-get-XXXXXX";
  if (mkdtemp(staging.data()) == nullptr) {
    os_error_set_errno(err, errno, "cannot write in %s", parent.c_str());
    close(parent_fd);
    return 0;
  }
  const std::string staging_name = staging.substr(staging.rfind('/') + 1);
  const std::string inside = staging + "/" + name;

  if (staging.size() < sizeof staged.directory) {
    std::snprintf(staged.directory, sizeof staged.directory, "%s", staging.c_str());
    const int n = std::snprintf(staged.note, sizeof staged.note,
                                "zavu: get: interrupted: what was written of %s is left in %s\n",
                                out.c_str(), staging.c_str());
    staged.note_sz = n > 0 ? std::min(static_cast<std::size_t>(n), sizeof staged.note - 1) : 0;
    staged.active = 1;
  }
  struct sigaction action {};
  action.sa_handler = on_interrupt;
  struct sigaction old[3]{};
  const int signals[] = {SIGINT, SIGTERM, SIGHUP};
  for (int i = 0; i < 3; ++i) sigaction(signals[i], &action, &old[i]);

  int ok = filegraph_export(store, cid, inside.c_str(), err);
  if (ok) {
    const int staging_fd =
        openat(parent_fd, staging_name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (staging_fd < 0 ||
        renameat2(staging_fd, name.c_str(), parent_fd, name.c_str(), RENAME_NOREPLACE) != 0) {
      os_error_set_errno(
          err, errno, errno == EEXIST ? "%s already exists: it is not replaced" : "cannot write %s",
          out.c_str());
      ok = 0;
    }
    if (staging_fd >= 0) close(staging_fd);
  } else {
    // The reason names the staging path: it names OUT instead.
    const std::string reason = err != nullptr ? err->message : "";
    const std::size_t at = reason.find(inside);
    if (err != nullptr && at != std::string::npos) {
      const std::string shown = reason.substr(0, at) + out + reason.substr(at + inside.size());
      os_error_set(err, err->errno_value, "%s", shown.c_str());
    }
  }
  os_tar_remove(parent_fd, staging_name.c_str());
  for (int i = 0; i < 3; ++i) sigaction(signals[i], &old[i], nullptr);
  staged.active = 0;
  close(parent_fd);
  return ok;
}

int get_run(Request* request) {
  int count = 0;
  const char* const* args = cli_argument_values(request, 0, &count);
  CommandOption* output = graph_option(request, "output");
  GraphNode node{};
  if (graph_node_open_for_reading(request, &node) == 0) return 0;
  CidBinary cid{};
  int ok = graph_resolve(request, &node.local.store, args[0], &cid);
  if (!ok) {
    graph_node_close(&node);
    return 0;
  }
  const std::string name = default_name(request, args[0], &cid);
  const std::string out = output->given ? output->default_string_val : name;
  if (request->invoc_context != nullptr && request->invoc_context->remote != 0 && out != "-") {
    ok = get_remote(request, &node.local.store, &cid, name);
    graph_node_close(&node);
    return ok;
  }
  if (out == "-") {
    ok = get_to_stdout(request, &node.local.store, &cid, name);
    graph_node_close(&node);
    return ok;
  }
  ok = get_to_path(request, &node.local.store, &cid, out);
  graph_node_close(&node);
  if (ok && cli_json_wanted(request)) return cli_json_say(request, {{"Wrote", out}});
  return ok && cli_say(request, "wrote %s", out.c_str());
}

}  // namespace

int zavu_cmd_zavu_get_command_new(Command* cmd) {
  if (commands_command_define(
          cmd, "Write a file or a directory tree out of the store.",
          "\nWrites what CID (or CID/path) names to OUT, by default a new entry in\n"
          "the working directory named by the path's last name, or by the CID: a\n"
          "file, a symbolic link, or a directory with everything below it. OUT\n"
          "must not exist; nothing is written outside it, no link is followed,\n"
          "and an entry name that could lead elsewhere (empty, '.', '..', or\n"
          "holding '/' or a NUL) is refused. It is written beside OUT under a\n"
          "temporary name and moved to OUT when complete: a failure leaves\n"
          "nothing. With -o -, a file's bytes go to standard output, a directory\n"
          "or link as a tar stream (POSIX ustar with pax headers).",
          get_run, 1, 3) == 0) {
    return 0;
  }
  if (commands_argument_init(cmd->arguments[0], "cid", 1, 0, "What to write: CID or CID/path") ==
          0 ||
      commands_command_option_define(cmd->options[0], "output", "o", str,
                                     "Where to write it (must not exist; - for standard output)") ==
          0 ||
      cli_json_option_define(cmd->options[1]) == 0 ||
      graph_timeout_option_define(cmd->options[2]) == 0) {
    return 0;
  }
  return 1;
}

int zavu_cmd_zavu_get_command_free(Command* cmd) {
  commands_command_free(cmd);
  return 1;
}
