// `zavu bootstrap list|add|rm` on a fresh repository, run as the tool: what
// each prints and exits with, and the config's Bootstrap list afterwards, read
// from the file.

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "repo_fixture.h"
#include "run_process.h"
#include "zavu/repo/config/bootstrap_peers.h"

namespace {

const std::string kTool = ZAVU_TOOL_PATH;
const std::string kA =
    "/ip4/198.18.0.1/tcp/4001/zavu/QmbZYMdjuV8BTe5s5NVY4cxFGH9o7sZqLzNdMEetYkMkrn";
const std::string kB = "/ip6/fd00::2/tcp/4001/zavu/QmbzygPjzcffFPAmd2xFBpLzjUGQ4x2S8DU275D1Nf5N6w";

class BootstrapCommandTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(zavu({"init", "--bits", "1024"}).exit_status, 0); }

  ProcessResult zavu(std::vector<std::string> args) {
    args.insert(args.begin(), kTool);
    return run_process(args, {"ZAVU_PATH=" + dir_ / "node"});
  }

  std::vector<std::string> in_file() {
    const nlohmann::json config = nlohmann::json::parse(read_file(dir_ / "node/config").value());
    return config["Bootstrap"].get<std::vector<std::string>>();
  }

  TempDir dir_;
};

TEST_F(BootstrapCommandTest, ListAddAndRemove) {
  std::string defaults;
  for (const char* a : REPO_CONFIG_BOOTSTRAP_PEERS) defaults += std::string(a) + "\n";
  EXPECT_EQ(zavu({"bootstrap", "list"}).out, defaults);

  const ProcessResult all = zavu({"bootstrap", "rm", "--all"});
  EXPECT_EQ(all.exit_status, 0) << all.err;
  EXPECT_EQ(std::count(all.out.begin(), all.out.end(), '\n'), REPO_CONFIG_BOOTSTRAP_PEER_COUNT);
  EXPECT_TRUE(in_file().empty());
  EXPECT_EQ(zavu({"bootstrap", "list"}).out, "");

  // Added once each, in order; a second time changes nothing.
  const ProcessResult add = zavu({"bootstrap", "add", kA, kB, kA});
  EXPECT_EQ(add.exit_status, 0) << add.err;
  EXPECT_EQ(add.out, "added " + kA + "\nadded " + kB + "\n");
  EXPECT_EQ(in_file(), (std::vector<std::string>{kA, kB}));
  EXPECT_EQ(zavu({"bootstrap", "add", kA}).out, "");

  const ProcessResult rm = zavu({"bootstrap", "rm", kA});
  EXPECT_EQ(rm.exit_status, 0) << rm.err;
  EXPECT_EQ(rm.out, "removed " + kA + "\n");
  EXPECT_EQ(in_file(), (std::vector<std::string>{kB}));
}

TEST_F(BootstrapCommandTest, RefusesWhatIsNotABootstrapAddressAndChangesNothing) {
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* says;
  };
  const Case cases[] = {
      {{"bootstrap", "add", "/ip4/198.18.0.1/tcp/4001"}, 1, "names a port and the peer"},
      {{"bootstrap", "add", "/ip4/198.18.0.1/tcp/0/zavu/" + kA.substr(kA.rfind('/') + 1)},
       1,
       "names a port and the peer"},
      {{"bootstrap", "add", "/dns4/example/tcp/4001"}, 1, "'dns4' is not supported"},
      {{"bootstrap", "add", kA, "/ip4/1.2.3.4/udp/1"}, 1, "followed by /tcp/<port>"},
      {{"bootstrap", "rm", kA}, 1, "is not in the Bootstrap list"},
      {{"bootstrap", "rm"}, 2, "or --all, not both"},
      {{"bootstrap", "rm", "--all", REPO_CONFIG_BOOTSTRAP_PEERS[0]}, 2, "or --all, not both"},
  };
  const std::vector<std::string> before = in_file();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    const ProcessResult r = zavu(c.args);
    EXPECT_EQ(r.exit_status, c.status) << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_EQ(in_file(), before);
  }
}

}  // namespace
