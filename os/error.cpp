#include "zavu/os/error.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <initializer_list>

namespace {

// Cuts `text` (NUL-terminated, at most `size` - 1 bytes) back to the start of
// a UTF-8 sequence when the cut at `size` - 1 split one.
void trim_partial_sequence(char* text, std::size_t size) {
  std::size_t length = std::strlen(text);
  if (length + 1 < size) return;  // nothing was cut
  std::size_t end = length;
  // Step back over continuation bytes, then drop the lead byte they belong to
  // when the sequence it starts does not fit.
  std::size_t start = end;
  while (start > 0 && (static_cast<unsigned char>(text[start - 1]) & 0xC0) == 0x80) --start;
  if (start == 0) return;
  const unsigned char lead = static_cast<unsigned char>(text[start - 1]);
  std::size_t need = 1;
  if ((lead & 0xE0) == 0xC0) {
    need = 2;
  } else if ((lead & 0xF0) == 0xE0) {
    need = 3;
  } else if ((lead & 0xF8) == 0xF0) {
    need = 4;
  }
  if (need > 1 && end - (start - 1) < need) text[start - 1] = '\0';
}

// Writes `head`, ": " and `tail` into out[size], cut to fit.
void join_into(char* out, std::size_t size, const char* head, const char* tail) {
  std::size_t used = 0;
  for (const char* part : {head, ": ", tail}) {
    const std::size_t length = std::min(std::strlen(part), size - 1 - used);
    std::memmove(out + used, part, length);
    used += length;
  }
  out[used] = '\0';
  trim_partial_sequence(out, size);
}

__attribute__((format(printf, 3, 0))) void format_into(char* out, std::size_t size,
                                                       const char* format, va_list args) {
  const int written = std::vsnprintf(out, size, format, args);
  if (written < 0) {
    out[0] = '\0';
    return;
  }
  trim_partial_sequence(out, size);
}

}  // namespace

void os_error_set(OsError* opt_error, int errno_value, const char* format, ...) {
  if (opt_error == nullptr) return;
  const int saved = errno;
  va_list args;
  va_start(args, format);
  format_into(opt_error->message, sizeof opt_error->message, format, args);
  va_end(args);
  opt_error->errno_value = errno_value;
  errno = saved;
}

void os_error_set_errno(OsError* opt_error, int errno_value, const char* format, ...) {
  if (opt_error == nullptr) return;
  const int saved = errno;
  char what[OS_ERROR_MESSAGE_SIZE];
  va_list args;
  va_start(args, format);
  format_into(what, sizeof what, format, args);
  va_end(args);
  join_into(opt_error->message, sizeof opt_error->message, what, std::strerror(errno_value));
  opt_error->errno_value = errno_value;
  errno = saved;
}

void os_error_prefix(OsError* opt_error, const char* format, ...) {
  if (opt_error == nullptr) return;
  const int saved = errno;
  char what[OS_ERROR_MESSAGE_SIZE];
  va_list args;
  va_start(args, format);
  format_into(what, sizeof what, format, args);
  va_end(args);
  char joined[OS_ERROR_MESSAGE_SIZE];
  join_into(joined, sizeof joined, what, opt_error->message);
  std::memcpy(opt_error->message, joined, sizeof joined);
  errno = saved;
}
