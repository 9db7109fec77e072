#pragma once

// Settings of the running process that keep its secrets (private keys, their
// encodings) in it: a program that will hold key material calls
// os_process_disable_core_dumps before it makes any.
//
// Returns 1 on success and 0 on failure, filling `opt_error` (may be null;
// see zavu/os/error.h). Nothing is printed.

#include "zavu/os/error.h"

// os_process_disable_core_dumps turns core dumps of the calling process off:
// the core file size limit, soft and hard, becomes 0 (children inherit it,
// and it cannot be raised again), and the process is marked not dumpable
// (PR_SET_DUMPABLE 0), which the kernel honours also where core dumps go to
// a program instead of a file, and which keeps other processes of the same
// user from attaching to it or reading its memory. An exec of another program
// clears the mark, not the limit. Returns 1, or 0 with opt_error naming the
// call that failed; the other step is still taken.
int os_process_disable_core_dumps(OsError* opt_error = nullptr);
