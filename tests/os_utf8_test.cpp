// UTF-8 well-formedness. Expected results checked with Python's standard
// library: bytes.decode("utf-8") succeeds exactly for the rows marked valid
// (it follows the same rules, RFC 3629 and Unicode's table 3-7).

#include <gtest/gtest.h>

#include <string>

#include "zavu/os/utf8.h"

namespace {

// Many rows stand on either side of a limit, so a range check that is off by one fails: ed 9f bf
// is U+D7FF and passes, while ed a0 80 would be U+D800 and is refused, though both have the same
// lead byte.
TEST(OsUtf8Test, AcceptsWellFormedTextOnly) {
  struct Case {
    // A std::string, because the bytes may include a NUL: the "a\0b" row is built with an explicit
    // length of 3, where a plain literal would end after the first letter.
    std::string bytes;
    int valid;
    const char* what;
  };
  const Case cases[] = {
      {"", 1, "empty"},
      {std::string("a\0b", 3), 1, "a NUL is U+0000"},
      {"\x7f", 1, "the last one-byte form"},
      {"\xc2\x80", 1, "the first two-byte form"},
      {"\xdf\xbf", 1, "the last two-byte form"},
      {"\xe0\xa0\x80", 1, "the first three-byte form"},
      {"\xed\x9f\xbf", 1, "U+D7FF, before the surrogates"},
      {"\xee\x80\x80", 1, "U+E000, after them"},
      {"\xef\xbf\xbf", 1, "U+FFFF"},
      {"\xf0\x90\x80\x80", 1, "the first four-byte form"},
      {"\xf4\x8f\xbf\xbf", 1, "U+10FFFF, the last code point"},
      {"\x80", 0, "a lone continuation byte"},
      {"\xbf", 0, "another"},
      {"\xc0\x80", 0, "an overlong NUL"},
      {"\xc1\xbf", 0, "an overlong two-byte form"},
      {"\xe0\x9f\xbf", 0, "an overlong three-byte form"},
      {"\xf0\x8f\xbf\xbf", 0, "an overlong four-byte form"},
      {"\xed\xa0\x80", 0, "U+D800, a surrogate"},
      {"\xed\xbf\xbf", 0, "U+DFFF, a surrogate"},
      {"\xf4\x90\x80\x80", 0, "U+110000, beyond the last code point"},
      {"\xf5\x80\x80\x80", 0, "a lead byte never used"},
      {"\xff", 0, "0xFF"},
      {"\xc3", 0, "cut after the lead byte"},
      {"\xe2\x82", 0, "cut inside a three-byte form"},
      {"\xe2\x28\xa1", 0, "a second byte that is no continuation"},
      {"\xe2\x82\x28", 0, "a third byte that is no continuation"},
      {"caf\xe9", 0, "Latin-1 text"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The size comes from the string and not from a terminator, so the empty row passes 0.
    EXPECT_EQ(os_utf8_valid(c.bytes.data(), c.bytes.size()), c.valid);
  }
}

TEST(OsUtf8Test, SequenceLengthIsThatOfTheFormAtTheStart) {
  // The forms start at offsets 0, 1, 3 and 6 and the text ends at 10, so the size passed with text
  // + n is 10 - n, the bytes left from there.
  const auto* text =
      reinterpret_cast<const unsigned char*>("a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80");
  EXPECT_EQ(os_utf8_sequence_length(text, 10), 1u);
  EXPECT_EQ(os_utf8_sequence_length(text + 1, 9), 2u);
  EXPECT_EQ(os_utf8_sequence_length(text + 3, 7), 3u);
  EXPECT_EQ(os_utf8_sequence_length(text + 6, 4), 4u);
  EXPECT_EQ(os_utf8_sequence_length(text + 6, 3), 0u) << "the form does not fit the size";
  EXPECT_EQ(os_utf8_sequence_length(text + 2, 8), 0u) << "a continuation byte";
  // With size 0 the byte at the start may not count, although an 'a' is there.
  EXPECT_EQ(os_utf8_sequence_length(text, 0), 0u);
}

}  // namespace
