/*
 * Settles which directory holds the repository, then checks for a repository there or opens it.
 * cli_find_root keeps a root already in the context, or else takes one from the environment, makes
 * it absolute, checks that it is UTF-8 and stores one copy that the request and its context share.
 * cli_find_repository and cli_open_repository both run it first and then read the result through
 * cli_repository_root. The int functions return 1 for success and 0 for failure.
 */
#include "zavu/commands/cli/root.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "commands/cli/concat.h"
#include "os/copy_text.h"
#include "zavu/commands/context.h"
#include "zavu/os/error.h"
#include "zavu/os/utf8.h"
#include "zavu/os/utils.h"
#include "zavu/repo/fsrepo/fs_repo.h"

namespace {

// The working directory, or "" with the reason in *opt_error.
std::string working_directory(OsError* opt_error) {
  std::string directory(256, '\0');
  // ERANGE means only that the buffer is too short, so it doubles from 256 to 512 and so on;
  // another errno value ends the attempt.
  while (getcwd(directory.data(), directory.size()) == nullptr) {
    if (errno != ERANGE) {
      os_error_set_errno(opt_error, errno, "cannot read the working directory");
      return "";
    }
    directory.resize(directory.size() * 2);
  }
  directory.resize(std::strlen(directory.c_str()));
  return directory;
}

// `relative` joined to the absolute `base`, "." components and empty ones
// (repeated or trailing slashes) dropped. ".." is kept: what it means
// depends on the symbolic links on the way.
std::string absolute(const std::string& base, std::string_view relative) {
  // A base of "/" starts out empty because each part brings its own slash: "/" with "./a//b/"
  // gives "/a/b", and "/" with "." leaves nothing, which is returned as "/".
  std::string joined = base == "/" ? "" : base;
  while (!relative.empty()) {
    const std::size_t slash = relative.find('/');
    const std::string_view part = relative.substr(0, slash);
    if (!part.empty() && part != ".") joined += cli_concat({"/", part});
    relative = slash == std::string_view::npos ? std::string_view() : relative.substr(slash + 1);
  }
  return joined.empty() ? "/" : joined;
}

// The root from the environment, or "" with the reason in *opt_error.
std::string root_from_environment(OsError* opt_error) {
  if (const char* zavu_path = os_utils_getenv("ZAVU_PATH"); zavu_path != nullptr) {
    // An empty ZAVU_PATH is an error and does not fall back to HOME; the empty string returned
    // below tells the caller so.
    if (zavu_path[0] == '\0') {
      os_error_set(opt_error, 0, "no repository root: ZAVU_PATH is set but empty");
    }
    return zavu_path;
  }
  const char* home = os_utils_getenv("HOME");
  if (home == nullptr) {
    os_error_set(opt_error, 0, "no repository root: set ZAVU_PATH (or HOME)");
    return "";
  }
  if (home[0] == '\0') {
    os_error_set(opt_error, 0, "no repository root: HOME is set but empty");
    return "";
  }
  return cli_concat({home, "/.zavu"});
}

}  // namespace

int cli_check_root_name(const char* root, OsError* opt_error) {
  if (os_utf8_valid(root, std::strlen(root)) == 1) return 1;
  os_error_set(opt_error, 0, "cannot use %s as the repository root: the name is not valid UTF-8",
               root);
  return 0;
}

int cli_find_root(Request* request) {
  Context* context = request->invoc_context;
  // A root already in the context wins and the environment is not read. Without a context, each
  // call works the root out again and replaces repo_root.
  if (context != nullptr && context->config_root != nullptr) return 1;

  OsError* opt_error = request->opt_error;
  std::string root = root_from_environment(opt_error);
  if (root.empty()) return 0;
  if (root[0] != '/') {
    const std::string base = working_directory(opt_error);
    if (base.empty()) {
      os_error_prefix(opt_error, "cannot make the repository root %s absolute", root.c_str());
      return 0;
    }
    root = absolute(base, root);
  }
  if (cli_check_root_name(root.c_str(), opt_error) == 0) return 0;

  char* copy = os_copy_text(root.c_str());
  if (copy == nullptr) {
    os_error_set(opt_error, ENOMEM, "out of memory");
    return 0;
  }
  // The old copy is released only once the new one exists, so an earlier failure leaves repo_root
  // as it was. config_root receives the same pointer, not a second copy, so freeing repo_root
  // leaves it dangling.
  std::free(request->repo_root);
  request->repo_root = copy;
  if (context != nullptr) context->config_root = copy;
  return 1;
}

const char* cli_repository_root(const Request* request) {
  return request->invoc_context != nullptr ? request->invoc_context->config_root
                                           : request->repo_root;
}

namespace {

void no_repository(Request* request, const char* root) {
  os_error_set(request->opt_error, ENOENT, "no zavu repository at %s: run 'zavu init'", root);
}

}  // namespace

int cli_find_repository(Request* request) {
  if (cli_find_root(request) == 0) return 0;
  const char* root = cli_repository_root(request);
  if (fs_repo_is_initialized(root) == 0) {
    no_repository(request, root);
    return 0;
  }
  return 1;
}

int cli_open_repository(Request* request, FSRepo* repo) {
  if (cli_find_root(request) == 0) return 0;
  const char* root = cli_repository_root(request);
  if (fs_repo_open(root, repo, request->opt_error) == 1) return 1;
  // fs_repo_open has looked for the config: only its refusal is told again,
  // with what to do about it.
  OsError* err = request->opt_error;
  if (err != nullptr && err->errno_value == ENOENT && fs_repo_is_initialized(root) == 0) {
    no_repository(request, root);
  }
  return 0;
}
