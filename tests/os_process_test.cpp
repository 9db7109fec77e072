#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "repo_fixture.h"
#include "zavu/os/process.h"

namespace {

// In a child whose core file limit is as high as it may go, and whose
// working directory is a scratch one, where a core file would land: after
// the call the limit is 0 and the process not dumpable, and a signal whose
// default action dumps core ends it without a dump.
TEST(OsProcessTest, CoreDumpsAreOffAndAnAbortDumpsNothing) {
  TempDir dir;
  const pid_t pid = fork();
  if (pid == 0) {
    rlimit limit{};
    if (getrlimit(RLIMIT_CORE, &limit) != 0) _exit(10);
    limit.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_CORE, &limit) != 0 || chdir(dir.path().c_str()) != 0) _exit(10);
    OsError error{};
    if (os_process_disable_core_dumps(&error) != 1) _exit(11);
    if (getrlimit(RLIMIT_CORE, &limit) != 0 || limit.rlim_cur != 0 || limit.rlim_max != 0) {
      _exit(12);
    }
    if (prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) != 0) _exit(13);
    signal(SIGABRT, SIG_DFL);
    raise(SIGABRT);
    _exit(14);
  }
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status)
                                   << " (10 set-up, 11 result, 12 limit, 13 dumpable, 14 alive)";
  EXPECT_EQ(WTERMSIG(status), SIGABRT);
  EXPECT_FALSE(WCOREDUMP(status)) << "a core was dumped";
  EXPECT_TRUE(std::filesystem::is_empty(dir.path())) << "a core file was written";
}

}  // namespace
