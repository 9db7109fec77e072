#pragma once

// `zavu daemon` started in the background for a test, its standard output
// and error read as they come.

#include <sys/types.h>

#include <string>

struct DaemonProcess {
  pid_t pid = -1;
  int out_fd = -1;
  std::string out;

  // start runs `tool` daemon on the repository `root`. Fails the current
  // test when it cannot be started.
  void start(const std::string& tool, const std::string& root);

  // wait_for reads until `text` has been printed or the daemon closed its
  // output; false when timeout_ms passed first (by default an ample bound
  // for a daemon's start on a loaded machine).
  bool wait_for(const std::string& text, int timeout_ms = 30000);

  // stop sends `signal_number` and waits for the exit: the status, or -1
  // when it did not exit normally within timeout_ms (it is then killed).
  int stop(int signal_number, int timeout_ms);

  ~DaemonProcess();
};
