#include "zavu/os/lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

constexpr int kRetryMs = 10;

// The process id the holder wrote into the lock file, or 0 when it holds
// none (yet).
long holder_of(int fd) {
  char text[24] = {};
  const ssize_t n = pread(fd, text, sizeof text - 1, 0);
  if (n <= 0) return 0;
  char* end = nullptr;
  const long pid = std::strtol(text, &end, 10);
  return pid > 0 && end != text && (*end == '\n' || *end == '\0') ? pid : 0;
}

void sleep_ms(int ms) {
  timespec pause{0, static_cast<long>(ms) * 1000000L};
  while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
  }
}

}  // namespace

int os_lock_acquire(const char* path, int wait_ms, OsLock* lock, OsError* opt_error) {
  lock->fd = -1;
  lock->held = 0;
  const int fd = open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
  if (fd < 0) {
    os_error_set_errno(opt_error, errno, "cannot open the lock file %s", path);
    return 0;
  }
  for (int waited = 0;; waited += kRetryMs) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) break;
    const int saved = errno;
    if (saved == EINTR) continue;
    if (saved != EWOULDBLOCK || waited >= wait_ms) {
      if (saved != EWOULDBLOCK) {
        os_error_set_errno(opt_error, saved, "cannot lock %s", path);
      } else if (const long pid = holder_of(fd); pid != 0) {
        os_error_set(opt_error, EWOULDBLOCK, "%s is locked by process %ld", path, pid);
      } else {
        os_error_set(opt_error, EWOULDBLOCK, "%s is locked by another process", path);
      }
      close(fd);
      return 0;
    }
    sleep_ms(kRetryMs);
  }

  // Who holds it, for those who find it taken. A failure here leaves the
  // lock held all the same; only the name is missing.
  char text[24];
  const int length = std::snprintf(text, sizeof text, "%ld\n", static_cast<long>(getpid()));
  if (ftruncate(fd, 0) == 0 && length > 0) {
    (void)pwrite(fd, text, static_cast<std::size_t>(length), 0);
  }
  lock->fd = fd;
  lock->held = 1;
  return 1;
}

void os_lock_release(OsLock* lock) {
  if (lock->held == 0) return;
  (void)ftruncate(lock->fd, 0);
  close(lock->fd);
  lock->fd = -1;
  lock->held = 0;
}
