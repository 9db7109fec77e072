#pragma once

// The request log of a context: the requests it has seen. Part of the model;
// nothing in the library fills or reads it yet.

#include <cstdint>

#include "zavu/commands/argument.h"

struct Request;
struct Option;  // declared only: no option values are recorded yet
struct ReqLog;

struct ReqLogEntry {
  std::int64_t start_time;
  std::int64_t end_time;
  int active;           // flag
  const char* command;  // borrowed
  Option** options;
  Argument** args;
  int id;
  Request* req;
  ReqLog* log;  // the log that holds this entry
};

struct ReqLog {
  ReqLogEntry** requests;
  int next_id;
  std::int64_t keep_duration;
};
