/*
 * Runs a daemon as a child process and gathers its standard output and error through one pipe into
 * a growing string. Starting checks the repository's config, forks and keeps the pipe's read end;
 * waiting reads that pipe until a text appears; stopping signals the child and reaps it. The pid
 * is -1 whenever no child is left to reap, and the destructor relies on that.
 */
#include "daemon_process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/select.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

namespace {

// A test's daemon runs in the test's own network: it must dial no one (the
// default Bootstrap addresses may lie on this machine's network), listen
// for peers on loopback only and send no multicast (local discovery off).
void expect_quiet_network(const std::string& root) {
  std::ifstream in(root + "/config");
  // With exceptions off, a missing or malformed file gives a discarded value instead of throwing.
  const nlohmann::json config = nlohmann::json::parse(in, nullptr, false);
  ASSERT_FALSE(config.is_discarded()) << root << "/config is not JSON";
  ASSERT_TRUE(config.contains("Bootstrap") && config["Bootstrap"].empty())
      << "a test node must empty its Bootstrap list: config[\"Bootstrap\"] = json::array()";
  ASSERT_TRUE(config["Discovery"]["MDNS"]["Enabled"] == false)
      << "a test node turns local discovery off: config[\"Discovery\"][\"MDNS\"][\"Enabled\"] = "
         "false";
  for (const auto& address : config["Addresses"]["Swarm"]) {
    const std::string text = address.get<std::string>();
    // The slash after ::1 matters: without it, an address such as /ip6/::1234/ would match too.
    ASSERT_TRUE(text.rfind("/ip4/127.", 0) == 0 || text.rfind("/ip6/::1/", 0) == 0)
        << "a test node listens for peers on loopback only, not on " << text;
  }
}

}  // namespace

void DaemonProcess::start(const std::string& tool, const std::string& root) {
  expect_quiet_network(root);
  if (out_fd >= 0) close(out_fd);
  out_fd = -1;
  out.clear();
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    dup2(pipe_fds[1], 1);
    dup2(pipe_fds[1], 2);
    close(pipe_fds[0]);
    close(pipe_fds[1]);
    setenv("ZAVU_PATH", root.c_str(), 1);
    execl(tool.c_str(), tool.c_str(), "daemon", static_cast<char*>(nullptr));
    // Reached only if execl fails; _exit skips the exit handlers and stream buffers copied from
    // the test process.
    _exit(127);
  }
  // While the parent held this write end, read would never report end of output after the daemon
  // exits.
  close(pipe_fds[1]);
  out_fd = pipe_fds[0];
}

bool DaemonProcess::wait_for(const std::string& text, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  // Searches everything since start, so text that an earlier call already read matches at once.
  while (out.find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    fd_set set;
    FD_ZERO(&set);
    FD_SET(out_fd, &set);
    // Set anew each round, since select may change it; 0.1 s bounds how late the deadline is
    // noticed.
    timeval tick{0, 100000};
    if (select(out_fd + 1, &set, nullptr, nullptr, &tick) <= 0) continue;
    char chunk[4096];
    const ssize_t n = read(out_fd, chunk, sizeof chunk);
    if (n <= 0) return out.find(text) != std::string::npos;
    out.append(chunk, static_cast<std::size_t>(n));
  }
  return true;
}

int DaemonProcess::stop(int signal_number, int timeout_ms) {
  kill(pid, signal_number);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      // Already reaped, so the destructor must not signal a number the system may reuse.
      pid = -1;
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  pid = -1;
  wait_for("\n\n", 200);  // collect what is left
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

DaemonProcess::~DaemonProcess() {
  if (pid > 0) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  if (out_fd >= 0) close(out_fd);
}
