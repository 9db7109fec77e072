#pragma once

// Advisory locks on a lock file: one process at a time passes, others wait a
// little or are told who holds it. A repository keeps one lock file in its
// root, which every command that changes the repository holds while it does
// so (see fs_repo_lock).
//
// The lock is flock(2) on the lock file, held through an open descriptor:
// the system releases it when the holder's descriptor is closed, also when
// the holder dies, so a crash never leaves the lock taken. The holder writes
// its process id into the file, so that a process that finds the lock taken
// can name it; the file itself stays in place (removing it would let two
// processes lock two different files of the same name).
//
// os_lock_acquire returns 1 on success and 0 on failure with *opt_error
// filled (see error.h). The OsLock record belongs to the caller; a record
// cleared to zero holds nothing, and os_lock_release is safe on it and on a
// lock already released.

#include "zavu/os/error.h"

struct OsLock {
  int fd;    // the lock file, open while held
  int held;  // flag: fd is open and locked
};

// os_lock_acquire opens (creating it with mode 0600 when missing, never
// through a symbolic link) the lock file `path` and takes its exclusive lock
// into *lock. When another process holds it, it tries again every 10
// milliseconds for wait_ms milliseconds (0: once). Returns 1 with the lock
// held and the caller's process id written into the file; returns 0, with
// *lock holding nothing, when the file cannot be opened or locked (errno's
// text) or when the lock stays taken: the message then says "<path> is
// locked by process <pid>" when the holder wrote its id, or "... by another
// process", with errno EWOULDBLOCK. A lock taken twice by one process
// through two calls is taken: the second call waits like any other.
[[nodiscard]] int os_lock_acquire(const char* path, int wait_ms, OsLock* lock, OsError* opt_error);

// os_lock_release empties the lock file, closes it, which releases the lock,
// and marks *lock as holding nothing. Does nothing on a record that holds
// nothing.
void os_lock_release(OsLock* lock);
