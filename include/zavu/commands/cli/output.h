#pragma once

// What the tool says: the lines a run hook reports as its work goes on, the
// one line that tells why a command failed, and the final check that
// standard output took everything.
//
// Texts from outside (arguments, paths, the reasons that carry them) may
// hold bytes that a terminal obeys: the writers here show every C0 control
// (line breaks included), DEL, every C1 control (U+0080 to U+009F) and every
// byte that is not part of well-formed UTF-8 as \xNN, so that a message is
// one line and cannot recolour the terminal or set its title; a backslash is
// shown as \\, so that two different texts never print the same. Data that a
// command writes (a file's bytes, a CID) does not go through them.
//
// Operations return 1 on success and 0 on failure, the reason in *opt_error
// (or request->opt_error); either may be null.

#include <cstddef>
#include <cstdio>

#include "zavu/commands/request.h"
#include "zavu/os/error.h"

// The reason, before ": <errno text>", of a standard output that took
// nothing more (cli_say, cli_close_output).
inline constexpr char CLI_STDOUT_FAILURE[] = "cannot write to standard output";

// cli_write_escaped writes `text` on `out` with terminal controls escaped as
// described above. Write errors are left in the stream.
void cli_write_escaped(std::FILE* out, const char* text);

// cli_write_escaped_bytes is cli_write_escaped for the `size` bytes at
// `text`, which may hold NULs (shown as \x00).
void cli_write_escaped_bytes(std::FILE* out, const char* text, std::size_t size);

// cli_output_reader_gone tells whether a command failed only because the
// reader of `out` went away: *error is EPIPE and `out` is a pipe or socket
// whose other end is closed (`zavu cat | head`). Returns 1 then, else 0.
int cli_output_reader_gone(std::FILE* out, const OsError* error);

// cli_say writes the printf-formatted line, escaped, and a line break on
// request->out_stream and flushes it, so that the line is out before the
// work it announces begins; a hook stops when it fails. Nothing is written
// when out_stream is null (the hook runs outside the tool). Returns 1; 0
// when the write or the flush fails, with "cannot write to standard output:
// <errno text>" in request->opt_error.
int cli_say(Request* request, const char* format, ...) __attribute__((format(printf, 2, 3)));

// cli_say_to is cli_say with the stream and the reason's record given
// directly, for a step that has no request (do_init of the init command).
int cli_say_to(std::FILE* opt_out, OsError* opt_error, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// cli_write_line writes the `size` bytes at `text` and a line break on
// request->out_stream as they are, not escaped: a command's data (a JSON
// document, a config value). Nothing is written when out_stream is null.
// Returns 1; 0 when the write fails, with "cannot write to standard output:
// <errno text>" in request->opt_error. The stream is not flushed here: a
// failure that shows only then is found by cli_close_output.
int cli_write_line(Request* request, const char* text, std::size_t size);

// cli_usage_error is how a run hook refuses a command line that the parser
// let through (a value of the wrong form, words that do not go together):
// the printf-formatted reason in request->opt_error, cut to fit the record,
// and request->usage_error set, so that the tool exits with status 2 and
// points to the command's help. Returns 0, the hook's failure, so that a
// hook can `return cli_usage_error(...)`.
int cli_usage_error(Request* request, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

// cli_report_failure writes on `err` the line "<tool_name>: <command_path>:
// <message>" ("<tool_name>: <message>" for an empty or null path), escaped,
// and flushes `err`. The caller flushes or closes standard output first, so
// that what was said before comes first in a combined log. With `usage`, a
// second line tells where the help is:
// "Run '<tool_name> --help' for the commands." for the tool itself,
// "Run '<tool_name> <path> --help' for its options." for a command.
void cli_report_failure(std::FILE* err, const char* tool_name, const char* command_path,
                        const char* message, int usage);

// cli_close_output flushes and closes `out` (standard output at the end of
// the tool) and returns 1 when everything written to it, before and now,
// reached its file; else 0, with "cannot write to standard output" and,
// when the failing call gave one, its errno text in *opt_error.
int cli_close_output(std::FILE* out, OsError* opt_error);
