#pragma once

// Mounting the power-loss file system (zavu_syncfs) from a test, cutting its
// power, and running programs that may be killed at a chosen moment.

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

// A mounted zavu_syncfs: its process and the paths it serves.
struct SyncFs {
  pid_t pid = -1;
  std::string image;  // the tree it started from, and writes at the power loss
  std::string mount;
  int err_fd = -1;  // its standard error
};

// syncfs_mount serves the tree at `image` on `mount` (both directories that
// exist). Returns true once it is mounted; false with *reason filled when it
// cannot be (no /dev/fuse, not root, no FUSE in the kernel). The file system
// ends with the test process if the test does not end it. With
// `fail_dir_syncs` every fsync of a directory fails with EIO.
bool syncfs_mount(const std::string& image, const std::string& mount, SyncFs* fs,
                  std::string* reason, bool fail_dir_syncs = false);

// syncfs_power_loss cuts the power: every change not made durable is lost,
// the file system is unmounted and `fs->image` then holds the durable state
// alone. Whatever still runs on the mount must be ended first. Returns true,
// or false with *reason filled when the image was not written.
bool syncfs_power_loss(SyncFs* fs, std::string* reason);

// The outcome of a program run by run_until.
struct KilledRun {
  std::string out;  // what it wrote to standard output before it ended
  int exit_status;  // its exit status, or -1 when the kill ended it
};

// run_until runs `argv` with `env` added to the environment and standard
// input closed, and sends SIGKILL when it still runs after `limit`.
KilledRun run_until(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                    std::chrono::microseconds limit);

// A program left running by start_until_line.
struct Started {
  pid_t pid = -1;
  int out_fd = -1;  // the read end of its standard output
  std::string out;  // what it printed up to the line waited for
};

// start_until_line starts `argv` as run_until does and returns true once it
// has printed the line `line`; false, with the program killed, when it
// ended or did not print it within `limit`.
bool start_until_line(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                      const std::string& line, std::chrono::microseconds limit, Started* started);

// stop_started kills a started program (SIGKILL), as a power loss would,
// and waits for it.
void stop_started(Started* started);
