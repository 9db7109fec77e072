// Power losses during and right after the commands that write: each trial
// runs one command on the power-loss file system, kills it at a random
// moment or lets it finish, cuts the power, mounts what was durable and
// checks that everything the command acknowledged (exit status 0, or a line
// it printed) is there and whole, that nothing is torn, and that the store
// opens. Half the trials let the command finish: the power goes right after
// it said it was done.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "daemon_process.h"
#include "repo_fixture.h"
#include "syncfs_mount.h"

namespace {

using std::chrono::microseconds;

constexpr int kTrials = 12;
// No new trial starts after this long, so that a slow machine stays within
// the test's time.
constexpr auto kBudget = std::chrono::seconds(15);
// Long enough for any command to finish uninterrupted.
constexpr microseconds kNoKill = std::chrono::seconds(60);

std::string random_bytes(std::mt19937* random, std::size_t size) {
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>((*random)() & 0xff);
  return bytes;
}

// The lines of `text` that start with `prefix`, each without it.
std::vector<std::string> lines_after(const std::string& text, const std::string& prefix) {
  std::vector<std::string> found;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(prefix, 0) == 0) found.push_back(line.substr(prefix.size()));
  }
  return found;
}

// What an acknowledged thing is: how many were acknowledged, how many of
// those the power loss took.
struct Tally {
  int acknowledged = 0;
  int lost = 0;
};

// What a power loss keeps of what was not synced: nothing, or also a random
// part of each file's unsynced growth (a log cut anywhere in a record).
enum class Model { kOnlySynced, kTornTails };

class PowerLossTest : public testing::TestWithParam<Model> {
 protected:
  void SetUp() override {
    ASSERT_EQ(mkdir(base_.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(mount_.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(inputs_.c_str(), 0755), 0);
    // Whether FUSE can be had here at all.
    std::string reason;
    ASSERT_EQ(mkdir(image_.c_str(), 0755), 0);
    if (!syncfs_mount(image_, mount_, &fs_, &reason)) GTEST_SKIP() << reason;
    ASSERT_TRUE(syncfs_power_loss(&fs_, &reason)) << reason;
    const unsigned seed = std::random_device{}();
    random_.seed(seed);
    RecordProperty("seed", static_cast<int>(seed));
    std::printf("seed %u\n", seed);
  }

  void TearDown() override {
    std::string reason;
    if (fs_.pid > 0) (void)syncfs_power_loss(&fs_, &reason);
  }

  // Runs the tool on the repository `root` to completion.
  KilledRun zavu(const std::string& root, std::vector<std::string> args) {
    args.insert(args.begin(), ZAVU_TOOL_PATH);
    return run_until(args, {"ZAVU_PATH=" + root}, kNoKill);
  }

  // A node made on the real file system, all of it durable, that each
  // trial finds at node_ on the mount. The config names its datastore by
  // the absolute path, so the node is made where the mount will be (nothing
  // is mounted there meanwhile) and then moved into base_ by stage_node.
  void init_node() { ASSERT_EQ(zavu(node_, {"init", "-b", "1024"}).exit_status, 0); }

  void stage_node() { ASSERT_EQ(rename(node_.c_str(), (base_ + "/node").c_str()), 0); }

  // Runs `trial` kTrials times (fewer when the time is out), each from a
  // fresh copy of base_ on a fresh mount. The trial's argument is the time
  // after which it kills its command; the first trial (uninterrupted) sets
  // the range of the later ones (the trial times its command with timed).
  void trials(const std::function<void(microseconds limit)>& trial) {
    const auto start = std::chrono::steady_clock::now();
    microseconds duration{0};
    for (int i = 0; i < kTrials && std::chrono::steady_clock::now() - start < kBudget; ++i) {
      ASSERT_EQ(std::system(
                    ("rm -rf '" + image_ + "' && cp -a '" + base_ + "' '" + image_ + "'").c_str()),
                0);
      std::string reason;
      ASSERT_TRUE(syncfs_mount(image_, mount_, &fs_, &reason, model_options())) << reason;
      microseconds limit = kNoKill;
      if (i % 2 == 1) {
        std::uniform_int_distribution<long> moment(0, duration.count() * 6 / 5);
        limit = microseconds(moment(random_));
      }
      SCOPED_TRACE("trial " + std::to_string(i) +
                   (i % 2 == 1 ? ", killed after " + std::to_string(limit.count()) + " us"
                               : ", not killed"));
      trial(limit);
      if (i == 0) duration = last_duration_;
      if (HasFatalFailure()) return;
    }
  }

  // Cuts the power and mounts what was durable.
  void reboot() {
    std::string reason;
    ASSERT_TRUE(syncfs_power_loss(&fs_, &reason)) << reason;
    ASSERT_TRUE(syncfs_mount(image_, mount_, &fs_, &reason, model_options())) << reason;
  }

  // The options of zavu_syncfs for the model under test: a new seed for
  // each mount, from the test's seed.
  std::vector<std::string> model_options() {
    if (GetParam() == Model::kOnlySynced) return {};
    return {"--torn-tails=" + std::to_string(random_())};
  }

  // Ends a trial: the mount goes, its durable state with it.
  void unmount() {
    std::string reason;
    ASSERT_TRUE(syncfs_power_loss(&fs_, &reason)) << reason;
  }

  // Times the command that `run` runs.
  KilledRun timed(const std::function<KilledRun()>& run) {
    const auto start = std::chrono::steady_clock::now();
    KilledRun result = run();
    last_duration_ =
        std::chrono::duration_cast<microseconds>(std::chrono::steady_clock::now() - start);
    return result;
  }

  // The store of `root` opens, and every block in it is whole.
  void expect_store_whole(const std::string& root) {
    const KilledRun verify = zavu(root, {"repo", "verify"});
    EXPECT_EQ(verify.exit_status, 0) << verify.out;
    EXPECT_NE(verify.out.find(": 0 bad"), std::string::npos) << verify.out;
  }

  // Checks each "added <cid> <path>" line against `contents` (a file's
  // bytes by its path; a path not there is a directory, which must list).
  void expect_added(const std::string& root, const std::string& out,
                    const std::map<std::string, std::string>& contents, Tally* tally) {
    for (const std::string& line : lines_after(out, "added ")) {
      const std::string cid = line.substr(0, line.find(' '));
      const std::string path = line.substr(line.find(' ') + 1);
      ++tally->acknowledged;
      const auto file = contents.find(path);
      const KilledRun read = zavu(root, {file == contents.end() ? "ls" : "cat", cid});
      const bool whole =
          read.exit_status == 0 && (file == contents.end() || read.out == file->second);
      if (!whole) ++tally->lost;
      EXPECT_TRUE(whole) << path << " (" << cid << ") was printed as added";
    }
  }

  TempDir dir_;
  const std::string base_ = dir_ / "base";
  const std::string image_ = dir_ / "image";
  const std::string mount_ = dir_ / "mnt";
  const std::string inputs_ = dir_ / "inputs";
  const std::string node_ = mount_ + "/node";
  SyncFs fs_;
  std::mt19937 random_;
  microseconds last_duration_{0};
};

TEST_P(PowerLossTest, InitKeepsTheRepositoryItReported) {
  Tally tally;
  trials([&](microseconds limit) {
    // Two parents of the root are missing: init makes them too.
    const std::string root = mount_ + "/home/user/node";
    const KilledRun init = timed([&] {
      return run_until({ZAVU_TOOL_PATH, "init", "-b", "1024"}, {"ZAVU_PATH=" + root}, limit);
    });
    reboot();
    const bool acknowledged = init.exit_status == 0;
    const KilledRun stat = zavu(root, {"repo", "stat"});
    if (acknowledged) {
      ++tally.acknowledged;
      if (stat.exit_status != 0) ++tally.lost;
      EXPECT_EQ(stat.exit_status, 0) << "init said:\n" << init.out;
    } else if (read_file(root + "/config")) {
      // A config that is there is whole, and its repository opens.
      EXPECT_EQ(config_key_bits(*read_file(root + "/config")), 1024u);
      EXPECT_EQ(stat.exit_status, 0);
    }
    unmount();
  });
  EXPECT_EQ(tally.lost, 0) << tally.lost << " of " << tally.acknowledged
                           << " inits that exited 0 lost their repository";
}

TEST_P(PowerLossTest, AddKeepsWhatItPrinted) {
  init_node();
  stage_node();
  const std::string file = inputs_ + "/big";
  const std::string bytes = random_bytes(&random_, 700 * 1024);  // three leaves and a root
  ASSERT_TRUE(write_file(file, bytes));
  Tally tally;
  trials([&](microseconds limit) {
    const std::string& root = node_;
    const KilledRun add = timed([&] {
      return run_until({ZAVU_TOOL_PATH, "add", file}, {"ZAVU_PATH=" + root}, limit);
    });
    reboot();
    expect_added(root, add.out, {{"big", bytes}}, &tally);
    if (add.exit_status == 0) {
      const std::vector<std::string> added = lines_after(add.out, "added ");
      ASSERT_EQ(added.size(), 1u) << add.out;
      const KilledRun pins = zavu(root, {"pin", "ls"});
      EXPECT_NE(pins.out.find(added[0].substr(0, added[0].find(' ')) + " recursive"),
                std::string::npos)
          << pins.out;
    }
    expect_store_whole(root);
    unmount();
  });
  EXPECT_EQ(tally.lost, 0) << tally.lost << " of " << tally.acknowledged
                           << " files printed as added were lost";
}

// A big file's leaves go to a pack. An add killed at a random moment and
// cut by a power loss leaves that pack with a torn tail; the next add, run
// to its end and followed by another power loss, appends to the pack after
// its last committed record: both files it printed are whole, and so is
// the store.
TEST_P(PowerLossTest, AddAfterATornPackTailKeepsBothFiles) {
  init_node();
  stage_node();
  const std::string first = inputs_ + "/first";
  const std::string second = inputs_ + "/second";
  const std::map<std::string, std::string> contents = {
      {"first", random_bytes(&random_, 1536 * 1024)},
      {"second", random_bytes(&random_, 900 * 1024)}};
  ASSERT_TRUE(write_file(first, contents.at("first")));
  ASSERT_TRUE(write_file(second, contents.at("second")));
  Tally tally;
  trials([&](microseconds limit) {
    const std::string& root = node_;
    const KilledRun cut = timed([&] {
      return run_until({ZAVU_TOOL_PATH, "add", first}, {"ZAVU_PATH=" + root}, limit);
    });
    reboot();
    const KilledRun next = zavu(root, {"add", second});
    EXPECT_EQ(next.exit_status, 0) << next.out;
    reboot();
    expect_added(root, cut.out, contents, &tally);
    expect_added(root, next.out, contents, &tally);
    expect_store_whole(root);
    unmount();
  });
  EXPECT_EQ(tally.lost, 0) << tally.lost << " of " << tally.acknowledged
                           << " files printed as added were lost";
}

TEST_P(PowerLossTest, AddRecursiveKeepsWhatItPrinted) {
  init_node();
  stage_node();
  // 52 files in three directories, most small, two of several leaves.
  std::map<std::string, std::string> contents;
  const std::string tree = inputs_ + "/tree";
  const char* dirs[] = {"tree", "tree/docs", "tree/docs/old", "tree/media"};
  for (const char* dir : dirs) ASSERT_EQ(mkdir((inputs_ + "/" + dir).c_str(), 0755), 0);
  for (int i = 0; i < 52; ++i) {
    const std::string path = std::string(dirs[i % 4]) + "/file-" + std::to_string(i);
    const std::size_t size = i % 25 == 3 ? 600 * 1024 : 1 + random_() % 4000;
    contents[path] = random_bytes(&random_, size);
    ASSERT_TRUE(write_file(inputs_ + "/" + path, contents[path]));
  }
  Tally tally;
  trials([&](microseconds limit) {
    const std::string& root = node_;
    const KilledRun add = timed([&] {
      return run_until({ZAVU_TOOL_PATH, "add", "-r", tree}, {"ZAVU_PATH=" + root}, limit);
    });
    reboot();
    expect_added(root, add.out, contents, &tally);
    if (add.exit_status == 0) {
      EXPECT_EQ(lines_after(add.out, "added ").size(), contents.size() + 4) << add.out;
    }
    expect_store_whole(root);
    unmount();
  });
  EXPECT_EQ(tally.lost, 0) << tally.lost << " of " << tally.acknowledged
                           << " files and directories printed as added were lost";
}

TEST_P(PowerLossTest, BlockPutKeepsEachBlockItPrinted) {
  init_node();
  stage_node();
  constexpr int kBlocks = 4;
  std::vector<std::string> blocks;
  for (int i = 0; i <= kBlocks; ++i) {
    blocks.push_back(random_bytes(&random_, 100 + random_() % 5000));
    ASSERT_TRUE(write_file(inputs_ + "/block-" + std::to_string(i), blocks.back()));
  }
  Tally tally;
  trials([&](microseconds limit) {
    const std::string& root = node_;
    // Each put in a process of its own; only the last one is killed.
    std::vector<std::string> printed;
    for (int i = 0; i <= kBlocks; ++i) {
      const std::string block = inputs_ + "/block-" + std::to_string(i);
      const std::vector<std::string> argv = {ZAVU_TOOL_PATH, "block", "put", block};
      const KilledRun put =
          i < kBlocks ? zavu(root, {"block", "put", block})
                      : timed([&] { return run_until(argv, {"ZAVU_PATH=" + root}, limit); });
      std::string cid = put.out.substr(0, put.out.find('\n'));
      printed.push_back(put.exit_status == 0 || !cid.empty() ? cid : "");
    }
    reboot();
    for (int i = 0; i <= kBlocks; ++i) {
      if (printed[i].empty()) continue;
      ++tally.acknowledged;
      const KilledRun get = zavu(root, {"block", "get", printed[i]});
      const bool whole = get.exit_status == 0 && get.out == blocks[i];
      if (!whole) ++tally.lost;
      EXPECT_TRUE(whole) << "block " << i << " (" << printed[i] << ") was printed as stored";
    }
    expect_store_whole(root);
    unmount();
  });
  EXPECT_EQ(tally.lost, 0) << tally.lost << " of " << tally.acknowledged
                           << " blocks printed as stored were lost";
}

TEST_P(PowerLossTest, GcKeepsPinnedDataAndTheRemovalsItPrinted) {
  init_node();
  const std::string node = node_;
  std::map<std::string, std::string> contents;
  ASSERT_EQ(mkdir((inputs_ + "/kept").c_str(), 0755), 0);
  for (int i = 0; i < 8; ++i) {
    const std::string path = "kept/file-" + std::to_string(i);
    contents[path] = random_bytes(&random_, i == 0 ? 600 * 1024 : 1 + random_() % 4000);
    ASSERT_TRUE(write_file(inputs_ + "/" + path, contents[path]));
  }
  const KilledRun pinned = zavu(node, {"add", "-r", inputs_ + "/kept"});
  ASSERT_EQ(pinned.exit_status, 0);
  // Garbage: blocks that no pin reaches, among them those of an unpinned file.
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(write_file(inputs_ + "/garbage", random_bytes(&random_, 100 + random_() % 3000)));
    ASSERT_EQ(zavu(node, {"block", "put", inputs_ + "/garbage"}).exit_status, 0);
  }
  ASSERT_TRUE(write_file(inputs_ + "/unpinned", random_bytes(&random_, 600 * 1024)));
  ASSERT_EQ(zavu(node, {"add", "--pin=false", inputs_ + "/unpinned"}).exit_status, 0);
  stage_node();
  Tally tally;
  trials([&](microseconds limit) {
    const std::string& root = node_;
    const KilledRun gc = timed([&] {
      return run_until({ZAVU_TOOL_PATH, "repo", "gc"}, {"ZAVU_PATH=" + root}, limit);
    });
    reboot();
    // What add printed before the trials was acknowledged too.
    Tally kept;
    expect_added(root, pinned.out, contents, &kept);
    EXPECT_EQ(kept.lost, 0);
    expect_store_whole(root);
    for (const std::string& removed : lines_after(gc.out, "removed ")) {
      if (removed.find(' ') != std::string::npos) continue;  // the closing count
      ++tally.acknowledged;
      const KilledRun get = zavu(root, {"block", "get", removed});
      if (get.exit_status == 0) ++tally.lost;
      EXPECT_NE(get.exit_status, 0) << removed << " was printed as removed";
    }
    EXPECT_EQ(zavu(root, {"repo", "gc"}).exit_status, 0);
    unmount();
  });
  EXPECT_EQ(tally.lost, 0) << tally.lost << " of " << tally.acknowledged
                           << " blocks printed as removed came back";
}

}  // namespace

namespace {

TEST_P(PowerLossTest, RepairKeepsTheDatabaseItMadeAnew) {
  init_node();
  ASSERT_TRUE(write_file(inputs_ + "/file", "lost with data/"));
  ASSERT_EQ(zavu(node_, {"add", inputs_ + "/file"}).exit_status, 0);
  ASSERT_EQ(std::system(("rm -rf '" + node_ + "/datastore/data'").c_str()), 0);
  stage_node();
  const std::string block = inputs_ + "/block";
  ASSERT_TRUE(write_file(block, random_bytes(&random_, 3000)));
  Tally tally;
  trials([&](microseconds limit) {
    const KilledRun repair = timed([&] {
      return run_until({ZAVU_TOOL_PATH, "repo", "repair"}, {"ZAVU_PATH=" + node_}, limit);
    });
    // A block stored in the repaired store, acknowledged by its CID.
    const KilledRun put =
        repair.exit_status == 0 ? zavu(node_, {"block", "put", block}) : KilledRun{"", -1};
    reboot();
    if (repair.exit_status == 0) {
      ++tally.acknowledged;
      const KilledRun get = zavu(node_, {"block", "get", put.out.substr(0, put.out.find('\n'))});
      const bool kept =
          put.exit_status == 0 && get.exit_status == 0 && get.out == *read_file(block);
      if (!kept) ++tally.lost;
      EXPECT_TRUE(kept) << "repair said:\n" << repair.out << "block put said:\n" << put.out;
      expect_store_whole(node_);
    }
    unmount();
  });
  EXPECT_EQ(tally.lost, 0) << tally.lost << " of " << tally.acknowledged
                           << " repaired stores lost a block stored after the repair";
}

}  // namespace

namespace {

TEST_P(PowerLossTest, ConfigKeepsTheValueItSet) {
  init_node();
  stage_node();
  int set = 0;
  trials([&](microseconds limit) {
    // A new value each trial: the old one or the new one, never a torn file.
    const std::string value = std::to_string(11 + set++) + "GB";
    const KilledRun config = timed([&] {
      return run_until({ZAVU_TOOL_PATH, "config", "Datastore.StorageMax", value},
                       {"ZAVU_PATH=" + node_}, limit);
    });
    reboot();
    const KilledRun read = zavu(node_, {"config", "Datastore.StorageMax"});
    EXPECT_EQ(read.exit_status, 0);
    if (config.exit_status == 0) {
      EXPECT_EQ(read.out, value + "\n");
    } else {
      EXPECT_TRUE(read.out == value + "\n" || read.out == "10GB\n") << read.out;
    }
    EXPECT_EQ(config_key_bits(read_file(node_ + "/config").value_or("")), 1024u);
    unmount();
  });
}

}  // namespace

namespace {

// add -r through the daemon's API: the daemon stores, the client prints.
// The daemon goes with the power, killed as it runs.
TEST_P(PowerLossTest, AddThroughTheDaemonKeepsWhatItPrinted) {
  init_node();
  // Loopback only, on free ports, dialling no one, no multicast.
  for (const char* address : {"Addresses.Gateway", "Addresses.API"}) {
    ASSERT_EQ(zavu(node_, {"config", address, "/ip4/127.0.0.1/tcp/0"}).exit_status, 0);
  }
  ASSERT_EQ(zavu(node_, {"config", "--json", "Addresses.Swarm", R"(["/ip4/127.0.0.1/tcp/0"])"})
                .exit_status,
            0);
  ASSERT_EQ(zavu(node_, {"config", "--json", "Bootstrap", "[]"}).exit_status, 0);
  ASSERT_EQ(zavu(node_, {"config", "--json", "Discovery.MDNS.Enabled", "false"}).exit_status, 0);
  stage_node();
  std::map<std::string, std::string> contents;
  ASSERT_EQ(mkdir((inputs_ + "/tree").c_str(), 0755), 0);
  for (int i = 0; i < 12; ++i) {
    const std::string path = "tree/file-" + std::to_string(i);
    contents[path] = random_bytes(&random_, i % 6 == 0 ? 600 * 1024 : 1 + random_() % 4000);
    ASSERT_TRUE(write_file(inputs_ + "/" + path, contents[path]));
  }
  Tally tally;
  trials([&](microseconds limit) {
    DaemonProcess daemon;
    daemon.start(ZAVU_TOOL_PATH, node_);
    ASSERT_TRUE(daemon.wait_for("daemon ready")) << daemon.out;
    const KilledRun add = timed([&] {
      return run_until({ZAVU_TOOL_PATH, "add", "-r", inputs_ + "/tree"}, {"ZAVU_PATH=" + node_},
                       limit);
    });
    daemon.stop(SIGKILL, 5000);
    reboot();
    expect_added(node_, add.out, contents, &tally);
    if (add.exit_status == 0) {
      EXPECT_EQ(lines_after(add.out, "added ").size(), contents.size() + 1) << add.out;
    }
    expect_store_whole(node_);
    unmount();
  });
  EXPECT_EQ(tally.lost, 0) << tally.lost << " of " << tally.acknowledged
                           << " files and directories printed as added were lost";
}

}  // namespace

namespace {

// The CID of the only "added" line of `out`.
std::string added_cid(const std::string& out) {
  const std::vector<std::string> added = lines_after(out, "added ");
  return added.empty() ? "" : added[0].substr(0, added[0].find(' '));
}

// pin add and pin rm: an acknowledged pin is listed after the power loss
// and keeps its blocks through gc; an acknowledged removal stays removed.
TEST_P(PowerLossTest, PinChangesItAcknowledgedStay) {
  init_node();
  const std::string bytes = random_bytes(&random_, 600 * 1024);
  ASSERT_TRUE(write_file(inputs_ + "/unpinned", bytes));
  ASSERT_TRUE(write_file(inputs_ + "/pinned", "pinned until pin rm"));
  const std::string unpinned =
      added_cid(zavu(node_, {"add", "--pin=false", inputs_ + "/unpinned"}).out);
  const std::string pinned = added_cid(zavu(node_, {"add", inputs_ + "/pinned"}).out);
  ASSERT_FALSE(unpinned.empty());
  ASSERT_FALSE(pinned.empty());
  stage_node();
  Tally tally;
  trials([&](microseconds limit) {
    const KilledRun add = timed([&] {
      return run_until({ZAVU_TOOL_PATH, "pin", "add", unpinned}, {"ZAVU_PATH=" + node_}, limit);
    });
    const KilledRun rm = zavu(node_, {"pin", "rm", pinned});
    reboot();
    const std::string pins = zavu(node_, {"pin", "ls"}).out;
    if (add.exit_status == 0) {
      ++tally.acknowledged;
      const bool listed = pins.find(unpinned + " recursive") != std::string::npos;
      const bool kept = zavu(node_, {"repo", "gc"}).exit_status == 0 &&
                        zavu(node_, {"cat", unpinned}).out == bytes;
      if (!listed || !kept) ++tally.lost;
      EXPECT_TRUE(listed) << pins;
      EXPECT_TRUE(kept);
    }
    if (rm.exit_status == 0) {
      ++tally.acknowledged;
      const bool removed = pins.find(pinned) == std::string::npos;
      if (!removed) ++tally.lost;
      EXPECT_TRUE(removed) << pins;
    }
    expect_store_whole(node_);
    unmount();
  });
  EXPECT_EQ(tally.lost, 0) << tally.lost << " of " << tally.acknowledged
                           << " acknowledged pin changes were undone";
}

INSTANTIATE_TEST_SUITE_P(Models, PowerLossTest,
                         testing::Values(Model::kOnlySynced, Model::kTornTails),
                         [](const testing::TestParamInfo<Model>& model) {
                           return model.param == Model::kOnlySynced ? "OnlySynced" : "TornTails";
                         });

}  // namespace
