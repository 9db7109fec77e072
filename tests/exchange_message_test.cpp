// The block exchange's messages: the worked examples of docs/protocol.md
// section 11 are what the encoders write and what the decoder reads back;
// refusals name the rule each breaks; every message cut short or grown by a
// byte is refused; the encoders refuse what the decoder would; a decoder
// written in Python from the document alone reads the examples and what the
// encoders write, and refuses the same mutations, as this one does.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "hex.h"
#include "repo_fixture.h"
#include "run_process.h"
#include "zavu/exchange/message.h"

namespace {

// The raw CIDs (version 1, codec 0x55, SHA2-256) of "hello" and "world".
CidBinary cid_of(const std::string& hex) {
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

// A message as tests/exchange_message_reference.py describes it: its type
// and fields, every CID and block in hex; "refused" when the bytes are not
// exactly one message the decoder accepts.
std::string described(const std::vector<unsigned char>& message) {
  ExchangeMessage msg{};
  if (!refusal_of(message, &msg).empty()) return "refused";
  const auto cid_hex = [](const CidBinary& cid) { return hex_of(cid.bytes, cid.sz); };
  std::string text;
  switch (msg.type) {
    case EXCHANGE_WANTLIST:
      text = "WANTLIST full=" + std::to_string(msg.list_flags & EXCHANGE_LIST_FULL) +
             " entries=" + std::to_string(msg.entry_cnt);
      for (std::size_t i = 0; i < msg.entry_cnt; ++i) {
        ExchangeWant w{};
        if (exchange_wantlist_entry(&msg, i, &w) == 0) return "(entry " + std::to_string(i) + "?)";
        text += " ";
        text += std::to_string(w.flags);
        text += "/";
        text += std::to_string(w.priority);
        text += "/";
        text += cid_hex(w.cid);
      }
      return text;
    case EXCHANGE_HAVE:
    case EXCHANGE_DONT_HAVE:
      text = msg.type == EXCHANGE_HAVE ? "HAVE " : "DONT_HAVE ";
      text += cid_hex(msg.cid);
      return text;
    case EXCHANGE_BLOCK:
      text = "BLOCK ";
      text += cid_hex(msg.cid);
      text += " ";
      text += std::to_string(msg.block_sz);
      text += " ";
      text += msg.block_sz > 0 ? hex_of(msg.block, msg.block_sz) : "";
      return text;
    default:
      return "(type " + std::to_string(msg.type) + "?)";
  }
}

// The message with its length prefix set to the bytes after it.
std::vector<unsigned char> with_length_prefix(std::vector<unsigned char> m) {
  const std::size_t length = m.size() - EXCHANGE_LENGTH_SZ;
  for (std::size_t i = 0; i < EXCHANGE_LENGTH_SZ; ++i) {
    m[i] = static_cast<unsigned char>(length >> (8 * (EXCHANGE_LENGTH_SZ - 1 - i)));
  }
  return m;
}

// Messages the encoders write, over CIDs of several versions, codecs and
// hash functions.
std::vector<std::vector<unsigned char>> encoded_messages() {
  const std::vector<CidBinary> cids = {
      kHello,
      kWorld,
      cid_of("1220" + std::string(64, 'a')),       // version 0
      cid_of("01701340" + std::string(128, '5')),  // protobuf, SHA2-512
      cid_of("01550005" + hex_of(reinterpret_cast<const unsigned char*>("hello"), 5)),  // identity
      cid_of("01a9021220" + std::string(64, '0')),  // a two-byte codec
  };
  std::vector<std::string> hexes;
  for (const CidBinary& cid : cids) {
    hexes.push_back(presence_hex(EXCHANGE_HAVE, cid));
    hexes.push_back(presence_hex(EXCHANGE_DONT_HAVE, cid));
    hexes.push_back(block_hex(cid, ""));
    hexes.push_back(block_hex(cid, "some bytes"));
    hexes.push_back(wantlist_hex(0, {want(cid, 0, EXCHANGE_ENTRY_CANCEL)}));
  }
  std::vector<ExchangeWant> every_kind;
  const std::uint32_t priorities[] = {0, 1, 0x7fffffff, 0xffffffff, 300};
  for (std::uint8_t flags = 0; flags < 8; ++flags) {
    if ((flags & EXCHANGE_ENTRY_CANCEL) != 0 && flags != EXCHANGE_ENTRY_CANCEL) continue;
    for (std::size_t i = 0; i < cids.size(); ++i) {
      every_kind.push_back(
          want(cids[i], flags == EXCHANGE_ENTRY_CANCEL ? 0 : priorities[(flags + i) % 5], flags));
    }
  }
  hexes.push_back(wantlist_hex(0, every_kind));
  hexes.push_back(wantlist_hex(EXCHANGE_LIST_FULL, every_kind));
  hexes.push_back(wantlist_hex(EXCHANGE_LIST_FULL, {}));
  hexes.push_back(wantlist_hex(
      0, std::vector<ExchangeWant>(EXCHANGE_WANTLIST_ENTRIES_MAX, want(kWorld, 7, 0))));
  std::vector<std::vector<unsigned char>> messages;
  for (const std::string& hex : hexes) {
    EXPECT_NE(hex, "(refused)");
    if (hex != "(refused)") messages.push_back(from_hex(hex));
  }
  // The largest block.
  std::vector<unsigned char> big(EXCHANGE_LENGTH_SZ + 2 + CID_BINARY_MAX + EXCHANGE_BLOCK_MAX);
  const std::size_t head =
      exchange_block_header_encode(&kHello, EXCHANGE_BLOCK_MAX, big.data(), big.size());
  EXPECT_GT(head, 0u);
  big.resize(head + EXCHANGE_BLOCK_MAX, 0x5a);
  messages.push_back(big);
  return messages;
}

// A WANTLIST of one entry more than the most, as an encoder of no limit
// would write it.
std::vector<unsigned char> wantlist_over_the_limit() {
  const std::vector<ExchangeWant> wants(EXCHANGE_WANTLIST_ENTRIES_MAX, want(kWorld, 7, 0));
  std::vector<unsigned char> list = from_hex(wantlist_hex(0, wants));
  const std::size_t entry_sz = 1 + 4 + 1 + kWorld.sz;
  list.insert(list.end(), list.end() - static_cast<std::ptrdiff_t>(entry_sz), list.end());
  const std::size_t count = EXCHANGE_WANTLIST_ENTRIES_MAX + 1;
  list[EXCHANGE_LENGTH_SZ + 2] = static_cast<unsigned char>(count >> 8);
  list[EXCHANGE_LENGTH_SZ + 3] = static_cast<unsigned char>(count);
  return with_length_prefix(list);
}

// A BLOCK of one byte more than the largest, its length prefix following.
std::vector<unsigned char> block_over_the_limit() {
  std::vector<unsigned char> big(EXCHANGE_LENGTH_SZ + 2 + CID_BINARY_MAX + EXCHANGE_BLOCK_MAX);
  const std::size_t head =
      exchange_block_header_encode(&kHello, EXCHANGE_BLOCK_MAX, big.data(), big.size());
  big.resize(head + EXCHANGE_BLOCK_MAX + 1, 0x5a);
  return with_length_prefix(big);
}

// Each message changed in every byte (one of its low bits or its high bit
// flipped, 0x00, 0xff), cut short
// and grown by a byte (with the prefix kept and with it following), so that
// every rule is met and broken.
std::vector<std::vector<unsigned char>> mutations(const std::vector<unsigned char>& message) {
  std::vector<std::vector<unsigned char>> out;
  const std::size_t changed = std::min<std::size_t>(message.size(), 200);
  for (std::size_t at = 0; at < changed; ++at) {
    for (const int how : {0x01, 0x02, 0x04, 0x08, 0x80, -1, -2}) {
      std::vector<unsigned char> m = message;
      m[at] = how == -1 ? 0x00 : how == -2 ? 0xff : static_cast<unsigned char>(m[at] ^ how);
      if (m != message) out.push_back(m);
    }
  }
  std::vector<unsigned char> cut(message.begin(), message.end() - 1);
  out.push_back(cut);
  out.push_back(with_length_prefix(cut));
  std::vector<unsigned char> grown = message;
  grown.push_back(0x00);
  out.push_back(grown);
  out.push_back(with_length_prefix(grown));
  return out;
}

TEST(ExchangeMessage, AnIndependentDecoderFromTheDocumentAgrees) {
  TempDir dir;
  std::vector<std::vector<unsigned char>> cases;
  std::vector<bool> encoded;  // per case: as an encoder wrote it
  for (const std::vector<unsigned char>& message : encoded_messages()) {
    cases.push_back(message);
    encoded.push_back(true);
    if (message.size() < 4096) {
      for (std::vector<unsigned char>& m : mutations(message)) {
        cases.push_back(std::move(m));
        encoded.push_back(false);
      }
    }
  }
  cases.push_back({});
  encoded.push_back(false);
  cases.push_back(block_over_the_limit());
  encoded.push_back(false);
  cases.push_back(wantlist_over_the_limit());
  encoded.push_back(false);
  // CIDs at the edges of what the document allows, in a HAVE: a digest of
  // 140 bytes (a CID of 145), version 0's multihash, the same behind a
  // version 1 prefix, an empty digest, a codec of 10 varint bytes (2^63) and
  // of 9 (2^63 - 1).
  const std::pair<const char*, std::string> edges[] = {
      {"0155008c01", std::string(280, '7')},
      {"1220", std::string(64, 'b')},
      {"011220", std::string(64, 'b')},
      {"01550000", ""},
      {"01808080808080808080011220", std::string(64, 'c')},
      {"01ffffffffffffffff7f1220", std::string(64, 'c')},
  };
  for (const auto& [head, digest] : edges) {
    std::string cid = head;
    cid += digest;
    const auto sz = static_cast<unsigned char>(cid.size() / 2);
    std::string message = "0000000002";
    message += hex_of(&sz, 1);
    message += cid;
    cases.push_back(with_length_prefix(from_hex(message)));
    encoded.push_back(false);
  }
  std::string lines;
  for (const std::vector<unsigned char>& c : cases) {
    lines += c.empty() ? "-" : hex_of(c.data(), c.size());
    lines += "\n";
  }
  ASSERT_TRUE(write_file(dir / "cases", lines));
  const ProcessResult python = run_process(
      {ZAVU_PYTHON, ZAVU_EXCHANGE_REFERENCE, ZAVU_PROTOCOL_DOC, dir / "cases", dir / "verdicts"});
  ASSERT_EQ(python.exit_status, 0) << python.err;
  const std::string verdicts = read_file(dir / "verdicts").value_or("");
  std::vector<std::string> said;
  for (std::size_t at = 0; at < verdicts.size();) {
    const std::size_t end = verdicts.find('\n', at);
    said.push_back(verdicts.substr(at, end - at));
    at = end == std::string::npos ? verdicts.size() : end + 1;
  }
  // First the document's examples, each read as this decoder reads it.
  const std::map<std::string, std::string> examples = document_examples();
  ASSERT_EQ(said.size(), examples.size() + cases.size());
  std::size_t line = 0;
  std::map<std::string, std::string> read;
  for (; line < examples.size(); ++line) {
    const std::size_t space = said[line].find(' ', 8);
    ASSERT_EQ(said[line].substr(0, 8), "example ");
    read[said[line].substr(8, space - 8)] = said[line].substr(space + 1);
  }
  for (const auto& [name, hex] : examples) {
    EXPECT_EQ(read[name], described(from_hex(hex))) << name;
    EXPECT_NE(read[name], "refused") << name;
  }
  // Then every case: the same message, or both refuse it.
  std::size_t accepted = 0;
  for (std::size_t i = 0; i < cases.size(); ++i, ++line) {
    const std::string mine = described(cases[i]);
    EXPECT_EQ(said[line].substr(0, 300), mine.substr(0, 300))
        << "case " << i << ": "
        << hex_of(cases[i].data(), std::min<std::size_t>(cases[i].size(), 200));
    if (encoded[i]) {
      EXPECT_NE(mine, "refused") << "an encoded message is refused: case " << i;
    }
    accepted += mine != "refused" ? 1 : 0;
  }
  // Both kinds of verdict are there to agree on.
  EXPECT_GT(accepted,
            2 * static_cast<std::size_t>(std::count(encoded.begin(), encoded.end(), true)));
  EXPECT_GT(cases.size() - accepted, 1000u);
}

}  // namespace
