#pragma once

// The init command's definition as test_get_init_command examines it.

#include "zavu/commands/command.h"

// examine_init_command checks the definition in `cmd`: a tagline of
// "Initializes ZAVU config file.", one argument, named "default-config" (any
// name that begins with it passes). At the first test that fails it prints
// that test's message on standard error and returns 0; returns 1 when all
// pass, printing nothing.
int examine_init_command(const Command* cmd);
