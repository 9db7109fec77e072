#pragma once

// The progress line of `zavu add` on a terminal: bytes done, of how many
// when the total is known, and the rate, on standard error, at most ten
// times a second. The same line whether the add runs here or through the
// daemon (where the bytes counted are those sent).

#include <chrono>
#include <cstdint>

struct AddProgress {
  bool shown;
  bool total_known;  // false for a pipe: only bytes and rate are shown
  std::uint64_t total;
  std::chrono::steady_clock::time_point start;
  std::chrono::steady_clock::time_point last;
};

// add_progress_show redraws the line for `done` bytes (not more often than
// every 100 ms).
void add_progress_show(AddProgress* progress, std::uint64_t done);

// add_progress_clear wipes the line, if one is shown, before other output.
void add_progress_clear(AddProgress* progress);

// add_progress_total gives the bytes of the regular files at and below
// `path` (not following links), for the line's total.
std::uint64_t add_progress_total(const char* path);
