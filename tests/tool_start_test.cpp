// The tool and its serving program: `zavu` loads no HTTP server (every
// command's start pays for each shared library it loads), `zavu daemon`
// hands its command line to zavu-daemon beside it, and both programs are
// the same tool to whoever runs them.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "repo_fixture.h"
#include "run_process.h"

namespace {

// What the dynamic loader would load for `program`, one library a line, as
// ldd shows it, without running the program.
std::string loaded_libraries(const std::string& program) {
  const ProcessResult traced = run_process({program}, {"LD_TRACE_LOADED_OBJECTS=1"});
  EXPECT_EQ(traced.exit_status, 0) << program << ": " << traced.err;
  return traced.out;
}

// The shared libraries whose archives the tool links instead, as
// "libcrypto libssl ...": it must not load them as well (two copies of one
// library in a process, each with its own state).
std::vector<std::string> archived_libraries() {
  std::vector<std::string> names;
  const std::string list = ZAVU_TOOL_ARCHIVES;
  for (size_t at = 0; at < list.size();) {
    const size_t end = std::min(list.find(' ', at), list.size());
    if (end > at) names.push_back(list.substr(at, end - at) + ".so");
    at = end + 1;
  }
  return names;
}

TEST(ToolStartTest, OnlyTheServingProgramLoadsTheHttpServer) {
  if (ZAVU_SHARED_LIBS) {
    GTEST_SKIP() << "a shared build's tool loads the project's libraries, the API's and the "
                    "gateway's with their HTTP server among them";
  }
  struct Case {
    const char* program;
    std::vector<std::string> loaded;
    std::vector<std::string> not_loaded;
  };
  std::vector<std::string> not_in_tool = {"libmicrohttpd", "libgnutls"};
  for (const std::string& name : archived_libraries()) not_in_tool.push_back(name);
  const Case cases[] = {
      {ZAVU_TOOL_PATH, {"libc.so"}, not_in_tool},
      {ZAVU_DAEMON_PATH, {"libc.so", "libmicrohttpd", "libgnutls", "libcrypto.so"}, {}},
  };
  for (const Case& c : cases) {
    const std::string libraries = loaded_libraries(c.program);
    for (const std::string& name : c.loaded) {
      EXPECT_NE(libraries.find(name), std::string::npos)
          << c.program << " without " << name << ":\n"
          << libraries;
    }
    for (const std::string& name : c.not_loaded) {
      EXPECT_EQ(libraries.find(name), std::string::npos) << c.program << " with " << name << ":\n"
                                                         << libraries;
    }
  }
}

TEST(ToolStartTest, BothProgramsAreTheSameTool) {
  TempDir dir;
  const std::string root = dir / "no-repository";
  const std::vector<std::vector<std::string>> cases = {
      {"--version"},
      {"--help"},
      {"daemon", "--help"},
      {"cat", "--help"},
      {"--api-endpoints"},
      {"daemon", "extra"},
      // Run by zavu-daemon for the tool, which finds no repository.
      {"daemon"},
      {"--offline", "daemon"},
      {"cat", "QmNotACid"},
  };
  for (const std::vector<std::string>& words : cases) {
    std::vector<std::string> tool = {ZAVU_TOOL_PATH};
    std::vector<std::string> serving = {ZAVU_DAEMON_PATH};
    tool.insert(tool.end(), words.begin(), words.end());
    serving.insert(serving.end(), words.begin(), words.end());
    const ProcessResult a = run_process(tool, {"ZAVU_PATH=" + root});
    const ProcessResult b = run_process(serving, {"ZAVU_PATH=" + root});
    const std::string shown = words.front() + (words.size() > 1 ? " " + words[1] : "");
    EXPECT_EQ(a.out, b.out) << shown;
    EXPECT_EQ(a.err, b.err) << shown;
    EXPECT_EQ(a.exit_status, b.exit_status) << shown;
    EXPECT_FALSE(a.out.empty() && a.err.empty()) << shown << " said nothing";
  }
}

TEST(ToolStartTest, DaemonWithoutTheServingProgramSaysWhatIsMissing) {
  TempDir dir;
  const std::string alone = dir / "zavu";
  std::error_code error;
  std::filesystem::create_hard_link(ZAVU_TOOL_PATH, alone, error);
  if (error) std::filesystem::copy_file(ZAVU_TOOL_PATH, alone);
  const ProcessResult r = run_process({alone, "daemon"}, {"ZAVU_PATH=" + (dir / "root")});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "zavu: daemon: cannot start " + std::filesystem::canonical(dir.path()).string() +
                       "/zavu-daemon, the program that runs the daemon (installed beside zavu): "
                       "No such file or directory\n");
  // The other commands need no serving program.
  const ProcessResult version = run_process({alone, "--version"});
  EXPECT_EQ(version.exit_status, 0);
  EXPECT_EQ(version.out.rfind("zavu ", 0), 0u) << version.out;
}

}  // namespace
