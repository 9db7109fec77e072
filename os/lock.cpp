/*
 * Takes, probes and releases an exclusive flock on a lock file. The holder writes its process id
 * and an optional name into the file, and whoever finds the lock taken reads that line back to say
 * who has it. The lock belongs to the open descriptor kept in OsLock, so the text is information
 * only. Acquire fills the record that release later reads.
 */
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

// Says who holds the lock of `fd` into *opt_error: "<path> is in use by
// <who>", from what the holder wrote into the file.
void say_who(int fd, const char* path, OsError* opt_error) {
  // Zeroed and read one byte short, so the text ends in a NUL whatever the file holds.
  char text[24 + OS_LOCK_HOLDER_MAX + 2] = {};
  const ssize_t n = pread(fd, text, sizeof text - 1, 0);
  char* end = text;
  const long pid = n > 0 ? std::strtol(text, &end, 10) : 0;
  if (pid <= 0 || end == text) {
    os_error_set(opt_error, EWOULDBLOCK, "%s is in use by another process", path);
    return;
  }
  char* name = end;
  while (*name == ' ') ++name;
  name[std::strcspn(name, "\n")] = '\0';
  if (*name == '\0') {
    os_error_set(opt_error, EWOULDBLOCK, "%s is in use by process %ld", path, pid);
  } else {
    os_error_set(opt_error, EWOULDBLOCK, "%s is in use by %s (pid %ld)", path, name, pid);
  }
}

void sleep_ms(int ms) {
  // nanosleep stores the time left in pause, so an interrupted sleep goes on instead of starting
  // over. ms must stay below 1000, the limit of the nanoseconds field.
  timespec pause{0, static_cast<long>(ms) * 1000000L};
  while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
  }
}

}  // namespace

int os_lock_acquire(const char* path, const char* opt_holder, int wait_ms, OsLock* lock,
                    OsError* opt_error) {
  lock->fd = -1;
  lock->held = 0;
  // Opened without O_TRUNC: the lock is not held yet, and cutting the file here would erase the
  // holder's line.
  const int fd = open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
  if (fd < 0) {
    os_error_set_errno(opt_error, errno, "cannot open the lock file %s", path);
    return 0;
  }
  for (int waited = 0;; waited += kRetryMs) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) break;
    const int saved = errno;
    if (saved == EINTR) continue;
    if (saved != EWOULDBLOCK) {
      os_error_set_errno(opt_error, saved, "cannot lock %s", path);
      close(fd);
      return 0;
    }
    // With wait_ms 25 and no signals, the tries come at 0, 10, 20 and 30, and the last one gives
    // up; 0 means a single try.
    if (waited >= wait_ms) {
      say_who(fd, path, opt_error);
      close(fd);
      return 0;
    }
    sleep_ms(kRetryMs);
  }

  // Who holds it, for those who find it taken. A failure here leaves the
  // lock held all the same; only the name is missing.
  char text[24 + OS_LOCK_HOLDER_MAX + 2];
  int length = std::snprintf(text, sizeof text, "%ld", static_cast<long>(getpid()));
  if (opt_holder != nullptr && opt_holder[0] != '\0') {
    text[length++] = ' ';
    for (std::size_t i = 0; opt_holder[i] != '\0' && i < OS_LOCK_HOLDER_MAX; ++i) {
      const unsigned char c = static_cast<unsigned char>(opt_holder[i]);
      // Control characters become spaces, so a newline in the name cannot end the line early.
      text[length++] = c < 0x20 || c == 0x7f ? ' ' : static_cast<char>(c);
    }
  }
  text[length++] = '\n';
  // Emptied first, or a shorter line would leave the tail of an older one behind it.
  if (ftruncate(fd, 0) == 0) (void)pwrite(fd, text, static_cast<std::size_t>(length), 0);
  lock->fd = fd;
  lock->held = 1;
  return 1;
}

int os_lock_held(const char* path, OsError* opt_error) {
  const int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return 0;
  int held = 0;
  // Shared probes do not exclude each other, so a refusal with EWOULDBLOCK means an exclusive
  // holder.
  while (flock(fd, LOCK_SH | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) {
      say_who(fd, path, opt_error);
      held = 1;
    }
    break;
  }
  close(fd);  // drops the shared lock, when it was taken
  return held;
}

// The text is cleared while the lock is still held; after the close it could be the next holder's
// line. A second call does nothing, as held is then 0.
void os_lock_release(OsLock* lock) {
  if (lock->held == 0) return;
  (void)ftruncate(lock->fd, 0);
  close(lock->fd);
  lock->fd = -1;
  lock->held = 0;
}
