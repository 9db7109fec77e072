// `zavu cid`, run as the real tool: whole outputs, exit statuses and the
// messages of refusals. Expected texts from tests/cid_reference.py's
// functions (Python's standard library), e.g. for the second CID below:
//   b = uvarint(1) + uvarint(0x300001) + uvarint(0xb220) + uvarint(32)
//       + hashlib.blake2b(b'abc', digest_size=32).digest()
//   multibase('b', b), multibase('f', b)

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "run_process.h"

namespace {

// Runs the tool with its path as the first argument and `args` after it, so a test lists only what
// a user would type after the program name. A test that needs a setup hook calls run_process
// itself, as this helper takes none.
ProcessResult zavu(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {ZAVU_TOOL_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  // No repository is read: a root that does not exist shows it.
  return run_process(argv, {"ZAVU_PATH=/nonexistent/zavu-cid-test"});
}

// The empty directory, a protobuf node, in both versions.
const std::string kV0 = "QmUNLLsPACCz1vLxQVkXqqLX5R1X345qqfHbsf67hvA3Nn";
// The same content as kV0. Its bytes are 01 70 12 20 and then kDigest, in base32 behind the prefix
// 'b'; kV0 is 12 20 and the digest in base58btc with no prefix. The three constants must change
// together, since the tests convert each form into the other.
const std::string kV1 = "bafybeiczsscdsbs7ffqz55asqdf3smv6klcw3gofszvwlyarci47bgf354";
// The 32 digest bytes alone, as 64 hex digits, without the function code and length that precede
// them in a CID.
const std::string kDigest = "59948439065f29619ef41280cbb932be52c56d99c5966b65e0111239f098bbef";
// A codec and a function with no version 0 form and no name for the codec.
const std::string kOdd = "bagaybqabudsaeif53watyy2chfzdc4pph7xjqv43ssle4o5rzm7ee4tczdagrvjdde";
// kOdd in base16: 01 is the version, 81 80 c0 01 the codec 0x300001, a0 e4 02 the function 0xb220
// and 20 the length 32. Both codes need varints of several bytes, seven bits to a byte with the
// lowest first, which the common one-byte codes would not exercise.
const std::string kOddHex =
    "f018180c001a0e40220bddd813c634239723171ef3fee98579b94964e3bb1cb3e427262c8c068d52319";

// kV0 and kV1 must give the same lines apart from the version. The third case goes in as base16
// and still comes back as base32 on the cid-v1 line, so the output does not follow the base of the
// input. The last case, bytes 01 55 00 00, has a digest of length zero, for which a word is
// printed instead of a blank.
TEST(CidCommandTest, InspectShowsEveryPart) {
  struct Case {
    std::string cid;
    std::string out;
  };
  const Case cases[] = {
      {kV0,
       "version: 0\n"
       "codec: 0x70 (protobuf-node)\n"
       "multihash: 0x12 (sha2-256)\n"
       "digest-length: 32\n"
       "digest: " +
           kDigest +
           "\n"
           "cid-v1: " +
           kV1 +
           "\n"
           "cid-v0: " +
           kV0 + "\n"},
      {kV1,
       "version: 1\n"
       "codec: 0x70 (protobuf-node)\n"
       "multihash: 0x12 (sha2-256)\n"
       "digest-length: 32\n"
       "digest: " +
           kDigest +
           "\n"
           "cid-v1: " +
           kV1 +
           "\n"
           "cid-v0: " +
           kV0 + "\n"},
      {kOddHex,
       "version: 1\n"
       "codec: 0x300001 (unknown)\n"
       "multihash: 0xb220 (blake2b-256)\n"
       "digest-length: 32\n"
       "digest: bddd813c634239723171ef3fee98579b94964e3bb1cb3e427262c8c068d52319\n"
       "cid-v1: " +
           kOdd +
           "\n"
           "cid-v0: (none)\n"},
      {"bafkqaaa",
       "version: 1\n"
       "codec: 0x55 (raw)\n"
       "multihash: 0x00 (identity)\n"
       "digest-length: 0\n"
       "digest: (empty)\n"
       "cid-v1: bafkqaaa\n"
       "cid-v0: (none)\n"},
  };
  for (const Case& c : cases) {
    const ProcessResult run = zavu({"cid", "inspect", c.cid});
    EXPECT_EQ(run.out, c.out) << c.cid;
    EXPECT_EQ(run.err, "") << c.cid;
    EXPECT_EQ(run.exit_status, 0) << c.cid;
  }
}

// Without options a CID keeps its version and base. With only -v the base follows the version:
// base32 for 1, base58btc for 0. Several CIDs give one line each, in argument order. The cases
// also mix the spellings -v 1, -v1 and --cid-version=0, which must mean the same.
TEST(CidCommandTest, FormatConvertsVersionAndBase) {
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  const Case cases[] = {
      {{kV0}, kV0 + "\n"},
      {{kV1}, kV1 + "\n"},
      {{"-v", "1", kV0}, kV1 + "\n"},
      {{"-v", "0", kV1}, kV0 + "\n"},
      {{"--cid-version=0", "-b", "base58btc", kV1}, kV0 + "\n"},
      {{"-b", "base16", kV1, kOdd},
       "f0170122059948439065f29619ef41280cbb932be52c56d99c5966b65e0111239f098bbef\n" + kOddHex +
           "\n"},
      {{"-v", "1", "-b", "base16upper", kV0},
       "F0170122059948439065F29619EF41280CBB932BE52C56D99C5966B65E0111239F098BBEF\n"},
      {{"-v1", "--base", "base32upper", kV0},
       "BAFYBEICZSSCDSBS7FFQZ55ASQDF3SMV6KLCW3GOFSZVWLYARCI47BGF354\n"},
      {{"-b", "base36", kV1}, "k2jmtxtlhjl3fhmgndf92e48by79ryjuvqp3y2qgehpao6v3lurvnmcv\n"},
      {{"-b", "base58btc", kV1}, "zdj7WbTaiJT1fgatdet9Ei9iDB5hdCxkbVyhyh8YTUnXMiwYi\n"},
      {{"-b", "base64", kV1}, "mAXASIFmUhDkGXylhnvQSgMu5Mr5SxW2ZxZZrZeAREjnwmLvv\n"},
      {{"-b", "base64url", kV1}, "uAXASIFmUhDkGXylhnvQSgMu5Mr5SxW2ZxZZrZeAREjnwmLvv\n"},
      {{"-b", "base32", kOddHex, "bafkqaaa", kV1}, kOdd + "\nbafkqaaa\n" + kV1 + "\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"cid", "format"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const ProcessResult run = zavu(args);
    EXPECT_EQ(run.out, c.out) << c.args.front();
    EXPECT_EQ(run.err, "") << c.args.front();
    EXPECT_EQ(run.exit_status, 0) << c.args.front();
  }
}

// Each name listed here is also passed to -b in the format cases above, so a base added to the
// tool needs a line here and a case there.
TEST(CidCommandTest, BasesListsWhatFormatTakes) {
  const ProcessResult run = zavu({"cid", "bases"});
  EXPECT_EQ(run.out,
            "f  base16\n"
            "F  base16upper\n"
            "b  base32\n"
            "B  base32upper\n"
            "k  base36\n"
            "z  base58btc\n"
            "m  base64\n"
            "u  base64url\n");
  EXPECT_EQ(run.exit_status, 0);
}

// A CID that cannot be read or written as asked fails the command with the
// reason (exit status 1); a misused option is a usage error (2). What was
// printed before a failure stays printed.
TEST(CidCommandTest, RefusalsSayWhy) {
  // One prefix and 2000 letters make 2001 characters, over the limit of 1024. Each letter is valid
  // base32, so only the length can be at fault; the message quotes just the first 100.
  std::string too_long = "b";
  too_long.append(2000, 'a');
  struct Case {
    std::vector<std::string> args;
    std::string out;
    std::string err;
    int status;
  };
  // Offsets count characters of the text with the prefix as 0, while byte positions count decoded
  // bytes. In f01558000 the bytes are 01 55 80 00, and 80 00 is a two-byte zero starting at byte
  // 2. In f0155000000 the empty digest ends after byte 3, so byte 4 is left over. The escape
  // character must come back as the text \x1b, not raw. In bafkqaab seven letters carry 35 bits
  // for four bytes, and the final b sets one of the three spare bits; kV0 after it is never
  // printed.
  const Case cases[] = {
      {{"inspect", "QmUNLLsPACCz1vLxQVkXqqLX5R1X345qqfHbsf67hvA3N0"},
       "",
       "zavu: cid inspect: 'QmUNLLsPACCz1vLxQVkXqqLX5R1X345qqfHbsf67hvA3N0' is not a CID: bad "
       "character at offset 45\n",
       1},
      {{"inspect", "qafkqaaa"},
       "",
       "zavu: cid inspect: 'qafkqaaa' is not a CID: unknown multibase prefix 'q'\n",
       1},
      {{"inspect", "f01558000"},
       "",
       "zavu: cid inspect: 'f01558000' is not a CID: non-minimal varint at byte 2\n",
       1},
      {{"inspect", "bafkQaaa"},
       "",
       "zavu: cid inspect: 'bafkQaaa' is not a CID: letter of the wrong case at offset 4 in "
       "base32\n",
       1},
      {{"inspect", "mAVUAAA=="},
       "",
       "zavu: cid inspect: 'mAVUAAA==' is not a CID: padding '=' at offset 7: base64 has none\n",
       1},
      {{"inspect", "f01550"},
       "",
       "zavu: cid inspect: 'f01550' is not a CID: bad length: no base16 text has 5 characters "
       "after the prefix\n",
       1},
      {{"inspect", "Z7Pznk19XTTzBtx"},
       "",
       "zavu: cid inspect: 'Z7Pznk19XTTzBtx' is not a CID: unsupported base 'Z' (base58flickr)\n",
       1},
      {{"inspect", "f0155"},
       "",
       "zavu: cid inspect: 'f0155' is not a CID: truncated: the bytes end at byte 2\n",
       1},
      {{"inspect", "f0155000000"},
       "",
       "zavu: cid inspect: 'f0155000000' is not a CID: trailing bytes from byte 4\n",
       1},
      {{"inspect", "b\x1b[31m"},
       "",
       "zavu: cid inspect: 'b\\x1b[31m' is not a CID: bad character at offset 1\n",
       1},
      {{"inspect", too_long},
       "",
       "zavu: cid inspect: '" + too_long.substr(0, 100) +
           "...' is not a CID: text too long: 2001 characters, at most 1024\n",
       1},
      {{"format", kV1, "bafkqaab", kV0},
       kV1 + "\n",
       "zavu: cid format: 'bafkqaab' is not a CID: non-zero unused bits in the last character, at "
       "offset 7\n",
       1},
      {{"format", "-v", "0", "bafkqaaa"},
       "",
       "zavu: cid format: 'bafkqaaa': not a version 0 CID: version 0 is a protobuf node with a "
       "32-byte SHA2-256 digest\n",
       1},
      {{"format", "-b", "base32", kV0},
       "",
       "zavu: cid format: '" + kV0 +
           "': a version 0 CID is written only in base58btc; add -v 1 for another base\n"
           "Run 'zavu cid format --help' for its options.\n",
       2},
      {{"format", "-v", "2", kV0},
       "",
       "zavu: cid format: option -v: version '2' does not exist: give 0 or 1\n"
       "Run 'zavu cid format --help' for its options.\n",
       2},
      {{"format", "-b", "base99", kV0},
       "",
       "zavu: cid format: option -b: no base is named 'base99' (see 'zavu cid bases')\n"
       "Run 'zavu cid format --help' for its options.\n",
       2},
      {{"format", "-b", "base58flickr", kV1},
       "",
       "zavu: cid format: option -b: base 'base58flickr' is not supported (see 'zavu cid bases')\n"
       "Run 'zavu cid format --help' for its options.\n",
       2},
      {{"format"},
       "",
       "zavu: cid format: missing argument <cid>\n"
       "Run 'zavu cid format --help' for its options.\n",
       2},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"cid"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const ProcessResult run = zavu(args);
    // The last argument labels the case, because the first is only the subcommand.
    EXPECT_EQ(run.out, c.out) << c.args.back();
    EXPECT_EQ(run.err, c.err) << c.args.back();
    EXPECT_EQ(run.exit_status, c.status) << c.args.back();
  }
}

// The arguments are valid, so the status is 1 and no usage hint follows.
TEST(CidCommandTest, AFullStandardOutputIsAFailure) {
  std::vector<std::string> argv = {ZAVU_TOOL_PATH, "cid", "inspect", kV0};
  const ProcessResult run = run_process(argv, {}, [] {
    // Writes to /dev/full fail with "no space left". A buffered stream may report that only when
    // it is flushed, so the tool has to check the flush as well as the printing.
    const int fd = open("/dev/full", O_WRONLY);
    return fd >= 0 && dup2(fd, STDOUT_FILENO) == STDOUT_FILENO;
  });
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_EQ(run.err,
            "zavu: cid inspect: cannot write to standard output: No space left on device\n");
}

}  // namespace
