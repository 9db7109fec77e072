#pragma once

// The `daemon` command: runs the node's HTTP gateway on the repository until
// SIGINT or SIGTERM. Its run hook takes the repository's lock for the whole
// run, reads the config, opens the block store and serves the file graph in
// it at Addresses.Gateway with the Gateway settings, prints
// "gateway listening on http://HOST:PORT" and "daemon ready", and on the
// signal stops the gateway (open responses get GATEWAY_STOP_GRACE_MS to
// finish), closes the store and returns 1.
//
// Returns 1, or 0 when an allocation fails (what was made stays for _free).

#include "zavu/commands/command.h"

int zavu_cmd_zavu_daemon_command_new(Command* cmd);
int zavu_cmd_zavu_daemon_command_free(Command* cmd);
