#pragma once

// Runs a program as a child process and collects what it wrote, for tests
// that exercise the project's executables.

#include <functional>
#include <string>
#include <vector>

struct ProcessResult {
  std::string out;       // everything written to standard output
  std::string err;       // everything written to standard error
  int exit_status = -1;  // exit status, or -1 when the child did not exit normally
};

// run_process runs `argv` (argv[0] is the program's path) with standard input
// closed, and with `env_overrides` ("NAME=value", or "NAME" alone to unset)
// applied to this process's environment. `child_setup`, when given, runs in
// the child just before the program is started; when it returns false the
// child ends with status 126 and the current test fails. Fails the current
// test when the child cannot be started.
ProcessResult run_process(const std::vector<std::string>& argv,
                          const std::vector<std::string>& env_overrides = {},
                          const std::function<bool()>& child_setup = {});

// run_on_terminal runs `argv` as run_process does, but in a session of its
// own whose controlling terminal is a new pseudo-terminal, open on its
// standard input, output and error: what a user at a terminal sees. `out`
// receives everything written to the terminal (which turns "\n" into
// "\r\n"); `err` stays empty. Returns false with *reason filled, and runs
// nothing, when no pseudo-terminal can be had (no /dev/pts in a chroot, say);
// fails the current test when the child cannot be started.
bool run_on_terminal(const std::vector<std::string>& argv,
                     const std::vector<std::string>& env_overrides, ProcessResult* result,
                     std::string* reason);
