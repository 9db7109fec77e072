// The power-loss file system keeps what POSIX makes durable and nothing
// more: each case acts on the mount, cuts the power, and reads the image.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "repo_fixture.h"
#include "syncfs_mount.h"

namespace {

// Writes `text` to a new or truncated `path`, fsynced when `sync`.
void put(const std::string& path, const std::string& text, bool sync) {
  // Opening with O_TRUNC keeps an existing file's identity, so a second put on the same path
  // changes the file that was already made durable, and any hard link to it sees the change.
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0) << path << ": " << std::strerror(errno);
  ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  // The fsync covers the file's own bytes; its name in the directory stays volatile until sync_dir
  // runs on the parent.
  if (sync) {
    ASSERT_EQ(fsync(fd), 0);
  }
  close(fd);
}

// An fsync on a directory descriptor commits its entries, meaning names added, replaced or
// removed, but not the bytes of the files they name.
void sync_dir(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0) << path << ": " << std::strerror(errno);
  ASSERT_EQ(fsync(fd), 0);
  close(fd);
}

// A file made whole and named durably, before the case acts.
void durable(const std::string& dir, const std::string& name, const std::string& text) {
  put(dir + "/" + name, text, true);
  sync_dir(dir);
}

// `act` gets the root of the mount and does not cut the power itself; the test loop does that,
// then compares just the paths listed in `after`.
struct Case {
  const char* what;
  std::function<void(const std::string& m)> act;
  // Each path (under the root) and its bytes after the power loss, or
  // nothing for a path that must be gone.
  std::map<std::string, std::optional<std::string>> after;
};

const Case kCases[] = {
    {"a file neither synced nor named durably",
     [](const std::string& m) { put(m + "/a", "x", false); },
     {{"a", std::nullopt}}},
    {"a synced file whose directory was not synced",
     [](const std::string& m) { put(m + "/a", "x", true); },
     {{"a", std::nullopt}}},
    {"a durable name of a file never synced",
     [](const std::string& m) {
       // Here the name is durable and the bytes are not, so the file must come back empty. That is
       // why the expected value is "" and not nullopt.
       put(m + "/a", "x", false);
       sync_dir(m);
     },
     {{"a", ""}}},
    {"a synced file named durably",
     [](const std::string& m) { durable(m, "a", "x"); },
     {{"a", "x"}}},
    {"bytes written after the sync",
     [](const std::string& m) {
       durable(m, "a", "old");
       // The truncation is as unsynced as the new bytes, so the result must be the whole of "old",
       // not an empty file.
       put(m + "/a", "newer", false);
     },
     {{"a", "old"}}},
    {"a rename over a file, the directory synced",
     [](const std::string& m) {
       durable(m, "a", "A");
       durable(m, "b", "B");
       ASSERT_EQ(rename((m + "/a").c_str(), (m + "/b").c_str()), 0);
       // One directory sync commits both halves of the rename: "a" disappears and "b" now names
       // the file holding "A".
       sync_dir(m);
     },
     {{"a", std::nullopt}, {"b", "A"}}},
    {"a rename over a file, the directory not synced",
     [](const std::string& m) {
       durable(m, "a", "A");
       durable(m, "b", "B");
       ASSERT_EQ(rename((m + "/a").c_str(), (m + "/b").c_str()), 0);
     },
     {{"a", "A"}, {"b", "B"}}},
    {"an unlink, the directory not synced",
     [](const std::string& m) {
       durable(m, "a", "A");
       ASSERT_EQ(unlink((m + "/a").c_str()), 0);
     },
     {{"a", "A"}}},
    {"a new directory synced inside, its parent not",
     [](const std::string& m) {
       ASSERT_EQ(mkdir((m + "/d").c_str(), 0700), 0);
       // This syncs the file and the entries of "d", but the entry for "d" itself lives in the
       // parent, which is never synced.
       durable(m + "/d", "f", "F");
     },
     {{"d", std::nullopt}}},
    {"a new directory synced inside and in its parent",
     [](const std::string& m) {
       ASSERT_EQ(mkdir((m + "/d").c_str(), 0700), 0);
       durable(m + "/d", "f", "F");
       sync_dir(m);
     },
     {{"d/f", "F"}}},
    {"a hard link named durably, the first name removed unsynced",
     [](const std::string& m) {
       durable(m, "a", "A");
       ASSERT_EQ(link((m + "/a").c_str(), (m + "/c").c_str()), 0);
       // From here both names are durable for one file. The later unlink of "a" is undone by the
       // power loss, and the unsynced write through "c" must show under neither name.
       sync_dir(m);
       ASSERT_EQ(unlink((m + "/a").c_str()), 0);
       put(m + "/c", "changed", false);
     },
     {{"a", "A"}, {"c", "A"}}},
    {"a no-replace rename, synced",
     [](const std::string& m) {
       // Only the bytes of "t" are synced at this point. The sync_dir inside the next durable call
       // covers the same directory and so commits the name "t" too, which the final sync must then
       // remove.
       put(m + "/t", "T", true);
       durable(m, "b", "B");
       ASSERT_NE(
           renameat2(AT_FDCWD, (m + "/t").c_str(), AT_FDCWD, (m + "/b").c_str(), RENAME_NOREPLACE),
           0);
       EXPECT_EQ(errno, EEXIST);
       ASSERT_EQ(
           renameat2(AT_FDCWD, (m + "/t").c_str(), AT_FDCWD, (m + "/n").c_str(), RENAME_NOREPLACE),
           0);
       sync_dir(m);
     },
     {{"t", std::nullopt}, {"b", "B"}, {"n", "T"}}},
};

class SyncFsTest : public testing::Test {
 protected:
  // Both directories must exist before syncfs_mount is called.
  void SetUp() override {
    ASSERT_EQ(mkdir(image_.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(mount_.c_str(), 0755), 0);
  }

  void TearDown() override {
    std::string reason;
    // A test that stops early leaves the mount up, so it is ended here. syncfs_power_loss resets
    // pid to -1, so a test that already cut the power does not do it twice.
    if (fs_.pid > 0) (void)syncfs_power_loss(&fs_, &reason);
  }

  // Mounts the image; skips the test when FUSE cannot be had here.
  void mount() {
    std::string reason;
    if (!syncfs_mount(image_, mount_, &fs_, &reason)) GTEST_SKIP() << reason;
  }

  void power_loss() {
    std::string reason;
    ASSERT_TRUE(syncfs_power_loss(&fs_, &reason)) << reason;
  }

  // Must stay the first member, because the two paths below are built from it and members are
  // initialised in declaration order.
  TempDir dir_;
  const std::string image_ = dir_ / "image";
  const std::string mount_ = dir_ / "mnt";
  SyncFs fs_;
};

TEST_F(SyncFsTest, KeepsOnlyWhatWasMadeDurable) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    mount();
    // GTEST_SKIP inside mount() returns from that helper alone, so the test body has to check and
    // leave by itself.
    if (IsSkipped()) return;
    c.act(mount_);
    power_loss();
    for (const auto& [path, expected] : c.after) {
      // Read from the image, since the mount is gone once power_loss returns.
      const std::optional<std::string> found = read_file(image_ + "/" + path);
      EXPECT_EQ(found, expected) << path;
    }
    // Each case starts from an empty tree.
    ASSERT_EQ(system(("rm -rf '" + image_ + "' && mkdir '" + image_ + "'").c_str()), 0);
  }
}

TEST_F(SyncFsTest, WhatSurvivedAPowerLossSurvivesTheNext) {
  mount();
  if (IsSkipped()) return;
  ASSERT_EQ(mkdir((mount_ + "/d").c_str(), 0700), 0);
  durable(mount_ + "/d", "f", "F");
  sync_dir(mount_);
  power_loss();
  mount();
  struct stat info {};
  ASSERT_EQ(stat((mount_ + "/d").c_str(), &info), 0);
  // The mask drops the file type bits, leaving the permissions given to mkdir, which must survive
  // as well.
  EXPECT_EQ(info.st_mode & 07777, 0700u);
  EXPECT_EQ(read_file(mount_ + "/d/f"), "F");
  // "d/f" has a durable version from the first round to fall back to, while "g" has none and must
  // vanish.
  put(mount_ + "/d/f", "unsynced", false);
  put(mount_ + "/g", "unsynced", false);
  power_loss();
  EXPECT_EQ(read_file(image_ + "/d/f"), "F");
  EXPECT_EQ(read_file(image_ + "/g"), std::nullopt);
}

// With torn tails a power loss keeps the synced bytes and a part of what
// was appended after them, cut anywhere; bytes rewritten in place are not
// kept.
TEST_F(SyncFsTest, TornTailsKeepAPartOfEachUnsyncedAppend) {
  std::set<std::size_t> lengths;
  for (int seed = 1; seed <= 20; ++seed) {
    std::string reason;
    // Called directly because mount() passes no options. The skip below is in the test body, so it
    // ends the test without an IsSkipped check.
    if (!syncfs_mount(image_, mount_, &fs_, &reason, {"--torn-tails=" + std::to_string(seed)})) {
      GTEST_SKIP() << reason;
    }
    durable(mount_, "log", "ab");
    durable(mount_, "rewritten", "ab");
    // No O_TRUNC here: the six new bytes follow the two synced ones, so the surviving length can
    // be anything from 2 to 8.
    const int log = open((mount_ + "/log").c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(log, 0);
    ASSERT_EQ(write(log, "cdefgh", 6), 6);
    close(log);
    put(mount_ + "/rewritten", "xy", false);
    power_loss();
    const std::string kept = read_file(image_ + "/log").value_or("");
    // Whatever survived must be a prefix: a kept length of 5 has to read "abcde". Anything longer
    // than 8 bytes fails too, as substr stops at the end.
    EXPECT_EQ(kept, std::string("abcdefgh").substr(0, kept.size())) << "seed " << seed;
    // A missing log becomes "" above and would pass the prefix check; this bound catches it.
    EXPECT_GE(kept.size(), 2u) << "seed " << seed;
    EXPECT_EQ(read_file(image_ + "/rewritten"), "ab") << "seed " << seed;
    // Three distinct lengths over the 20 seeds mean at least one cut fell strictly between 2 and
    // 8.
    lengths.insert(kept.size());
    ASSERT_EQ(system(("rm -rf '" + image_ + "' && mkdir '" + image_ + "'").c_str()), 0);
  }
  // The cut falls in different places, and not only at either end.
  EXPECT_GE(lengths.size(), 3u);
}

}  // namespace
