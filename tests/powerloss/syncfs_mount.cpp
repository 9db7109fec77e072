#include "syncfs_mount.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

// Reads once from `fd` into *out, waiting until `deadline`. Returns 1 when
// bytes came, 0 at EOF (or an error), -1 when the deadline passed.
int read_some(int fd, std::string* out, std::chrono::steady_clock::time_point deadline) {
  char buffer[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    const int ready = poll(&p, 1, left.count() < 0 ? 0 : static_cast<int>(left.count()) + 1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return -1;
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return 0;
    out->append(buffer, static_cast<std::size_t>(n));
    return 1;
  }
}

// Reads from `fd` into *out until EOF (returns true) or `deadline` (false).
bool read_until(int fd, std::string* out, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    const int got = read_some(fd, out, deadline);
    if (got <= 0) return got == 0;
  }
}

// In a forked child: standard input from /dev/null, standard error to
// /dev/null, standard output to `out_fd`.
void child_streams(int out_fd) {
  const int null = open("/dev/null", O_RDWR);
  if (null < 0 || dup2(null, 0) < 0 || dup2(null, 2) < 0 || dup2(out_fd, 1) < 0) _exit(126);
}

}  // namespace

bool syncfs_mount(const std::string& image, const std::string& mount, SyncFs* fs,
                  std::string* reason, const std::vector<std::string>& options) {
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
    *reason = std::string("pipe: ") + std::strerror(errno);
    return false;
  }
  int err_fds[2];
  if (pipe2(err_fds, O_CLOEXEC) != 0) {
    *reason = std::string("pipe: ") + std::strerror(errno);
    return false;
  }
  const pid_t pid = fork();
  if (pid == 0) {
    // The file system goes (and unmounts) with the test, whatever ends it.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (dup2(pipe_fds[1], 1) < 0 || dup2(err_fds[1], 2) < 0) _exit(126);
    std::vector<const char*> args = {ZAVU_SYNCFS_PATH};
    for (const std::string& option : options) args.push_back(option.c_str());
    args.push_back(image.c_str());
    args.push_back(mount.c_str());
    args.push_back(nullptr);
    execv(args[0], const_cast<char* const*>(args.data()));
    _exit(127);
  }
  close(pipe_fds[1]);
  close(err_fds[1]);
  std::string said;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (said.find('\n') == std::string::npos && read_some(pipe_fds[0], &said, deadline) == 1) {
  }
  close(pipe_fds[0]);
  if (pid > 0 && said == "mounted\n") {
    *fs = SyncFs{pid, image, mount, err_fds[0]};
    return true;
  }
  std::string error;
  if (pid > 0) {
    kill(pid, SIGTERM);
    read_until(err_fds[0], &error, std::chrono::steady_clock::now() + std::chrono::seconds(5));
    waitpid(pid, nullptr, 0);
  }
  close(err_fds[0]);
  while (!error.empty() && error.back() == '\n') error.pop_back();
  *reason = pid < 0 ? std::string("fork: ") + std::strerror(errno)
                    : (error.empty() ? "zavu_syncfs did not mount" : error);
  return false;
}

bool syncfs_power_loss(SyncFs* fs, std::string* reason) {
  if (fs->pid <= 0) {
    *reason = "not mounted";
    return false;
  }
  kill(fs->pid, SIGTERM);
  // Bounded: one that does not end is killed and its mount detached, so
  // that nothing it made outlives the test.
  int status = 0;
  pid_t ended = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while ((ended = waitpid(fs->pid, &status, WNOHANG)) == 0 &&
         std::chrono::steady_clock::now() < deadline) {
    usleep(1000);
  }
  if (ended == 0) {
    kill(fs->pid, SIGKILL);
    ended = waitpid(fs->pid, &status, 0);
    umount2(fs->mount.c_str(), MNT_DETACH);
    status = -1;
  }
  fs->pid = -1;
  std::string said;
  read_until(fs->err_fd, &said, std::chrono::steady_clock::now() + std::chrono::seconds(1));
  close(fs->err_fd);
  fs->err_fd = -1;
  if (ended < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    *reason =
        "zavu_syncfs failed at the power loss, status " + std::to_string(status) + ": " + said;
    return false;
  }
  return true;
}

namespace {

// Starts `argv` with `env` added to the environment, standard input and
// error on /dev/null and standard output on a pipe whose read end goes to
// *out_fd. Returns its pid, or -1.
pid_t start(const std::vector<std::string>& argv, const std::vector<std::string>& env,
            int* out_fd) {
  int out_fds[2];
  if (pipe2(out_fds, O_CLOEXEC) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    child_streams(out_fds[1]);
    for (const std::string& setting : env) putenv(const_cast<char*>(setting.c_str()));
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  close(out_fds[1]);
  if (pid < 0) {
    close(out_fds[0]);
    return -1;
  }
  *out_fd = out_fds[0];
  return pid;
}

}  // namespace

KilledRun run_until(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                    std::chrono::microseconds limit) {
  KilledRun run{"", -1};
  const auto start_time = std::chrono::steady_clock::now();
  int out_fd = -1;
  const pid_t pid = start(argv, env, &out_fd);
  if (pid < 0) return run;
  const bool ended = read_until(out_fd, &run.out, start_time + limit);
  if (!ended) kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  // What it wrote before the kill is still in the pipe.
  read_until(out_fd, &run.out, std::chrono::steady_clock::now());
  close(out_fd);
  run.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}
