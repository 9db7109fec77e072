/*
 * Forks a child that execs a program, and turns its output and its end into a ProcessResult. The
 * child applies the environment changes and redirections, then runs the optional setup before the
 * exec. The parent drains both pipes first and reaps the child afterwards, because a child blocked
 * on a full pipe would never exit.
 */
#include "run_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

void apply_env_overrides(const std::vector<std::string>& env_overrides) {
  for (const std::string& entry : env_overrides) {
    // Only the first '=' splits: "A=b=c" sets A to "b=c", and "A=" sets an empty value instead of
    // unsetting.
    const std::size_t eq = entry.find('=');
    if (eq == std::string::npos) {
      unsetenv(entry.c_str());
    } else {
      setenv(entry.substr(0, eq).c_str(), entry.c_str() + eq + 1, 1);
    }
  }
}

// Reads both pipes until both are closed, so that neither child stream can
// fill up and block the child.
void drain(int out_fd, int err_fd, ProcessResult& result) {
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_count = 2;
  char buf[4096];
  while (open_count > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // A closed pipe with no data left may report POLLHUP alone; the read then returns 0 and ends
      // that stream.
      if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close(fds[i].fd);
        // poll ignores negative descriptors, so the other stream can go on alone.
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
}

}  // namespace

ProcessResult run_process(const std::vector<std::string>& argv,
                          const std::vector<std::string>& env_overrides,
                          const std::function<bool()>& child_setup) {
  ProcessResult result;
  int out_pipe[2];
  int err_pipe[2];
  // The dup2 copies lack the close-on-exec flag, so the program keeps those and loses the original
  // pipe ends.
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return result;
  }

  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  const pid_t pid = fork();
  if (pid < 0) {
    ADD_FAILURE() << "fork: " << std::strerror(errno);
    return result;
  }
  if (pid == 0) {
    apply_env_overrides(env_overrides);
    const int devnull = open("/dev/null", O_RDONLY);
    if (devnull >= 0) dup2(devnull, STDIN_FILENO);
    dup2(out_pipe[1], STDOUT_FILENO);
    dup2(err_pipe[1], STDERR_FILENO);
    // _exit skips the exit handlers and stdio buffers inherited from the test process.
    if (child_setup && !child_setup()) _exit(126);
    execv(args[0], args.data());
    _exit(127);
  }

  // While the parent holds a write end, drain never sees end of file.
  close(out_pipe[1]);
  close(err_pipe[1]);
  drain(out_pipe[0], err_pipe[0], result);

  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  if (result.exit_status == 127) ADD_FAILURE() << "could not run " << argv[0];
  // Without a child_setup, 126 is the program's own status.
  if (result.exit_status == 126 && child_setup) ADD_FAILURE() << "child setup failed";
  return result;
}
