#pragma once

// A private /tmp for a child process, so that programs which write fixed
// names under /tmp can be tested without touching the machine's /tmp, which
// other test runs share.

#include <string>

// enter_private_tmp, called in a freshly forked, single-threaded child before
// it execs, moves the child into a new user namespace (its user and group
// mapped to root there) and a new mount namespace, and bind-mounts `dir` on
// /tmp: the child then sees `dir` as /tmp and nothing it does under /tmp
// reaches the real one. A `keep_visible` path that lies under /tmp (the
// program to run, when the build tree itself is under /tmp) stays reachable:
// its top-level entry under the real /tmp is bind-mounted into `dir` first.
// Returns false when the system does not allow it (unprivileged user
// namespaces disabled, no /proc); the child is then unchanged unless the
// failure came after the namespaces were entered.
bool enter_private_tmp(const std::string& dir, const std::string& keep_visible = {});

// private_tmp_supported says whether enter_private_tmp works on this machine,
// tried once in a child process and remembered.
bool private_tmp_supported();
