#pragma once

// The command-line parser of the command model. No parsing is done yet.

#include <cstdio>

#include "zavu/commands/command.h"
#include "zavu/commands/request.h"

// cli_parse would read the command line `params` (and `in_stream` for an
// argument that takes standard input) against `cmd` into `request`. It reads
// and writes nothing, accepts null for every argument, and returns 0
// (failure) for any input.
int cli_parse(const char* const* params, std::FILE* in_stream, const Command* cmd,
              Request* request);
