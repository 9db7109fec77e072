#pragma once

// A request: one invocation of a command, paired with its context.

#include "zavu/commands/command.h"

struct Context;

struct Request {
  const char* path;        // borrowed
  const char* arguments;   // borrowed
  Command cmd;             // the command itself, held by value
  Context* invoc_context;  // not owned
};
