#pragma once

// A request: one invocation of a command, paired with its context.
//
// The command-line layer (zavu/commands/cli/) fills a request from the words
// of a command line: the command chosen and built in `cmd`, its options'
// values in its option records, its positional words in `argument_values`;
// cli_request_free (zavu/commands/cli/parse.h) releases what it allocated.
// The caller that runs the hooks sets the streams and `opt_error`. A run hook
// writes its output to `out_stream` and, when it fails, puts the reason in
// `opt_error` (zavu/os/error.h), usually by handing it to the library call
// that failed; the caller prints it.

#include <cstdio>

#include "zavu/commands/command.h"

struct Context;
struct OsError;

struct Request {
  const char* path;        // borrowed; not read by the command-line layer
  const char* arguments;   // borrowed; not read by the command-line layer
  Command cmd;             // the command itself, held by value
  Context* invoc_context;  // not owned
  // The fields above are those of the first slice, in their order.

  // Set by cli_parse and released by cli_request_free.
  const CommandEntry* entry;  // the entry that built `cmd` and releases it, or null
  char* command_path;         // malloc'd: the words that chose `cmd` ("block put"), "" for the tool
  const char** argument_values;  // malloc'd array of argument_value_count borrowed words
  int argument_value_count;      // the positional words, in the order given
  std::FILE* in_stream;          // borrowed: what an argument given as standard input reads
  char*
      repo_root;  // malloc'd: the root cli_find_root found; invoc_context->config_root points here

  // Set by the caller that runs the hooks.
  std::FILE* out_stream;  // borrowed: where the hooks write their output; null: they write nothing
  OsError* opt_error;     // not owned: where the parser and a failing hook put the reason, or null

  // Set by a hook.
  int usage_error;  // flag: the failure is a misuse of the command line (exit status 2), not of
                    // the work (exit status 1)
};
