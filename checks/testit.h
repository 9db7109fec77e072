#pragma once

// The check driver's runner and its checks. A check takes no arguments and
// returns nonzero for success and 0 for failure; it prints its own
// diagnostics, if any, between the runner's two lines.

using CheckFunction = int (*)();

// testit prints "Testing <name>...", runs `func` once, prints
// "<name> success!" or "** Uh oh! <name> failed.**" on standard output, and
// returns the check's result unchanged.
int testit(const char* name, CheckFunction func);

// Content-identifier checks.
int test_cid_new_free();
int test_cid_cast_multihash();
int test_cid_cast_non_multihash();

// Repository and identity checks.
int test_repo_config_init();
int test_repo_config_write();
int test_repo_config_identity_new();
int test_repo_config_identity_private_key();
int test_repo_bootstrap_peers_init();

// Init command checks.
int test_init_new_installation();
int test_get_init_command();
