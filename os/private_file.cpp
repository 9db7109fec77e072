#include "zavu/os/private_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <mbedtls/platform_util.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "os/parent_dir.h"
#include "zavu/os/dir.h"

namespace {

constexpr char kTempSuffix[] = ".XXXXXX";
constexpr std::size_t kTempSuffixLength = sizeof kTempSuffix - 1;
// Attempts at a named temporary that a cleaner removed before it was locked.
constexpr int kTempAttempts = 100;

const char* base_of(const char* name) {
  const char* slash = std::strrchr(name, '/');
  return slash == nullptr ? name : slash + 1;
}

bool is_temp_character(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// Whether `entry` is `base` followed by ".XXXXXX", six letters or digits.
bool is_temp_name_of(const char* entry, const char* base) {
  const std::size_t base_length = std::strlen(base);
  if (std::strlen(entry) != base_length + kTempSuffixLength) return false;
  if (std::strncmp(entry, base, base_length) != 0 || entry[base_length] != '.') return false;
  for (std::size_t i = base_length + 1; entry[i] != '\0'; ++i) {
    if (!is_temp_character(entry[i])) return false;
  }
  return true;
}

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Every asynchronous signal held in the calling thread while a temporary
// file exists, so that none ends the process between its creation and its
// removal or move. The faults a bad instruction raises stay deliverable.
class HeldSignals {
 public:
  HeldSignals() {
    sigset_t all;
    sigfillset(&all);
    for (const int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGABRT}) {
      sigdelset(&all, fault);
    }
    held_ = pthread_sigmask(SIG_BLOCK, &all, &previous_) == 0;
    sigset_t pending;
    xfsz_was_pending_ = sigpending(&pending) == 0 && sigismember(&pending, SIGXFSZ) == 1;
  }

  // Takes back the SIGXFSZ that a write past the file-size limit raised (the
  // write itself failed with EFBIG and is reported), then restores the mask:
  // any other signal that came meanwhile is delivered now.
  ~HeldSignals() {
    if (!held_) return;
    if (!xfsz_was_pending_) {
      sigset_t xfsz;
      sigemptyset(&xfsz);
      sigaddset(&xfsz, SIGXFSZ);
      const timespec no_wait{};
      while (sigtimedwait(&xfsz, nullptr, &no_wait) == SIGXFSZ) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }

  HeldSignals(const HeldSignals&) = delete;
  HeldSignals& operator=(const HeldSignals&) = delete;

 private:
  sigset_t previous_{};
  bool held_ = false;
  bool xfsz_was_pending_ = false;
};

// The temporary file being written: its descriptor and, for a named one, its
// malloc'd name.
struct Temp {
  int fd = -1;
  char* name = nullptr;
};

// The path under /proc through which an unnamed file is linked without
// privileges.
void proc_path(int fd, char* out, std::size_t size) {
  std::snprintf(out, size, "/proc/self/fd/%d", fd);
}

// Opens an unnamed temporary file in `directory`. Returns 1 with temp->fd
// set; 0 with errno set when it fails; -1 when the file system (or a missing
// /proc) does not allow an unnamed one that can be linked later.
int open_unnamed(const char* directory, Temp* temp) {
  const int fd = open(directory, O_TMPFILE | O_WRONLY | O_CLOEXEC, S_IRUSR | S_IWUSR);
  if (fd < 0) return errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL ? -1 : 0;
  char path[32];
  proc_path(fd, path, sizeof path);
  if (access(path, F_OK) != 0) {
    close(fd);
    return -1;
  }
  temp->fd = fd;
  return 1;
}

// Creates and locks a named temporary `<name>.XXXXXX`. A cleaner may remove
// a new file before its writer locks it: after locking, the name must still
// refer to the file, or another is made. Returns true with *temp filled, or
// false with errno set.
bool open_named(const char* name, Temp* temp) {
  const std::size_t name_length = std::strlen(name);
  for (int attempt = 0; attempt < kTempAttempts; ++attempt) {
    char* temp_name = static_cast<char*>(std::malloc(name_length + sizeof kTempSuffix));
    if (temp_name == nullptr) {
      errno = ENOMEM;
      return false;
    }
    std::memcpy(temp_name, name, name_length);
    std::memcpy(temp_name + name_length, kTempSuffix, sizeof kTempSuffix);
    // O_EXCL, so no link is followed.
    const int fd = mkostemp(temp_name, O_CLOEXEC);
    if (fd < 0) {
      const int saved = errno;
      std::free(temp_name);
      errno = saved;
      return false;
    }
    struct stat opened {};
    struct stat named {};
    if (flock(fd, LOCK_EX) == 0 && fstat(fd, &opened) == 0 && lstat(temp_name, &named) == 0 &&
        same_file(opened, named)) {
      temp->fd = fd;
      temp->name = temp_name;
      return true;
    }
    // Not ours any more (or not lockable): the name is left to whoever has it.
    close(fd);
    std::free(temp_name);
  }
  errno = EAGAIN;
  return false;
}

// Where the stream's bytes go: straight to the descriptor, keeping the first
// error's errno, which the stream itself does not keep.
struct Sink {
  int fd;
  int error;
};

ssize_t sink_write(void* cookie, const char* data, std::size_t size) {
  Sink* sink = static_cast<Sink*>(cookie);
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = write(sink->fd, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (sink->error == 0) sink->error = n < 0 ? errno : EIO;
      return 0;  // a write error, as the stream expects it
    }
    done += static_cast<std::size_t>(n);
  }
  return static_cast<ssize_t>(size);
}

// Runs the writer on a buffered stream over temp.fd, flushes and syncs.
// Returns true when all of it is on disk; false with opt_error filled.
bool write_content(const char* name, int fd, OsPrivateFileWriter writer, void* context,
                   OsError* opt_error) {
  Sink sink{fd, 0};
  cookie_io_functions_t functions{};
  functions.write = sink_write;
  std::FILE* stream = fopencookie(&sink, "w", functions);
  if (stream == nullptr) {
    os_error_set_errno(opt_error, errno, "cannot write %s", name);
    return false;
  }
  // The stream buffers what the writer writes (a private key's text): it
  // gets a buffer of ours, so that it can be wiped.
  char buffer[8192];
  bool ok = setvbuf(stream, buffer, _IOFBF, sizeof buffer) == 0;
  OsError writer_error{};  // the writer's reason, if it gives one
  const bool written = ok && writer(stream, context, &writer_error) == 1;
  const bool flushed = std::fflush(stream) == 0;
  std::fclose(stream);  // the descriptor is not the stream's to close
  mbedtls_platform_zeroize(buffer, sizeof buffer);

  if (!ok) {
    os_error_set(opt_error, 0, "cannot write %s: the stream cannot be buffered", name);
    return false;
  }
  if (sink.error != 0) {
    os_error_set_errno(opt_error, sink.error, "cannot write %s", name);
    return false;
  }
  if (!written || !flushed) {
    if (writer_error.message[0] == '\0') {
      os_error_set(opt_error, writer_error.errno_value, "cannot write %s", name);
    } else if (opt_error != nullptr) {
      *opt_error = writer_error;
      os_error_prefix(opt_error, "cannot write %s", name);
    }
    return false;
  }
  if (fsync(fd) != 0) {
    os_error_set_errno(opt_error, errno, "cannot sync %s", name);
    return false;
  }
  return true;
}

// Gives the complete temporary file its name. Returns true, or false with
// opt_error filled.
bool move_into_place(const Temp& temp, const char* name, bool replace, OsError* opt_error) {
  if (temp.name == nullptr) {
    // Unnamed: linking fails when the name exists in any form.
    char path[32];
    proc_path(temp.fd, path, sizeof path);
    if (linkat(AT_FDCWD, path, AT_FDCWD, name, AT_SYMLINK_FOLLOW) == 0) return true;
    os_error_set_errno(opt_error, errno, "cannot create %s", name);
    return false;
  }
  if (replace) {
    if (std::rename(temp.name, name) == 0) return true;
    os_error_set_errno(opt_error, errno, "cannot replace %s", name);
    return false;
  }
  if (renameat2(AT_FDCWD, temp.name, AT_FDCWD, name, RENAME_NOREPLACE) == 0) return true;
  if (errno == EINVAL || errno == ENOSYS || errno == ENOTSUP) {
    // A file system without the no-replace rename: a hard link is created
    // only when the name is free, and the temporary name then goes.
    if (link(temp.name, name) == 0) {
      (void)unlink(temp.name);
      return true;
    }
  }
  os_error_set_errno(opt_error, errno, "cannot create %s", name);
  return false;
}

}  // namespace

int os_private_file_write(const char* name, unsigned flags, OsPrivateFileWriter writer,
                          void* context, OsError* opt_error) {
  if (name == nullptr || name[0] == '\0' || writer == nullptr) {
    os_error_set(opt_error, EINVAL, "no file name or no writer given");
    return 0;
  }
  const bool replace = (flags & OS_PRIVATE_FILE_REPLACE) != 0;
  char* directory = os_parent_dir(name);
  if (directory == nullptr) {
    os_error_set_errno(opt_error, ENOMEM, "cannot write %s", name);
    return 0;
  }

  const HeldSignals held;
  Temp temp;
  int unnamed = -1;
  if (!replace && (flags & OS_PRIVATE_FILE_NAMED_TEMPORARY) == 0) {
    unnamed = open_unnamed(directory, &temp);
  }
  bool ok = unnamed == 1 || (unnamed == -1 && open_named(name, &temp));
  if (!ok) os_error_set_errno(opt_error, errno, "cannot create %s", name);

  // Mode 0600 whatever the umask.
  if (ok && fchmod(temp.fd, S_IRUSR | S_IWUSR) != 0) {
    os_error_set_errno(opt_error, errno, "cannot create %s", name);
    ok = false;
  }
  ok = ok && write_content(name, temp.fd, writer, context, opt_error);
  const bool moved = ok && move_into_place(temp, name, replace, opt_error);
  // A named temporary goes while it is still locked; its data is synced, so
  // the close cannot lose any.
  if (!moved && temp.name != nullptr) (void)unlink(temp.name);
  // The new name is on disk only once the directory is synced. When it
  // cannot be, the file stays complete under its name and the caller hears
  // that a power loss may still take it.
  OsError sync_error{};
  ok = moved && os_dir_sync(directory, &sync_error) == 1;
  if (moved && !ok) {
    os_error_set_errno(opt_error, sync_error.errno_value,
                       "%s is written but its directory cannot be synced: it may not survive a "
                       "power loss",
                       name);
  }
  if (temp.fd >= 0) close(temp.fd);
  std::free(temp.name);
  std::free(directory);
  return ok ? 1 : 0;
}

int os_private_file_remove_stale(const char* name, std::size_t* opt_removed, OsError* opt_error) {
  char* directory = os_parent_dir(name);
  if (directory == nullptr) {
    os_error_set_errno(opt_error, ENOMEM, "cannot look for temporary files of %s", name);
    return 0;
  }
  DIR* dir = opendir(directory);
  if (dir == nullptr) {
    const int error = errno;
    if (error != ENOENT) os_error_set_errno(opt_error, error, "cannot read %s", directory);
    std::free(directory);
    return error == ENOENT ? 1 : 0;
  }
  const int dir_fd = dirfd(dir);
  const char* base = base_of(name);
  bool ok = true;
  std::size_t removed = 0;
  while (const dirent* entry = readdir(dir)) {
    if (!is_temp_name_of(entry->d_name, base)) continue;
    const int fd =
        openat(dir_fd, entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) continue;  // a link, gone, or not ours to read
    struct stat opened {};
    struct stat named {};
    // Only while it is locked here can no writer hold it; the name must still
    // be that file when it goes.
    if (fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) && opened.st_uid == geteuid() &&
        flock(fd, LOCK_EX | LOCK_NB) == 0 &&
        fstatat(dir_fd, entry->d_name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        same_file(opened, named)) {
      if (unlinkat(dir_fd, entry->d_name, 0) == 0) {
        ++removed;
      } else if (errno != ENOENT) {
        os_error_set_errno(opt_error, errno, "cannot remove %s/%s", directory, entry->d_name);
        ok = false;
      }
    }
    close(fd);
  }
  closedir(dir);
  std::free(directory);
  if (opt_removed != nullptr) *opt_removed += removed;
  return ok ? 1 : 0;
}
