/*
 * Formats byte counts and redraws a single terminal line in place, keeping in the caller's
 * AddProgress whether a line is showing and when it was last drawn.
 */
#include "cmd/zavu/progress.h"

#include <cstdio>
#include <string>

#include "zavu/filegraph/importer.h"

namespace {

// Divides by 1024 until the value is below 1024 or the unit is TiB: 1536 gives "1.5 KiB", while
// 512 stays "512 B", without decimals.
std::string human(double bytes) {
  const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  int u = 0;
  while (bytes >= 1024 && u < 4) {
    bytes /= 1024;
    ++u;
  }
  char text[32];
  std::snprintf(text, sizeof text, u == 0 ? "%.0f %s" : "%.1f %s", bytes, units[u]);
  return text;
}

}  // namespace

void add_progress_clear(AddProgress* p) {
  if (p->shown) std::fputs("\r\033[K", stderr);
  p->shown = false;
}

void add_progress_show(AddProgress* p, std::uint64_t done) {
  const auto now = std::chrono::steady_clock::now();
  // `last` moves only when a line is drawn, so the calls dropped here do not put off the next
  // redraw.
  if (now - p->last < std::chrono::milliseconds(100)) return;
  p->last = now;
  const double seconds = std::chrono::duration<double>(now - p->start).count();
  // Avoids a division by zero when no time has passed.
  const double rate = seconds > 0 ? static_cast<double>(done) / seconds : 0;
  if (p->total_known) {
    std::fprintf(stderr, "\r\033[K%s of %s, %s/s", human(static_cast<double>(done)).c_str(),
                 human(static_cast<double>(p->total)).c_str(), human(rate).c_str());
  } else {
    std::fprintf(stderr, "\r\033[K%s, %s/s", human(static_cast<double>(done)).c_str(),
                 human(rate).c_str());
  }
  std::fflush(stderr);
  p->shown = true;
}

std::uint64_t add_progress_total(const char* path) {
  // The importer's own walk, so that the total counts what an add reads.
  FilegraphImportOptions options{};
  filegraph_import_options_default(&options);
  options.recursive = 1;
  std::uint64_t bytes = 0;
  (void)filegraph_import_survey(&options, path, &bytes, nullptr);
  return bytes;
}
