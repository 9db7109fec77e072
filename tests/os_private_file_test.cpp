// The private-file writer on both of its paths (an unnamed temporary where
// the file system has them, a named one otherwise and for replacing), and the
// remover of stale temporaries. Interruptions run in forked children that
// pause inside the writer, so each lands at a known point of the write.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <set>
#include <string>
#include <thread>

#include "repo_fixture.h"
#include "zavu/os/private_file.h"

namespace {

mode_t mode_of(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// The writer's context: the text to write and, when pause_after is set, a
// pause after that many bytes. The writer then writes a byte to `ready` and
// waits for one on `go` (or for the end of the process).
struct Source {
  std::string text;
  std::size_t pause_after = std::string::npos;
  int ready = -1;
  int go = -1;
  const char* refusal = nullptr;  // when set: the writer fails with this reason
};

int write_source(std::FILE* out, void* context, OsError* opt_error) {
  const Source& source = *static_cast<const Source*>(context);
  if (source.refusal != nullptr) {
    os_error_set(opt_error, 0, "%s", source.refusal);
    return 0;
  }
  const std::size_t first = std::min(source.pause_after, source.text.size());
  if (std::fwrite(source.text.data(), 1, first, out) != first) return 0;
  if (source.pause_after != std::string::npos) {
    std::fflush(out);
    char c = 'r';
    if (write(source.ready, &c, 1) != 1 || read(source.go, &c, 1) != 1) return 0;
  }
  const std::size_t rest = source.text.size() - first;
  return std::fwrite(source.text.data() + first, 1, rest, out) == rest ? 1 : 0;
}

// Whether `path` holds exactly `text`; says how it differs, briefly.
testing::AssertionResult holds_text(const std::string& path, const std::string& text) {
  const std::optional<std::string> content = read_file(path);
  if (!content) return testing::AssertionFailure() << path << " cannot be read";
  if (*content != text) {
    return testing::AssertionFailure() << path << " holds " << content->size() << " bytes, not the "
                                       << text.size() << " written";
  }
  return testing::AssertionSuccess();
}

std::string some_text(std::size_t size) {
  std::string text(size, 'k');
  for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + i % 26);
  return text;
}

// One of the writer's three paths.
struct Path {
  const char* what;
  unsigned flags;
};
constexpr Path kPaths[] = {
    {"new file, unnamed temporary", 0},
    {"new file, named temporary", OS_PRIVATE_FILE_NAMED_TEMPORARY},
    {"replacing", OS_PRIVATE_FILE_REPLACE},
};

// A writer run in a forked child that pauses part-way through its text.
class PausedWriter {
 public:
  PausedWriter(const std::string& name, unsigned flags, const Source& base) {
    // Sockets, not pipes: telling a child that died to go must fail, not
    // raise SIGPIPE here.
    int ready[2];
    int go[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, ready) != 0 ||
        socketpair(AF_UNIX, SOCK_STREAM, 0, go) != 0) {
      ADD_FAILURE() << "socketpair: " << std::strerror(errno);
      return;
    }
    pid_ = fork();
    if (pid_ == 0) {
      const rlimit no_core = {0, 0};  // SIGQUIT would dump one
      setrlimit(RLIMIT_CORE, &no_core);
      close(ready[0]);
      close(go[1]);
      Source source = base;
      source.ready = ready[1];
      source.go = go[0];
      OsError error{};
      const int written = os_private_file_write(name.c_str(), flags, write_source, &source, &error);
      _exit(written == 1 ? 0 : 1);
    }
    close(ready[1]);
    close(go[0]);
    ready_ = ready[0];
    go_ = go[1];
  }
  ~PausedWriter() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      wait_status();
    }
    if (ready_ >= 0) close(ready_);
    if (go_ >= 0) close(go_);
  }
  PausedWriter(const PausedWriter&) = delete;
  PausedWriter& operator=(const PausedWriter&) = delete;

  // Waits until the child has paused inside the writer.
  bool paused() {
    char c;
    return pid_ > 0 && read(ready_, &c, 1) == 1;
  }
  void signal(int sig) { kill(pid_, sig); }
  void resume() {
    const char c = 'g';
    EXPECT_EQ(send(go_, &c, 1, MSG_NOSIGNAL), 1) << "the writer is gone";
  }
  // The child's wait status; the child is reaped.
  int wait_status() {
    int status = 0;
    if (pid_ <= 0 || waitpid(pid_, &status, 0) != pid_) status = -1;
    pid_ = -1;
    return status;
  }

 private:
  pid_t pid_ = -1;
  int ready_ = -1;
  int go_ = -1;
};

class PrivateFileTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    name_ = dir_ / "config";
  }
  int write(unsigned flags, const Source& source, OsError* error = nullptr) {
    return os_private_file_write(name_.c_str(), flags, write_source, const_cast<Source*>(&source),
                                 error);
  }

  TempDir dir_;
  std::string name_;
};

TEST_F(PrivateFileTest, WritesTheWholeTextPrivatelyWhateverTheUmask) {
  for (const Path& path : kPaths) {
    for (const mode_t mask : {mode_t{0}, mode_t{022}, mode_t{0277}}) {
      SCOPED_TRACE(std::string(path.what) + ", umask " + std::to_string(mask));
      ASSERT_EQ(unlink(name_.c_str()) == 0 || errno == ENOENT, true);
      Source source;
      source.text = some_text(20000);  // more than the stream's buffer
      const mode_t previous = umask(mask);
      OsError error{};
      const int written = write(path.flags, source, &error);
      umask(previous);
      ASSERT_EQ(written, 1) << error.message;
      EXPECT_TRUE(holds_text(name_, source.text));
      EXPECT_EQ(mode_of(name_), 0600u);
      EXPECT_EQ(directory_entries(dir_.path()), std::set<std::string>{"config"});
    }
  }
}

TEST_F(PrivateFileTest, ANewFileNeverTakesAnExistingName) {
  ASSERT_EQ(symlink((dir_ / "nowhere").c_str(), name_.c_str()), 0);
  Source source;
  source.text = "new";
  for (const unsigned flags : {0u, OS_PRIVATE_FILE_NAMED_TEMPORARY}) {
    OsError error{};
    EXPECT_EQ(write(flags, source, &error), 0) << "a dangling link, flags " << flags;
    EXPECT_EQ(error.errno_value, EEXIST);
    EXPECT_EQ(std::string(error.message), "cannot create " + name_ + ": File exists");
    EXPECT_EQ(directory_entries(dir_.path()), std::set<std::string>{"config"});
    EXPECT_FALSE(read_file(dir_ / "nowhere").has_value()) << "written through the link";
  }
  // Replacing replaces the link itself.
  ASSERT_EQ(write(OS_PRIVATE_FILE_REPLACE, source), 1);
  struct stat st {};
  ASSERT_EQ(lstat(name_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(read_file(name_), "new");
}

TEST_F(PrivateFileTest, FailuresLeaveNothingAndSayWhy) {
  ASSERT_TRUE(write_file(name_, "old"));
  for (const Path& path : kPaths) {
    SCOPED_TRACE(path.what);
    const bool replace = (path.flags & OS_PRIVATE_FILE_REPLACE) != 0;
    Source refused;
    refused.text = "new";
    refused.refusal = "no key to encode";
    OsError error{};
    if (!replace) {
      ASSERT_EQ(unlink(name_.c_str()), 0);
    }
    EXPECT_EQ(write(path.flags, refused, &error), 0);
    EXPECT_EQ(std::string(error.message), "cannot write " + name_ + ": no key to encode");
    EXPECT_EQ(directory_entries(dir_.path()),
              replace ? std::set<std::string>{"config"} : std::set<std::string>{});
    if (replace) {
      EXPECT_EQ(read_file(name_), "old");
    }
    if (!replace) {
      ASSERT_TRUE(write_file(name_, "old"));
    }
  }
  // A directory that does not exist.
  const std::string missing = dir_ / "missing/config";
  Source source;
  OsError error{};
  EXPECT_EQ(os_private_file_write(missing.c_str(), 0, write_source, &source, &error), 0);
  EXPECT_EQ(error.errno_value, ENOENT);
  EXPECT_EQ(std::string(error.message), "cannot create " + missing + ": No such file or directory");
}

// Past the file-size limit a write fails with EFBIG, which is reported; the
// SIGXFSZ the kernel raises with it does not end the process.
TEST_F(PrivateFileTest, AFileSizeLimitIsAReportedWriteError) {
  for (const Path& path : kPaths) {
    SCOPED_TRACE(path.what);
    const pid_t pid = fork();
    if (pid == 0) {
      const rlimit limit = {4096, 4096};
      if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(10);
      Source source;
      source.text = some_text(50000);
      OsError error{};
      if (write(path.flags, source, &error) != 0) _exit(11);
      if (error.errno_value != EFBIG) _exit(12);
      if (std::string(error.message) != "cannot write " + name_ + ": File too large") _exit(13);
      sigset_t pending;
      if (sigpending(&pending) != 0 || sigismember(&pending, SIGXFSZ) == 1) _exit(14);
      _exit(0);
    }
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_FALSE(WIFSIGNALED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "10 setrlimit, 11 success, 12 errno, 13 message, "
                                         "14 SIGXFSZ left pending";
    EXPECT_EQ(directory_entries(dir_.path()), std::set<std::string>{});
  }
}

// A termination signal during the write waits for the writer: the process
// ends with the file complete under its name and nothing else.
TEST_F(PrivateFileTest, TerminationSignalsDuringTheWriteLeaveTheFileComplete) {
  for (const Path& path : kPaths) {
    for (const int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) {
      SCOPED_TRACE(std::string(path.what) + ", " + strsignal(sig));
      ASSERT_EQ(unlink(name_.c_str()) == 0 || errno == ENOENT, true);
      Source source;
      source.text = some_text(20000);
      source.pause_after = 10000;
      PausedWriter writer(name_, path.flags, source);
      ASSERT_TRUE(writer.paused());
      writer.signal(sig);
      writer.resume();
      const int status = writer.wait_status();
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << "status " << status;
      EXPECT_EQ(directory_entries(dir_.path()), std::set<std::string>{"config"});
      EXPECT_TRUE(holds_text(name_, source.text));
    }
  }
}

// SIGKILL cannot be held: an unnamed temporary goes with the process; a named
// one stays until the remover takes it, which a replaced file survives.
TEST_F(PrivateFileTest, AKilledWritersTemporaryGoesWithItOrWithTheRemover) {
  for (const Path& path : kPaths) {
    SCOPED_TRACE(path.what);
    const bool replace = (path.flags & OS_PRIVATE_FILE_REPLACE) != 0;
    const bool named = path.flags != 0;
    if (replace) {
      ASSERT_TRUE(write_file(name_, "old"));
    }
    Source source;
    source.text = some_text(20000);
    source.pause_after = 10000;
    PausedWriter writer(name_, path.flags, source);
    ASSERT_TRUE(writer.paused());
    writer.signal(SIGKILL);
    EXPECT_EQ(WTERMSIG(writer.wait_status()), SIGKILL);

    const std::set<std::string> left = directory_entries(dir_.path());
    EXPECT_EQ(left.size(), (named ? 1u : 0u) + (replace ? 1u : 0u));
    std::size_t removed = 0;
    OsError error{};
    EXPECT_EQ(os_private_file_remove_stale(name_.c_str(), &removed, &error), 1) << error.message;
    EXPECT_EQ(removed, named ? 1u : 0u);
    EXPECT_EQ(directory_entries(dir_.path()),
              replace ? std::set<std::string>{"config"} : std::set<std::string>{});
    if (replace) {
      EXPECT_EQ(read_file(name_), "old");
    }
    (void)unlink(name_.c_str());
  }
}

// A running writer holds its named temporary: the remover leaves it, and the
// writer finishes.
TEST_F(PrivateFileTest, TheRemoverLeavesARunningWritersTemporary) {
  for (const Path& path : {kPaths[1], kPaths[2]}) {
    SCOPED_TRACE(path.what);
    (void)unlink(name_.c_str());
    Source source;
    source.text = some_text(20000);
    source.pause_after = 10000;
    PausedWriter writer(name_, path.flags, source);
    ASSERT_TRUE(writer.paused());
    const std::set<std::string> during = directory_entries(dir_.path());
    ASSERT_EQ(during.size(), 1u);
    std::size_t removed = 0;
    EXPECT_EQ(os_private_file_remove_stale(name_.c_str(), &removed), 1);
    EXPECT_EQ(removed, 0u);
    EXPECT_EQ(directory_entries(dir_.path()), during);
    writer.resume();
    const int status = writer.wait_status();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    EXPECT_EQ(directory_entries(dir_.path()), std::set<std::string>{"config"});
    EXPECT_TRUE(holds_text(name_, source.text));
  }
}

// A remover running beside a writer can take the writer's new temporary in
// the moment before the writer locks it; the writer sees that its name is
// gone and makes another, so no write fails. Writes on a memory file system
// (when there is one) are quick enough to meet that moment many times.
TEST(PrivateFileRaceTest, ARemoverBesideAWriterNeverBreaksAWrite) {
  char pattern[] = "/dev/shm/zavu-test-XXXXXX";
  const bool in_memory = mkdtemp(pattern) != nullptr;
  TempDir fallback;
  const std::string dir = in_memory ? std::string(pattern) : fallback.path();
  const std::string name = dir + "/config";
  const int writes = in_memory ? 20000 : 1000;

  std::atomic<bool> stop{false};
  std::size_t taken = 0;
  std::thread remover([&] {
    while (!stop) (void)os_private_file_remove_stale(name.c_str(), &taken);
  });
  int failed = 0;
  std::string first_failure;
  Source source;
  source.text = "content";
  for (int i = 0; i < writes; ++i) {
    OsError error{};
    if (os_private_file_write(name.c_str(), OS_PRIVATE_FILE_REPLACE, write_source, &source,
                              &error) != 1 &&
        failed++ == 0) {
      first_failure = error.message;
    }
  }
  stop = true;
  remover.join();
  EXPECT_EQ(failed, 0) << "first: " << first_failure;
  EXPECT_EQ(directory_entries(dir), std::set<std::string>{"config"});
  std::cout << "[ info     ] " << writes << " writes, " << taken
            << " new temporaries taken by the remover before their writer locked them\n";
  if (in_memory) std::filesystem::remove_all(dir);
}

// What the remover takes: regular files of ours named `<name>.XXXXXX`, six
// letters or digits, that no one holds; nothing else.
TEST_F(PrivateFileTest, TheRemoverTakesOnlyStaleTemporariesOfTheName) {
  struct Entry {
    const char* name;
    enum { kFile, kDirectory, kLink, kLockedFile } kind;
    bool removed;
    const char* reason;
  };
  const Entry entries[] = {
      {"config.AbC129", Entry::kFile, true, "a temporary of the name"},
      {"config.000000", Entry::kFile, true, "digits only"},
      {"config.ab-123", Entry::kFile, false, "not a letter or digit"},
      {"config.abc12", Entry::kFile, false, "five characters"},
      {"config.abc1234", Entry::kFile, false, "seven characters"},
      {"configXabc123", Entry::kFile, false, "no dot"},
      {"other.abc123", Entry::kFile, false, "another file's name"},
      {"xconfig.abc123", Entry::kFile, false, "a longer base name"},
      {"config", Entry::kFile, false, "the file itself"},
      {"config.dir123", Entry::kDirectory, false, "a directory"},
      {"config.lnk123", Entry::kLink, false, "a symbolic link"},
      {"config.held12", Entry::kLockedFile, false, "held by a writer"},
  };
  ASSERT_TRUE(write_file(dir_ / "target", "target"));
  int held_fd = -1;
  for (const Entry& e : entries) {
    const std::string path = dir_ / e.name;
    switch (e.kind) {
      case Entry::kFile:
        ASSERT_TRUE(write_file(path, "x"));
        break;
      case Entry::kDirectory:
        ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
        break;
      case Entry::kLink:
        ASSERT_EQ(symlink((dir_ / "target").c_str(), path.c_str()), 0);
        break;
      case Entry::kLockedFile:
        ASSERT_TRUE(write_file(path, "x"));
        held_fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(held_fd, 0);
        ASSERT_EQ(flock(held_fd, LOCK_EX), 0);
        break;
    }
  }
  std::size_t removed = 0;
  EXPECT_EQ(os_private_file_remove_stale(name_.c_str(), &removed), 1);
  close(held_fd);
  const std::set<std::string> left = directory_entries(dir_.path());
  std::size_t expected_removed = 0;
  for (const Entry& e : entries) {
    EXPECT_EQ(left.count(e.name) == 0, e.removed) << e.name << ": " << e.reason;
    expected_removed += e.removed ? 1 : 0;
  }
  EXPECT_EQ(removed, expected_removed);
  EXPECT_EQ(read_file(dir_ / "target"), "target");

  // Nothing to do in a directory that does not exist.
  removed = 0;
  EXPECT_EQ(os_private_file_remove_stale((dir_ / "missing/config").c_str(), &removed), 1);
  EXPECT_EQ(removed, 0u);
}

}  // namespace
