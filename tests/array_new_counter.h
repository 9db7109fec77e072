#pragma once

// Replacements of the global array new and delete for the test programs that
// link array_new_counter.cpp: every array form goes through malloc and free
// (so that allocation and release always match) and each array allocated is
// counted, so that a test can tell when a converter takes heap scratch.

#include <cstddef>

// array_new_count returns the number of arrays allocated so far.
std::size_t array_new_count();
