/*
 * Writes what commands print and reports failures to write it. Formatted messages go through say,
 * which escapes control characters and flushes, so an error shows at the call that caused it;
 * cli_write_line writes bytes as they are and leaves flushing to later. cli_close_output catches
 * what is still unreported when the stream ends. Functions that return int give 1 for success and
 * 0 for failure with the error set, except cli_output_reader_gone, which answers a question, and
 * cli_usage_error, which returns 0 each time.
 */
#include "zavu/commands/cli/output.h"

#include <poll.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <string>

#include "zavu/os/utf8.h"

namespace {

constexpr const char* kStdoutFailure = CLI_STDOUT_FAILURE;

// True for a code point a terminal treats as a control: C0, DEL and C1.
bool is_control(const unsigned char* sequence, std::size_t length) {
  if (length == 1) return sequence[0] < 0x20 || sequence[0] == 0x7F;
  // C1 controls are U+0080 to U+009F, which UTF-8 encodes as C2 80 to C2 9F; C2 A0, the no-break
  // space, is already printable.
  return length == 2 && sequence[0] == 0xC2 && sequence[1] < 0xA0;
}

// A newline inside the text comes out as \x0a and an escape character as \x1b, so a message stays
// on one line and cannot steer the terminal.
void write_escaped(std::FILE* out, const char* text, std::size_t size) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text);
  std::size_t at = 0;
  while (at < size) {
    const std::size_t length = os_utf8_sequence_length(bytes + at, size - at);
    if (length == 1 && bytes[at] == '\\') {
      // The escape character itself, so that no two texts print the same.
      std::fputs("\\\\", out);
      at += 1;
      continue;
    }
    if (length == 0 || is_control(bytes + at, length)) {
      // A control is escaped whole (both bytes of a C1 control), a stray
      // byte alone.
      const std::size_t escaped = length == 0 ? 1 : length;
      for (std::size_t i = 0; i < escaped; ++i) std::fprintf(out, "\\x%02x", bytes[at + i]);
      at += escaped;
      continue;
    }
    std::fwrite(bytes + at, 1, length, out);
    at += length;
  }
}

}  // namespace

void cli_write_escaped(std::FILE* out, const char* text) {
  write_escaped(out, text, std::strlen(text));
}

void cli_write_escaped_bytes(std::FILE* out, const char* text, std::size_t size) {
  write_escaped(out, text, size);
}

int cli_output_reader_gone(std::FILE* out, const OsError* error) {
  // EPIPE alone does not settle it, as another descriptor may have caused the error; so the stream
  // itself is examined next.
  if (error == nullptr || error->errno_value != EPIPE || out == nullptr) return 0;
  const int fd = fileno(out);
  struct stat st {};
  if (fd < 0 || fstat(fd, &st) != 0 || !(S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode))) return 0;
  // The write end of a pipe whose reader is gone polls as an error.
  pollfd p{fd, POLLOUT, 0};
  // A timeout of 0 asks for the present state without waiting.
  return poll(&p, 1, 0) == 1 && (p.revents & (POLLERR | POLLHUP)) != 0 ? 1 : 0;
}

namespace {

__attribute__((format(printf, 3, 0))) int say(std::FILE* out, OsError* opt_error,
                                              const char* format, va_list args) {
  if (out == nullptr) return 1;
  va_list again;
  // The measuring pass uses up args, so the writing pass needs its own copy.
  va_copy(again, args);
  const int length = std::vsnprintf(nullptr, 0, format, args);
  std::string line(length > 0 ? static_cast<std::size_t>(length) : 0, '\0');
  // The size passed includes the terminating NUL, which lands on the one the string already keeps
  // after its last character.
  if (length > 0) std::vsnprintf(line.data(), line.size() + 1, format, again);
  va_end(again);

  write_escaped(out, line.data(), line.size());
  std::fputc('\n', out);
  // Cleared first, so that a nonzero value after a failed flush belongs to that flush.
  errno = 0;
  if (std::fflush(out) != 0 && errno != 0) {
    os_error_set_errno(opt_error, errno, "%s", kStdoutFailure);
    return 0;
  }
  if (std::ferror(out) != 0) {  // an earlier write failed; its errno is gone
    os_error_set(opt_error, 0, "%s", kStdoutFailure);
    return 0;
  }
  return 1;
}

}  // namespace

int cli_say(Request* request, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int said = say(request->out_stream, request->opt_error, format, args);
  va_end(args);
  return said;
}

int cli_say_to(std::FILE* opt_out, OsError* opt_error, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int said = say(opt_out, opt_error, format, args);
  va_end(args);
  return said;
}

int cli_write_line(Request* request, const char* text, std::size_t size) {
  std::FILE* out = request->out_stream;
  if (out == nullptr) return 1;
  if (std::fwrite(text, 1, size, out) != size || std::fputc('\n', out) == EOF) {
    os_error_set_errno(request->opt_error, errno, "%s", kStdoutFailure);
    return 0;
  }
  return 1;
}

// Marks the request as misused and returns 0, so a hook can end with "return
// cli_usage_error(...)". A longer message is cut to the size of the buffer.
int cli_usage_error(Request* request, const char* format, ...) {
  char reason[OS_ERROR_MESSAGE_SIZE];
  va_list args;
  va_start(args, format);
  std::vsnprintf(reason, sizeof reason, format, args);
  va_end(args);
  os_error_set(request->opt_error, 0, "%s", reason);
  request->usage_error = 1;
  return 0;
}

void cli_report_failure(std::FILE* err, const char* tool_name, const char* command_path,
                        const char* message, int usage) {
  const bool tool_itself = command_path == nullptr || command_path[0] == '\0';
  std::string line = tool_name;
  if (!tool_itself) line += std::string(": ") + command_path;
  line += std::string(": ") + message;
  // The path and the message are escaped together, since a message may quote words from the
  // command line.
  write_escaped(err, line.data(), line.size());
  std::fputc('\n', err);
  if (usage != 0) {
    if (tool_itself) {
      std::fprintf(err, "Run '%s --help' for the commands.\n", tool_name);
    } else {
      std::fprintf(err, "Run '%s %s --help' for its options.\n", tool_name, command_path);
    }
  }
  std::fflush(err);
}

int cli_close_output(std::FILE* out, OsError* opt_error) {
  errno = 0;
  const bool flushed = std::fflush(out) == 0;
  // Saved at once, because the calls that follow change errno.
  const int flush_errno = errno;
  const bool clean = std::ferror(out) == 0;
  errno = 0;
  // The stream is closed even after a failed flush, so the caller must not use it again whatever
  // is returned.
  const bool closed = std::fclose(out) == 0;
  const int close_errno = errno;
  if (flushed && clean && closed) return 1;
  // The flush error comes first as the earlier cause. If only the stream's error flag was set, its
  // errno is lost and the message goes out without one.
  const int reason = !flushed ? flush_errno : !closed ? close_errno : 0;
  if (reason != 0) {
    os_error_set_errno(opt_error, reason, "%s", kStdoutFailure);
  } else {
    os_error_set(opt_error, 0, "%s", kStdoutFailure);
  }
  return 0;
}
