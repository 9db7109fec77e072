#pragma once

// Advisory locks on a lock file: one process at a time passes, others wait a
// little or are told who holds it. A repository keeps one lock file in its
// root, which every command that changes the repository holds while it does
// so (see fs_repo_lock).
//
// The lock is flock(2) on the lock file, held through an open descriptor:
// the system releases it when the holder's descriptor is closed, also when
// the holder dies, so a crash never leaves the lock taken. The holder writes
// its process id and a few words naming itself into the file ("4242 the
// daemon"), so that a process that finds the lock taken can say who has it;
// the file itself stays in place (removing it would let two processes lock
// two different files of the same name).
//
// os_lock_acquire returns 1 on success and 0 on failure with *opt_error
// filled (see error.h); os_lock_held answers 1 or 0. The OsLock record
// belongs to the caller; a record cleared to zero holds nothing, and
// os_lock_release is safe on it and on a lock already released.

#include <cstddef>

#include "zavu/os/error.h"

struct OsLock {
  int fd;    // the lock file, open while held
  int held;  // flag: fd is open and locked
};

// OS_LOCK_HOLDER_MAX is the most bytes of a holder's name kept in the file.
inline constexpr std::size_t OS_LOCK_HOLDER_MAX = 64;

// os_lock_acquire opens (creating it with mode 0600 when missing, never
// through a symbolic link) the lock file `path` and takes its exclusive lock
// into *lock. When another process holds it, it tries again every 10
// milliseconds for wait_ms milliseconds (0: once). Returns 1 with the lock
// held and "<pid> <opt_holder>" written into the file (opt_holder may be
// null; control characters in it are written as blanks, and it is cut to
// OS_LOCK_HOLDER_MAX bytes). Returns 0, with *lock holding nothing, when the
// file cannot be opened or locked (errno's text), or when the lock stays
// taken: then errno EWOULDBLOCK and the message "<path> is in use by <who>",
// <who> being "<holder> (pid 4242)" or "process 4242" as the holder wrote
// it, or "another process" before it wrote anything. One process that calls
// twice is two holders: the second call waits like any other.
[[nodiscard]] int os_lock_acquire(const char* path, const char* opt_holder, int wait_ms,
                                  OsLock* lock, OsError* opt_error);

// os_lock_held tells whether another process holds the lock of the file
// `path`: 1, with "<path> is in use by <who>" (as above) in *opt_error; 0
// when none does, when there is no such file, or when it cannot be opened.
// It takes and drops a shared lock to find out, which a concurrent
// os_lock_acquire with a wait of a few milliseconds does not notice.
int os_lock_held(const char* path, OsError* opt_error);

// os_lock_release empties the lock file, closes it, which releases the lock,
// and marks *lock as holding nothing. Does nothing on a record that holds
// nothing.
void os_lock_release(OsLock* lock);
