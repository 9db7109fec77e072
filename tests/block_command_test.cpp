// The `zavu block` and `zavu repo` commands, run as the real tool on a
// temporary repository given through ZAVU_PATH.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <leveldb/db.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "mh/hashes.h"
#include "repo_fixture.h"
#include "run_process.h"
#include "small_disk.h"
#include "zavu/repo/blockstore/blockstore.h"

namespace {

// CIDs of the 11 bytes "hello world", made independently with Python's
// standard library:
//   d = hashlib.sha256(b'hello world').digest()
//   'b' + base64.b32encode(bytes([1, 0x55, 0x12, 0x20]) + d).decode().lower().rstrip('=')
// (0x70 for the protobuf codec, SHA2-512 with 0x13 0x40), and the version 0
// text as the Base58 (Bitcoin alphabet) of 12 20 + d.
constexpr char kRawV1[] = "bafkreifzjut3te2nhyekklss27nh3k72ysco7y32koao5eei66wof36n5e";
// In the texts of the two version 1 SHA2-256 CIDs only the fourth and fifth characters differ,
// "kr" against "yb": the codec byte, 0x55 or 0x70, is the second of the 36 bytes, and its bits
// fall in those two Base32 digits.
constexpr char kProtobufV1[] = "bafybeifzjut3te2nhyekklss27nh3k72ysco7y32koao5eei66wof36n5e";
constexpr char kProtobufV0[] = "QmaozNR7DZHQK1ZcU9p7QdrshMvXqWK6gpu5rmrkPdT3L4";
// 4 bytes of prefix and 64 of digest are 544 bits, so 109 Base32 digits after the 'b', against 58
// digits for the 36 bytes of a SHA2-256 CID.
constexpr char kRawSha512[] =
    "bafkrgqbqt3gerhas23vuzrapkdeqf4vu2dwxp3srdj6hvg6nhsug2tgyn6mj3u23yx7utftq3i2ckw2fwdh5qmhid5q"
    "f3t35yvkc5e5ottlw6";

// Each test gets a fresh temporary directory and repository. What passes from one command to the
// next is on disk alone, since each zavu() call is a new process that reads the config and the
// store again.
class BlockCommandTest : public ::testing::Test {
 protected:
  // A failed init is a fatal failure here, so googletest does not run the test body. The 11 bytes
  // of hello_ are the size that the expected outputs below count on.
  void SetUp() override {
    root_ = dir_.path() + "/root";
    const ProcessResult init = zavu({"init", "--bits", "1024"});
    ASSERT_EQ(init.exit_status, 0) << init.err;
    hello_ = write_file("hello", "hello world");
  }

  // Runs the tool and returns its exit status and both outputs. root_ is read at each call, so a
  // test may point it at another repository halfway. child_setup is for changes that must reach
  // the tool but not the test process, such as a new standard input, working directory or limit;
  // it returns false when its change failed.
  ProcessResult zavu(const std::vector<std::string>& args,
                     const std::function<bool()>& child_setup = {}) {
    std::vector<std::string> argv = {ZAVU_TOOL_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_process(argv, {"ZAVU_PATH=" + root_}, child_setup);
  }

  // The name may hold a subdirectory, which must exist already, as a stream does not create one.
  // The stream is a temporary that closes at the end of its statement, so the content is in the
  // file before the path is handed to a command.
  std::string write_file(const std::string& name, const std::string& content) {
    const std::string path = dir_.path() + "/" + name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  // Sets a Datastore value in the config file, keeping its mode.
  void set_datastore(const std::string& key, const nlohmann::json& value) {
    const std::string config = root_ + "/config";
    // The ordered form keeps the keys in the order the file had them, so that a rewrite changes
    // the one value and not the layout of the config.
    nlohmann::ordered_json json;
    {
      // The inner block closes the reader before the same file is truncated for writing below.
      std::ifstream in(config);
      json = nlohmann::ordered_json::parse(in);
    }
    json["Datastore"][key] = value;
    // Truncating the existing file, rather than putting a new one in its place, is what leaves its
    // mode as init set it.
    std::ofstream(config, std::ios::trunc) << json.dump(2);
  }

  TempDir dir_;
  std::string root_;
  std::string hello_;
};

TEST_F(BlockCommandTest, PutGetStatWithEveryFormAndFunction) {
  // Options to put before the file name, and the CID text that must come out. The row without
  // options pins down the defaults: raw, version 1, sha2-256. The row with protobuf alone shows
  // that the version stays 1 unless asked for.
  struct Case {
    std::vector<std::string> options;
    const char* cid;
  };
  const Case cases[] = {
      {{}, kRawV1},
      {{"--format", "raw", "--cid-version", "1"}, kRawV1},
      {{"--format=protobuf"}, kProtobufV1},
      {{"--format", "protobuf", "--cid-version", "0"}, kProtobufV0},
      {{"-f", "protobuf", "--cid-version=0", "--mhtype", "sha2-256"}, kProtobufV0},
      {{"--mhtype", "sha2-512"}, kRawSha512},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"block", "put"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.push_back(hello_);
    const ProcessResult put = zavu(args);
    EXPECT_EQ(put.exit_status, 0) << put.err;
    EXPECT_EQ(put.out, std::string(c.cid) + "\n");

    // The block is read back under the very CID that put printed, so each text form has to be
    // accepted as input as well as produced.
    const ProcessResult get = zavu({"block", "get", c.cid});
    EXPECT_EQ(get.exit_status, 0) << get.err;
    EXPECT_EQ(get.out, "hello world");
    const ProcessResult stat = zavu({"block", "stat", c.cid});
    EXPECT_EQ(stat.out, std::string("Key: ") + c.cid + "\nSize: 11\n") << stat.err;
  }
  // The four CIDs of SHA2-256 name one stored block, SHA2-512 another.
  const ProcessResult stat = zavu({"repo", "stat"});
  // Six puts ran, five with the SHA2-256 multihash and one with SHA2-512. Blocks are kept by
  // multihash and not by CID, which leaves 2 blocks of 11 bytes, 22 in all.
  EXPECT_EQ(stat.exit_status, 0) << stat.err;
  // Without the daemon nothing came from peers.
  EXPECT_EQ(stat.out, "NumBlocks: 2\nBlockBytes: 22\nStorageMax: 10000000000 (10GB)\nPath: " +
                          root_ + "/datastore\nBlocksFromPeers: 0\nBytesFromPeers: 0\n");
}

TEST_F(BlockCommandTest, PutReadsStandardInput) {
  // A missing file argument and "-" must mean the same thing.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"block", "put"}, std::vector<std::string>{"block", "put", "-"}}) {
    // A local copy lets the lambda capture the path by value without capturing the fixture.
    const std::string file = hello_;
    const ProcessResult put = zavu(args, [file] {
      const int fd = open(file.c_str(), O_RDONLY);
      // dup2 returns the descriptor it was asked to make, so the comparison is the test for
      // success; a failed open stops before it.
      return fd >= 0 && dup2(fd, STDIN_FILENO) == STDIN_FILENO;
    });
    EXPECT_EQ(put.exit_status, 0) << put.err;
    EXPECT_EQ(put.out, std::string(kRawV1) + "\n");
  }
}

TEST_F(BlockCommandTest, Refusals) {
  // One byte over 1 MiB, next to a file of exactly 1 MiB, so that the two together fix the limit
  // to the byte.
  const std::string big = write_file("big", std::string(1048577, 'x'));
  const std::string limit = write_file("limit", std::string(1048576, 'y'));
  EXPECT_EQ(zavu({"block", "put", limit}).exit_status, 0) << "exactly 1 MiB is a block";
  // Status 1 is for a command that was understood but could not be done, status 2 for wrong
  // options; the messages of status 2 end with a line that points to --help.
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  // A well-formed CID whose block no test stores, so that the lookup fails and not the parsing.
  const std::string missing_cid = "bafkreicvyijdwbh2pc4wmvtzkyoy4a5jv6e4vxnerz4jwrlq4qftnmzhaa";
  const Case cases[] = {
      {{"block", "put", big},
       1,
       "zavu: block put: " + big +
           " is over the block limit of 1048576 bytes (1 MiB): 'zavu add' splits files\n"},
      {{"block", "put", "--cid-version", "0", hello_},
       2,
       "zavu: block put: a version 0 CID names only protobuf blocks hashed with sha2-256: use "
       "--format protobuf --mhtype sha2-256, or --cid-version 1\n"
       "Run 'zavu block put --help' for its options.\n"},
      {{"block", "put", "--format", "cbor", hello_},
       2,
       "zavu: block put: option --format must be raw or protobuf, not 'cbor'\n"
       "Run 'zavu block put --help' for its options.\n"},
      {{"block", "put", "--mhtype", "sha1", hello_},
       2,
       "zavu: block put: option --mhtype must be sha2-256 or sha2-512, not 'sha1'\n"
       "Run 'zavu block put --help' for its options.\n"},
      {{"block", "put", "--cid-version", "2", hello_},
       2,
       "zavu: block put: option --cid-version: 2 is neither 0 nor 1\n"
       "Run 'zavu block put --help' for its options.\n"},
      {{"block", "put", dir_.path() + "/nothing"},
       1,
       "zavu: block put: cannot open " + dir_.path() + "/nothing: No such file or directory\n"},
      {{"block", "get", missing_cid},
       1,
       "zavu: block get: block " + missing_cid + " is not in the local store\n"},
      {{"block", "stat", missing_cid},
       1,
       "zavu: block stat: block " + missing_cid + " is not in the local store\n"},
  };
  for (const Case& c : cases) {
    const ProcessResult run = zavu(c.args);
    EXPECT_EQ(run.exit_status, c.status) << c.args[1];
    EXPECT_EQ(run.err, c.err) << c.args[1];
    // A refused command must leave standard output empty, or a script that captures a CID or a
    // block would take in a wrong one.
    EXPECT_EQ(run.out, "") << c.args[1];
  }
  const ProcessResult bad = zavu({"block", "get", "bafkzzz"});
  EXPECT_EQ(bad.exit_status, 1);
  // rfind with position 0 can match at the start alone, so this is a prefix test; the parser's
  // reason after the colon is left open.
  EXPECT_EQ(bad.err.rfind("zavu: block get: 'bafkzzz' is not a CID: ", 0), 0u) << bad.err;
  // The first 24 characters are the 13 of the block count line and the 11 of "BlockBytes:". The
  // count of 1 is the 1 MiB file, which shows that the refused puts stored nothing.
  EXPECT_EQ(zavu({"repo", "stat"}).out.substr(0, 24), "NumBlocks: 1\nBlockBytes:");
}

TEST_F(BlockCommandTest, RemoveSaysWhatItRemovedAndWhatWasMissing) {
  ASSERT_EQ(zavu({"block", "put", hello_}).exit_status, 0);
  const std::string other = write_file("other", "other bytes");
  const ProcessResult put = zavu({"block", "put", other});
  ASSERT_EQ(put.exit_status, 0);
  // put prints the CID and a newline; the newline is cut so that the text can serve as an
  // argument.
  const std::string other_cid = put.out.substr(0, put.out.size() - 1);
  const std::string missing_cid = "bafkreicvyijdwbh2pc4wmvtzkyoy4a5jv6e4vxnerz4jwrlq4qftnmzhaa";

  // The missing CID stands between two stored ones: the removal of the last shows that rm goes on
  // after a miss, and the exit status still reports it.
  const ProcessResult rm = zavu({"block", "rm", kRawV1, missing_cid, other_cid});
  EXPECT_EQ(rm.exit_status, 1);
  EXPECT_EQ(rm.out, std::string("removed ") + kRawV1 + "\nremoved " + other_cid + "\n");
  EXPECT_EQ(rm.err, "zavu: block rm: block " + missing_cid + " is not in the local store\n");
  // The block was removed as kRawV1 and is asked for as kProtobufV0, a different text for the same
  // multihash.
  EXPECT_EQ(zavu({"block", "get", kProtobufV0}).exit_status, 1) << "the multihash is gone";
  EXPECT_EQ(zavu({"repo", "stat"}).out.substr(0, 27), "NumBlocks: 0\nBlockBytes: 0\n");
}

// A block some pin keeps is refused, under any CID of its multihash, with
// the pin named and nothing removed; --force removes it all the same.
TEST_F(BlockCommandTest, RemoveRefusesPinnedBlocks) {
  // The tree gives a root block with a recursive pin and, below it, the hello block, which that
  // pin keeps indirectly. The loose block comes from block put, which adds no pin, so it starts
  // out removable.
  const std::string tree = dir_.path() + "/tree";
  ASSERT_EQ(mkdir(tree.c_str(), 0700), 0);
  write_file("tree/hello", "hello world");  // one chunk: a version 1 import stores kRawV1
  const ProcessResult add = zavu({"add", "-r", "-Q", "--cid-version", "1", tree});
  ASSERT_EQ(add.exit_status, 0) << add.err;
  // With -Q the output is the root's CID and a newline, so all but the last character is the CID.
  const std::string root = add.out.substr(0, add.out.size() - 1);
  const ProcessResult put = zavu({"block", "put", write_file("loose", "loose bytes")});
  ASSERT_EQ(put.exit_status, 0) << put.err;
  const std::string loose = put.out.substr(0, put.out.size() - 1);

  const std::string hint = ": nothing was removed ('zavu pin rm' the pin first, or --force)\n";
  // The rows run in order on one repository and a pin added by one row stays for the next. The
  // first names an unpinned block before a pinned one, to show that rm checks all its arguments
  // before it removes any. The last pins the loose block directly and expects both reasons in one
  // message, joined by "; ".
  const struct {
    std::vector<std::string> pin;  // a pin to add first, if any
    std::vector<std::string> rm;
    std::string err;
  } cases[] = {
      {{},
       {loose, kProtobufV0},
       "zavu: block rm: block " + std::string(kProtobufV0) + " is kept by the recursive pin " +
           root + hint},
      {{},
       {root},
       "zavu: block rm: block " + root + " is kept by the recursive pin " + root + hint},
      {{"--direct", loose},
       {loose, kRawV1},
       "zavu: block rm: block " + loose + " is kept by the direct pin " + loose + "; block " +
           kRawV1 + " is kept by the recursive pin " + root + hint},
  };
  for (const auto& c : cases) {
    if (!c.pin.empty()) {
      std::vector<std::string> args = {"pin", "add"};
      args.insert(args.end(), c.pin.begin(), c.pin.end());
      ASSERT_EQ(zavu(args).exit_status, 0);
    }
    std::vector<std::string> args = {"block", "rm"};
    args.insert(args.end(), c.rm.begin(), c.rm.end());
    const ProcessResult rm = zavu(args);
    EXPECT_EQ(rm.exit_status, 1);
    EXPECT_EQ(rm.out, "");
    EXPECT_EQ(rm.err, c.err);
    // The loose block is the one that would go first if rm removed blocks as it met them, so its
    // presence is checked after each row.
    EXPECT_EQ(zavu({"block", "stat", loose}).exit_status, 0) << "nothing was removed";
  }
  EXPECT_EQ(zavu({"cat", root + "/hello"}).out, "hello world");
  // By now the tree is held by its recursive pin and the loose block by the direct pin of the last
  // row, so there is nothing to collect. Without that last row gc would find the loose block
  // unpinned.
  EXPECT_EQ(zavu({"repo", "gc"}).out, "removed 0 blocks, 0 bytes\n");

  // Both blocks are pinned at this point, one below the root and one directly. Their pins are not
  // removed, which sets up the broken graph that the next step needs.
  const ProcessResult forced = zavu({"block", "rm", "--force", kRawV1, loose});
  EXPECT_EQ(forced.exit_status, 0) << forced.err;
  EXPECT_EQ(forced.out, std::string("removed ") + kRawV1 + "\nremoved " + loose + "\n");
  EXPECT_EQ(zavu({"block", "stat", kRawV1}).exit_status, 1);

  // The root's pin now misses a block below it: whether another block is
  // pinned cannot be told, so it stays unless forced.
  const ProcessResult other = zavu({"block", "put", write_file("other", "other bytes")});
  ASSERT_EQ(other.exit_status, 0) << other.err;
  const std::string other_cid = other.out.substr(0, other.out.size() - 1);
  // This block has no pin at all, yet it is refused: the walk from the root stops at the missing
  // hello block, so the set of kept blocks is incomplete.
  const ProcessResult unknown = zavu({"block", "rm", other_cid});
  EXPECT_EQ(unknown.exit_status, 1);
  EXPECT_EQ(unknown.err,
            "zavu: block rm: cannot tell whether the blocks are pinned (--force "
            "removes them anyway): the pinned graph of " +
                root + " cannot be walked: block " + kRawV1 + " is not in the local store\n");
  EXPECT_EQ(zavu({"block", "rm", "-f", other_cid}).out, "removed " + other_cid + "\n");
}

TEST_F(BlockCommandTest, StorageMaxFromTheConfig) {
  // 11 bytes fit under 20. The second block has 20 bytes, and 11 + 20 = 31 is over, so it must be
  // refused although it would fit in an empty store.
  set_datastore("StorageMax", "20B");
  ASSERT_EQ(zavu({"block", "put", hello_}).exit_status, 0);
  const std::string other = write_file("other", "other bytes, twelve+");
  const ProcessResult over = zavu({"block", "put", other});
  EXPECT_EQ(over.exit_status, 1);
  EXPECT_EQ(over.err,
            "zavu: block put: storing 20 more bytes would exceed StorageMax: 11 bytes stored of "
            "20 allowed\n");
  // The next command is a new process and reads this value afresh; nothing has to be restarted.
  set_datastore("StorageMax", "twenty bytes");
  const ProcessResult unreadable = zavu({"repo", "stat"});
  EXPECT_EQ(unreadable.exit_status, 1);
  EXPECT_NE(unreadable.err.find("Datastore.StorageMax \"twenty bytes\" is not a size"),
            std::string::npos)
      << unreadable.err;
  // Every command that opens the store says it the same way, naming the file.
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"repo", "stat"},
                                             {"block", "stat", kRawV1},
                                             {"cat", kRawV1},
                                             {"pin", "ls"},
                                             {"daemon"}}) {
    const ProcessResult run = zavu(args);
    EXPECT_EQ(run.exit_status, 1) << args[0];
    // Messages start with the full command path, two words for block, repo and pin and one for the
    // rest. args[1] is read for those three alone, because {"daemon"} has no second element; for
    // cat it is a CID and not part of the path.
    const std::string path = args[0] == "block" || args[0] == "repo" || args[0] == "pin"
                                 ? args[0] + " " + args[1]
                                 : args[0];
    EXPECT_EQ(run.err.rfind("zavu: " + path + ": " + root_ +
                                "/config: Datastore.StorageMax \"twenty bytes\" is not a size",
                            0),
              0u)
        << run.err;
  }
}

// The damage is done through LevelDB itself, behind the back of the tool, as a block changed on
// disk would look.
TEST_F(BlockCommandTest, VerifyListsABlockChangedOnDisk) {
  ASSERT_EQ(zavu({"block", "put", hello_}).exit_status, 0);
  const std::string other = write_file("other", "other bytes");
  ASSERT_EQ(zavu({"block", "put", other}).exit_status, 0);
  ProcessResult verify = zavu({"repo", "verify"});
  EXPECT_EQ(verify.exit_status, 0) << verify.err;
  EXPECT_EQ(verify.out, "verified 2 blocks: 0 bad\n");
  {
    // LevelDB lets one process at a time have a database. This open works because the earlier
    // commands have exited, and the database must be closed again before the next command runs.
    leveldb::DB* db = nullptr;
    ASSERT_TRUE(leveldb::DB::Open(leveldb::Options(), root_ + "/datastore/data", &db).ok());
    std::unique_ptr<leveldb::Iterator> it(db->NewIterator(leveldb::ReadOptions()));
    std::string key;
    for (it->SeekToFirst(); it->Valid(); it->Next()) {
      // The key is found through its value, so the test does not depend on how the store builds
      // its keys.
      if (it->value() == "hello world") key = it->key().ToString();
    }
    // LevelDB requires its iterators to be gone before the database is deleted.
    it.reset();
    // The new value has the same 11 bytes in length, so a check of sizes would miss it and the
    // hash has to be computed.
    ASSERT_TRUE(db->Put(leveldb::WriteOptions(), key, "hello wOrld").ok());
    delete db;
  }
  verify = zavu({"repo", "verify"});
  EXPECT_EQ(verify.exit_status, 1);
  EXPECT_EQ(verify.out, std::string("bad block ") + kRawV1 +
                            ": the content does not match its hash\nverified 2 blocks: 1 bad\n");
  EXPECT_EQ(verify.err, "zavu: repo verify: 1 of 2 blocks do not match their hash\n");
  // With HashOnRead the bad block is refused; without, it is returned as stored.
  EXPECT_EQ(zavu({"block", "get", kRawV1}).out, "hello wOrld");
  set_datastore("HashOnRead", true);
  const ProcessResult get = zavu({"block", "get", kRawV1});
  EXPECT_EQ(get.exit_status, 1);
  // The check has to come before the first byte is written: no part of the bad block may reach
  // standard output.
  EXPECT_EQ(get.out, "");
  EXPECT_EQ(get.err, std::string("zavu: block get: block ") + kRawV1 +
                         ": the stored block does not match its hash: the content does not "
                         "match its hash\n");
}

// Commands that only read write nothing to the store, even when a crash
// left its logs to replay: a process that put a file's blocks and died
// without closing the store, then cat, ls, get, pin ls, block get and
// stat, repo stat and repo verify.
TEST_F(BlockCommandTest, CommandsThatReadWriteNothingAfterACrash) {
  const ProcessResult added = zavu({"add", "-Q", hello_});
  ASSERT_EQ(added.exit_status, 0) << added.err;
  const std::string cid = added.out.substr(0, added.out.find('\n'));
  // The put is made in a child process so that its end, without a close, drops the store's lock
  // and leaves its files as a crash would.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const std::string path = root_ + "/datastore";
    BlockStoreSettings settings{path.c_str(), 0, 0, 0};
    BlockStore* store = nullptr;
    unsigned char mh[64];
    std::size_t mh_sz = sizeof mh;
    // sizeof counts the terminating zero too, so the block is one byte longer than the text; the
    // test below counts blocks and not bytes.
    const char other[] = "bytes of a put whose process died";
    if (!blockstore_open(&settings, &store, nullptr) ||
        !blockstore_put(store, reinterpret_cast<const unsigned char*>(other), sizeof other,
                        MH_H_SHA2_256, mh, &mh_sz, nullptr)) {
      // _exit ends the child at once, without the exit handlers and stream flushes that belong to
      // the test process it was copied from. Status 2 tells a failed setup from the intended end.
      _exit(2);
    }
    _exit(0);  // no close: the log keeps the put, to be replayed
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // Without a put that succeeded there would be no log to replay, and the checks below would pass
  // without showing anything.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // A snapshot of the store's regular files: path, size and modification time in nanoseconds. A
  // rewrite that keeps the size still changes the time, and a new or deleted file changes the
  // list. It is sorted because directory iteration has no fixed order.
  const auto files = [this] {
    std::vector<std::tuple<std::string, std::uintmax_t, std::int64_t>> out;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root_ + "/datastore")) {
      struct stat st {};
      if (entry.is_regular_file() && ::stat(entry.path().c_str(), &st) == 0) {
        out.emplace_back(
            entry.path().string(), entry.file_size(),
            static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec);
      }
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  const auto before = files();
  // This output lies outside the datastore directory, so what get writes does not show up in the
  // snapshot.
  const std::string out_file = dir_.path() + "/got";
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"cat", cid},
                                             {"ls", cid},
                                             {"get", "-o", out_file, cid},
                                             {"pin", "ls"},
                                             {"block", "get", cid},
                                             {"block", "stat", cid},
                                             {"repo", "stat"},
                                             {"repo", "verify"}}) {
    const ProcessResult run = zavu(args);
    EXPECT_EQ(run.exit_status, 0) << args[0] << ": " << run.err;
    // Compared after each command and not once at the end, so that the message names the command
    // that wrote. Each row has at least two words, which args[1] relies on.
    EXPECT_EQ(files(), before) << args[0] << " " << args[1] << " wrote to the store";
  }
  // One block is from the add and one from the child that died, so the commands do see what is in
  // the log although they leave it there.
  EXPECT_EQ(zavu({"repo", "stat"}).out.substr(0, 13), "NumBlocks: 2\n");
}

// A relative Datastore.Path names a place under the repository root, the
// same whatever directory a command runs in; a Datastore.Path at a
// directory of other files is refused, and nothing is written there.
TEST_F(BlockCommandTest, DatastorePathRelativeToTheRootAndNeverIntoOtherFiles) {
  set_datastore("Path", "store");
  const std::string elsewhere = dir_.path() + "/elsewhere";
  std::filesystem::create_directory(elsewhere);
  // The tool starts in a directory other than the test's. Were the path taken from the working
  // directory, the store would appear in elsewhere, which has to stay empty.
  const auto in_elsewhere = [&elsewhere] { return chdir(elsewhere.c_str()) == 0; };
  ASSERT_EQ(zavu({"block", "put", hello_}, in_elsewhere).exit_status, 0);
  const ProcessResult stat = zavu({"repo", "stat"}, in_elsewhere);
  EXPECT_NE(stat.out.find("Path: " + root_ + "/store\n"), std::string::npos) << stat.out;
  EXPECT_TRUE(std::filesystem::is_directory(root_ + "/store/data"));
  EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
  // Run from the test's own directory this time, and it must find the same store.
  EXPECT_EQ(zavu({"block", "get", kRawV1}).out, "hello world");

  std::filesystem::create_directory(dir_.path() + "/photos");
  write_file("photos/a.jpg", "mine");
  set_datastore("Path", dir_.path() + "/photos");
  const ProcessResult refused = zavu({"block", "put", hello_});
  EXPECT_EQ(refused.exit_status, 1);
  EXPECT_EQ(refused.err, "zavu: block put: " + dir_.path() +
                             "/photos is not a datastore: it holds \"a.jpg\"; a new store is "
                             "made only in a missing or empty directory\n");
  // The directory is listed, not just the file looked up, so that a lock or log file left by the
  // refused open would be noticed.
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path() + "/photos")) {
    names.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{"a.jpg"});
}

// A store that lost its data database is refused with the reason and the
// repair to run; `repo repair` names the blocks it lost and keeps the rest.
TEST_F(BlockCommandTest, ADamagedStoreIsRefusedAndRepaired) {
  ASSERT_EQ(zavu({"block", "put", hello_}).exit_status, 0);
  // Only data/ goes: the index still names the block, and the two halves of the store now
  // disagree.
  std::filesystem::remove_all(root_ + "/datastore/data");
  const ProcessResult stat = zavu({"repo", "stat"});
  EXPECT_EQ(stat.exit_status, 1);
  EXPECT_EQ(stat.out, "");
  EXPECT_EQ(stat.err, "zavu: repo stat: the datastore at " + root_ +
                          "/datastore is damaged: data/ is missing; nothing was changed: `zavu "
                          "repo repair` keeps what can be read\n");
  // The refusal must not create an empty data/ on the way, which would hide the damage from the
  // next command.
  EXPECT_FALSE(std::filesystem::exists(root_ + "/datastore/data"));

  const ProcessResult repair = zavu({"repo", "repair"});
  EXPECT_EQ(repair.exit_status, 0) << repair.err;
  const std::string path = root_ + "/datastore";
  // How many old files LevelDB sets aside is its own affair: that line is
  // checked for its form.
  std::vector<std::string> lines;
  std::istringstream out(repair.out);
  for (std::string line; std::getline(out, line);) lines.push_back(line);
  // A fatal check, because the lines are read by index below.
  ASSERT_EQ(lines.size(), 7u) << repair.out;
  // The size can still be told although the bytes are gone, since it is not taken from data/.
  EXPECT_EQ(lines[0], std::string("lost block ") + kRawV1 + " (11 bytes)");
  EXPECT_EQ(lines[1], "repaired " + path + ": 0 blocks (0 bytes) and 0 records kept");
  EXPECT_EQ(lines[2], "lost: 1 blocks whose bytes were missing or damaged");
  EXPECT_EQ(lines[3], "named again: 0 blocks whose index entry was lost");
  EXPECT_EQ(lines[4], "removed: 0 copies and unnamed bytes");
  EXPECT_TRUE(lines[5].starts_with("set aside: ") &&
              lines[5].ends_with(" files of the old databases, in " + path + "/index/lost and " +
                                 path + "/data/lost"))
      << lines[5];
  EXPECT_EQ(lines[6], "data/ held no database: made anew; every block's bytes are lost");
  const ProcessResult after = zavu({"repo", "stat"});
  EXPECT_EQ(after.exit_status, 0) << after.err;
  EXPECT_EQ(after.out.substr(0, 14), "NumBlocks: 0\nB");
  // The same content can be stored again: an index entry left over from the lost block would make
  // it look present already.
  EXPECT_EQ(zavu({"block", "put", hello_}).exit_status, 0);
  EXPECT_EQ(zavu({"block", "get", kRawV1}).out, "hello world");
}

// After an add failed for lack of space, the commands that read and the one
// that frees space still run: `repo stat`, `repo verify`, `cat` and `repo
// gc`. The disk is a 100 MiB tmpfs.
TEST_F(BlockCommandTest, AFullDiskLeavesReadsAndGcWorking) {
  // The disk exists as long as this object does, so it has to outlive the commands below. Where
  // such a disk cannot be made, the test is skipped with the reason.
  const SmallDisk small(dir_.path() + "/disk", "100m");
  if (!small.skip_reason.empty()) GTEST_SKIP() << small.skip_reason;
  const std::string& disk = small.dir;
  // From here on the commands use a repository on the small disk, and the one from SetUp is left
  // alone. write_file still writes under dir_ and not on that disk, so the large source file takes
  // none of its space.
  root_ = disk + "/root";
  ASSERT_EQ(zavu({"init", "--bits", "1024"}).exit_status, 0);
  const ProcessResult added = zavu({"add", "-Q", hello_});
  ASSERT_EQ(added.exit_status, 0) << added.err;
  const std::string cid = added.out.substr(0, added.out.find('\n'));

  // Leave 12 MiB free, then add 40 MB.
  {
    struct statvfs fs {};
    ASSERT_EQ(statvfs(disk.c_str(), &fs), 0);
    // Widened before the multiplication, so that the product is computed in 64 bits.
    const auto free_bytes = static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize;
    const int fd = open((disk + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    // posix_fallocate reserves real blocks, where merely setting the length would leave a sparse
    // file that fills nothing. It returns the error number itself, so 0 is success.
    ASSERT_EQ(posix_fallocate(fd, 0, static_cast<off_t>(free_bytes - (12u << 20))), 0);
    close(fd);
  }
  std::string big(40u << 20, '\0');
  // Random bytes neither compress nor repeat: all of the 40 MiB has to be stored, against 12 MiB
  // free. The fixed seed gives the same file in each run.
  std::mt19937_64 rng(5);
  for (std::size_t i = 0; i + 8 <= big.size(); i += 8) {
    const std::uint64_t v = rng();
    std::memcpy(big.data() + i, &v, 8);
  }
  const ProcessResult full = zavu({"add", "-Q", write_file("big", big)});
  ASSERT_EQ(full.exit_status, 1);
  EXPECT_NE(full.err.find("No space left on device"), std::string::npos) << full.err;

  const ProcessResult stat = zavu({"repo", "stat"});
  EXPECT_EQ(stat.exit_status, 0) << stat.err;
  // Just the hello block is counted: the blocks of the failed add do not show up as stored.
  EXPECT_EQ(stat.out.substr(0, 13), "NumBlocks: 1\n") << stat.out;
  const ProcessResult verify = zavu({"repo", "verify"});
  EXPECT_EQ(verify.exit_status, 0) << verify.err;
  EXPECT_EQ(verify.out, "verified 1 blocks: 0 bad\n");
  const ProcessResult cat = zavu({"cat", cid});
  EXPECT_EQ(cat.exit_status, 0) << cat.err;
  EXPECT_EQ(cat.out, "hello world");
  // The add pinned its file, and gc keeps what is pinned; without this the final count would stay
  // at 1.
  ASSERT_EQ(zavu({"pin", "rm", cid}).exit_status, 0);
  const ProcessResult gc = zavu({"repo", "gc"});
  EXPECT_EQ(gc.exit_status, 0) << gc.err;
  EXPECT_EQ(zavu({"repo", "stat"}).out.substr(0, 13), "NumBlocks: 0\n");
}

// A file-size limit (ulimit -f) met in the middle of a put is a reported
// write error, not a killed tool, and the store stays whole.
TEST_F(BlockCommandTest, FileSizeLimitIsAReportedError) {
  ASSERT_EQ(zavu({"block", "put", hello_}).exit_status, 0);
  const std::string big = write_file("big", std::string(900000, 'z'));
  const ProcessResult put = zavu({"block", "put", big}, [] {
    // 500 KiB is 512000 bytes, less than the 900000 of the block, so the limit is met while the
    // block is being written. By default the system kills a process that crosses it with SIGXFSZ;
    // the error "File too large" comes back only if the tool does not let the signal end it.
    const rlimit limit{500 * 1024, 500 * 1024};
    return setrlimit(RLIMIT_FSIZE, &limit) == 0;
  });
  EXPECT_EQ(put.exit_status, 1);
  EXPECT_NE(put.err.find("File too large"), std::string::npos) << put.err;
  EXPECT_EQ(put.out, "");
  const ProcessResult verify = zavu({"repo", "verify"});
  EXPECT_EQ(verify.exit_status, 0) << verify.err;
  // The one block is hello: the block cut short is neither counted nor reported as bad.
  EXPECT_EQ(verify.out, "verified 1 blocks: 0 bad\n");
  EXPECT_EQ(zavu({"block", "get", kRawV1}).out, "hello world");
}

// block get says what every command says of a standard output it cannot
// write: a small block fails at the last flush, a big one in the write.
TEST_F(BlockCommandTest, GetToAFullOutputIsAReportedFailure) {
  const std::string big = write_file("big", std::string(900000, 'b'));
  const ProcessResult put = zavu({"block", "put", big});
  ASSERT_EQ(put.exit_status, 0) << put.err;
  ASSERT_EQ(zavu({"block", "put", hello_}).exit_status, 0);
  for (const std::string& cid : {std::string(kRawV1), put.out.substr(0, put.out.size() - 1)}) {
    const ProcessResult get = zavu({"block", "get", cid}, [] {
      // /dev/full opens normally and fails each write with "No space left on device", so the error
      // comes up while the tool writes and not at its start.
      const int fd = open("/dev/full", O_WRONLY);
      return fd >= 0 && dup2(fd, STDOUT_FILENO) == STDOUT_FILENO;
    });
    EXPECT_EQ(get.exit_status, 1) << cid;
    EXPECT_EQ(get.err,
              "zavu: block get: cannot write to standard output: No space left on device\n");
  }
}

TEST_F(BlockCommandTest, SecondProcessIsRefused) {
  ASSERT_EQ(zavu({"block", "put", hello_}).exit_status, 0);
  const std::string path = root_ + "/datastore";
  // The test process itself holds the store, from here to blockstore_close, while two commands try
  // to use it.
  BlockStoreSettings settings{path.c_str(), 0, 0, 0};
  BlockStore* store = nullptr;
  OsError error{};
  ASSERT_EQ(blockstore_open(&settings, &store, &error), 1) << error.message;
  const ProcessResult run = zavu({"block", "stat", kRawV1});
  // The daemon takes the repository's lock first: the store is still not
  // its to have, and it does not name itself as the one that has it.
  const ProcessResult daemon = zavu({"daemon"});
  // Both results are collected before the store is closed and checked after it, so that a failed
  // expectation cannot leave it open for the last command.
  blockstore_close(store);
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_EQ(run.err, "zavu: block stat: the repository is in use by another zavu process\n");
  EXPECT_EQ(daemon.exit_status, 1);
  EXPECT_EQ(daemon.err, "zavu: daemon: the repository is in use by another zavu process\n");
  EXPECT_EQ(zavu({"block", "stat", kRawV1}).exit_status, 0) << "nothing was damaged";
}

}  // namespace

// --timeout's default is a config key, which its description names: the
// help says it once, not also the record's 0.
TEST_F(BlockCommandTest, TimeoutHelpNamesItsDefaultOnce) {
  for (const std::vector<std::string>& words : std::vector<std::vector<std::string>>{
           {"block", "get"}, {"pin", "add"}, {"cat"}, {"get"}, {"ls"}}) {
    std::vector<std::string> args = words;
    args.push_back("--help");
    const ProcessResult help = zavu(args);
    EXPECT_EQ(help.exit_status, 0) << words[0];
    // The spaces on both sides match the option's own line in the list and not a mention of it in
    // running text.
    const std::size_t at = help.out.find("  --timeout <text>  ");
    ASSERT_NE(at, std::string::npos) << help.out;
    const std::string line = help.out.substr(at, help.out.find('\n', at) - at);
    // Checking the end of the line shows that no second default follows the one in the
    // description.
    EXPECT_TRUE(line.ends_with("(default: Exchange.FetchTimeout seconds)")) << line;
    EXPECT_NE(line.find("500ms, 2s, 1m, 1h, a bare number in seconds"), std::string::npos) << line;
  }
}
