#include "private_tmp.h"

#include <fcntl.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>

namespace {

bool write_proc_file(const char* name, const std::string& content) {
  const int fd = open(name, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const ssize_t written = write(fd, content.data(), content.size());
  close(fd);
  return written == static_cast<ssize_t>(content.size());
}

// Bind-mounts the entry of the real /tmp that holds `path` (its first
// component below /tmp) onto the same name inside `dir`. Paths elsewhere need
// nothing.
bool keep_tmp_entry_visible(const std::string& dir, const std::string& path) {
  const std::string prefix = "/tmp/";
  if (path.compare(0, prefix.size(), prefix) != 0) return true;
  const std::string entry =
      path.substr(prefix.size(), path.find('/', prefix.size()) - prefix.size());
  if (entry.empty()) return true;
  const std::string source = prefix + entry;
  const std::string target = dir + "/" + entry;
  struct stat st;
  if (stat(source.c_str(), &st) != 0) return false;
  if (S_ISDIR(st.st_mode)) {
    if (mkdir(target.c_str(), 0700) != 0 && errno != EEXIST) return false;
  } else {
    const int fd = open(target.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    close(fd);
  }
  return mount(source.c_str(), target.c_str(), nullptr, MS_BIND | MS_REC, nullptr) == 0;
}

}  // namespace

bool enter_private_tmp(const std::string& dir, const std::string& keep_visible) {
  const uid_t uid = getuid();
  const gid_t gid = getgid();
  if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
  // An unprivileged process may map only its own ids, and only its own group
  // once it has given up setgroups.
  if (!write_proc_file("/proc/self/setgroups", "deny") && errno != ENOENT) return false;
  if (!write_proc_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1\n")) return false;
  if (!write_proc_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1\n")) return false;
  // Keep the bind mount from propagating back into the parent's namespace.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  if (!keep_visible.empty() && !keep_tmp_entry_visible(dir, keep_visible)) return false;
  return mount(dir.c_str(), "/tmp", nullptr, MS_BIND | MS_REC, nullptr) == 0;
}

bool private_tmp_supported() {
  static const bool supported = [] {
    char pattern[] = "/tmp/zavu-private-tmp-XXXXXX";
    if (mkdtemp(pattern) == nullptr) return false;
    const std::string dir = pattern;
    const std::string probe = dir + "/probe";
    const pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
      // Inside, /tmp/probe is the probe file in `dir`.
      if (!enter_private_tmp(dir)) _exit(1);
      const int fd = open("/tmp/probe", O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
      _exit(fd >= 0 ? 0 : 1);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    std::error_code ignored;
    const bool seen = std::filesystem::exists(probe, ignored);
    std::filesystem::remove_all(dir, ignored);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 && seen;
  }();
  return supported;
}
