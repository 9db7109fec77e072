// The check driver's whole output and exit status, and its runner.

#include <gtest/gtest.h>

#include <string>

#include "run_process.h"
#include "testit.h"

namespace {

std::string announce(const std::string& name) { return "Testing " + name + "...\n"; }
std::string passed(const std::string& name) { return name + " success!\n"; }
std::string failed(const std::string& name) { return "** Uh oh! " + name + " failed.**\n"; }

TEST(CheckDriverTest, PrintsTwoLinesPerCheckInListOrderAndExitsWithOne) {
  const ProcessResult run = run_process({ZAVU_CHECKS_PATH, "ignored-argument"});

  const std::string expected =
      announce("test_cid_new_free") + passed("test_cid_new_free") +
      announce("test_cid_cast_multihash") + passed("test_cid_cast_multihash") +
      announce("test_cid_cast_non_multihash") + failed("test_cid_cast_non_multihash");
  EXPECT_EQ(run.out, expected);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.exit_status, 1);
}

int succeed() { return 1; }
int fail() { return 0; }
int odd_success() { return 7; }

TEST(CheckDriverTest, RunnerReportsAndPassesTheResultBack) {
  struct Case {
    CheckFunction func;
    int result;
    std::string output;
  };
  const Case cases[] = {
      {succeed, 1, announce("alpha") + passed("alpha")},
      {fail, 0, announce("alpha") + failed("alpha")},
      {odd_success, 7, announce("alpha") + passed("alpha")},
  };
  for (const Case& c : cases) {
    testing::internal::CaptureStdout();
    const int result = testit("alpha", c.func);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.output);
    EXPECT_EQ(result, c.result);
  }
}

}  // namespace
