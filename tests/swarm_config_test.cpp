// The Swarm section's optional settings through `zavu config`: a fresh
// repository's file holds none of them and reads the defaults; setting one
// adds it (and Swarm.ConnMgr around it) and nothing else; values out of
// range, of the wrong type or that contradict each other are refused with
// the key named, leaving the file as it was.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "repo_fixture.h"
#include "run_process.h"

namespace {

const std::string kTool = ZAVU_TOOL_PATH;

class SwarmConfigTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(zavu({"init", "--bits", "1024"}).exit_status, 0); }
  ProcessResult zavu(std::vector<std::string> args) {
    args.insert(args.begin(), kTool);
    return run_process(args, {"ZAVU_PATH=" + dir_ / "node"});
  }
  std::string file() { return read_file(dir_ / "node/config").value(); }
  TempDir dir_;
};

TEST_F(SwarmConfigTest, DefaultsUntilSetThenOnlyWhatWasSet) {
  const std::string fresh = file();
  EXPECT_NE(fresh.find("\"Swarm\": {\n  \"AddrFilters\": null\n }\n}"), std::string::npos);
  for (const auto& [key, value] :
       std::vector<std::pair<std::string, std::string>>{{"Swarm.ConnMgr.LowWater", "8\n"},
                                                        {"Swarm.ConnMgr.HighWater", "256\n"},
                                                        {"Swarm.ConnMgr.HalfOpen", "64\n"},
                                                        {"Swarm.AddrFilters", "null\n"}}) {
    EXPECT_EQ(zavu({"config", key}).out, value) << key;
  }
  EXPECT_EQ(file(), fresh) << "reading changed the file";

  ASSERT_EQ(zavu({"config", "--json", "Swarm.ConnMgr.HighWater", "300"}).exit_status, 0);
  ASSERT_EQ(
      zavu({"config", "--json", "Swarm.AddrFilters", "[\"/ip4/10.0.0.0/ipcidr/8\"]"}).exit_status,
      0);
  const nlohmann::json swarm = nlohmann::json::parse(file())["Swarm"];
  EXPECT_EQ(swarm, nlohmann::json::parse(R"({"AddrFilters": ["/ip4/10.0.0.0/ipcidr/8"],
                                             "ConnMgr": {"HighWater": 300}})"));
  EXPECT_EQ(zavu({"config", "Swarm.ConnMgr.HighWater"}).out, "300\n");
  EXPECT_EQ(zavu({"config", "Swarm.ConnMgr.LowWater"}).out, "8\n");
  // Everything before the Swarm section is as init wrote it.
  const std::size_t at = fresh.find("\"Swarm\"");
  EXPECT_EQ(file().substr(0, at), fresh.substr(0, at));
}

TEST_F(SwarmConfigTest, RefusesBadValuesNamingTheKey) {
  struct Case {
    const char* key;
    const char* value;
    const char* says;
  };
  const Case cases[] = {
      {"Swarm.ConnMgr.LowWater", "0", "Swarm.ConnMgr.LowWater: expected a whole number from 1"},
      {"Swarm.ConnMgr.HalfOpen", "65536", "Swarm.ConnMgr.HalfOpen: expected a whole number from 1"},
      {"Swarm.ConnMgr.HighWater", "\"many\"", "Swarm.ConnMgr.HighWater: expected a whole number"},
      {"Swarm.ConnMgr.HighWater", "4", "Swarm.ConnMgr.LowWater: must not exceed"},  // below 8
      {"Swarm.AddrFilters", "[1]", "Swarm.AddrFilters[0]: expected a text"},
      {"Swarm.AddrFilters", "\"/ip4/10.0.0.0/ipcidr/8\"", "Swarm.AddrFilters: expected a list"},
      {"Swarm.ConnMgr.Other", "1", "Swarm.ConnMgr.Other: no such key"},
  };
  const std::string before = file();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key + std::string(" ") + c.value);
    const ProcessResult r = zavu({"config", "--json", c.key, c.value});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_EQ(file(), before);
  }
}

}  // namespace
