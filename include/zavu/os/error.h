#pragma once

// The reason a node operation failed, for the one place that tells the user:
// the command. Libraries print nothing; an operation that can fail for
// reasons a user must see takes an `OsError* opt_error` (last, may be null)
// and on failure fills it with the errno of the system call that failed (0
// when the failure is not one) and a one-line message naming what failed and
// why, for example "cannot create /r/config: No space left on device".
//
// The message is plain text, NUL-terminated, without a final period or line
// break, cut to fit the record. It may hold names from outside (paths,
// arguments): whoever prints it escapes terminal controls. On success an
// operation leaves the record as it was.

#include <cstddef>

// OS_ERROR_MESSAGE_SIZE is the room for a message and its NUL.
inline constexpr std::size_t OS_ERROR_MESSAGE_SIZE = 512;

struct OsError {
  int errno_value;                      // errno of the failing system call, or 0
  char message[OS_ERROR_MESSAGE_SIZE];  // what failed and why
};

// os_error_set stores errno_value and the printf-formatted message in
// *opt_error; a null opt_error is allowed and nothing is stored. A message
// longer than the record is cut at a character boundary of UTF-8 text. errno
// itself is left as it was, so that a caller can still read it.
void os_error_set(OsError* opt_error, int errno_value, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// os_error_set_errno is os_error_set with the text of errno_value appended
// after ": " ("cannot open /r/config: Permission denied"), the usual form of a
// failed system call.
void os_error_set_errno(OsError* opt_error, int errno_value, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// os_error_prefix puts the printf-formatted text and ": " in front of the
// message already in *opt_error (a null opt_error is allowed), so that a
// caller can say what it was doing: "reading /r/config: " + the reader's
// message. errno_value is kept.
void os_error_prefix(OsError* opt_error, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
