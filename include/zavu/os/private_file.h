#pragma once

// Private files written atomically: a file only its owner may read (mode
// 0600 whatever the umask) that is complete under its name or absent, never
// partly written, and never written through a symbolic link. The text goes
// to a new temporary file beside the final name, is flushed and synced, and
// only then gets its name.
//
// The temporary file does not outlive the process, whatever ends it:
// - Creating a new file (no replace): the temporary file has no name
//   (O_TMPFILE) where the file system supports one, so the kernel drops it
//   with the process; it is linked to its name only when complete, and the
//   link fails when the name exists in any form. Elsewhere it is a named
//   temporary `<name>.XXXXXX` (six letters or digits) moved into place with a
//   no-replace rename.
// - Replacing: always a named temporary, renamed over the old file.
// - While the temporary exists every asynchronous signal (SIGTERM, SIGINT,
//   SIGHUP, SIGQUIT, SIGXFSZ and the others; SIGKILL and SIGSTOP cannot be)
//   is held in the calling thread and delivered when the writer has
//   finished, so it ends the process with the file complete or absent, and
//   nothing more. (Another thread of the process that does not hold them
//   can still take one and end the process: a named temporary is then left
//   for the remover below.)
// - A write past the file-size limit (`ulimit -f`) fails with EFBIG and is
//   reported; its SIGXFSZ, which would end the process, is taken back.
// - A named temporary left by a process that was killed (SIGKILL, a crash,
//   a power cut) is removed by os_private_file_remove_stale. The writer holds
//   an exclusive flock on its named temporary from creation to the end, so a
//   running writer's file is never removed; the writer checks after locking
//   that the name still refers to its file and starts over when not.
//
// Names of the form `<name>.XXXXXX` beside a private file therefore belong to
// this writer: do not keep other files of that form there.
//
// Operations return 1 on success and 0 on failure, filling `opt_error` (may
// be null) with the errno of the failed call and a message naming the final
// file ("cannot write /r/config: File too large"). Nothing is allocated that
// outlives a call; nothing is printed.

#include <cstddef>
#include <cstdio>

#include "zavu/os/error.h"

// Flags of os_private_file_write.
// OS_PRIVATE_FILE_REPLACE: replace what is at the name (a symbolic link is
// replaced itself, never followed). Without it the write fails with EEXIST
// when anything, a dangling link included, is at the name at the end.
inline constexpr unsigned OS_PRIVATE_FILE_REPLACE = 1u << 0;
// OS_PRIVATE_FILE_NAMED_TEMPORARY: use a named temporary even where an
// unnamed one is possible, as on a file system without unnamed ones. For the
// tests of that path; no caller needs it otherwise.
inline constexpr unsigned OS_PRIVATE_FILE_NAMED_TEMPORARY = 1u << 1;

// OsPrivateFileWriter writes the whole content to `out` and returns 1, or
// returns 0 when it cannot produce it. A failed write of `out` needs no
// reason of its own (os_private_file_write reports the errno); for a failure
// of its own the writer may fill opt_error (never null) with why, which is
// reported as "cannot write <name>: <why>".
using OsPrivateFileWriter = int (*)(std::FILE* out, void* context, OsError* opt_error);

// os_private_file_write creates or replaces the file `name` (a path used
// unchanged; its directory must exist) with what `writer` writes to the
// stream it is given. The stream is fully buffered in a buffer of the call's
// own that is wiped before the call returns, so content such as a private
// key stays nowhere in memory but where the writer put it. Returns 1 when the
// whole content is on disk under `name` and the directory synced. Returns 0,
// with nothing created and whatever was at the name unchanged, when the
// temporary file cannot be created, the writer returns 0, any write, the
// flush, the sync or the close fails (ENOSPC, EFBIG, EIO, ...), or the final
// link or rename fails (EEXIST without OS_PRIVATE_FILE_REPLACE); opt_error
// then holds the reason. Returns 0 too when the directory cannot be synced
// after the file got its name: the file is then complete under `name`, but
// a power loss may still take the name (or bring the old file back), and
// the reason says so ("/r/config is written but its directory cannot be
// synced: ...").
[[nodiscard]] int os_private_file_write(const char* name, unsigned flags,
                                        OsPrivateFileWriter writer, void* context,
                                        OsError* opt_error = nullptr);

// os_private_file_remove_stale removes the temporary files `<name>.XXXXXX`
// beside `name` that no running writer holds: regular files of the effective
// user, never followed through a link, each removed only while this call
// holds its flock. A writer of an older version that took no lock is not
// told apart from a dead one. Adds the count removed to *opt_removed (may be
// null). Returns 1, also when there was nothing to remove or the directory is
// missing; 0 when the directory cannot be read or a stale file cannot be
// removed, with opt_error filled; the others are still tried.
int os_private_file_remove_stale(const char* name, std::size_t* opt_removed = nullptr,
                                 OsError* opt_error = nullptr);
