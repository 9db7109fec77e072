/*
 * Keeps a file of kReserveBytes in the store's directory as disk space to give back: it is dropped
 * when a removal finds too little free, and made again once there is room.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdint>

#include "repo/blockstore/store.h"

namespace blockstore_impl {

namespace {

// Bytes free for this process on the file system of `path`; max when unknown.
std::uint64_t free_bytes(const std::string& path) {
  struct statvfs fs {};
  if (statvfs(path.c_str(), &fs) != 0) return UINT64_MAX;
  return static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize;
}

}  // namespace

bool drop_reserve(const std::string& path) {
  return unlink((path + "/" + kReserveName).c_str()) == 0;
}

void release_reserve_for_removal(const std::string& path) {
  if (free_bytes(path) < kReserveBytes) (void)drop_reserve(path);
}

void restore_reserve(const std::string& path) {
  const std::string reserve = path + "/" + kReserveName;
  struct stat st {};
  // Twice the size must be free, so that about kReserveBytes remain after the file is made and the
  // next removal need not drop it.
  if (stat(reserve.c_str(), &st) == 0 || free_bytes(path) < 2 * kReserveBytes) return;
  const int fd = open(reserve.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const bool made = posix_fallocate(fd, 0, static_cast<off_t>(kReserveBytes)) == 0;
  close(fd);
  // A partial file must go, as the stat above would take it for a full reserve.
  if (!made) (void)unlink(reserve.c_str());
}

}  // namespace blockstore_impl
