/*
 * Tries each precondition in turn and stops at the first that fails, so an object ends with either
 * dir or skip_reason filled. The destructor takes a non-empty dir as the sign that there is a
 * mount to undo.
 */
#include "small_disk.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace {

// The number of threads of this process, from /proc; -1 when unknown.
int threads_of_this_process() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("Threads:")) return std::atoi(line.c_str() + 8);
  }
  return -1;
}

}  // namespace

SmallDisk::SmallDisk(const std::string& where, const char* size) {
  if (geteuid() != 0) {
    skip_reason = "mounting a small tmpfs needs root";
  } else if (threads_of_this_process() != 1) {
    skip_reason = "needs a process of its own: run the case alone (as CTest does)";
  } else if (unshare(CLONE_NEWNS) != 0) {
    skip_reason = std::string("no mount namespace: ") + std::strerror(errno);
  } else if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    // In a shared tree the tmpfs mounted below would spread to the namespace this one was copied
    // from.
    skip_reason = std::string("cannot make the mounts private: ") + std::strerror(errno);
  } else if (mkdir(where.c_str(), 0700) != 0 || mount("tmpfs", where.c_str(), "tmpfs", 0,
                                                      (std::string("size=") + size).c_str()) != 0) {
    skip_reason = std::string("cannot mount a tmpfs: ") + std::strerror(errno);
  } else {
    dir = where;
  }
}

SmallDisk::~SmallDisk() {
  // MNT_DETACH unmounts even while files on it are still open.
  if (!dir.empty()) umount2(dir.c_str(), MNT_DETACH);
}
