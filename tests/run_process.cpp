/*
 * Runs a child program for a test and collects its output and exit status, either through separate
 * pipes for the two output streams or on a pseudo-terminal, where both arrive merged in the
 * result's out. Both ways build the argument array before forking, adjust the environment in the
 * child only, and then exec. The parent closes its copies of the child's ends, reads to the end,
 * and reaps the child last. Exit statuses 126 and 127 stand for a child that failed before or at
 * exec, and become test failures.
 */
#include "run_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

// An entry splits at its first '=': "A=b=c" sets A to "b=c", "A=" sets it to the empty string, and
// a bare "A" removes it.
void apply_env_overrides(const std::vector<std::string>& env_overrides) {
  for (const std::string& entry : env_overrides) {
    const std::size_t eq = entry.find('=');
    if (eq == std::string::npos) {
      unsetenv(entry.c_str());
    } else {
      setenv(entry.substr(0, eq).c_str(), entry.c_str() + eq + 1, 1);
    }
  }
}

// The exit status of the child `pid`, waited for; -1 when it did not exit
// normally.
int wait_for(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The pointers borrow the strings of argv, which must stay alive and unchanged until exec. execv
// needs the closing null.
std::vector<char*> argv_pointers(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  return args;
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
      // poll skips negative descriptors, so a closed stream is marked with -1. A hangup still
      // leads to a read, because buffered bytes may remain; only a read of 0 or a real error
      // closes the stream.
      if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close(fds[i].fd);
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
  // Close-on-exec drops the original pipe ends at exec, while the dup2 copies on descriptors 1 and
  // 2 lack the flag and survive.
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return result;
  }

  std::vector<char*> args = argv_pointers(argv);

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
    if (child_setup && !child_setup()) _exit(126);
    // No PATH search takes place, so argv[0] must be a usable path.
    execv(args[0], args.data());
    _exit(127);
  }

  // While the parent held a write end, the pipes would never report end of file and drain would
  // not return.
  close(out_pipe[1]);
  close(err_pipe[1]);
  drain(out_pipe[0], err_pipe[0], result);

  result.exit_status = wait_for(pid);
  if (result.exit_status == 127) ADD_FAILURE() << "could not run " << argv[0];
  if (result.exit_status == 126 && child_setup) ADD_FAILURE() << "child setup failed";
  return result;
}

// False means only that no pseudo-terminal could be opened, with *reason set; a failed fork
// records a test failure and returns true.
bool run_on_terminal(const std::vector<std::string>& argv,
                     const std::vector<std::string>& env_overrides, ProcessResult* result,
                     std::string* reason) {
  *result = ProcessResult{};
  int master = -1;
  int terminal = -1;
  if (openpty(&master, &terminal, nullptr, nullptr, nullptr) != 0) {
    *reason = std::string("no pseudo-terminal: openpty: ") + std::strerror(errno);
    return false;
  }
  std::vector<char*> args = argv_pointers(argv);
  const pid_t pid = fork();
  if (pid < 0) {
    ADD_FAILURE() << "fork: " << std::strerror(errno);
    close(master);
    close(terminal);
    return true;
  }
  if (pid == 0) {
    close(master);
    apply_env_overrides(env_overrides);
    // A new session, so that the terminal can become its controlling one.
    if (setsid() < 0 || ioctl(terminal, TIOCSCTTY, 0) != 0) _exit(126);
    for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) dup2(terminal, fd);
    if (terminal > STDERR_FILENO) close(terminal);
    execv(args[0], args.data());
    _exit(127);
  }
  close(terminal);
  // Read until the last holder of the terminal's other side closes it: the
  // master then reads EIO.
  char buf[4096];
  for (;;) {
    const ssize_t n = read(master, buf, sizeof buf);
    if (n > 0) {
      result->out.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  close(master);
  result->exit_status = wait_for(pid);
  if (result->exit_status == 127) ADD_FAILURE() << "could not run " << argv[0];
  if (result->exit_status == 126)
    ADD_FAILURE() << "could not make the terminal the controlling one";
  return true;
}
