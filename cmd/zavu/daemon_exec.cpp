// `zavu daemon` in the tool: the tool is built without the HTTP server (and
// the TLS libraries it loads), which only the daemon needs, so it hands the
// command line to the serving program beside it, which runs the daemon in
// this same process (same id, signals, descriptors and environment).

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <string>
#include <vector>

#include "cmd/zavu/daemon_run.h"
#include "zavu/os/error.h"

namespace {

// The words this process was started with, as the kernel holds them: the
// tool's own options included, which the serving program reads again.
bool read_command_line(std::string* text) {
  const int fd = open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char chunk[4096];
  ssize_t got = 0;
  while ((got = read(fd, chunk, sizeof chunk)) > 0) text->append(chunk, static_cast<size_t>(got));
  const int saved = errno;
  close(fd);
  errno = saved;
  if (got != 0 || text->empty()) return false;
  if (text->back() != '\0') text->push_back('\0');
  return true;
}

}  // namespace

int zavu_cmd_zavu_daemon_run(Request* request) {
  OsError* err = request->opt_error;
  char self[PATH_MAX];
  const ssize_t len = readlink("/proc/self/exe", self, sizeof self - 1);
  if (len <= 0) {
    os_error_set_errno(err, errno, "cannot find the tool's own program (/proc/self/exe)");
    return 0;
  }
  std::string program(self, static_cast<size_t>(len));
  program.erase(program.rfind('/') + 1);
  program += ZAVU_DAEMON_PROGRAM;

  std::string words;
  if (!read_command_line(&words)) {
    os_error_set_errno(err, errno, "cannot read the command line (/proc/self/cmdline)");
    return 0;
  }
  std::vector<char*> argv;
  for (size_t at = 0; at < words.size(); at = words.find('\0', at) + 1) argv.push_back(&words[at]);
  argv.push_back(nullptr);

  std::fflush(nullptr);
  execv(program.c_str(), argv.data());
  os_error_set_errno(err, errno,
                     "cannot start %s, the program that runs the daemon (installed "
                     "beside zavu)",
                     program.c_str());
  return 0;
}
