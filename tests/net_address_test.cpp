// Peer addresses and CIDR filters: the texts read and refused, with a reason
// per row, the text written back, and which addresses a filter covers.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cstring>
#include <string>

#include "zavu/net/address.h"

namespace {

// A peer id of the default bootstrap list (a SHA2-256 multihash in Base58).
constexpr const char* kId = "QmbZYMdjuV8BTe5s5NVY4cxFGH9o7sZqLzNdMEetYkMkrn";

// Each text is parsed, checked field by field and formatted again. The last step compares strings,
// so every row must already be in the exact form the formatter writes.
TEST(NetAddress, ReadsAndWritesBackEveryForm) {
  const std::string with_id = std::string("/ip4/10.1.2.3/tcp/4001/zavu/") + kId;
  struct Case {
    std::string text;
    int family;
    unsigned port;
    bool has_id;
  };
  // Ports 0 and 65535 are the two ends of the accepted range, and each family appears with and
  // without a peer id.
  const Case cases[] = {
      {"/ip4/127.0.0.1/tcp/0", AF_INET, 0, false},
      {"/ip4/0.0.0.0/tcp/65535", AF_INET, 65535, false},
      {with_id, AF_INET, 4001, true},
      {"/ip6/::/tcp/4001", AF_INET6, 4001, false},
      {"/ip6/fd00::1/tcp/7/zavu/" + std::string(kId), AF_INET6, 7, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    NetAddress a{};
    OsError err{};
    ASSERT_EQ(net_address_parse(c.text.c_str(), &a, &err), 1) << err.message;
    EXPECT_EQ(a.family, c.family);
    EXPECT_EQ(a.port, c.port);
    // An address without an id holds an empty string, not a null pointer: EXPECT_STREQ treats the
    // two as different.
    EXPECT_STREQ(a.peer_id, c.has_id ? kId : "");
    char out[NET_ADDRESS_TEXT_SIZE] = {};
    ASSERT_EQ(net_address_format(&a, out, sizeof out), 1);
    EXPECT_EQ(std::string(out), c.text);
    // Room for exactly the text and its NUL, and one byte less.
    std::string exact(c.text.size() + 1, 'x');
    EXPECT_EQ(net_address_format(&a, exact.data(), exact.size()), 1);
    std::string tight(c.text.size(), 'x');
    EXPECT_EQ(net_address_format(&a, tight.data(), tight.size()), 0);
    // A buffer that is too small stays untouched, so a caller never finds a truncated address in
    // it.
    EXPECT_EQ(tight, std::string(c.text.size(), 'x'));
  }
}

TEST(NetAddress, RefusesEverythingElse) {
  const std::string id(kId);
  struct Case {
    std::string text;
    const char* why;
  };
  // The id has 46 characters. Dropping the first leaves 45. Replacing the last with "0" keeps the
  // length but uses a character Base58 lacks. Replacing the first with "1" keeps both length and
  // alphabet valid, so only a check of the decoded multihash can refuse it.
  const Case cases[] = {
      {"", "empty"},
      {"ip4/1.2.3.4/tcp/1", "no leading slash"},
      {"/ip4/1.2.3.4", "no port"},
      {"/ip4/1.2.3.4/udp/1", "not TCP"},
      {"/ip4/1.2.3.4/tcp/65536", "port above 65535"},
      {"/ip4/1.2.3.4/tcp/-1", "negative port"},
      {"/ip4/1.2.3.4/tcp/", "empty port"},
      {"/ip4/localhost/tcp/1", "a name, not an address"},
      {"/ip4/::1/tcp/1", "IPv6 under ip4"},
      {"/ip6/1.2.3.4/tcp/1", "IPv4 under ip6"},
      {"/dns/example/tcp/1", "another protocol"},
      {"/ip4/1.2.3.4/tcp/1/zavu", "zavu without an id"},
      {"/ip4/1.2.3.4/tcp/1/zavu/" + id.substr(1), "a peer id one character short"},
      {"/ip4/1.2.3.4/tcp/1/zavu/" + id.substr(0, 45) + "0", "a character outside Base58"},
      {"/ip4/1.2.3.4/tcp/1/zavu/1" + id.substr(1), "not a SHA2-256 multihash"},
      {"/ip4/1.2.3.4/tcp/1/p2p/" + id, "another name for the id part"},
      {"/ip4/1.2.3.4/tcp/1/zavu/" + id + "/x", "something after the id"},
      {"/ip4/1.2.3.4/tcp/1/" + std::string(300, 'a'), "longer than 256 characters"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    NetAddress a{};
    // A marker value: a parser that filled the output before finding the mistake would overwrite
    // it.
    a.port = 777;
    OsError err{};
    EXPECT_EQ(net_address_parse(c.text.c_str(), &a, &err), 0) << c.text;
    EXPECT_EQ(a.port, 777) << "the output changed on a refusal";
    EXPECT_NE(err.message[0], '\0');
  }
  // Null for the text and for both outputs is a plain refusal and must not crash.
  EXPECT_EQ(net_address_parse(nullptr, nullptr, nullptr), 0);
}

TEST(NetFilter, CoversWhatItsMaskSays) {
  struct Case {
    const char* filter;
    const char* address;
    int match;
  };
  const Case cases[] = {
      {"/ip4/10.0.0.0/ipcidr/8", "/ip4/10.255.1.2/tcp/1", 1},
      {"/ip4/10.0.0.0/ipcidr/8", "/ip4/11.0.0.1/tcp/1", 0},
      {"/ip4/192.168.1.77/ipcidr/24", "/ip4/192.168.1.1/tcp/1", 1},  // host bits ignored
      {"/ip4/192.168.1.0/ipcidr/23", "/ip4/192.168.0.200/tcp/1", 1},
      {"/ip4/192.168.2.0/ipcidr/23", "/ip4/192.168.1.200/tcp/1", 0},
      {"/ip4/1.2.3.4/ipcidr/32", "/ip4/1.2.3.4/tcp/1", 1},
      {"/ip4/1.2.3.4/ipcidr/32", "/ip4/1.2.3.5/tcp/1", 0},
      {"/ip4/0.0.0.0/ipcidr/0", "/ip4/8.8.8.8/tcp/1", 1},
      {"/ip4/0.0.0.0/ipcidr/0", "/ip6/::1/tcp/1", 0},                 // another family
      {"/ip4/127.0.0.0/ipcidr/8", "/ip6/::ffff:127.0.0.1/tcp/1", 1},  // mapped IPv4
      {"/ip6/fe80::/ipcidr/10", "/ip6/febf::1/tcp/1", 1},
      {"/ip6/fe80::/ipcidr/10", "/ip6/fec0::1/tcp/1", 0},
      {"/ip6/::1/ipcidr/128", "/ip6/::1/tcp/1", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.filter) + " " + c.address);
    NetFilter f{};
    NetAddress a{};
    OsError err{};
    // Both parses are asserted, since a match on a half-filled filter or address would prove
    // nothing.
    ASSERT_EQ(net_filter_parse(c.filter, &f, &err), 1) << err.message;
    ASSERT_EQ(net_address_parse(c.address, &a, &err), 1) << err.message;
    EXPECT_EQ(net_filter_match(&f, &a), c.match);
  }
  const char* const refused[] = {
      "/ip4/10.0.0.0/ipcidr/33",
      "/ip6/::/ipcidr/129",
      "/ip4/10.0.0.0/ipcidr/",
      "/ip4/10.0.0.0/ipcidr/x",
      "/ip4/10.0.0.0/tcp/8",
      "/ip4/10.0.0.0",
      "10.0.0.0/8",
      "/ip4/10.0.0/ipcidr/8",
  };
  for (const char* text : refused) {
    NetFilter f{};
    // None of the texts contains 99, so a prefix length stored before the refusal shows up.
    f.prefix_bits = 99;
    OsError err{};
    EXPECT_EQ(net_filter_parse(text, &f, &err), 0) << text;
    EXPECT_EQ(f.prefix_bits, 99u) << text;
  }
}

}  // namespace
