#pragma once

// Directories whose names survive a power loss. A new directory's name is
// an entry of its parent, which is on disk only once the parent is synced:
// until then a power loss takes the directory and everything in it, however
// well each file inside was synced. These calls make and sync directories
// so that what is put in them can be acknowledged.
//
// Both return 1 on success and 0 on failure, filling `opt_error` (may be
// null) with the errno of the failed call and a message naming the path
// ("cannot sync /r: Input/output error"). Nothing is allocated that outlives
// a call; nothing is printed.

#include <sys/types.h>

#include "zavu/os/error.h"

// os_dir_make makes the directory `path` (its parent must exist) with
// `mode` (less the umask) unless a directory is there already, and syncs the
// parent, so that the name is on disk when the call returns; a directory
// already there gets its parent synced too, since whoever made it may have
// been stopped before doing so, but a failure of that sync is not reported
// (the directory is not this call's). Sets *opt_created (may be null) to 1
// when this call made the directory, else to 0. Returns 1 when `path` is a
// directory. Returns 0 when it cannot be made (EEXIST when something other
// than a directory is there) or when the parent of the directory it made
// cannot be synced; that directory is then left in place, *opt_created
// saying so.
int os_dir_make(const char* path, mode_t mode, int* opt_created, OsError* opt_error);

// os_dir_sync syncs the directory `path`, which makes the names made, moved
// or removed in it so far durable. Returns 1, or 0 when it cannot be opened
// or synced. A directory that this user may not read (EACCES) cannot be
// opened to be synced, and a file system that does not sync directories
// (EINVAL, EROFS) has nothing to put on disk: both return 1.
int os_dir_sync(const char* path, OsError* opt_error);
