#pragma once

// A small disk for tests of what happens when the disk is full: a tmpfs of a
// given size mounted in a mount namespace of the test process's own, so that
// the mount goes with the process however the test ends.

#include <string>

// SmallDisk mounts a tmpfs of `size` (as mount(8) takes it: "100m") on the
// new directory `dir`, after moving this process into a new mount namespace;
// it unmounts it when it goes. It needs root and a process of one thread: a
// new mount namespace is the calling thread's alone, and a thread started
// earlier (LevelDB's background thread) would write outside the tmpfs. When
// it cannot, skip_reason says why and nothing is mounted.
struct SmallDisk {
  SmallDisk(const std::string& dir, const char* size);
  ~SmallDisk();
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  std::string dir;
  std::string skip_reason;  // empty when the disk is mounted
};
