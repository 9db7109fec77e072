#pragma once

// The command-line parser: reads the words of a command line against the
// records of a tool's commands (zavu/commands/command.h) into a Request
// (zavu/commands/request.h), so that every command is parsed the same way
// and only its records say what it takes.
//
// The words, in any order after the command's own words:
// - subcommands: a command with `children` takes a first word that names one
//   of them ("zavu block put"); the chosen command is built from its entry
//   and the remaining words are read against it. Options of a command come
//   after the words that choose it; the word "help" instead of a subcommand
//   ("zavu help block put") asks for that command's help.
// - options: a name of one character is short ("-b"), a longer one long
//   ("--bits"). A long option takes its value as "--bits=2048" or as the next
//   word, a short one as "-b2048" or the next word (which may start with
//   '-'). Values are read by the option's kind: `integer` (int),
//   `unsignedInt` (uint32), `decimal` (finite float), `str` (any text, the
//   empty one too). A `boolean` option takes no value ("-e", "--empty-repo")
//   or, in the long form, "=true" or "=false". Short options are not bundled.
//   The last of repeated options wins. "-h" and "--help" ask for help and are
//   never options of a command.
// - "--" ends the options: every later word is a positional argument. "-"
//   alone is a positional argument.
// - positional arguments: argument i of the command takes the i-th
//   positional word; a variadic last argument takes all the words from there
//   on. Required arguments come before optional ones.
//
// Parsed values reach the run hooks through the request: an option's value
// goes into the default field of its kind in its record (default_int_val,
// default_bool_val, default_uint_val, default_float_val, default_string_val,
// the last pointing into the command line) and sets its `given` flag; the
// positional words go into request->argument_values (see
// cli_argument_values). Every text stays borrowed from the command line.
//
// Result convention: cli_parse returns one of the CliParse codes below;
// the other operations return 1 on success and 0 on failure. A failure's
// reason goes into request->opt_error (may be null), for the caller to print
// (zavu/commands/cli/output.h).

#include <cstdint>
#include <cstdio>

#include "zavu/commands/command.h"
#include "zavu/commands/request.h"
#include "zavu/os/error.h"

// The results of cli_parse.
enum CliParse : int {
  CLI_PARSE_FAILED = 0,         // a command's definition could not be built or is faulty
  CLI_PARSE_RUN = 1,            // run the hooks of request->cmd
  CLI_PARSE_HELP = 2,           // show the help of request->cmd (asked for)
  CLI_PARSE_USAGE = 3,          // the words do not fit the records: a usage error
  CLI_PARSE_NO_SUBCOMMAND = 4,  // a command that needs a subcommand got none
};

// cli_parse reads the words `params` (a null-terminated list, the program's
// name not included: argv + 1) against the tool whose entry is `tool`:
// builds the tool's command into request->cmd, descends into the subcommand
// each word names (releasing the parent and building the child in its
// place), and reads the options and positional words of the command reached.
// Each command built is checked against the rules above (names, kinds,
// argument order); a faulty definition is a failure, not a usage error.
// `request` must be zeroed apart from the fields its caller sets (streams,
// opt_error, invoc_context). On return, whatever the result, request->cmd is
// the command reached, request->entry the entry that built it (null when
// even the tool's command could not be built), request->command_path the
// words that chose it ("" for the tool itself) and request->in_stream is
// `in_stream`; release them with cli_request_free. Returns:
// - CLI_PARSE_RUN: every word fits; option values are in the records and
//   the positional words in request->argument_values;
// - CLI_PARSE_HELP: "-h", "--help" or the word "help" was given and every
//   other word fits (the positional arguments are not counted); the command
//   is built anew, so that its records hold the defaults again;
// - CLI_PARSE_NO_SUBCOMMAND: the command reached has children and no run
//   hook, or has children and was given no option and no argument;
// - CLI_PARSE_USAGE: a word does not fit: unknown option or command, a
//   missing or malformed value, a missing or extra argument, an option of a
//   parent before its subcommand. The reason names the word, as typed
//   (whoever prints it escapes terminal controls), for example "unknown
//   option '--frob'" or "option --bits needs a whole number, not 'abc'";
//   after the word "help" the reason starts with "help: " and
//   request->command_path is "";
// - CLI_PARSE_FAILED: a definition could not be built (out of memory) or
//   breaks the rules; the reason says which.
[[nodiscard]] int cli_parse(const char* const* params, std::FILE* in_stream,
                            const CommandEntry* tool, Request* request);

// cli_argument_values returns the positional words of the command's argument
// number `index` (0-based) and stores their count in *count: one word, or
// for a variadic argument every word from its position on; none (null and 0)
// when the argument was not given or `index` is out of range.
const char* const* cli_argument_values(const Request* request, int index, int* count);

// cli_option returns the option record of the request's command whose first
// name is `long_name`, or null when it has none.
CommandOption* cli_option(const Request* request, const char* long_name);

// cli_run_hooks calls pre_run, run and post_run of request->cmd in turn
// (a null hook counts as success), stopping at the first that returns 0.
// Returns 1 when all succeeded, else 0; the failing hook has put its reason
// in request->opt_error and set request->usage_error for a misuse.
int cli_run_hooks(Request* request);

// cli_request_free releases what cli_parse and cli_find_root
// (zavu/commands/cli/root.h) allocated: the command through its entry's
// command_free, the command path, the argument array and the root; then
// sets those fields to null and the count to 0. The streams, opt_error and
// invoc_context are the caller's and untouched, but invoc_context->config_root
// is reset to null when it pointed to the released root. Safe on a zeroed
// request and a second time. Returns 1.
int cli_request_free(Request* request);

// cli_duration_ms reads `text`, an option's value, as a span of time: a
// whole number with "ms", "s", "m" or "h" right after it, or with nothing
// for seconds ("500ms", "2s", "1m", "1h", "90"), into *ms. Returns 1; 0 with
// *ms unchanged and the reason in *opt_error (EINVAL) for an empty text, a
// sign, a space, a fraction or an unknown unit, and (ERANGE) for a span
// outside 1 ms to `max_ms`, however many digits it has; the reason quotes
// the text and names the range ("'25h' is not from 1ms to 24h").
int cli_duration_ms(const char* text, std::uint64_t max_ms, std::uint64_t* ms, OsError* opt_error);
