// The file graph's commands as a user runs them: zavu add (against the
// independent implementation filegraph_reference.py), cat, get, ls, pin and
// repo gc on a fresh repository, and what they say when something is wrong.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "hex.h"
#include "repo_fixture.h"
#include "run_process.h"
#include "zavu/filegraph/node.h"

namespace {

// The root CID of the tree that SetUp writes, in its version 0 and version 1 forms. Tests compare
// whole output lines with them, so changing a name or a byte of that tree calls for new values
// here and in the CIDs written out further down.
const std::string kSample = "QmXkTnW5GXvuY5XSLmGaSZkcHKAPc1zTdK5rz1TCe6zuAS";
const std::string kSampleV1 = "bafybeibmnrr2tsj336nlboyn6h4llvz2q2rfmsn2slgfebhjdnzhxbc4fi";

// The byte values 0 to 250 over and over. The period is prime, so a 1000-byte chunk does not end
// on it: the second chunk starts at 1000 % 251 = 247. Neighbouring chunks therefore differ, and a
// swapped or lost one shows.
std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i % 251);
  return s;
}

// Gives a test its own initialised repository and a small tree to add. Tests share no stored
// blocks or pins, so a test that needs the sample in the store has to add it first.
class GraphCommandsTest : public ::testing::Test {
 protected:
  // A failed ASSERT here makes GoogleTest skip the test body, so tests may take the repository and
  // the tree for granted.
  void SetUp() override {
    // Set before the first zavu() call, which falls back on root_ when it is given no root.
    root_ = tmp_ / "node";
    ASSERT_EQ(zavu({"init", "--bits", "1024"}).exit_status, 0);
    sample_ = tmp_ / "sample";
    ASSERT_EQ(mkdir(sample_.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((sample_ + "/sub").c_str(), 0700), 0);
    ASSERT_TRUE(write_file(sample_ + "/a.txt", "zavu\n"));
    // Large enough to be split into several blocks and to pass the 200000-byte limit that one test
    // sets, while a.txt stays a single small block.
    ASSERT_TRUE(write_file(sample_ + "/sub/pattern.bin", pattern(300000)));
  }

  // Runs the tool with ZAVU_PATH naming the repository. An empty root stands for root_, so this
  // helper cannot be used to try an empty ZAVU_PATH.
  ProcessResult zavu(const std::vector<std::string>& args, const std::string& root = "") {
    std::vector<std::string> argv = {ZAVU_TOOL_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_process(argv, {"ZAVU_PATH=" + (root.empty() ? root_ : root)});
  }

  // The reference gets no ZAVU_PATH: it works out the expected lines from the files alone, and its
  // subcommand is fixed to add.
  ProcessResult reference(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {ZAVU_PYTHON3, ZAVU_FILEGRAPH_REFERENCE, "add"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_process(argv);
  }

  TempDir tmp_;
  std::string root_;
  std::string sample_;
};

TEST_F(GraphCommandsTest, AddPrintsWhatTheReferencePrints) {
  const std::string file = tmp_ / "pattern";
  ASSERT_TRUE(write_file(file, pattern(1000000)));
  // The two programs take different spellings of one request: the tool needs -r for a directory
  // and reads a bare --raw-leaves as true, while the reference is given no -r and wants the value
  // written out. Both the "--option value" and "--option=value" forms of the tool are tried.
  const struct {
    std::vector<std::string> ours;
    std::vector<std::string> theirs;
    std::string path;
  } cases[] = {
      {{"-r"}, {}, sample_},
      {{"-r", "--cid-version", "1"}, {"--cid-version", "1"}, sample_},
      {{"-r", "--cid-version=1", "--raw-leaves=false"},
       {"--cid-version", "1", "--raw-leaves", "false"},
       sample_},
      {{"--raw-leaves"}, {"--raw-leaves", "true"}, file},
      {{"--chunker", "size-1000"}, {"--chunker", "size-1000"}, file},
  };
  for (const auto& c : cases) {
    // With -n the tool is pointed at a directory where no repository was made, so success there
    // shows that hashing alone does not need one. The second round really stores the blocks and
    // must print the same lines.
    for (const bool only_hash : {true, false}) {
      std::vector<std::string> args = {"add"};
      if (only_hash) args.push_back("-n");
      args.insert(args.end(), c.ours.begin(), c.ours.end());
      args.push_back(c.path);
      std::vector<std::string> ref = c.theirs;
      ref.push_back(c.path);
      const ProcessResult expected = reference(ref);
      ASSERT_EQ(expected.exit_status, 0) << expected.err;
      const ProcessResult got = zavu(args, only_hash ? tmp_ / "no-repository" : root_);
      EXPECT_EQ(got.exit_status, 0) << got.err;
      EXPECT_EQ(got.out, expected.out) << c.path;
      EXPECT_EQ(got.err, "");  // no progress line: standard error is not a terminal
    }
  }
  // -q prints the CIDs alone, -Q the root's alone.
  const ProcessResult q = zavu({"add", "-n", "-r", "-q", sample_});
  // The root comes last because a directory's CID depends on those of its entries. The extra 1 in
  // the offset is the closing newline.
  EXPECT_EQ(q.out.substr(q.out.size() - kSample.size() - 1), kSample + "\n");
  // Four lines: a.txt, sub/pattern.bin, sub and the sample directory itself.
  EXPECT_EQ(std::count(q.out.begin(), q.out.end(), '\n'), 4);
  EXPECT_EQ(zavu({"add", "-n", "-r", "-Q", sample_}).out, kSample + "\n");
}

TEST_F(GraphCommandsTest, ProgressOnlyOnATerminal) {
  ASSERT_TRUE(write_file(tmp_ / "file", pattern(1000000)));
  for (const std::vector<std::string>& quiet : {std::vector<std::string>{}, {"-q"}}) {
    std::vector<std::string> argv = {ZAVU_TOOL_PATH, "add", "-n"};
    argv.insert(argv.end(), quiet.begin(), quiet.end());
    argv.push_back(tmp_ / "file");
    ProcessResult r;
    std::string reason;
    if (!run_on_terminal(argv, {}, &r, &reason)) GTEST_SKIP() << reason;
    EXPECT_EQ(r.exit_status, 0) << r.out;
    const bool progress = r.out.find(" of 976.6 KiB, ") != std::string::npos;
    EXPECT_EQ(progress, quiet.empty()) << r.out;
    EXPECT_NE(r.out.find("QmVUbzigHKQR2y8wSt2KwZp92AC9Utfms5nEUHwttK4Yq9"), std::string::npos);
  }
}

TEST_F(GraphCommandsTest, AFileSizeLimitIsAReportedFailure) {
  ASSERT_TRUE(write_file(tmp_ / "big", pattern(3000000)));
  const auto limited = [] {
    const rlimit limit{200000, 200000};
    return setrlimit(RLIMIT_FSIZE, &limit) == 0;
  };
  const ProcessResult add =
      run_process({ZAVU_TOOL_PATH, "add", tmp_ / "big"}, {"ZAVU_PATH=" + root_}, limited);
  EXPECT_EQ(add.exit_status, 1);
  EXPECT_EQ(add.err.find("zavu: add: " + (tmp_ / "big") + ": "), 0u) << add.err;
  EXPECT_NE(add.err.find("File too large"), std::string::npos) << add.err;
  ASSERT_EQ(zavu({"add", "-r", "-Q", sample_}).out, kSample + "\n");
  // An open turns the store's log into a table: done here without the limit.
  ASSERT_EQ(zavu({"pin", "ls"}).exit_status, 0);
  const ProcessResult get = run_process({ZAVU_TOOL_PATH, "get", kSample, "-o", tmp_ / "out"},
                                        {"ZAVU_PATH=" + root_}, limited);
  EXPECT_EQ(get.exit_status, 1);
  EXPECT_EQ(get.err,
            "zavu: get: " + (tmp_ / "out") + "/sub/pattern.bin: cannot write: File too large\n");
  // Nothing is left of the tree written so far, under OUT or any other name.
  EXPECT_EQ(directory_entries(tmp_.path()), (std::set<std::string>{"big", "node", "sample"}));
  // The store is whole afterwards.
  EXPECT_EQ(zavu({"cat", kSample + "/sub/pattern.bin"}).out, pattern(300000));
}

// cat says what every command says of a standard output it cannot write.
TEST_F(GraphCommandsTest, CatToAFullOutputIsAReportedFailure) {
  ASSERT_EQ(zavu({"add", "-r", "-Q", sample_}).out, kSample + "\n");
  const std::string command =
      std::string(ZAVU_TOOL_PATH) + " cat " + kSample + "/sub/pattern.bin >/dev/full";
  const ProcessResult r = run_process({"/bin/sh", "-c", command}, {"ZAVU_PATH=" + root_});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.err, "zavu: cat: cannot write to standard output: No space left on device\n");
}

TEST_F(GraphCommandsTest, StandardInput) {
  const std::vector<std::vector<std::string>> forms = {{"add"}, {"add", "-"}};
  for (const auto& args : forms) {
    // sh -c takes the first argument after the script as $0, here the tool, and the rest as "$@".
    // The status of the pipeline is that of its last command, so r.exit_status is the tool's own.
    std::vector<std::string> argv = {"/bin/sh", "-c", "printf 'zavu\\n' | \"$0\" \"$@\"",
                                     ZAVU_TOOL_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    const ProcessResult r = run_process(argv, {"ZAVU_PATH=" + root_});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.out, "added Qmf81UnPUq88Yuc6cbKJRroA3C8PxAYSchf194a9GZNh3V -\n");
  }
}

TEST_F(GraphCommandsTest, CatGetAndLsRoundTrip) {
  ASSERT_EQ(zavu({"add", "-r", "-Q", sample_}).out, kSample + "\n");
  ASSERT_EQ(zavu({"add", "-r", "-Q", "--cid-version", "1", sample_}).out, kSampleV1 + "\n");
  for (const std::string& root : {kSample, kSampleV1}) {
    SCOPED_TRACE(root);
    EXPECT_EQ(zavu({"cat", root + "/a.txt"}).out, "zavu\n");
    EXPECT_EQ(zavu({"cat", root + "/sub/pattern.bin"}).out, pattern(300000));
    // The root is part of the name so that the second round does not meet the first round's
    // output, which get would refuse to replace.
    const std::string out = tmp_ / ("out-" + root);
    const ProcessResult get = zavu({"get", root, "-o", out});
    EXPECT_EQ(get.exit_status, 0) << get.err;
    EXPECT_EQ(get.out, "wrote " + out + "\n");
    EXPECT_EQ(read_file(out + "/a.txt"), "zavu\n");
    EXPECT_EQ(read_file(out + "/sub/pattern.bin"), pattern(300000));
    const ProcessResult again = zavu({"get", root, "-o", out});
    EXPECT_EQ(again.exit_status, 1);
    EXPECT_EQ(again.err, "zavu: get: " + out + " already exists: it is not replaced\n");
  }
  EXPECT_EQ(zavu({"ls", kSample}).out,
            "Qmf81UnPUq88Yuc6cbKJRroA3C8PxAYSchf194a9GZNh3V 5 a.txt\n"
            "QmaFS8DDrRshYuanp352KjGYrJjpVjG9J4H8BbpJZu3cSU 300191 sub\n");
  // A file gives one line with a CID alone, without size or name, although this one is stored as
  // several blocks.
  EXPECT_EQ(zavu({"ls", kSample + "/sub/pattern.bin"}).out,
            "QmWU4cq12z1Fq8kiWASSMzcpsxbQpY74z1X2koCz2TUnaU\n");
}

TEST_F(GraphCommandsTest, PinsAndGc) {
  ASSERT_EQ(zavu({"add", "-r", "-Q", sample_}).exit_status, 0);
  ASSERT_TRUE(write_file(tmp_ / "loose", "not pinned\n"));
  const ProcessResult loose = zavu({"add", "-Q", "--pin=false", tmp_ / "loose"});
  ASSERT_EQ(loose.exit_status, 0);
  const std::string loose_cid = loose.out.substr(0, loose.out.size() - 1);
  EXPECT_EQ(zavu({"pin", "ls"}).out, kSample + " recursive\n");

  // The loose file is one block; the sample stays whole.
  const ProcessResult gc = zavu({"repo", "gc"});
  EXPECT_EQ(gc.exit_status, 0) << gc.err;
  EXPECT_EQ(gc.out, "removed 1 blocks, 19 bytes\n");
  EXPECT_EQ(zavu({"cat", kSample + "/sub/pattern.bin"}).out, pattern(300000));
  const ProcessResult gone = zavu({"cat", loose_cid});
  EXPECT_EQ(gone.exit_status, 1);
  // The message names the block once.
  EXPECT_EQ(gone.err, "zavu: cat: block " + loose_cid + " is not in the local store\n");

  // Direct pins keep one block; removing the pins lets gc take everything.
  EXPECT_EQ(zavu({"pin", "add", "--direct", kSample + "/a.txt"}).out,
            "pinned Qmf81UnPUq88Yuc6cbKJRroA3C8PxAYSchf194a9GZNh3V directly\n");
  EXPECT_EQ(zavu({"pin", "rm", kSample}).out, "unpinned " + kSample + "\n");
  // All but a.txt's block: the root's 98 bytes and the 300191 of sub (its
  // size in `zavu ls` below).
  EXPECT_EQ(zavu({"repo", "gc"}).out, "removed 5 blocks, 300289 bytes\n");
  EXPECT_EQ(zavu({"cat", "Qmf81UnPUq88Yuc6cbKJRroA3C8PxAYSchf194a9GZNh3V"}).out, "zavu\n");
  EXPECT_EQ(zavu({"pin", "rm", "Qmf81UnPUq88Yuc6cbKJRroA3C8PxAYSchf194a9GZNh3V"}).exit_status, 0);
  // --verbose names a removed block as `add` printed it: a protobuf node by
  // its version 0 CID, a raw leaf by its version 1 CID.
  EXPECT_EQ(zavu({"repo", "gc", "--verbose"}).out,
            "removed Qmf81UnPUq88Yuc6cbKJRroA3C8PxAYSchf194a9GZNh3V\n"
            "removed 1 blocks, 13 bytes\n");
  ASSERT_TRUE(write_file(tmp_ / "leaf", "raw leaf\n"));
  const ProcessResult raw = zavu({"add", "-Q", "--pin=false", "--raw-leaves", tmp_ / "leaf"});
  ASSERT_EQ(raw.exit_status, 0) << raw.err;
  EXPECT_EQ(zavu({"repo", "gc", "-v"}).out, "removed " + raw.out + "removed 1 blocks, 9 bytes\n");
}

// What the issue's users did, through the tool: a direct pin inside a
// recursively pinned tree, a hostile graph that links another pin's root
// as a raw block, and unpinning then pinning again with the default kind.
// Each time the tree is read back whole after a collection.
TEST_F(GraphCommandsTest, GcKeepsEveryPinnedTree) {
  ASSERT_EQ(zavu({"add", "-r", "-Q", sample_}).out, kSample + "\n");
  const std::string sub = "QmaFS8DDrRshYuanp352KjGYrJjpVjG9J4H8BbpJZu3cSU";
  const auto whole = [this] {
    return zavu({"cat", kSample + "/sub/pattern.bin"}).out == pattern(300000) &&
           zavu({"cat", kSample + "/a.txt"}).out == "zavu\n";
  };

  EXPECT_EQ(zavu({"pin", "add", "--direct", sub}).out, "pinned " + sub + " directly\n");
  EXPECT_EQ(zavu({"repo", "gc"}).out, "removed 0 blocks, 0 bytes\n");
  EXPECT_TRUE(whole());
  ASSERT_EQ(zavu({"add", "-r", "-Q", sample_}).exit_status, 0);  // each case on a whole tree

  // A protobuf node whose one link names the root's multihash as raw
  // (01 55 12 20 <digest>), stored with a version 0 CID that sorts after the
  // root's so that its pin is walked first.
  const ProcessResult root_hex = zavu({"cid", "format", "-v", "1", "-b", "base16", kSample});
  ASSERT_EQ(root_hex.out.substr(0, 9), "f01701220") << root_hex.err;
  const std::vector<unsigned char> digest = from_hex(root_hex.out.substr(9, 64));
  // Built by appending: g++ 12 at -O3 warns (-Wrestrict) of a false overlap
  // in a literal + std::string temporary.
  std::string link_cid = "\x01\x55\x12\x20";
  link_cid.append(digest.begin(), digest.end());
  std::string hostile;
  for (int salt = 0; salt < 64 && hostile <= kSample; ++salt) {
    // Appended piece by piece: g++ 12 at -O3 misreads chains of operator+
    // on temporaries as overlapping copies (-Wrestrict).
    std::string link = "\x0a";
    link += static_cast<char>(link_cid.size());
    link += link_cid;
    link += "\x12\x01h\x18\x01";
    const std::string data = "salt " + std::to_string(salt);
    std::string block = "\x12";
    block += static_cast<char>(link.size());
    block += link;
    block += '\x0a';
    block += static_cast<char>(data.size());
    block += data;
    ASSERT_TRUE(write_file(tmp_ / "hostile", block));
    const ProcessResult put =
        zavu({"block", "put", "--format", "protobuf", "--cid-version", "0", tmp_ / "hostile"});
    ASSERT_EQ(put.exit_status, 0) << put.err;
    hostile = put.out.substr(0, put.out.size() - 1);
  }
  ASSERT_GT(hostile, kSample);  // Base58 texts of one length sort as their bytes
  ASSERT_EQ(zavu({"pin", "add", "-r", hostile}).exit_status, 0);
  EXPECT_EQ(zavu({"repo", "gc"}).exit_status, 0);
  EXPECT_TRUE(whole());
  ASSERT_EQ(zavu({"add", "-r", "-Q", sample_}).exit_status, 0);

  // Unpinned and pinned again: recursive unless --direct is asked for.
  ASSERT_EQ(zavu({"pin", "rm", kSample, sub, hostile}).exit_status, 0);
  EXPECT_EQ(zavu({"pin", "add", kSample}).out, "pinned " + kSample + " recursively\n");
  EXPECT_EQ(zavu({"pin", "ls"}).out, kSample + " recursive\n");
  EXPECT_EQ(zavu({"repo", "gc"}).out.find("removed 0 blocks"), std::string::npos);
  EXPECT_TRUE(whole());
  // A direct pin of the root keeps the root alone, and gc says what it took
  // from below it: a.txt, sub, and pattern.bin's node and two leaves.
  ASSERT_EQ(zavu({"pin", "add", "--direct", kSample}).exit_status, 0);  // recursive stays
  ASSERT_EQ(zavu({"pin", "rm", kSample}).exit_status, 0);
  ASSERT_EQ(zavu({"pin", "add", "--direct", kSample}).exit_status, 0);
  EXPECT_EQ(zavu({"pin", "ls"}).out, kSample + " direct\n");
  EXPECT_EQ(zavu({"repo", "gc"}).out,
            "removed 5 blocks, 300204 bytes\n"  // a.txt's 13 and sub's 300191
            "5 of them below directly pinned roots, which keep their own block only: "
            "'zavu pin add CID' pins all below\n");
  const ProcessResult both = zavu({"pin", "add", "-r", "--direct", kSample});
  EXPECT_EQ(both.exit_status, 2);
  EXPECT_EQ(both.err.find("zavu: pin add: options --recursive and --direct exclude each other\n"),
            0u)
      << both.err;
}

TEST_F(GraphCommandsTest, CollectsFirstWhenTheWatermarkWouldBeReached) {
  // StorageMax 1000 kB with the default StorageGCWatermark of 90 %.
  std::string config = read_file(root_ + "/config").value_or("");
  const std::string from = "\"StorageMax\": \"10GB\"";
  ASSERT_NE(config.find(from), std::string::npos);
  config.replace(config.find(from), from.size(), "\"StorageMax\": \"1000kB\"");
  ASSERT_TRUE(write_file(root_ + "/config", config));
  ASSERT_EQ(chmod((root_ + "/config").c_str(), 0600), 0);
  ASSERT_TRUE(write_file(tmp_ / "first", pattern(600000)));
  ASSERT_TRUE(write_file(tmp_ / "second", std::string(400000, 'x')));
  ASSERT_EQ(zavu({"add", "--pin=false", tmp_ / "first"}).exit_status, 0);
  // 600 kB stored and 400 kB coming: over 90 % of 1000 kB, so the unpinned
  // first file goes before the second is added.
  const ProcessResult second = zavu({"add", "-Q", tmp_ / "second"});
  EXPECT_EQ(second.exit_status, 0) << second.err;
  EXPECT_EQ(second.err.find("the store would hold 90% of StorageMax or more (StorageGCWatermark): "
                            "collecting garbage first\n"),
            0u)
      << second.err;
  // The report of the collection goes to standard error, since with -Q standard output must hold
  // the CID alone. The 194 bytes above 600000 are what the four blocks hold besides file content.
  EXPECT_NE(second.err.find("removed 4 blocks, 600194 bytes\n"), std::string::npos) << second.err;
  const std::string cid = second.out.substr(0, second.out.size() - 1);
  EXPECT_EQ(zavu({"cat", cid}).out, std::string(400000, 'x'));
  // Below the watermark nothing is collected.
  ASSERT_TRUE(write_file(tmp_ / "small", "small\n"));
  // After the collection about 400 kB remain, so 6 more bytes stay well under the 900 kB mark and
  // no notice appears.
  EXPECT_EQ(zavu({"add", tmp_ / "small"}).err, "");
}

// A store that takes no more part way through a tree: the message names the
// file being added, as given and escaped, and the store's reason.
TEST_F(GraphCommandsTest, AFullStoreNamesTheFileBeingAdded) {
  std::string config = read_file(root_ + "/config").value_or("");
  const std::string from = "\"StorageMax\": \"10GB\"";
  ASSERT_NE(config.find(from), std::string::npos);
  config.replace(config.find(from), from.size(), "\"StorageMax\": \"500kB\"");
  ASSERT_TRUE(write_file(root_ + "/config", config));
  ASSERT_EQ(chmod((root_ + "/config").c_str(), 0600), 0);
  // 600000 bytes cannot fit in 500 kB. The name sorts before pattern.bin, so the failure comes
  // after a.txt, whose line is the whole of the expected output. The newline in the name must come
  // out as \x0a, or the message would break into two lines.
  ASSERT_TRUE(write_file(sample_ + "/sub/big\nname.bin", pattern(600000)));
  const ProcessResult r = zavu({"add", "-r", sample_});
  EXPECT_EQ(r.exit_status, 1);
  const std::string said = "zavu: add: " + sample_ + "/sub/big\\x0aname.bin: storing ";
  EXPECT_NE(r.err.find(said), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(" would exceed StorageMax: "), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "added Qmf81UnPUq88Yuc6cbKJRroA3C8PxAYSchf194a9GZNh3V sample/a.txt\n");
}

TEST_F(GraphCommandsTest, Refusals) {
  mkfifo((tmp_ / "fifo").c_str(), 0600);
  const struct {
    std::vector<std::string> args;
    int status;
    std::string err;
  } cases[] = {
      {{"add", sample_}, 1, "zavu: add: " + sample_ + " is a directory: add it with -r\n"},
      {{"add", tmp_ / "fifo"}, 1, "zavu: add: cannot add " + (tmp_ / "fifo") + ": it is a fifo\n"},
      {{"add", tmp_ / "missing"},
       1,
       "zavu: add: cannot add " + (tmp_ / "missing") + ": No such file or directory\n"},
      {{"add", "--cid-version", "2", sample_},
       2,
       "zavu: add: option --cid-version: 2 is neither 0 nor 1\n"
       "Run 'zavu add --help' for its options.\n"},
      {{"add", "--chunker", "rabin", sample_},
       2,
       "zavu: add: option --chunker: 'rabin' is not size-N with N from 1 to 1048560\n"
       "Run 'zavu add --help' for its options.\n"},
      // A CID argument that does not read fails the command, as in `zavu cid`.
      {{"cat", "Qm"}, 1, "zavu: cat: 'Qm' is not a CID: "},
      {{"ls", "Qm/a"}, 1, "zavu: ls: 'Qm' is not a CID: "},
      {{"get", "bafkzzz"}, 1, "zavu: get: 'bafkzzz' is not a CID: "},
      {{"pin", "add", "xyz"}, 1, "zavu: pin add: 'xyz' is not a CID: "},
      {{"cat", kSample}, 1, "zavu: cat: block " + kSample + " is not in the local store\n"},
      {{"pin", "rm", kSample}, 1, "zavu: pin rm: " + kSample + " is not pinned\n"},
      // --timeout is checked without the daemon too; it is a time with a
      // unit, or seconds alone.
      {{"cat", "--timeout", "0", kSample},
       2,
       "zavu: cat: option --timeout: '0' is not from 1ms to 24h\n"},
      {{"ls", "--timeout=-1", kSample},
       2,
       "zavu: ls: option --timeout: '-1' is not a time: a whole number and ms, s, m or h "
       "(seconds when none)\n"},
      {{"get", "--timeout", "86401", kSample},
       2,
       "zavu: get: option --timeout: '86401' is not from 1ms to 24h\n"},
      {{"pin", "add", "--timeout", "2d", kSample},
       2,
       "zavu: pin add: option --timeout: '2d' is not a time: a whole number and ms, s, m or h "
       "(seconds when none)\n"},
      {{"block", "get", "--timeout=", kSample},
       2,
       "zavu: block get: option --timeout: '' is not a time: a whole number and ms, s, m or h "
       "(seconds when none)\n"},
      {{"cat", "--timeout", "2s", kSample},
       1,
       "zavu: cat: block " + kSample + " is not in the local store\n"},
      {{"block", "get", "--timeout", "500ms", kSample},
       1,
       "zavu: block get: block " + kSample + " is not in the local store\n"},
      {{"pin", "add", "-r", kSample},
       1,
       "zavu: pin add: cannot pin: block " + kSample + " is not in the local store\n"},
      // The argument stays before a reason that names another block.
      {{"cat", kSample + "/a.txt"},
       1,
       "zavu: cat: " + kSample + "/a.txt: block " + kSample + " is not in the local store\n"},
  };
  for (const auto& c : cases) {
    const ProcessResult r = zavu(c.args);
    EXPECT_EQ(r.exit_status, c.status) << c.args[0];
    EXPECT_EQ(r.err.substr(0, c.err.size()), c.err);
    EXPECT_EQ(r.out, "");
  }
  // A CID whose digest is longer than any this node keeps (200 identity
  // bytes, in base16): refused by name, by the file graph's commands and the
  // block commands alike.
  const std::string long_cid = "f015500c801" + std::string(400, 'a');
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"cat", long_cid}, {"block", "stat", long_cid}}) {
    const ProcessResult r = zavu(args);
    EXPECT_EQ(r.exit_status, 1) << args[0];
    EXPECT_NE(r.err.find("' is not a CID this node keeps: a digest of 200 bytes: this node keeps "
                         "digests of 1 to "
                         "128\n"),
              std::string::npos)
        << r.err;
  }
  const ProcessResult none = zavu({"ls", kSample}, tmp_ / "none");
  EXPECT_EQ(none.err, "zavu: ls: no zavu repository at " + (tmp_ / "none") + ": run 'zavu init'\n");
}

// A reader that goes away ends cat and ls as it ends cat and git: by
// SIGPIPE, silently (status 141 in a shell), not with a failure message.
TEST_F(GraphCommandsTest, AClosedPipeEndsTheReaderSilently) {
  ASSERT_TRUE(write_file(tmp_ / "big", pattern(3000000)));
  const ProcessResult big = zavu({"add", "-Q", tmp_ / "big"});
  ASSERT_EQ(big.exit_status, 0);
  const std::string dir = tmp_ / "many";
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  for (int i = 0; i < 3000; ++i) ASSERT_TRUE(write_file(dir + "/f" + std::to_string(i), "x"));
  const ProcessResult many = zavu({"add", "-r", "-Q", dir});
  ASSERT_EQ(many.exit_status, 0);
  for (const std::string& command :
       {"cat " + big.out.substr(0, big.out.size() - 1), "ls " + many.out.substr(0, 46)}) {
    SCOPED_TRACE(command);
    const ProcessResult r = run_process({"/bin/bash", "-c",
                                         std::string(ZAVU_TOOL_PATH) + " " + command +
                                             " | head -c 10 >/dev/null; echo ${PIPESTATUS[0]}"},
                                        {"ZAVU_PATH=" + root_});
    EXPECT_EQ(r.out, "141\n");
    EXPECT_EQ(r.err, "");
  }
}

// ls shows every name whole and unambiguous: a NUL, a control byte and a
// backslash are escaped, so that names that differ print differently.
TEST_F(GraphCommandsTest, LsEscapesNamesWhole) {
  const ProcessResult leaf = zavu({"add", "-Q", sample_ + "/a.txt"});
  ASSERT_EQ(leaf.out, "Qmf81UnPUq88Yuc6cbKJRroA3C8PxAYSchf194a9GZNh3V\n");
  CidBinary child{};
  ASSERT_EQ(cid_binary_from_text(leaf.out.data(), 46, &child, nullptr), 1);
  // Names in byte order, as a directory holds them.
  const std::string names[] = {std::string("a\x01"), "a\\x01", std::string("c\0d", 3), "e\\"};
  std::vector<FilegraphLink> links;
  for (const std::string& name : names) {
    links.push_back({child.bytes, child.sz, reinterpret_cast<const unsigned char*>(name.data()),
                     name.size(), 13});
  }
  const unsigned char record[] = {0x08, 0x01};  // a directory
  std::string node(filegraph_node_size(links.data(), links.size(), sizeof record), '\0');
  std::size_t written = 0;
  ASSERT_EQ(
      filegraph_node_encode(links.data(), links.size(), record, sizeof record,
                            reinterpret_cast<unsigned char*>(node.data()), node.size(), &written),
      FILEGRAPH_OK);
  ASSERT_TRUE(write_file(tmp_ / "dir.node", node.substr(0, written)));
  const ProcessResult put =
      zavu({"block", "put", "--format", "protobuf", "--cid-version", "0", tmp_ / "dir.node"});
  ASSERT_EQ(put.exit_status, 0) << put.err;
  const ProcessResult ls = zavu({"ls", put.out.substr(0, put.out.size() - 1)});
  EXPECT_EQ(ls.exit_status, 0) << ls.err;
  const std::string row = leaf.out.substr(0, 46) + " 5 ";
  EXPECT_EQ(ls.out, row + "a\\x01\n" + row + "a\\\\x01\n" + row + "c\\x00d\n" + row + "e\\\\\n");
  // --json gives each name back byte for byte.
  const ProcessResult json = zavu({"ls", "--json", put.out.substr(0, put.out.size() - 1)});
  EXPECT_EQ(json.exit_status, 0) << json.err;
  std::vector<std::string> shown;
  std::size_t at = 0;
  for (std::size_t end; (end = json.out.find('\n', at)) != std::string::npos; at = end + 1) {
    const auto row_json = nlohmann::json::parse(json.out.substr(at, end - at));
    EXPECT_EQ(row_json["Cid"], leaf.out.substr(0, 46));
    EXPECT_EQ(row_json["Size"], 5);
    EXPECT_EQ(row_json["Type"], "file");
    shown.push_back(row_json["Name"]);
  }
  EXPECT_EQ(shown, std::vector<std::string>(std::begin(names), std::end(names)));
}

// What a user pastes for CID/path: the gateway's path and URLs of it (the
// root's own origin too) and zavu://, decoded as the gateway decodes them;
// and a version 0 CID of the wrong length is said to be one.
TEST_F(GraphCommandsTest, PastedPathsAndURLsNameContent) {
  ASSERT_TRUE(write_file(sample_ + "/a b.txt", "spaced\n"));
  const ProcessResult add = zavu({"add", "-r", "-Q", sample_});
  ASSERT_EQ(add.exit_status, 0);
  const std::string root = add.out.substr(0, add.out.size() - 1);
  const ProcessResult v1 = zavu({"cid", "format", "-v", "1", "-b", "base32", root});
  ASSERT_EQ(v1.exit_status, 0);
  const std::string origin = v1.out.substr(0, v1.out.size() - 1);
  const struct {
    std::string given;
    std::string out;  // empty: the command fails with `err`
    std::string err;
  } cases[] = {
      {"/zavu/" + root + "/a.txt", "zavu\n", ""},
      {"/zavu/" + root + "/a%20b.txt", "spaced\n", ""},
      {root + "/a b.txt", "spaced\n", ""},
      {"http://127.0.0.1:8080/zavu/" + root + "/sub/../a.txt", "",
       "zavu: cat: 'http://127.0.0.1:8080/zavu/" + root +
           "/sub/../a.txt' is not a path or URL of content: the name '..' is not allowed in a "
           "path\n"},
      {"http://127.0.0.1:8080/zavu/" + root + "/a.txt?download=1#top", "zavu\n", ""},
      {"https://user@gw.example:443/zavu/" + root + "/a.txt", "zavu\n", ""},
      {"http://" + origin + ".zavu.localhost:8080/a.txt", "zavu\n", ""},
      {"zavu://" + root + "/a.txt", "zavu\n", ""},
      {"http://127.0.0.1:8080/a.txt", "",
       "zavu: cat: 'http://127.0.0.1:8080/a.txt' is not a path or URL of content: content is at "
       "/zavu/<cid>[/<path>]\n"},
      {root.substr(0, 45) + "/a.txt", "",
       "zavu: cat: '" + root.substr(0, 45) +
           "' is not a CID: a version 0 CID is 46 characters, this is 45\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    const ProcessResult r = zavu({"cat", c.given});
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.exit_status, c.err.empty() ? 0 : 1);
  }
}

// `zavu add` with no path on a terminal refuses instead of waiting; through
// a pipe it reads it, and its progress shows bytes and rate, not "of 0 B".
TEST_F(GraphCommandsTest, StandardInputOnATerminalOrAPipe) {
  ProcessResult typed;
  std::string reason;
  if (!run_on_terminal({ZAVU_TOOL_PATH, "add"}, {"ZAVU_PATH=" + root_}, &typed, &reason)) {
    GTEST_SKIP() << reason;
  }
  EXPECT_EQ(typed.exit_status, 2);
  EXPECT_EQ(typed.out,
            "zavu: add: give a PATH: reading from standard input needs a pipe, or say '-'\r\n"
            "Run 'zavu add --help' for its options.\r\n");

  ProcessResult piped;
  ASSERT_TRUE(run_on_terminal(
      {"/bin/sh", "-c", "head -c 1000000 /dev/zero | \"$0\" add -n", ZAVU_TOOL_PATH},
      {"ZAVU_PATH=" + root_}, &piped, &reason));
  EXPECT_EQ(piped.exit_status, 0);
  EXPECT_NE(piped.out.find("added "), std::string::npos) << piped.out;
  EXPECT_NE(piped.out.find("256.0 KiB, "), std::string::npos) << piped.out;
  EXPECT_EQ(piped.out.find(" of "), std::string::npos) << piped.out;
}

// get names its output after the path's last name; -o - writes a file's
// bytes, or a tar stream of a directory, to standard output.
TEST_F(GraphCommandsTest, GetNamesItsOutputAndWritesToStandardOutput) {
  ASSERT_EQ(zavu({"add", "-r", "-Q", sample_}).out, kSample + "\n");
  const std::string work = tmp_ / "work";
  ASSERT_EQ(mkdir(work.c_str(), 0700), 0);
  const auto in_work = [work] { return chdir(work.c_str()) == 0; };
  const ProcessResult named = run_process({ZAVU_TOOL_PATH, "get", kSample + "/sub/pattern.bin"},
                                          {"ZAVU_PATH=" + root_}, in_work);
  EXPECT_EQ(named.exit_status, 0) << named.err;
  EXPECT_EQ(named.out, "wrote pattern.bin\n");
  EXPECT_TRUE(read_file(work + "/pattern.bin") == pattern(300000));
  EXPECT_EQ(directory_entries(work), (std::set<std::string>{"pattern.bin"}));

  const ProcessResult bytes = zavu({"get", kSample + "/a.txt", "-o", "-"});
  EXPECT_EQ(bytes.exit_status, 0) << bytes.err;
  EXPECT_EQ(bytes.out, "zavu\n");

  const ProcessResult tree = zavu({"get", kSample, "-o", "-"});
  EXPECT_EQ(tree.exit_status, 0) << tree.err;
  ASSERT_TRUE(write_file(tmp_ / "tree.tar", tree.out));
  const ProcessResult listed =
      run_process({ZAVU_PYTHON3, ZAVU_TAR_REFERENCE, "list", tmp_ / "tree.tar"});
  EXPECT_EQ(listed.exit_status, 0) << listed.err;
  // SHA-256 of no bytes, of "zavu\n" and of the pattern file.
  const std::string none = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  const std::string a = "fb55eeece60c1bab76fbad28b903c77188f980fbb225ea35f22b9813ad598d81";
  const std::string big = "3c65ea93424a9c362fec0e3a69ea36031e8a358441479dd665cc6110eabe7b08";
  EXPECT_EQ(listed.out, "directory 755 0 " + none + " " + kSample + " -\n" + "file 644 5 " + a +
                            " " + kSample + "/a.txt -\n" + "directory 755 0 " + none + " " +
                            kSample + "/sub -\n" + "file 644 300000 " + big + " " + kSample +
                            "/sub/pattern.bin -\n");
}

// --json makes each line a JSON object with the fields of the text line.
TEST_F(GraphCommandsTest, JsonOutputIsOneObjectPerLine) {
  const std::string a = "Qmf81UnPUq88Yuc6cbKJRroA3C8PxAYSchf194a9GZNh3V";
  const std::string sub = "QmaFS8DDrRshYuanp352KjGYrJjpVjG9J4H8BbpJZu3cSU";
  const std::string pattern_cid = "QmWU4cq12z1Fq8kiWASSMzcpsxbQpY74z1X2koCz2TUnaU";
  const struct {
    std::vector<std::string> args;
    std::vector<std::string> lines;
  } cases[] = {
      {{"add", "--json", "-r", sample_},
       {R"({"Cid":")" + a + R"(","Path":"sample/a.txt","Size":5})",
        R"({"Cid":")" + pattern_cid + R"(","Path":"sample/sub/pattern.bin","Size":300000})",
        R"({"Cid":")" + sub + R"(","Path":"sample/sub","Size":0})",
        R"({"Cid":")" + kSample + R"(","Path":"sample","Size":0})"}},
      {{"add", "--json", "-Q", "-r", sample_}, {R"({"Cid":")" + kSample + R"("})"}},
      {{"ls", "--json", kSample},
       {R"({"Argument":")" + kSample + R"(","Cid":")" + a +
            R"(","Size":5,"Type":"file","Name":"a.txt"})",
        R"({"Argument":")" + kSample + R"(","Cid":")" + sub +
            R"(","Size":300191,"Type":"directory","Name":"sub"})"}},
      {{"ls", "--json", kSample + "/a.txt"},
       {R"({"Argument":")" + kSample + R"(/a.txt","Cid":")" + a + R"("})"}},
      {{"pin", "ls", "--json"}, {R"({"Cid":")" + kSample + R"(","Type":"recursive"})"}},
      {{"block", "put", "--json", sample_ + "/a.txt"},
       {R"({"Key":"bafkreih3kxxozzqmdovxn65nfc4qhr3rrd4yb65sexvdl4rltaj22wmnqe"})"}},
      {{"block", "stat", "--json", a}, {R"({"Key":")" + a + R"(","Size":13})"}},
      {{"pin", "add", "--json", "--direct", a}, {R"({"Cid":")" + a + R"(","Type":"direct"})"}},
      {{"cid", "format", "--json", "-v", "1", a},
       {R"({"Given":")" + a +
        R"(","Cid":"bafybeihzlgol3n4pz7yrhviuzlemgfqcjwws7skmiqym5a7yjfovkokjla"})"}},
      {{"get", "--json", a, "-o", tmp_ / "a-copy"},
       {R"({"Wrote":")" + (tmp_ / "a-copy") + R"("})"}},
      {{"cid", "inspect", "--json", a},
       {R"({"version":0,"codec":112,"codec-name":"protobuf-node","multihash":18,)"
        R"("multihash-name":"sha2-256","digest-length":32,)"
        // The digest is the Base58 text's bytes after 0x12 0x20; the version 1
        // text is that multihash in base32 (as gc names the raw leaf of it).
        R"("digest":"f9599cbdb78fcff113d514cac8c316024dad2fc94c4430ce83f8495d55394958",)"
        R"("cid-v1":"bafybeihzlgol3n4pz7yrhviuzlemgfqcjwws7skmiqym5a7yjfovkokjla",)"
        R"("cid-v0":")" +
        a + R"("})"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const ProcessResult r = zavu(c.args);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    std::string want;
    for (const std::string& line : c.lines) want += line + "\n";
    EXPECT_EQ(r.out, want);
  }
  const ProcessResult stat = zavu({"repo", "stat", "--json"});
  EXPECT_EQ(stat.exit_status, 0) << stat.err;
  const auto fields = nlohmann::json::parse(stat.out);
  // The sample's six blocks (a.txt, pattern.bin's two leaves and root, sub,
  // the root) and the raw block that block put stored.
  EXPECT_EQ(fields["NumBlocks"], 7);
  EXPECT_EQ(fields["StorageMax"], 10000000000ULL);
  EXPECT_EQ(fields["Path"], root_ + "/datastore");
}

// A directory too large for one node, deep in a tree, is refused before
// anything of the tree is stored: the files that sort before it too.
TEST_F(GraphCommandsTest, ADirectoryTooLargeDeepInATreeIsRefusedFirst) {
  const std::string flat = sample_ + "/sub/zz";
  ASSERT_EQ(mkdir(flat.c_str(), 0700), 0);
  for (int i = 0; i < 3567; ++i) {  // 294 bytes each at the least: over 1 MiB
    std::string name = std::to_string(i);
    name.resize(250, 'n');
    ASSERT_TRUE(write_file(flat + "/" + name, ""));
  }
  const ProcessResult add = zavu({"add", "-r", sample_});
  EXPECT_EQ(add.exit_status, 1);
  const std::string said = "zavu: add: cannot add " + flat + ": its 3567 entries need at least ";
  EXPECT_EQ(add.err.substr(0, said.size()), said) << add.err;
  EXPECT_EQ(add.out, "");
  const ProcessResult stat = zavu({"repo", "stat", "--json"});
  EXPECT_EQ(nlohmann::json::parse(stat.out)["NumBlocks"], 0) << stat.out;
}

// A get ended by a signal part-way leaves nothing: not OUT, not its
// staging directory, for a tree as for a file.
TEST_F(GraphCommandsTest, AnInterruptedGetLeavesNothing) {
  const std::string tree = tmp_ / "tree";
  ASSERT_EQ(mkdir(tree.c_str(), 0700), 0);
  ASSERT_TRUE(write_file(tree + "/a", pattern(30000000)));
  ASSERT_TRUE(write_file(tree + "/b", pattern(30000001)));
  const ProcessResult add = zavu({"add", "-r", "-Q", tree});
  ASSERT_EQ(add.exit_status, 0) << add.err;
  const std::string work = tmp_ / "work";
  ASSERT_EQ(mkdir(work.c_str(), 0700), 0);
  // The signal goes once the first file is being written under the staging name.
  const std::string script =
      "cd \"$1\" && \"$0\" get \"$2\" -o out & pid=$!; i=0; "
      "until ls -d \"$1\"/.zavu-get-*/out/a >/dev/null 2>&1 || [ $i -gt 20000 ]; do "
      "i=$((i+1)); done; kill -TERM $pid; wait $pid; echo $?";
  const ProcessResult r = run_process(
      {"/bin/sh", "-c", script, ZAVU_TOOL_PATH, work, add.out.substr(0, add.out.size() - 1)},
      {"ZAVU_PATH=" + root_});
  if (directory_entries(work) == std::set<std::string>{"out"}) {
    GTEST_SKIP() << "get finished before the signal reached it";
  }
  EXPECT_EQ(r.out, "143\n") << r.err;                         // ended by SIGTERM
  EXPECT_EQ(r.err.find("zavu"), std::string::npos) << r.err;  // the shell says "Terminated"
  EXPECT_EQ(directory_entries(work), std::set<std::string>{});
}

}  // namespace
