// The frame codec: the accepted frames of every type with their bytes, the
// refusals with the rule each breaks, frames cut at every byte, encoder
// capacities, and the worked examples of docs/protocol.md, which must be
// exactly what the encoder writes.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "hex.h"
#include "zavu/net/frame.h"

namespace {

// Eight different bytes, so that a swapped or shifted byte in a PING payload shows in the
// comparison. The ping rows of examples() spell out the same bytes.
const unsigned char kPing[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};

// The frame only points at `text`, so the text must outlive it; string literals do, which lets
// examples() keep its frames for the whole run. open_frame and close_frame build on this function.
NetFrame data_frame(std::uint32_t stream, const char* text, std::uint8_t flags) {
  NetFrame f{};
  f.type = NET_FRAME_DATA;
  f.flags = flags;
  f.stream = stream;
  f.bytes = reinterpret_cast<const unsigned char*>(text);
  f.bytes_sz = std::strlen(text);
  // An empty payload is a null pointer with size 0, so the encoder is also tried with null bytes.
  if (f.bytes_sz == 0) f.bytes = nullptr;
  return f;
}
NetFrame open_frame(std::uint32_t stream, const char* name) {
  NetFrame f = data_frame(stream, name, 0);
  f.type = NET_FRAME_OPEN;
  return f;
}
NetFrame reset_frame(std::uint32_t stream, std::uint32_t code) {
  NetFrame f{};
  f.type = NET_FRAME_RESET;
  f.stream = stream;
  f.code = code;
  return f;
}
// The increment travels in `value`, the same field in which close_frame puts the last stream.
NetFrame window_frame(std::uint32_t stream, std::uint32_t increment) {
  NetFrame f{};
  f.type = NET_FRAME_WINDOW;
  f.stream = stream;
  f.value = increment;
  return f;
}
NetFrame ping_frame(std::uint8_t flags) {
  NetFrame f{};
  f.type = NET_FRAME_PING;
  f.flags = flags;
  std::memcpy(f.ping, kPing, 8);
  return f;
}
// On the wire the code and the last stream come before the reason. With reason "bye" the payload
// is 4 + 4 + 3 = 11 bytes, the 000b in the header of the "close" example.
NetFrame close_frame(std::uint32_t code, std::uint32_t last, const char* reason) {
  NetFrame f = data_frame(0, reason, 0);
  f.type = NET_FRAME_CLOSE;
  f.code = code;
  f.value = last;
  return f;
}

// Payloads are compared by content, since a decoded frame points into the input and the expected
// one at a literal. Sizes are compared first, and empty payloads skip memcmp because their
// pointers may be null. Fields that a type does not use are compared too, so a decoder that set
// one of them would fail.
bool same_frame(const NetFrame& a, const NetFrame& b) {
  return a.type == b.type && a.flags == b.flags && a.stream == b.stream &&
         a.bytes_sz == b.bytes_sz &&
         (a.bytes_sz == 0 || std::memcmp(a.bytes, b.bytes, a.bytes_sz) == 0) && a.code == b.code &&
         a.value == b.value && std::memcmp(a.ping, b.ping, 8) == 0;
}

// The worked examples, by the name docs/protocol.md gives each; the bytes
// were worked out by hand from sections 3 and 4.
struct Example {
  // Must equal the name in the document's marker, as DocumentShowsWhatTheEncoderWrites looks it up
  // by this text.
  const char* name;
  NetFrame frame;
  const char* hex;
};
// Built on the first call and shared by the tests that walk it. The hex reads as type, flags, two
// bytes of payload length and four of stream, then the payload: 0200000400000002 is type 2, no
// flags, 4 bytes, stream 2, and the 0000000a after it is the code.
const std::vector<Example>& examples() {
  static const std::vector<Example> kExamples = {
      {"data", data_frame(1, "hello", 0),
       "0000000500000001"
       "68656c6c6f"},
      {"data-end", data_frame(1, "", NET_FRAME_FLAG_END), "0001000000000001"},
      {"open", open_frame(1, "exchange/1"),
       "0100000a00000001"
       "65786368616e67652f31"},
      {"reset", reset_frame(2, NET_ERR_CANCEL),
       "0200000400000002"
       "0000000a"},
      {"window-stream", window_frame(1, 65536),
       "0300000400000001"
       "00010000"},
      {"window-connection", window_frame(0, 1048576),
       "0300000400000000"
       "00100000"},
      {"ping", ping_frame(0),
       "0400000800000000"
       "0123456789abcdef"},
      {"ping-ack", ping_frame(NET_FRAME_FLAG_ACK),
       "0401000800000000"
       "0123456789abcdef"},
      {"close", close_frame(NET_ERR_NONE, 3, "bye"),
       "0500000b00000000"
       "00000000"
       "00000003"
       "627965"},
      {"close-protocol", close_frame(NET_ERR_PROTOCOL, 0, "unknown frame type"),
       "0500001a00000000"
       "00000001"
       "00000000"
       "756e6b6e6f776e206672616d652074797065"},
      // The session of section 8.
      {"session-1", open_frame(1, "echo/1"),
       "0100000600000001"
       "6563686f2f31"},
      {"session-2", data_frame(1, "hi", 0),
       "0000000200000001"
       "6869"},
      {"session-3", data_frame(1, "", NET_FRAME_FLAG_END), "0001000000000001"},
      {"session-4", window_frame(1, 2),
       "0300000400000001"
       "00000002"},
      {"session-5", data_frame(1, "hi", NET_FRAME_FLAG_END),
       "0001000200000001"
       "6869"},
      {"session-6", ping_frame(0),
       "0400000800000000"
       "0123456789abcdef"},
      {"session-7", ping_frame(NET_FRAME_FLAG_ACK),
       "0401000800000000"
       "0123456789abcdef"},
      {"session-8", close_frame(NET_ERR_NONE, 0, "done"),
       "0500000c00000000"
       "00000000"
       "00000000"
       "646f6e65"},
  };
  return kExamples;
}

// A refused frame encodes to 0 bytes and so comes back as an empty vector, which differs from
// every example's hex.
std::vector<unsigned char> encode(const NetFrame& frame) {
  std::vector<unsigned char> out(NET_FRAME_SIZE_MAX);
  const std::size_t n = net_frame_encode(&frame, out.data(), out.size());
  out.resize(n);
  return out;
}

// Decoding starts from the hand-written bytes, not from the encoder's output, so matching mistakes
// in encoder and decoder cannot cancel out.
TEST(NetFrame, ExamplesEncodeAndDecode) {
  for (const Example& ex : examples()) {
    SCOPED_TRACE(ex.name);
    const std::vector<unsigned char> want = from_hex(ex.hex);
    const std::vector<unsigned char> got = encode(ex.frame);
    EXPECT_EQ(hex_of(got.data(), got.size()), ex.hex);
    EXPECT_EQ(net_frame_encoded_sz(&ex.frame), want.size());
    NetFrame back{};
    std::size_t used = 0;
    // The last three outputs are optional, and null is passed for each here. The result is
    // asserted because `back` means nothing unless a frame was decoded.
    ASSERT_EQ(net_frame_decode(want.data(), want.size(), &back, &used, nullptr, nullptr, nullptr),
              1);
    EXPECT_EQ(used, want.size());
    EXPECT_TRUE(same_frame(back, ex.frame));
  }
}

// Every example block of docs/protocol.md: a line "<!-- frame: NAME -->"
// and the hex of the next fenced block, spaces and line ends ignored.
std::map<std::string, std::string> document_examples() {
  // If the file cannot be opened, the loop ends at once and the map stays empty, which the calling
  // test reports.
  std::ifstream in(ZAVU_PROTOCOL_DOC);
  std::map<std::string, std::string> found;
  std::string line;
  std::string name;
  bool in_block = false;
  std::string hex;
  while (std::getline(in, line)) {
    // rfind with position 0 tests only for a prefix. The marker's opening is 12 characters long,
    // so the name starts at 12: in "<!-- frame: ping -->" the " -->" is found at 16, which leaves
    // 4 characters.
    if (line.rfind("<!-- frame: ", 0) == 0) {
      name = line.substr(12, line.find(" -->") - 12);
    } else if (line.rfind("```", 0) == 0 && !name.empty()) {
      // The first fence after a marker opens the block and the second stores it. Clearing the name
      // then makes later fences without a marker count for nothing.
      if (in_block) {
        found[name] = hex;
        name.clear();
        hex.clear();
      }
      in_block = !in_block;
    } else if (in_block) {
      // A '#' starts a remark that runs to the end of the line; without one, find returns npos and
      // the whole line is taken. Only spaces are dropped, so a tab in a block would end up in the
      // hex and fail the comparison.
      for (const char c : line.substr(0, line.find('#'))) {
        if (c != ' ') hex += c;
      }
    }
  }
  return found;
}

// The check runs both ways: each example must be in the document with the encoder's bytes, and
// each block in the document must belong to an example. The hex is compared as text, so the
// document has to use lower case as hex_of does.
TEST(NetFrame, DocumentShowsWhatTheEncoderWrites) {
  const std::map<std::string, std::string> doc = document_examples();
  ASSERT_FALSE(doc.empty()) << "no examples found in " << ZAVU_PROTOCOL_DOC;
  for (const Example& ex : examples()) {
    SCOPED_TRACE(ex.name);
    const auto it = doc.find(ex.name);
    ASSERT_NE(it, doc.end()) << "docs/protocol.md lacks the example";
    const std::vector<unsigned char> got = encode(ex.frame);
    EXPECT_EQ(it->second, hex_of(got.data(), got.size()));
  }
  for (const auto& [name, hex] : doc) {
    bool known = false;
    for (const Example& ex : examples()) known |= name == ex.name;
    EXPECT_TRUE(known) << "docs/protocol.md has an example this test does not check: " << name;
  }
}

TEST(NetFrame, RefusesWhatBreaksARule) {
  struct Case {
    const char* hex;
    std::uint32_t code;
    const char* why;
  };
  // Lengths in the header are judged before the payload arrives: 0x4001 is 16385, and 0x0109 is
  // 265, that is 8 fixed bytes and a reason of 257. Neither row supplies its full payload, yet the
  // answer must be -1 and not a request for more. Note that an OPEN without a name is a size
  // error, while an empty DATA without END is a protocol error.
  const Case cases[] = {
      {"0600000000000000", NET_ERR_PROTOCOL, "type 6 is not defined"},
      {"ff00000000000000", NET_ERR_PROTOCOL, "type 255 is not defined"},
      {"0000400100000001", NET_ERR_FRAME_SIZE, "16385 bytes of payload, refused from the header"},
      {"00000001800000010a", NET_ERR_PROTOCOL, "reserved stream bit"},
      {"0002000100000001"
       "61",
       NET_ERR_PROTOCOL, "DATA flag 0x02 is reserved"},
      {"0000000100000000"
       "61",
       NET_ERR_PROTOCOL, "DATA on stream 0"},
      {"0000000000000001", NET_ERR_PROTOCOL, "empty DATA without END"},
      {"0100000000000001", NET_ERR_FRAME_SIZE, "OPEN without a name"},
      {"0100000200000001"
       "6120",
       NET_ERR_PROTOCOL, "space in a protocol name"},
      {"0100000100000001"
       "80",
       NET_ERR_PROTOCOL, "non-ASCII protocol name"},
      {"0100000100000000"
       "61",
       NET_ERR_PROTOCOL, "OPEN on stream 0"},
      {"0101000100000001"
       "61",
       NET_ERR_PROTOCOL, "OPEN with a flag"},
      {"0200000300000001"
       "000000",
       NET_ERR_FRAME_SIZE, "RESET of 3 bytes"},
      {"0200000400000000"
       "00000000",
       NET_ERR_PROTOCOL, "RESET on stream 0"},
      {"0300000500000000"
       "0000000100",
       NET_ERR_FRAME_SIZE, "WINDOW of 5 bytes"},
      {"0300000400000000"
       "00000000",
       NET_ERR_PROTOCOL, "increment 0"},
      {"0300000400000000"
       "80000000",
       NET_ERR_PROTOCOL, "increment 2^31"},
      {"0400000700000000"
       "00000000000000",
       NET_ERR_FRAME_SIZE, "PING of 7 bytes"},
      {"0400000800000001"
       "0000000000000000",
       NET_ERR_PROTOCOL, "PING on a stream"},
      {"0402000800000000"
       "0000000000000000",
       NET_ERR_PROTOCOL, "PING flag 0x02"},
      {"0500000700000000"
       "00000000000000",
       NET_ERR_FRAME_SIZE, "CLOSE shorter than 8"},
      {"0500010900000000"
       "0000000000000000",
       NET_ERR_FRAME_SIZE, "CLOSE reason of 257 bytes"},
      {"0500000800000000"
       "0000000080000000",
       NET_ERR_PROTOCOL, "last stream with the reserved bit"},
      {"0500000900000000"
       "00000000000000000a",
       NET_ERR_PROTOCOL, "line feed in a reason"},
      {"0500000900000007"
       "000000000000000041",
       NET_ERR_PROTOCOL, "CLOSE on a stream"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    std::vector<unsigned char> in = from_hex(c.hex);
    NetFrame frame{};
    // The type, `used` and `code` start with marker values. On a refusal the decoder must replace
    // the code and set the reason, but leave the frame and `used` as they were.
    frame.type = 0x5a;
    std::size_t used = 77;
    std::uint32_t code = 99;
    const char* reason = nullptr;
    EXPECT_EQ(net_frame_decode(in.data(), in.size(), &frame, &used, nullptr, &code, &reason), -1);
    EXPECT_EQ(code, c.code);
    EXPECT_NE(reason, nullptr);
    EXPECT_EQ(used, 77u) << "used changed on a refusal";
    EXPECT_EQ(frame.type, 0x5a) << "frame changed on a refusal";
  }
}

// Every proper prefix of a valid frame must give 0, meaning incomplete, never -1. A reader can
// thus keep what it has and call again with more bytes.
TEST(NetFrame, CutFramesAskForTheRest) {
  for (const Example& ex : examples()) {
    SCOPED_TRACE(ex.name);
    const std::vector<unsigned char> whole = from_hex(ex.hex);
    for (std::size_t n = 0; n < whole.size(); ++n) {
      // A copy of just n bytes, so that a read beyond the cut leaves the vector's contents instead
      // of quietly finding the rest of the frame. For n = 0 the pointer passed may be null.
      const std::vector<unsigned char> cut(whole.begin(), whole.begin() + static_cast<long>(n));
      NetFrame frame{};
      std::size_t used = 77;
      std::size_t need = 0;
      EXPECT_EQ(net_frame_decode(cut.data(), n, &frame, &used, &need, nullptr, nullptr), 0) << n;
      // Until the header is complete its length field cannot be used, so the decoder asks for the
      // header alone. For the 13-byte "data" example, cuts of 0 to 7 bytes ask for 8 and cuts of 8
      // to 12 ask for 13.
      EXPECT_EQ(need, n < NET_FRAME_HEADER_SZ ? NET_FRAME_HEADER_SZ : whole.size()) << n;
      EXPECT_EQ(used, 77u);
    }
  }
}

TEST(NetFrame, LargestDataFrameAndOneByteMore) {
  std::vector<unsigned char> payload(NET_FRAME_PAYLOAD_MAX, 0xab);
  NetFrame f{};
  f.type = NET_FRAME_DATA;
  f.stream = NET_FRAME_STREAM_MAX;
  f.bytes = payload.data();
  f.bytes_sz = payload.size();
  // The spare byte serves twice: the encoder must not write it, and the decoder, given it as
  // trailing input, must not count it in `used`.
  std::vector<unsigned char> out(NET_FRAME_SIZE_MAX + 1, 0xcc);
  ASSERT_EQ(net_frame_encode(&f, out.data(), out.size()), NET_FRAME_SIZE_MAX);
  EXPECT_EQ(out[NET_FRAME_SIZE_MAX], 0xcc);
  NetFrame back{};
  std::size_t used = 0;
  ASSERT_EQ(net_frame_decode(out.data(), out.size(), &back, &used, nullptr, nullptr, nullptr), 1);
  EXPECT_EQ(used, NET_FRAME_SIZE_MAX);
  EXPECT_EQ(back.stream, NET_FRAME_STREAM_MAX);

  // The buffer has room for this longer frame as well, so the refusal can only come from the
  // payload limit. push_back may move the storage, hence the pointer is taken again below.
  payload.push_back(0xab);
  f.bytes = payload.data();
  f.bytes_sz = payload.size();
  EXPECT_EQ(net_frame_encode(&f, out.data(), out.size()), 0u);
}

// The frame takes 8 bytes of header, 8 of code and last stream, and 14 of reason, 30 in all.
// Capacities 0 to 29 must return 0, while 30 and 31 must return 30.
TEST(NetFrame, EncoderNeedsRoomAndWritesNothingWithout) {
  const NetFrame f = close_frame(NET_ERR_IDLE, 9, "idle for 120 s");
  const std::size_t sz = net_frame_encoded_sz(&f);
  for (std::size_t cap = 0; cap <= sz + 1; ++cap) {
    // Four bytes more than the encoder is told about, to catch writes past the capacity.
    std::vector<unsigned char> out(cap + 4, 0xcc);
    const std::size_t n = net_frame_encode(&f, out.data(), cap);
    EXPECT_EQ(n, cap >= sz ? sz : 0u) << cap;
    // After a refusal n is 0, so the whole buffer is checked and not even a header may have been
    // written. After a success only the bytes behind the frame are.
    for (std::size_t i = n; i < out.size(); ++i) EXPECT_EQ(out[i], 0xcc) << cap << " " << i;
  }
}

// The encoder keeps the decoder's rules, so a caller's mistake shows up as a return of 0 instead
// of as bytes that the other side would answer with an error.
TEST(NetFrame, EncoderRefusesWhatTheDecoderWould) {
  const unsigned char tab[] = {'a', '\t'};
  NetFrame bad_name = open_frame(1, "x");
  bad_name.bytes = tab;
  bad_name.bytes_sz = 2;
  const NetFrame cases[] = {
      data_frame(0, "x", 0),            // DATA on stream 0
      data_frame(1, "", 0),             // empty DATA without END
      data_frame(1, "x", 0x80),         // reserved flag
      data_frame(0x80000000u, "x", 0),  // reserved stream bit
      open_frame(1, ""),                // no protocol name
      bad_name,                         // a tab in the name
      open_frame(1, "a-protocol-name-that-is-longer-than-sixty-four-bytes-which-is-the-limit"),
      window_frame(0, 0),               // increment 0
      window_frame(0, 0x80000000u),     // increment 2^31
      reset_frame(0, 0),                // RESET on stream 0
      close_frame(0, 0x80000000u, ""),  // last stream with the reserved bit
      close_frame(0, 0, "two\nlines"),  // a line feed in the reason
  };
  for (std::size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    // Large enough for any valid frame, so that lack of room cannot be the cause of a 0.
    std::vector<unsigned char> out(NET_FRAME_SIZE_MAX, 0xcc);
    EXPECT_EQ(net_frame_encode(&cases[i], out.data(), out.size()), 0u) << i;
    EXPECT_EQ(out[0], 0xcc) << i;
  }
  // Apart from its type this frame is all zeros; the type alone must be enough for a refusal.
  NetFrame unknown{};
  unknown.type = 6;
  std::vector<unsigned char> out(64);
  EXPECT_EQ(net_frame_encode(&unknown, out.data(), out.size()), 0u);
}

TEST(NetFrame, ErrorNames) {
  EXPECT_STREQ(net_error_name(NET_ERR_NONE), "NONE");
  EXPECT_STREQ(net_error_name(NET_ERR_FLOW_CONTROL), "FLOW_CONTROL");
  EXPECT_STREQ(net_error_name(NET_ERR_CANCEL), "CANCEL");
  // A code without a name still gives a printable string, not null. This line relies on no code
  // being named directly after CANCEL, so adding one there means changing it.
  EXPECT_STREQ(net_error_name(NET_ERR_CANCEL + 1), "UNKNOWN");
}

}  // namespace

namespace {

// The verdicts of tests/net_frame_reference.py, a decoder written in Python
// from docs/protocol.md alone, on frames of every type and their mutations.
TEST(NetFrame, AgreesWithAnIndependentDecoder) {
  // Each record is the input's hex, the expected result and, unless that result is 0, a number. An
  // input of no bytes is written "-", because >> skips white space and cannot read an empty word.
  std::ifstream in(ZAVU_NET_FRAME_VECTORS);
  std::string hex;
  int expected = 0;
  std::size_t cases = 0;
  while (in >> hex >> expected) {
    std::size_t size_or_code = 0;
    // The number is the frame's size for result 1 and the error code for a refusal. An incomplete
    // frame has none, and reading one anyway would run into the next record's hex.
    if (expected != 0) in >> size_or_code;
    SCOPED_TRACE(hex.substr(0, 80));
    const std::vector<unsigned char> bytes =
        hex == "-" ? std::vector<unsigned char>{} : from_hex(hex);
    NetFrame frame{};
    std::size_t used = 0;
    std::uint32_t code = 0;
    const int result =
        net_frame_decode(bytes.data(), bytes.size(), &frame, &used, nullptr, &code, nullptr);
    // Asserted, since the number read above has the meaning that belongs to the expected result.
    ASSERT_EQ(result, expected);
    if (result == 1) {
      ASSERT_EQ(used, size_or_code);
      // Encoding an accepted frame again must give back the very bytes it was decoded from, in a
      // buffer of exactly their size. An input that the decoder accepted but the encoder would
      // write differently fails here.
      std::vector<unsigned char> out(used);
      ASSERT_EQ(net_frame_encode(&frame, out.data(), out.size()), used);
      EXPECT_TRUE(std::equal(out.begin(), out.end(), bytes.begin()));
    } else if (result < 0) {
      EXPECT_EQ(code, size_or_code);
    }
    ++cases;
  }
  // A missing file gives no cases, and a malformed record ends the loop early. Without this
  // minimum either could pass as success.
  EXPECT_GT(cases, 1000u) << "no vectors read from " << ZAVU_NET_FRAME_VECTORS;
}

}  // namespace
