// `zavu init` ended from outside: killed or terminated at random moments, or
// stopped by a file-size limit. Whatever ends it, the root holds nothing or
// one complete config file, and no temporary copy of the private key.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "repo_fixture.h"
#include "zavu/repo/fsrepo/fs_repo.h"

namespace {

constexpr int kBits = 1024;  // a small key keeps each run quick

// Starts `zavu init -b 1024` on `root` with its output discarded; a file-size
// limit of `fsize_limit` bytes when not 0.
pid_t start_init(const std::string& root, rlim_t fsize_limit = 0) {
  const pid_t pid = fork();
  if (pid != 0) return pid;
  const int null = open("/dev/null", O_WRONLY);
  if (null < 0 || dup2(null, 1) < 0 || dup2(null, 2) < 0) _exit(126);
  if (fsize_limit != 0) {
    const rlimit limit = {fsize_limit, fsize_limit};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(126);
  }
  if (setenv("ZAVU_PATH", root.c_str(), 1) != 0) _exit(126);
  const std::string bits = std::to_string(kBits);
  execl(ZAVU_TOOL_PATH, ZAVU_TOOL_PATH, "init", "-b", bits.c_str(), static_cast<char*>(nullptr));
  _exit(127);
}

int wait_for(pid_t pid) {
  int status = 0;
  return waitpid(pid, &status, 0) == pid ? status : -1;
}

// Whether the file system of `dir` has unnamed temporary files, which is what
// lets no temporary outlive a SIGKILL.
bool has_unnamed_files(const std::string& dir) {
  const int fd = open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  close(fd);
  return true;
}

// What the root may hold after an interrupted init: nothing, or exactly a
// complete config file with a key of kBits bits; besides, the repository's
// lock file, which holds no secret.
testing::AssertionResult nothing_or_one_complete_config(const std::string& root) {
  std::set<std::string> entries = directory_entries(root);
  const std::string lock_file = std::string(FS_REPO_LOCK_FILE).substr(1);
  if (entries.erase(lock_file) == 1) {
    const std::string lock = read_file(root + "/" + lock_file).value_or("");
    if (lock.find("PrivKey") != std::string::npos || lock.size() > 64) {
      return testing::AssertionFailure() << "the lock file holds " << lock.size() << " bytes";
    }
  }
  if (entries.empty()) return testing::AssertionSuccess();
  if (entries != std::set<std::string>{"config"}) {
    testing::AssertionResult failure = testing::AssertionFailure();
    failure << root << " holds";
    for (const std::string& name : entries) failure << " " << name;
    return failure;
  }
  const std::size_t bits = config_key_bits(read_file(root + "/config").value_or(""));
  if (bits != kBits) {
    return testing::AssertionFailure()
           << root << "/config is not complete: key of " << bits << " bits";
  }
  return testing::AssertionSuccess();
}

void sleep_for(std::chrono::microseconds delay) {
  const timespec wait = {static_cast<time_t>(delay.count() / 1000000),
                         static_cast<long>(delay.count() % 1000000 * 1000)};
  nanosleep(&wait, nullptr);
}

class InitInterruptTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir_.path().empty()); }

  // The median time of an uninterrupted init, so that the signals land
  // anywhere from its start to a little past its end.
  std::chrono::microseconds init_duration() {
    std::vector<std::chrono::microseconds> times;
    for (int i = 0; i < 5; ++i) {
      const std::string root = dir_ / ("timing-" + std::to_string(i));
      const auto start = std::chrono::steady_clock::now();
      const int status = wait_for(start_init(root));
      times.push_back(std::chrono::duration_cast<std::chrono::microseconds>(
          std::chrono::steady_clock::now() - start));
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
      std::filesystem::remove_all(root);
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
  }

  // Sends `sig` to `runs` inits at random moments and checks each root.
  void interrupt(int sig, int runs) {
    const std::chrono::microseconds duration = init_duration();
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed) + ", init takes " +
                 std::to_string(duration.count()) + " us");
    std::mt19937 random(seed);
    std::uniform_int_distribution<long> moment(0, duration.count() * 6 / 5);
    const bool unnamed = has_unnamed_files(dir_.path());
    int completed = 0;
    for (int i = 0; i < runs; ++i) {
      const std::string root = dir_ / ("run-" + std::to_string(i));
      const std::chrono::microseconds delay(moment(random));
      const pid_t pid = start_init(root);
      ASSERT_GT(pid, 0);
      sleep_for(delay);
      kill(pid, sig);
      const int status = wait_for(pid);
      ASSERT_NE(status, -1);
      if (!unnamed) {
        // Without unnamed files a SIGKILL leaves the named temporary until the
        // next command that opens the root removes it; run that command.
        (void)wait_for(start_init(root));
      }
      EXPECT_TRUE(nothing_or_one_complete_config(root))
          << "signal after " << delay.count() << " us";
      completed += WIFEXITED(status) ? 1 : 0;
      std::filesystem::remove_all(root);
    }
    std::cout << "[ info     ] " << runs << " runs of " << duration.count() << " us, signal " << sig
              << ": " << completed << " finished before it\n";
  }

  TempDir dir_;
};

TEST_F(InitInterruptTest, KilledAtRandomMomentsLeavesNothingOrOneCompleteConfig) {
  interrupt(SIGKILL, 200);
}

TEST_F(InitInterruptTest, TerminatedAtRandomMomentsLeavesNothingOrOneCompleteConfig) {
  interrupt(SIGTERM, 50);
}

// A file-size limit below the config's size: the write fails, the tool
// reports it and exits with 1 instead of dying of SIGXFSZ, and leaves nothing.
TEST_F(InitInterruptTest, AFileSizeLimitIsAFailureNotASignal) {
  const std::string root = dir_ / "limited";
  const int status = wait_for(start_init(root, 1024));
  ASSERT_FALSE(WIFSIGNALED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 1);
  std::set<std::string> entries = directory_entries(root);
  entries.erase(std::string(FS_REPO_LOCK_FILE).substr(1));
  EXPECT_EQ(entries, std::set<std::string>{});
}

// A core dump forced while init runs (SIGQUIT, with the core file limit as
// high as it may go) would hold the key being made: the tool has turned
// core dumps off before it makes any, so the signal ends it without one.
TEST_F(InitInterruptTest, AForcedCoreDumpWritesNothing) {
  const std::string root = dir_ / "quit";
  const std::string cwd = dir_ / "cwd";  // where a core file would land
  ASSERT_EQ(mkdir(cwd.c_str(), 0700), 0);
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    rlimit limit{};
    if (getrlimit(RLIMIT_CORE, &limit) != 0) _exit(126);
    limit.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_CORE, &limit) != 0 || chdir(cwd.c_str()) != 0) _exit(126);
    if (dup2(out[1], 1) < 0 || setenv("ZAVU_PATH", root.c_str(), 1) != 0) _exit(126);
    close(out[0]);
    // The largest key size: its generation takes long enough to be hit.
    execl(ZAVU_TOOL_PATH, ZAVU_TOOL_PATH, "init", "-b", "2774", static_cast<char*>(nullptr));
    _exit(127);
  }
  ASSERT_GT(pid, 0);
  close(out[1]);
  // The first line comes once the tool runs its command, after its start-up.
  char c = 0;
  while (read(out[0], &c, 1) == 1 && c != '\n') {
  }
  kill(pid, SIGQUIT);
  close(out[0]);
  const int status = wait_for(pid);
  ASSERT_TRUE(WIFSIGNALED(status)) << "init ended first, with status " << WEXITSTATUS(status);
  EXPECT_EQ(WTERMSIG(status), SIGQUIT);
  EXPECT_FALSE(WCOREDUMP(status)) << "a core was dumped";
  EXPECT_EQ(directory_entries(cwd), std::set<std::string>{}) << "a core file was written";
}

}  // namespace
