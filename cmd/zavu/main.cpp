// zavu: the node's command-line tool. main only dispatches: the command
// table is in zavu.cpp, each command in its definition file, the parsing,
// help and messages in the command-line layer (zavu/commands/cli/).
//
// Exit status: 0 when the command did its work, 1 when the work failed, 2 for
// a usage error. Every failure ends with one line "zavu: <command>: <reason>"
// on standard error.

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "cmd/zavu/api_commands.h"
#include "cmd/zavu/zavu.h"
#include "zavu/commands/cli/help.h"
#include "zavu/commands/cli/output.h"
#include "zavu/commands/cli/parse.h"
#include "zavu/commands/context.h"
#include "zavu/commands/request.h"
#include "zavu/os/error.h"
#include "zavu/os/process.h"

namespace {

constexpr int kDone = 0;
constexpr int kFailed = 1;
constexpr int kUsage = 2;

// The tool's own options, read wherever they stand before "--": --offline
// (run here even when the daemon runs: refused while it holds the
// repository) and --api ADDRESS (send the command to that daemon). They are
// taken out of the words the commands see.
struct ToolOptions {
  int offline = 0;
  const char* api = nullptr;
  bool bad = false;
};

ToolOptions take_tool_options(int* argc, char** argv) {
  ToolOptions options;
  int kept = 1;
  bool words_only = false;
  for (int i = 1; i < *argc; ++i) {
    const char* word = argv[i];
    if (!words_only && std::strcmp(word, "--") == 0) words_only = true;
    if (!words_only && std::strcmp(word, "--offline") == 0) {
      options.offline = 1;
      continue;
    }
    if (!words_only && std::strncmp(word, "--api=", 6) == 0) {
      options.api = word + 6;
      continue;
    }
    if (!words_only && std::strcmp(word, "--api") == 0) {
      if (i + 1 >= *argc) {
        options.bad = true;
        continue;
      }
      options.api = argv[++i];
      continue;
    }
    argv[kept++] = argv[i];
  }
  argv[kept] = nullptr;
  *argc = kept;
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  // First, before any key material exists: no core dump may hold it.
  OsError process_error{};
  if (os_process_disable_core_dumps(&process_error) == 0) {
    std::fprintf(stderr, "zavu: %s\n", process_error.message);
    return kFailed;
  }

  // A reader that goes away, or a file that reaches the size limit (ulimit
  // -f), becomes a write error that the command stops at, not an end
  // half-way through its work (a reader gone ends the tool below).
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);

  const CommandEntry tool = {"zavu", zavu_cmd_zavu_command_new, zavu_cmd_zavu_command_free};
  OsError error{};
  Context context{};
  Request request{};
  request.invoc_context = &context;
  request.out_stream = stdout;
  request.opt_error = &error;

  int status = kFailed;
  bool report = true;
  const ToolOptions tool_options = take_tool_options(&argc, argv);
  if (tool_options.bad) {
    cli_report_failure(stderr, tool.name, "", "option --api needs an address: --api /ip4/A/tcp/P",
                       1);
    return kUsage;
  }
  switch (cli_parse(argc > 0 ? argv + 1 : argv, stdin, &tool, &request)) {
    case CLI_PARSE_RUN:
      if (zavu_cmd_zavu_api_forward(&request, tool_options.api, tool_options.offline, &status) ==
          ZAVU_API_DONE) {
        break;
      }
      status = cli_run_hooks(&request) == 1 ? kDone : request.usage_error != 0 ? kUsage : kFailed;
      break;
    case CLI_PARSE_HELP:
      status = cli_help_print(stdout, tool.name, request.command_path, &request.cmd, &error) == 1
                   ? kDone
                   : kFailed;
      break;
    case CLI_PARSE_NO_SUBCOMMAND:
      // The help says what is missing; it goes where errors go.
      status = cli_help_print(stderr, tool.name, request.command_path, &request.cmd, &error) == 1
                   ? kUsage
                   : kFailed;
      report = status == kFailed;
      break;
    case CLI_PARSE_USAGE:
      status = kUsage;
      break;
    default:
      status = kFailed;
      break;
  }

  // A reader of standard output that went away (`zavu cat | head`) ends
  // the tool as it ends cat and git: silently, by SIGPIPE (status 141 in a
  // shell), whether the command saw it or only the last flush does.
  const bool reader_gone = status != kDone && cli_output_reader_gone(stdout, &error) == 1;

  // Standard output is closed first, so that what it got comes before the
  // message in a combined log.
  OsError output_error{};
  const bool output_ok = cli_close_output(stdout, &output_error) == 1;
  if (reader_gone || (status == kDone && !output_ok && output_error.errno_value == EPIPE)) {
    cli_request_free(&request);
    std::signal(SIGPIPE, SIG_DFL);
    std::raise(SIGPIPE);
  }
  const char* path = request.command_path != nullptr ? request.command_path : "";
  if (status != kDone && report) {
    cli_report_failure(stderr, tool.name, path,
                       error.message[0] != '\0' ? error.message : "failed (no reason was given)",
                       status == kUsage);
  } else if (status == kDone && !output_ok) {
    cli_report_failure(stderr, tool.name, path, output_error.message, 0);
    status = kFailed;
  }
  cli_request_free(&request);
  return status;
}
