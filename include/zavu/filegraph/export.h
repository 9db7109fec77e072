#pragma once

// Files out of a file graph: a file's bytes to a descriptor (`cat`), and a
// file, symbolic link or directory tree written under a new path (`get`).
//
// Names in a graph come from outside. The writer refuses an entry whose name
// is empty, "." or "..", or holds '/' or a NUL, and writes only below the
// output path: everything is created relative to the directory made for it
// (openat, mkdirat, symlinkat), never replacing anything (O_EXCL) and never
// following a symbolic link (O_NOFOLLOW), so a link the graph puts in the
// tree cannot lead a later entry out of it. The output path itself must not
// exist yet.
//
// Results: 1 on success, 0 on failure with *opt_error filled. After a failed
// export what was written so far is left in place (files and directories
// complete or partly written), for the caller to remove or inspect.

#include <cstdint>

#include "zavu/cid/cid_binary.h"
#include "zavu/filegraph/store.h"
#include "zavu/os/error.h"
#include "zavu/os/tar.h"

// filegraph_write_file writes the bytes of the file named *cid to `fd`, one
// leaf at a time. Returns 1; 0 when the graph cannot be read (reader.h) or a
// write fails (its errno; EPIPE for a closed pipe).
[[nodiscard]] int filegraph_write_file(const FilegraphStore* store, const CidBinary* cid, int fd,
                                       OsError* opt_error);

// filegraph_export writes what *cid names to `out_path`: a file, a symbolic
// link (its target as stored, never followed), or a directory with
// everything below it, at most FILEGRAPH_PATH_DEPTH_MAX levels deep. Files
// are made 0644 and directories 0755, less the umask. Returns 1; 0 when
// out_path exists (EEXIST), a name is refused (EINVAL, naming the entry), or
// reading or writing fails.
[[nodiscard]] int filegraph_export(const FilegraphStore* store, const CidBinary* cid,
                                   const char* out_path, OsError* opt_error);

// filegraph_export_tar writes what *cid names as a tar stream (zavu/os/tar.h)
// through `write`: its top entry named `top` (one name, no '/'), a
// directory's entries below it in the order of its links, names refused as
// filegraph_export refuses them. Returns 1 when the whole stream, end blocks
// included, was written; 0 with the reason, the stream then cut where it
// failed (a reader sees no end blocks, so it cannot take a part for the
// whole).
[[nodiscard]] int filegraph_export_tar(const FilegraphStore* store, const CidBinary* cid,
                                       const char* top, OsTarWrite write, void* cls,
                                       OsError* opt_error);
