// os_dir_make: what it makes and refuses, and that what it made survives a
// power loss with what was synced inside; it and the private-file writer
// report a directory that cannot be synced.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "repo_fixture.h"
#include "syncfs_mount.h"
#include "zavu/os/dir.h"
#include "zavu/os/private_file.h"

namespace {

TEST(OsDirTest, MakesADirectoryOrFindsOne) {
  TempDir dir;
  ASSERT_TRUE(write_file(dir / "file", "x"));
  ASSERT_EQ(mkdir((dir / "there").c_str(), 0755), 0);
  struct Case {
    const char* path;
    int result;
    int created;
    int error;  // errno_value when refused
  };
  const Case cases[] = {
      {"new", 1, 1, 0},
      {"there", 1, 0, 0},
      {"with-slash/", 1, 1, 0},
      {"file", 0, 0, EEXIST},
      {"missing/new", 0, 0, ENOENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string path = dir / c.path;
    int created = -1;
    OsError error{};
    EXPECT_EQ(os_dir_make(path.c_str(), 0700, &created, &error), c.result) << error.message;
    EXPECT_EQ(created, c.created);
    EXPECT_EQ(error.errno_value, c.error);
    if (c.result == 0) {
      EXPECT_NE(std::string(error.message).find(path), std::string::npos) << error.message;
      continue;
    }
    struct stat info {};
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    if (c.created == 1) {
      EXPECT_EQ(info.st_mode & 077, 0u);
    }
  }
}

int write_text(std::FILE* out, void*, OsError*) { return std::fputs("kept", out) >= 0 ? 1 : 0; }

// A power-loss file system on an empty image, for one test.
class OsDirOnSyncFsTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(mkdir(image.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(mount.c_str(), 0755), 0);
  }

  void TearDown() override {
    if (fs.pid > 0) (void)syncfs_power_loss(&fs, &reason);
  }

  TempDir dir;
  const std::string image = dir / "image";
  const std::string mount = dir / "mnt";
  SyncFs fs;
  std::string reason;
};

TEST_F(OsDirOnSyncFsTest, WhatItMadeSurvivesAPowerLoss) {
  if (!syncfs_mount(image, mount, &fs, &reason)) GTEST_SKIP() << reason;
  OsError error{};
  const bool made =
      os_dir_make((mount + "/a").c_str(), 0700, nullptr, &error) == 1 &&
      os_dir_make((mount + "/a/b").c_str(), 0700, nullptr, &error) == 1 &&
      os_private_file_write((mount + "/a/b/file").c_str(), 0, write_text, nullptr, &error) == 1;
  ASSERT_TRUE(syncfs_power_loss(&fs, &reason)) << reason;
  ASSERT_TRUE(made) << error.message;
  EXPECT_EQ(read_file(image + "/a/b/file"), "kept");
}

// On a disk whose directory syncs fail, a new name is not known to be on
// disk: each call says so instead of succeeding.
TEST_F(OsDirOnSyncFsTest, AFailedDirectorySyncIsReported) {
  if (!syncfs_mount(image, mount, &fs, &reason, {"--fail-dir-syncs"})) GTEST_SKIP() << reason;
  const std::string made = mount + "/made";
  const std::string file = mount + "/file";
  OsError dir_error{};
  int created = 0;
  const int dir_result = os_dir_make(made.c_str(), 0700, &created, &dir_error);
  // A directory found there is not this call's to report on.
  ASSERT_EQ(mkdir((mount + "/found").c_str(), 0700), 0);
  const int found_result = os_dir_make((mount + "/found").c_str(), 0700, nullptr, nullptr);
  OsError sync_error{};
  const int sync_result = os_dir_sync(mount.c_str(), &sync_error);
  OsError file_error{};
  const int file_result = os_private_file_write(file.c_str(), 0, write_text, nullptr, &file_error);
  const bool file_there = read_file(file) == "kept";
  ASSERT_TRUE(syncfs_power_loss(&fs, &reason)) << reason;

  EXPECT_EQ(dir_result, 0);
  EXPECT_EQ(created, 1);  // left in place, and said so
  EXPECT_EQ(dir_error.errno_value, EIO) << dir_error.message;
  EXPECT_EQ(std::string(dir_error.message), "cannot sync " + mount + ": Input/output error");
  EXPECT_EQ(found_result, 1);
  EXPECT_EQ(sync_result, 0);
  EXPECT_EQ(sync_error.errno_value, EIO);
  // The file is complete under its name, but its name may not survive.
  EXPECT_EQ(file_result, 0);
  EXPECT_TRUE(file_there);
  EXPECT_EQ(file_error.errno_value, EIO) << file_error.message;
  EXPECT_EQ(std::string(file_error.message),
            file +
                " is written but its directory cannot be synced: it may not survive a power "
                "loss: Input/output error");
}

}  // namespace
