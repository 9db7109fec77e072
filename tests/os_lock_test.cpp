// Repository locks: one holder at a time, across processes; a waiter is told
// who holds it; the lock goes with its holder.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

#include "repo_fixture.h"
#include "zavu/os/lock.h"
#include "zavu/repo/fsrepo/fs_repo.h"

namespace {

// A child process that takes the lock as `name`, tells the parent through a
// pipe, holds it for hold_ms and exits (without releasing: its exit does
// that).
pid_t holder(const std::string& path, int hold_ms, const char* name = nullptr) {
  int ready[2];
  if (pipe(ready) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    // Each side closes the end it does not use; the child keeps only the one it reports through.
    close(ready[0]);
    OsLock lock{};
    const char status = os_lock_acquire(path.c_str(), name, 0, &lock, nullptr) == 1 ? 'y' : 'n';
    (void)write(ready[1], &status, 1);
    usleep(static_cast<useconds_t>(hold_ms) * 1000);
    // Leaves without running the exit handlers or test teardown copied from the parent by fork.
    _exit(0);
  }
  // Must come before the read: while the parent holds a write end, a child that died silently
  // would never give end of file, and the read would block for good.
  close(ready[1]);
  char status = 'n';
  const bool told = read(ready[0], &status, 1) == 1;
  close(ready[0]);
  return told && status == 'y' ? pid : -1;
}

// Reaps the child and gives its exit code, or -1 if waiting failed or a signal ended it.
int wait_for(pid_t pid) {
  int status = 0;
  return waitpid(pid, &status, 0) == pid && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(OsLockTest, OneHolderAtATimeAndTheWaiterIsToldWho) {
  TempDir dir;
  const std::string path = dir / "repo.lock";
  const pid_t pid = holder(path, 300);
  ASSERT_GT(pid, 0);

  OsLock lock{};
  OsError error{};
  // A timeout of 0 makes this a single attempt, which fails while the child still has most of its
  // 300 ms left.
  EXPECT_EQ(os_lock_acquire(path.c_str(), nullptr, 0, &lock, &error), 0);
  EXPECT_EQ(lock.held, 0);
  EXPECT_EQ(std::string(error.message), path + " is in use by process " + std::to_string(pid));
  EXPECT_EQ(error.errno_value, EWOULDBLOCK);
  OsError held{};
  EXPECT_EQ(os_lock_held(path.c_str(), &held), 1);
  EXPECT_STREQ(held.message, error.message);

  // Waiting long enough, the lock is taken once the holder is gone.
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(os_lock_acquire(path.c_str(), "zavu config", 5000, &lock, &error), 1) << error.message;
  // The bound is well under the 300 ms hold because the checks above have already used up part of
  // it.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
  EXPECT_EQ(wait_for(pid), 0);
  EXPECT_EQ(read_file(path), std::to_string(getpid()) + " zavu config\n") << "the holder's id";

  // Held in this process: another acquisition, even here, does not pass.
  OsLock second{};
  // The first lock is still held by this same process, so the 20 ms run out. The message now gives
  // the name as well as the pid, because the holder passed one.
  EXPECT_EQ(os_lock_acquire(path.c_str(), nullptr, 20, &second, &error), 0);
  EXPECT_EQ(std::string(error.message),
            path + " is in use by zavu config (pid " + std::to_string(getpid()) + ")");

  os_lock_release(&lock);
  EXPECT_EQ(lock.held, 0);
  EXPECT_EQ(read_file(path), "") << "released: no holder named";
  EXPECT_EQ(os_lock_held(path.c_str(), nullptr), 0);
  // Without a name the file holds the pid and a newline, with no blank between them.
  ASSERT_EQ(os_lock_acquire(path.c_str(), nullptr, 0, &second, &error), 1);
  EXPECT_EQ(read_file(path), std::to_string(getpid()) + "\n");
  os_lock_release(&second);
  os_lock_release(&second);  // a second release does nothing
}

// The holder's words are one line of bounded length in the file, whatever
// was passed.
TEST(OsLockTest, HolderNamesAreOneShortLine) {
  TempDir dir;
  const std::string path = dir / "repo.lock";
  // Twenty characters over the limit, so the cut is visible in what is written.
  const std::string long_name(OS_LOCK_HOLDER_MAX + 20, 'x');
  const struct {
    const char* reason;
    std::string given;
    std::string written;
  } cases[] = {
      {"controls become blanks", "the\ndaemon\x1b[31m", "the daemon [31m"},
      {"cut to the maximum", long_name, std::string(OS_LOCK_HOLDER_MAX, 'x')},
      {"empty: the pid alone", "", ""},
  };
  for (const auto& c : cases) {
    OsLock lock{};
    ASSERT_EQ(os_lock_acquire(path.c_str(), c.given.c_str(), 0, &lock, nullptr), 1) << c.reason;
    // The blank after the pid is expected only when some name is left. For the first case the
    // newline and the escape character each turn into one blank, while the printable "[31m" stays.
    EXPECT_EQ(read_file(path),
              std::to_string(getpid()) + (c.written.empty() ? "" : " ") + c.written + "\n")
        << c.reason;
    os_lock_release(&lock);
  }
}

TEST(OsLockTest, TheLockGoesWithAHolderThatDies) {
  TempDir dir;
  const std::string path = dir / "repo.lock";
  const pid_t pid = fork();
  if (pid == 0) {
    OsLock lock{};
    if (os_lock_acquire(path.c_str(), nullptr, 0, &lock, nullptr) != 1) _exit(1);
    // SIGKILL cannot be caught, so no code of the holder gets to release the lock; only the end of
    // the process can.
    kill(getpid(), SIGKILL);
  }
  ASSERT_GT(pid, 0);
  int status = 0;
  // Once the child is reaped its descriptors are closed, which is why the acquisition below can
  // use a timeout of 0.
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // Also catches a child that failed to take the lock, since that one exits with 1 instead of
  // dying by signal.
  ASSERT_TRUE(WIFSIGNALED(status));
  OsLock lock{};
  OsError error{};
  EXPECT_EQ(os_lock_acquire(path.c_str(), nullptr, 0, &lock, &error), 1) << error.message;
  os_lock_release(&lock);
}

TEST(OsLockTest, RefusalsSayWhy) {
  TempDir dir;
  OsLock lock{};
  OsError error{};
  const std::string missing = dir / "missing/repo.lock";
  EXPECT_EQ(os_lock_acquire(missing.c_str(), nullptr, 0, &lock, &error), 0);
  EXPECT_EQ(std::string(error.message),
            "cannot open the lock file " + missing + ": " + std::strerror(ENOENT));
  EXPECT_EQ(lock.held, 0);

  // Never through a symbolic link, which could point anywhere.
  const std::string link = dir / "link.lock";
  // The link's target does not exist, so an open that followed it while creating would leave a new
  // file there.
  ASSERT_EQ(symlink((dir / "elsewhere").c_str(), link.c_str()), 0);
  EXPECT_EQ(os_lock_acquire(link.c_str(), nullptr, 0, &lock, &error), 0);
  EXPECT_EQ(error.errno_value, ELOOP);
  EXPECT_FALSE(read_file(dir / "elsewhere").has_value()) << "nothing created through the link";

  // A record that holds nothing closes nothing on release, whatever its fd.
  const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // A valid descriptor with held at 0: release has to go by held, not by the descriptor's number.
  OsLock not_held{fd, 0};
  os_lock_release(&not_held);
  // F_GETFD fails on a closed descriptor, which makes it a probe that changes nothing.
  EXPECT_NE(fcntl(fd, F_GETFD), -1) << "still open";
  close(fd);
}

TEST(OsLockTest, TheRepositoryLockIsAPrivateFileInTheRoot) {
  TempDir dir;
  OsError error{};
  EXPECT_EQ(fs_repo_in_use(dir.path().c_str(), &error), 0) << "no lock file yet";
  // The child locks repo.lock by its path, not through the repository call, so the refusals below
  // show that both use the same file.
  const pid_t pid = holder(dir / "repo.lock", 300, "the daemon");
  ASSERT_GT(pid, 0);
  // The repository calls name the root directory here, where the plain lock names the lock file.
  const std::string in_use = "the repository at " + dir.path() + " is in use by the daemon (pid " +
                             std::to_string(pid) + ")";
  OsLock other{};
  EXPECT_EQ(fs_repo_lock(dir.path().c_str(), "zavu config", 0, &other, &error), 0);
  EXPECT_EQ(std::string(error.message), in_use);
  EXPECT_EQ(error.errno_value, EWOULDBLOCK);
  OsError held{};
  EXPECT_EQ(fs_repo_in_use(dir.path().c_str(), &held), 1);
  EXPECT_EQ(std::string(held.message), in_use);
  // The holder must be gone before the next attempt, which does not wait.
  EXPECT_EQ(wait_for(pid), 0);

  OsLock lock{};
  ASSERT_EQ(fs_repo_lock(dir.path().c_str(), nullptr, 0, &lock, &error), 1) << error.message;
  struct stat st {};
  ASSERT_EQ(stat((dir / "repo.lock").c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permissions along with set-id and sticky bits,
  // so none of those may be set either.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  os_lock_release(&lock);
  EXPECT_EQ(fs_repo_in_use(dir.path().c_str(), nullptr), 0);

  // Other failures keep their own words.
  EXPECT_EQ(fs_repo_lock((dir / "missing").c_str(), nullptr, 0, &lock, &error), 0);
  EXPECT_EQ(std::string(error.message), "cannot open the lock file " + (dir / "missing/repo.lock") +
                                            ": " + std::strerror(ENOENT));
}

}  // namespace
