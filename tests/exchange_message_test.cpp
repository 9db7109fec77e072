// The block exchange's messages: the worked examples of docs/protocol.md
// section 11 are what the encoders write and what the decoder reads back;
// refusals name the rule each breaks; every message cut short or grown by a
// byte is refused; the encoders refuse what the decoder would.

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "hex.h"
#include "zavu/exchange/message.h"

namespace {

// The raw CIDs (version 1, codec 0x55, SHA2-256) of "hello" and "world".
CidBinary cid_of(const char* hex) {
  const std::vector<unsigned char> bytes = from_hex(hex);
  CidBinary cid{};
  std::memcpy(cid.bytes, bytes.data(), bytes.size());
  cid.sz = bytes.size();
  return cid;
}
const CidBinary kHello =
    cid_of("015512202cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824");
const CidBinary kWorld =
    cid_of("01551220486ea46224d1bb4fb680f34f7c9ad96a8f24ec88be73ea8e5a6c65260e9cb8a7");

ExchangeWant want(const CidBinary& cid, std::uint32_t priority, std::uint8_t flags) {
  ExchangeWant w{};
  w.cid = cid;
  w.priority = priority;
  w.flags = flags;
  return w;
}

std::string wantlist_hex(std::uint8_t flags, const std::vector<ExchangeWant>& wants) {
  std::vector<unsigned char> out(exchange_wantlist_encoded_sz(wants.data(), wants.size()));
  const std::size_t n =
      exchange_wantlist_encode(flags, wants.data(), wants.size(), out.data(), out.size());
  return n == out.size() ? hex_of(out.data(), n) : "(refused)";
}

std::string presence_hex(std::uint8_t type, const CidBinary& cid) {
  unsigned char out[EXCHANGE_LENGTH_SZ + 2 + CID_BINARY_MAX];
  const std::size_t n = exchange_presence_encode(type, &cid, out, sizeof out);
  return n > 0 ? hex_of(out, n) : "(refused)";
}

std::string block_hex(const CidBinary& cid, const char* bytes) {
  unsigned char out[EXCHANGE_LENGTH_SZ + 2 + CID_BINARY_MAX];
  const std::size_t n = exchange_block_header_encode(&cid, std::strlen(bytes), out, sizeof out);
  return n > 0 ? hex_of(out, n) +
                     hex_of(reinterpret_cast<const unsigned char*>(bytes), std::strlen(bytes))
               : "(refused)";
}

// What each example of the document is, built with the encoders.
std::map<std::string, std::string> encoded_examples() {
  return {
      {"wantlist",
       wantlist_hex(0,
                    {want(kHello, 10, EXCHANGE_ENTRY_SEND_DONT_HAVE),
                     want(kWorld, 5, EXCHANGE_ENTRY_HAVE_ONLY | EXCHANGE_ENTRY_SEND_DONT_HAVE)})},
      {"wantlist-cancel", wantlist_hex(0, {want(kHello, 0, EXCHANGE_ENTRY_CANCEL)})},
      {"wantlist-full-empty", wantlist_hex(EXCHANGE_LIST_FULL, {})},
      {"have", presence_hex(EXCHANGE_HAVE, kHello)},
      {"dont-have", presence_hex(EXCHANGE_DONT_HAVE, kWorld)},
      {"block", block_hex(kHello, "hello")},
  };
}

// Every example of section 11: a line "<!-- exchange: NAME -->" and the hex
// of the next fenced block, spaces and comments left out.
std::map<std::string, std::string> document_examples() {
  std::ifstream in(ZAVU_PROTOCOL_DOC);
  std::map<std::string, std::string> found;
  std::string line;
  std::string name;
  std::string hex;
  bool in_block = false;
  while (std::getline(in, line)) {
    if (line.rfind("<!-- exchange: ", 0) == 0) {
      name = line.substr(15, line.find(" -->") - 15);
    } else if (line.rfind("```", 0) == 0 && !name.empty()) {
      if (in_block) {
        found[name] = hex;
        name.clear();
        hex.clear();
      }
      in_block = !in_block;
    } else if (in_block) {
      for (const char c : line.substr(0, line.find('#'))) {
        if (c != ' ') hex += c;
      }
    }
  }
  return found;
}

// Decodes a whole message with its length prefix; "" when accepted, else
// the reason.
std::string refusal_of(const std::vector<unsigned char>& message, ExchangeMessage* msg) {
  if (message.size() < EXCHANGE_LENGTH_SZ) return "shorter than the prefix";
  std::size_t length = 0;
  if (exchange_message_length(message.data(), &length) == 0) return "length out of range";
  if (length != message.size() - EXCHANGE_LENGTH_SZ) return "length is not the body's";
  const char* reason = nullptr;
  if (exchange_message_decode(message.data() + EXCHANGE_LENGTH_SZ, length, msg, &reason) == 0) {
    return reason != nullptr ? reason : "(no reason)";
  }
  return "";
}

TEST(ExchangeMessage, DocumentShowsWhatTheEncodersWrite) {
  const std::map<std::string, std::string> doc = document_examples();
  const std::map<std::string, std::string> encoded = encoded_examples();
  ASSERT_EQ(doc.size(), encoded.size()) << "examples in " << ZAVU_PROTOCOL_DOC;
  for (const auto& [name, hex] : encoded) {
    SCOPED_TRACE(name);
    const auto it = doc.find(name);
    ASSERT_NE(it, doc.end()) << "docs/protocol.md lacks the example";
    EXPECT_EQ(it->second, hex);
    ExchangeMessage msg{};
    EXPECT_EQ(refusal_of(from_hex(it->second), &msg), "");
  }
}

TEST(ExchangeMessage, DecodedFieldsAreTheEncodedOnes) {
  const std::vector<unsigned char> list = from_hex(encoded_examples()["wantlist"]);
  ExchangeMessage msg{};
  ASSERT_EQ(refusal_of(list, &msg), "");
  EXPECT_EQ(msg.type, EXCHANGE_WANTLIST);
  EXPECT_EQ(msg.list_flags, 0);
  ASSERT_EQ(msg.entry_cnt, 2u);
  ExchangeWant w{};
  ASSERT_EQ(exchange_wantlist_entry(&msg, 1, &w), 1);
  EXPECT_EQ(cid_binary_equal(&w.cid, &kWorld), 1);
  EXPECT_EQ(w.priority, 5u);
  EXPECT_EQ(w.flags, EXCHANGE_ENTRY_HAVE_ONLY | EXCHANGE_ENTRY_SEND_DONT_HAVE);
  ASSERT_EQ(exchange_wantlist_entry(&msg, 0, &w), 1);
  EXPECT_EQ(cid_binary_equal(&w.cid, &kHello), 1);
  EXPECT_EQ(w.priority, 10u);
  EXPECT_EQ(exchange_wantlist_entry(&msg, 2, &w), 0);

  // The decoded block points into the bytes decoded: they must outlive it.
  const std::vector<unsigned char> block = from_hex(encoded_examples()["block"]);
  ASSERT_EQ(refusal_of(block, &msg), "");
  EXPECT_EQ(msg.type, EXCHANGE_BLOCK);
  EXPECT_EQ(cid_binary_equal(&msg.cid, &kHello), 1);
  ASSERT_EQ(msg.block_sz, 5u);
  EXPECT_EQ(std::memcmp(msg.block, "hello", 5), 0);
}

TEST(ExchangeMessage, RefusalsNameTheRule) {
  const std::string hello = "24" + hex_of(kHello.bytes, kHello.sz);
  struct Case {
    const char* what;
    std::string hex;
    const char* reason;
  };
  const std::vector<Case> cases = {
      {"zero length", "00000000", "length out of range"},
      {"length over the limit",
       "00100098"
       "04",
       "length out of range"},
      {"unknown type", "0000000105", "an unknown message type"},
      {"reserved list flag", "0000000401020000", "a reserved WANTLIST flag set"},
      {"empty partial list", "0000000401000000", "an empty WANTLIST that is not FULL"},
      {"too many entries", "0000000401010401", "too many WANTLIST entries"},
      {"entry cut short", "0000000901000001040000000a", "the body ends inside an entry"},
      {"reserved entry flag",
       "0000002e0100000108000000"
       "00" +
           hello,
       "a reserved entry flag set"},
      {"cancel with a priority",
       "0000002e0100000101000000"
       "01" +
           hello,
       "a CANCEL with other flags or a priority"},
      {"cancel with HAVE_ONLY",
       "0000002e0100000103000000"
       "00" +
           hello,
       "a CANCEL with other flags or a priority"},
      {"bytes after the entries",
       "0000002f0100000104000000"
       "01" +
           hello + "00",
       "bytes after the last entry"},
      {"CID length 0", "000000020200", "a CID length out of range"},
      {"CID length 150", "000000020296", "a CID length out of range"},
      {"CID cut short", "00000003022401", "the body ends inside a CID"},
      {"malformed CID", "00000006020401551220", "a malformed CID"},
      {"bytes after a HAVE's CID", "0000002703" + hello + "00", "bytes after the CID"},
      {"BLOCK without a CID", "0000000104", "the body ends before a CID's length"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ExchangeMessage msg{};
    msg.type = 0xee;
    EXPECT_EQ(refusal_of(from_hex(c.hex), &msg), c.reason);
    EXPECT_EQ(msg.type, 0xee) << "a refusal filled the message";
  }
}

TEST(ExchangeMessage, EveryExampleCutOrGrownIsRefused) {
  for (const auto& [name, hex] : encoded_examples()) {
    SCOPED_TRACE(name);
    const std::vector<unsigned char> whole = from_hex(hex);
    std::size_t length = 0;
    ASSERT_EQ(exchange_message_length(whole.data(), &length), 1);
    // The body alone, shorter by one byte or more, or with a byte more.
    for (std::size_t sz = 1; sz < length; ++sz) {
      ExchangeMessage msg{};
      if (name == "block" && sz >= length - 5) continue;  // a shorter block is another block
      EXPECT_EQ(exchange_message_decode(whole.data() + EXCHANGE_LENGTH_SZ, sz, &msg, nullptr), 0)
          << sz;
    }
    std::vector<unsigned char> grown(whole.begin() + EXCHANGE_LENGTH_SZ, whole.end());
    grown.push_back(0);
    ExchangeMessage msg{};
    EXPECT_EQ(exchange_message_decode(grown.data(), grown.size(), &msg, nullptr),
              name == "block" ? 1 : 0);
  }
}

TEST(ExchangeMessage, EncodersRefuseWhatTheDecoderWould) {
  unsigned char out[4096];
  const ExchangeWant cancel_with_priority = want(kHello, 3, EXCHANGE_ENTRY_CANCEL);
  const ExchangeWant reserved = want(kHello, 3, 0x08);
  CidBinary bad = kHello;
  bad.sz = 5;
  const ExchangeWant bad_cid = want(bad, 3, 0);
  EXPECT_EQ(exchange_wantlist_encode(0, &cancel_with_priority, 1, out, sizeof out), 0u);
  EXPECT_EQ(exchange_wantlist_encode(0, &reserved, 1, out, sizeof out), 0u);
  EXPECT_EQ(exchange_wantlist_encode(0, &bad_cid, 1, out, sizeof out), 0u);
  EXPECT_EQ(exchange_wantlist_encode(0, nullptr, 0, out, sizeof out), 0u);
  EXPECT_EQ(exchange_wantlist_encode(0x02, nullptr, 0, out, sizeof out), 0u);
  std::vector<ExchangeWant> many(EXCHANGE_WANTLIST_ENTRIES_MAX + 1, want(kHello, 1, 0));
  std::vector<unsigned char> big(exchange_wantlist_encoded_sz(many.data(), many.size()));
  EXPECT_EQ(exchange_wantlist_encode(0, many.data(), many.size(), big.data(), big.size()), 0u);
  EXPECT_EQ(exchange_wantlist_encode(0, many.data(), many.size() - 1, big.data(), big.size()),
            big.size() - 6 - kHello.sz);
  EXPECT_EQ(exchange_presence_encode(EXCHANGE_BLOCK, &kHello, out, sizeof out), 0u);
  EXPECT_EQ(exchange_presence_encode(EXCHANGE_HAVE, &bad, out, sizeof out), 0u);
  EXPECT_EQ(exchange_block_header_encode(&kHello, EXCHANGE_BLOCK_MAX + 1, out, sizeof out), 0u);
  // Too little room: refused, nothing written.
  std::memset(out, 0xa5, sizeof out);
  EXPECT_EQ(exchange_presence_encode(EXCHANGE_HAVE, &kHello, out, 6 + kHello.sz - 1), 0u);
  EXPECT_EQ(out[0], 0xa5);
  const ExchangeWant one = want(kHello, 1, 0);
  EXPECT_EQ(exchange_wantlist_encode(0, &one, 1, out, 8 + 6 + kHello.sz - 1), 0u);
  EXPECT_EQ(out[0], 0xa5);
}

}  // namespace
