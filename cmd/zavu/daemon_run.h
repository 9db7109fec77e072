#pragma once

// The run hook of `zavu daemon`, which the two programs built from the
// tool's commands define differently: the serving program (ZAVU_DAEMON_PROGRAM)
// runs the node itself (daemon.cpp); the tool, which leaves the HTTP server
// and its TLS libraries out so that every other command starts quickly,
// replaces itself with the serving program, given the same command line
// (daemon_exec.cpp).

#include "zavu/commands/request.h"

// The file name of the serving program, installed in the tool's directory.
#define ZAVU_DAEMON_PROGRAM "zavu-daemon"

// zavu_cmd_zavu_daemon_run runs the daemon until SIGINT or SIGTERM (see
// zavu/cmd/zavu/daemon.h). Returns 1 when it ran and stopped cleanly, 0 with
// the reason in request->opt_error; the tool's version returns only when the
// serving program cannot be started.
int zavu_cmd_zavu_daemon_run(Request* request);
