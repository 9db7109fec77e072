/*
 * Checks the error record that other calls fill in: setting a formatted message with a code,
 * adding the system's text for a code, and putting a prefix in front. One record goes through all
 * three in turn, so each expectation builds on the message left by the step before.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "zavu/os/error.h"

namespace {

TEST(OsErrorTest, SetFormatsAndKeepsErrno) {
  OsError error{};
  // EINTR differs from both codes passed below, so a setter that let errno change would show up
  // here.
  errno = EINTR;
  os_error_set(&error, EEXIST, "%s is already initialised", "/r");
  EXPECT_EQ(error.errno_value, EEXIST);
  EXPECT_STREQ(error.message, "/r is already initialised");
  EXPECT_EQ(errno, EINTR);

  os_error_set_errno(&error, ENOSPC, "cannot write %s", "/r/config");
  EXPECT_EQ(error.errno_value, ENOSPC);
  EXPECT_EQ(std::string(error.message),
            std::string("cannot write /r/config: ") + std::strerror(ENOSPC));
  EXPECT_EQ(errno, EINTR);

  os_error_prefix(&error, "init %d", 1);
  EXPECT_EQ(std::string(error.message),
            std::string("init 1: cannot write /r/config: ") + std::strerror(ENOSPC));
  EXPECT_EQ(error.errno_value, ENOSPC);
}

TEST(OsErrorTest, NullRecordIsAllowed) {
  os_error_set(nullptr, EIO, "x");
  os_error_set_errno(nullptr, EIO, "x");
  os_error_prefix(nullptr, "x");
  SUCCEED() << "no record, nothing stored";
}

// A long message is cut to the record, never through a UTF-8 sequence.
TEST(OsErrorTest, LongMessagesAreCutAtCharacterBoundaries) {
  for (std::size_t pad = 0; pad < 4; ++pad) {
    // The record keeps at most size - 1 bytes of text. With pad 0, three bytes remain and one euro
    // sign fits; with pad 1 or 2, two or one remain and none does.
    std::string text(OS_ERROR_MESSAGE_SIZE - 4 + pad, 'a');
    for (int i = 0; i < 10; ++i) text += "\xE2\x82\xAC";  // the euro sign, 3 bytes
    OsError error{};
    os_error_set(&error, 0, "%s", text.c_str());
    const std::string got(error.message);
    ASSERT_LT(got.size(), OS_ERROR_MESSAGE_SIZE) << pad;
    EXPECT_EQ(got, text.substr(0, got.size())) << pad;
    // What is left after the run of 'a's is whole euro signs.
    const std::size_t tail = got.size() > text.find('\xE2') ? got.size() - text.find('\xE2') : 0;
    EXPECT_EQ(tail % 3, 0u) << pad << ": " << tail;
    EXPECT_GT(got.size(), OS_ERROR_MESSAGE_SIZE - 8) << pad << ": cut no more than needed";
  }
}

}  // namespace
