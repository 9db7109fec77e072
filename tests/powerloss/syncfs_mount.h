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
// ends with the test process if the test does not end it. `options` go to
// zavu_syncfs before the paths ("--fail-dir-syncs", "--torn-tails=SEED").
bool syncfs_mount(const std::string& image, const std::string& mount, SyncFs* fs,
                  std::string* reason, const std::vector<std::string>& options = {});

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
