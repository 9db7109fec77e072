/*
 * Checks path joining, file tests, environment lookup and the home directory against the real
 * system. The join cases run on a buffer filled with a marker byte, so a write outside the allowed
 * room shows. The file cases use a fixture that builds a scratch directory before the test and
 * removes it afterwards. The last two tests change the process's own environment and compare what
 * the library returns with the value just set or with the user database.
 */
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "zavu/os/utils.h"

namespace {

TEST(OsUtilsTest, FilepathJoin) {
  struct Case {
    const char* reason;
    const char* root;
    const char* extension;
    // The capacity counts the terminator: "/tmp" and "/config" are 4 + 7 characters, so 12 bytes
    // are enough and 11 are refused.
    unsigned long capacity;
    const char* expected;  // null: refused
  };
  const Case cases[] = {
      {"exact capacity", "/tmp", "/config", 12, "/tmp/config"},
      {"one short", "/tmp", "/config", 11, nullptr},
      {"room to spare", "/tmp", "/config", 20, "/tmp/config"},
      {"no separator added or removed", "/a/", "/datastore", 14, "/a//datastore"},
      {"root without a trailing separator and tail without a leading one", "/a", "b", 4, "/ab"},
      {"two empty texts need the terminator", "", "", 1, ""},
      {"nothing fits in no capacity", "", "", 0, nullptr},
      {"empty tail", "/x", "", 3, "/x"},
  };
  for (const Case& c : cases) {
    // Four bytes more than the library is told of, all 0xCC, so an overrun lands in memory the
    // test owns and can inspect. They also keep the buffer from being empty in the rows of
    // capacity 0.
    std::vector<char> buf(c.capacity + 4, static_cast<char>(0xCC));
    const int ret = os_utils_filepath_join(c.root, c.extension, buf.data(), c.capacity);
    if (c.expected == nullptr) {
      EXPECT_EQ(ret, 0) << c.reason;
      for (char b : buf) EXPECT_EQ(b, static_cast<char>(0xCC)) << c.reason << ": untouched";
      continue;
    }
    EXPECT_EQ(ret, 1) << c.reason;
    EXPECT_STREQ(buf.data(), c.expected) << c.reason;
    for (std::size_t i = std::strlen(c.expected) + 1; i < buf.size(); ++i) {
      EXPECT_EQ(buf[i], static_cast<char>(0xCC)) << c.reason << ": nothing past the NUL";
    }
  }
}

// A scratch directory holding a writable file, a read-only file, a directory
// and a dangling symbolic link.
class OsUtilsFilesTest : public testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/zavu-os-utils-XXXXXX";
    // mkdtemp writes the chosen name over the X's, which is why the pattern is a local array and
    // not a literal.
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    touch(path("file"), 0600);
    touch(path("read-only"), 0400);
    ASSERT_EQ(mkdir(path("dir").c_str(), 0700), 0);
    ASSERT_EQ(symlink(path("missing").c_str(), path("dangling").c_str()), 0);
    ASSERT_EQ(symlink(path("file").c_str(), path("link").c_str()), 0);
  }
  void TearDown() override {
    // rmdir removes only an empty directory, so the entries go first. unlink on a symbolic link
    // removes the link itself, so the dangling one goes like the others.
    for (const char* name : {"file", "read-only", "dangling", "link"}) unlink(path(name).c_str());
    rmdir(path("dir").c_str());
    rmdir(dir_.c_str());
  }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  static void touch(const std::string& name, mode_t mode) {
    FILE* f = std::fopen(name.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    // The mode is set by chmod because the one fopen gives a new file is fixed and cut by the
    // umask.
    ASSERT_EQ(chmod(name.c_str(), mode), 0);
  }

  std::string dir_;
};

TEST_F(OsUtilsFilesTest, ExistenceAndWritability) {
  struct Case {
    const char* name;
    int exists;
    int writeable;
  };
  const Case cases[] = {
      {"file", 1, 1},     {"dir", 1, 1},     {"link", 1, 1},  // followed to the file
      {"dangling", 0, 0}, {"missing", 0, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(os_utils_file_exists(path(c.name).c_str()), c.exists) << c.name;
    EXPECT_EQ(os_utils_directory_writeable(path(c.name).c_str()), c.writeable) << c.name;
  }
  EXPECT_EQ(os_utils_file_exists(path("read-only").c_str()), 1);
  // The superuser may write anything; for everyone else a 0400 file is not
  // writable.
  EXPECT_EQ(os_utils_directory_writeable(path("read-only").c_str()), getuid() == 0 ? 1 : 0);
}

TEST(OsUtilsTest, GetenvReturnsTheValueOrNull) {
  setenv("ZAVU_OS_UTILS_TEST", "some value", 1);
  ASSERT_NE(os_utils_getenv("ZAVU_OS_UTILS_TEST"), nullptr);
  EXPECT_STREQ(os_utils_getenv("ZAVU_OS_UTILS_TEST"), "some value");
  unsetenv("ZAVU_OS_UTILS_TEST");
  EXPECT_EQ(os_utils_getenv("ZAVU_OS_UTILS_TEST"), nullptr);
}

TEST(OsUtilsTest, HomedirComesFromTheUserDatabaseNotHome) {
  const passwd* entry = getpwuid(getuid());
  ASSERT_NE(entry, nullptr) << "the test needs a user-database entry";
  // Copied at once: getpwuid returns storage that a later call may overwrite, and the library may
  // make such a call.
  const std::string expected = entry->pw_dir;
  setenv("HOME", "/not/the/home/of/anyone", 1);
  const char* home = os_utils_get_homedir();
  ASSERT_NE(home, nullptr);
  // One side is a std::string, so this compares characters and not addresses.
  EXPECT_EQ(home, expected);
}

}  // namespace
