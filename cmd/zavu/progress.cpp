#include "cmd/zavu/progress.h"

#include <ftw.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>

namespace {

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

thread_local std::uint64_t walk_total = 0;

int count_file(const char*, const struct stat* st, int type, FTW*) {
  if (type == FTW_F && S_ISREG(st->st_mode)) walk_total += static_cast<std::uint64_t>(st->st_size);
  return 0;
}

}  // namespace

void add_progress_clear(AddProgress* p) {
  if (p->shown) std::fputs("\r\033[K", stderr);
  p->shown = false;
}

void add_progress_show(AddProgress* p, std::uint64_t done) {
  const auto now = std::chrono::steady_clock::now();
  if (now - p->last < std::chrono::milliseconds(100)) return;
  p->last = now;
  const double seconds = std::chrono::duration<double>(now - p->start).count();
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
  walk_total = 0;
  nftw(path, count_file, 16, FTW_PHYS);
  return walk_total;
}
