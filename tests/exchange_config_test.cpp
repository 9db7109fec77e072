// Exchange.FetchTimeout through `zavu config`: a fresh repository's file has
// no Exchange section and reads the default; setting it adds the section at
// the end and changes nothing before it; a file that holds it reads it back;
// values out of range or of the wrong type, and unknown keys in the section,
// are refused with the key named, leaving the file as it was.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "repo_fixture.h"
#include "run_process.h"

namespace {

const std::string kTool = ZAVU_TOOL_PATH;

class ExchangeConfigTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(zavu({"init", "--bits", "1024"}).exit_status, 0); }
  ProcessResult zavu(std::vector<std::string> args) {
    args.insert(args.begin(), kTool);
    return run_process(args, {"ZAVU_PATH=" + dir_ / "node"});
  }
  std::string file() { return read_file(dir_ / "node/config").value(); }
  TempDir dir_;
};

TEST_F(ExchangeConfigTest, DefaultUntilSetThenWrittenAtTheEnd) {
  const std::string fresh = file();
  EXPECT_EQ(fresh.find("Exchange"), std::string::npos);
  EXPECT_EQ(zavu({"config", "Exchange.FetchTimeout"}).out, "60\n");
  EXPECT_EQ(file(), fresh) << "reading changed the file";

  ASSERT_EQ(zavu({"config", "--json", "Exchange.FetchTimeout", "5"}).exit_status, 0);
  const std::string set = file();
  EXPECT_EQ(nlohmann::json::parse(set)["Exchange"],
            nlohmann::json::parse(R"({"FetchTimeout": 5})"));
  EXPECT_EQ(zavu({"config", "Exchange.FetchTimeout"}).out, "5\n");
  // Everything before is as init wrote it; the section closes the file.
  const std::size_t end = fresh.rfind('}');
  EXPECT_EQ(set.substr(0, end - 1), fresh.substr(0, end - 1));
  EXPECT_NE(set.find(",\n \"Exchange\": {\n  \"FetchTimeout\": 5\n }\n}"), std::string::npos)
      << set;

  // Another change to the config keeps it.
  ASSERT_EQ(zavu({"config", "--json", "Swarm.ConnMgr.HighWater", "300"}).exit_status, 0);
  EXPECT_EQ(zavu({"config", "Exchange.FetchTimeout"}).out, "5\n");
}

TEST_F(ExchangeConfigTest, RefusesBadValuesNamingTheKey) {
  struct Case {
    const char* key;
    const char* value;
    const char* says;
  };
  const Case cases[] = {
      {"Exchange.FetchTimeout", "0", "Exchange.FetchTimeout: expected a whole number of seconds"},
      {"Exchange.FetchTimeout", "86401",
       "Exchange.FetchTimeout: expected a whole number of seconds"},
      {"Exchange.FetchTimeout", "\"60s\"", "Exchange.FetchTimeout: expected a whole number"},
      {"Exchange.Other", "1", "Exchange.Other: no such key"},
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
