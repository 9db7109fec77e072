// The gateway over content held in memory: its HTTP rules one by one, then
// the server through a socket, as an HTTP client sees it. Sections of RFC
// 9110 (HTTP semantics) and RFC 9111 (caching) are named where a behaviour
// comes from them.

#include "zavu/gateway/gateway.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "gateway/http_rules.h"
#include "gateway/origin_rules.h"
#include "gateway_fake_content.h"
#include "http_client.h"
#include "zavu/os/utf8.h"
#include "zavu/repo/config/gateway.h"

namespace {

// ----- The rules without a connection -----

TEST(GatewayRulesTest, PercentDecoding) {
  // One row of the table: the escaped text, whether decoding must succeed, and the bytes expected.
  // `decoded` is a `std::string` and not a C string because one row expects a single NUL byte,
  // which a C string could not tell from an empty result.
  struct Case {
    const char* text;
    bool ok;
    std::string decoded;
    const char* why;
  };
  // The good rows fix what the decoder leaves alone as well as what it changes: "%e2%9c%93" turns
  // nine characters into the three bytes E2 9C 93, while "a+b" comes back as it went in. The bad
  // rows cover an escape that ends too early at both possible places, after the '%' and after its
  // first digit, and a wrong digit in either position.
  const Case cases[] = {
      {"plain", true, "plain", "no escapes"},
      {"a%20b", true, "a b", "a space"},
      {"%2f%2F", true, "//", "either case of hex digits"},
      {"%00", true, std::string(1, '\0'), "a NUL decodes (the path rules refuse it)"},
      {"a+b", true, "a+b", "'+' is not a space in a path"},
      {"%e2%9c%93", true, "\xe2\x9c\x93", "UTF-8 bytes"},
      {"%", false, "", "a lone '%'"},
      {"%2", false, "", "one digit, then the end"},
      {"%zz", false, "", "no hexadecimal digits"},
      {"%2g", false, "", "a second digit that is not hexadecimal"},
      {"abc%", false, "", "a '%' at the end"},
  };
  for (const Case& c : cases) {
    std::string out;
    EXPECT_EQ(gateway_percent_decode(c.text, &out), c.ok) << c.why;
    // The output is compared only when decoding succeeds, so what a refused text leaves in `out`
    // is not part of the contract and a caller must look at the return value first.
    if (c.ok) {
      EXPECT_EQ(out, c.decoded) << c.why;
    }
  }
}

TEST(GatewayRulesTest, RequestPaths) {
  // A row gives a request path and the parts it must split into. `cid`, `names` and `slash` count
  // only for `GatewayRoute::content`; in the other rows they are fillers that the loop never
  // compares.
  struct Case {
    const char* path;
    GatewayRoute route;
    const char* cid;
    std::vector<std::string> names;
    // Whether the path ended in '/'. The server tests depend on this distinction: a directory
    // without the slash is answered with a redirect, and a file with it is an error.
    bool slash;
    const char* why;
  };
  // "Qm1" is not a valid CID, yet these rows expect `content`: the parser cuts the path up and
  // leaves the CID's validity to a later step. The checks on names must see the decoded text,
  // since "%2e%2e" has to be refused like "..", and "a%2fb" has to be refused and not read as the
  // two names "a" and "b".
  const Case cases[] = {
      {"/", GatewayRoute::root, "", {}, false, "the root"},
      {"/zavu/Qm1", GatewayRoute::content, "Qm1", {}, false, "a bare CID"},
      {"/zavu/Qm1/", GatewayRoute::content, "Qm1", {}, true, "a CID with its slash"},
      {"/zavu/Qm1/a/b.txt", GatewayRoute::content, "Qm1", {"a", "b.txt"}, false, "a path"},
      {"/zavu/Qm1/a%20b/", GatewayRoute::content, "Qm1", {"a b"}, true, "an escaped name"},
      {"/zavu/Qm1/%C3%BC", GatewayRoute::content, "Qm1", {"\xc3\xbc"}, false, "UTF-8"},
      {"/zavu", GatewayRoute::bad, "", {}, false, "no CID"},
      {"/zavu/", GatewayRoute::bad, "", {}, false, "no CID after the slash"},
      {"/zavu//a", GatewayRoute::bad, "", {}, false, "an empty CID"},
      {"/zavu/Qm1//a", GatewayRoute::bad, "", {}, false, "an empty name"},
      {"/zavu/Qm1/./a", GatewayRoute::bad, "", {}, false, "a '.' name"},
      {"/zavu/Qm1/..", GatewayRoute::bad, "", {}, false, "a '..' name"},
      {"/zavu/Qm1/%2e%2e", GatewayRoute::bad, "", {}, false, "an escaped '..'"},
      {"/zavu/Qm1/a%2fb", GatewayRoute::bad, "", {}, false, "an escaped '/' inside a name"},
      {"/zavu/Qm1/a%00b", GatewayRoute::bad, "", {}, false, "a NUL inside a name"},
      {"/zavu/Qm1/a%zz", GatewayRoute::bad, "", {}, false, "a bad escape"},
      {"/zavu/Qm%1", GatewayRoute::bad, "", {}, false, "a bad escape in the CID"},
      {"/zavux/Qm1", GatewayRoute::unknown, "", {}, false, "another prefix"},
      {"/favicon.ico", GatewayRoute::unknown, "", {}, false, "not the gateway's"},
  };
  for (const Case& c : cases) {
    const GatewayPath path = gateway_parse_path(c.path);
    EXPECT_EQ(path.route, c.route) << c.why;
    // A bad path needs a reason because that text ends up in the body of the 400 answer. An
    // unknown path is a different outcome, so nothing is asked of its `reason` here.
    if (c.route == GatewayRoute::bad) {
      EXPECT_FALSE(path.reason.empty()) << c.why;
    }
    // Only a content path carries a CID, names and a slash worth comparing; rows for the root, bad
    // and unknown routes stop here.
    if (c.route != GatewayRoute::content) continue;
    EXPECT_EQ(path.cid_text, c.cid) << c.why;
    EXPECT_EQ(path.names, c.names) << c.why;
    EXPECT_EQ(path.trailing_slash, c.slash) << c.why;
  }
}

TEST(GatewayRulesTest, ByteRanges) {
  using K = GatewayRangeKind;
  // A row is a Range value, the length of the representation it applies to, and the outcome. The
  // same value can have different outcomes for different lengths, which is why `size` belongs to
  // the row.
  struct Case {
    const char* value;
    std::uint64_t size;
    K kind;
    // Both positions are inclusive, as in the header field itself. For "bytes=-500" of 10000 bytes
    // the range starts at 10000 - 500 = 9500 and ends at 9999, the last byte, not at 10000.
    std::uint64_t first, last;
    const char* why;
  };
  // The first four are the examples of RFC 9110 §14.1.2 for a 10000-byte
  // representation.
  const Case cases[] = {
      {"bytes=0-499", 10000, K::partial, 0, 499, "§14.1.2: the first 500 bytes"},
      {"bytes=500-999", 10000, K::partial, 500, 999, "§14.1.2: the second 500 bytes"},
      {"bytes=-500", 10000, K::partial, 9500, 9999, "§14.1.2: the final 500 bytes"},
      {"bytes=9500-", 10000, K::partial, 9500, 9999, "§14.1.2: from 9500 to the end"},
      {"bytes=0-0", 10000, K::partial, 0, 0, "the first byte"},
      {"Bytes=0-0", 10000, K::partial, 0, 0, "§14.1: the unit is case-insensitive"},
      {"bytes=9000-20000", 10000, K::partial, 9000, 9999, "§14.1.2: last-pos clamped"},
      {"bytes=-20000", 10000, K::partial, 0, 9999, "§14.1.2: a suffix longer than the file"},
      {"bytes=0-99999999999999999999999", 10000, K::partial, 0, 9999, "a huge last-pos"},
      {"bytes=10000-", 10000, K::unsatisfiable, 0, 0, "§14.1.1: first-pos at the length"},
      {"bytes=99999999999999999999999-", 10000, K::unsatisfiable, 0, 0, "a huge first-pos"},
      {"bytes=-0", 10000, K::unsatisfiable, 0, 0, "§14.1.1: a zero suffix-length"},
      {"bytes=0-", 0, K::unsatisfiable, 0, 0, "§14.1.1: nothing in an empty file"},
      {"bytes=-5", 0, K::whole, 0, 0, "a satisfiable suffix of an empty file: no Content-Range"},
      {"bytes=0-1,5-6", 10000, K::whole, 0, 0, "§14.2: several ranges may get the whole"},
      {"bytes=5-2", 10000, K::whole, 0, 0, "§14.1.1: last < first makes the field invalid"},
      {"items=0-5", 10000, K::whole, 0, 0, "§14.2: an unknown unit is ignored"},
      {"bytes=abc", 10000, K::whole, 0, 0, "not a range"},
      {"bytes=", 10000, K::whole, 0, 0, "an empty set"},
      {"bytes=-", 10000, K::whole, 0, 0, "neither position"},
      {"bytes=1-2-3", 10000, K::whole, 0, 0, "a second dash"},
      {"bytes=+1-2", 10000, K::whole, 0, 0, "a sign"},
      {"bytes", 10000, K::whole, 0, 0, "no '='"},
  };
  for (const Case& c : cases) {
    // The huge rows hold more digits than any 64-bit number has, so the parser has to cope with
    // overflow: as a last position the value is clamped to 9999, as a first position it lies past
    // the end and is unsatisfiable. A wrapped number would give some unrelated range instead.
    const GatewayRange range = gateway_parse_range(c.value, c.size);
    EXPECT_EQ(range.kind, c.kind) << c.value << ": " << c.why;
    // `first` and `last` have a meaning for a partial range alone. For `whole` and `unsatisfiable`
    // the zeros in the table are fillers.
    if (c.kind != K::partial) continue;
    EXPECT_EQ(range.first, c.first) << c.value << ": " << c.why;
    EXPECT_EQ(range.last, c.last) << c.value << ": " << c.why;
  }
}

// A streamed response's buffer is sized to what it sends: a small file does
// not cost a whole chunk's buffer, a large one gets GATEWAY_CHUNK_SIZE.
TEST(GatewayRulesTest, ResponseBufferFollowsTheLength) {
  // Pairs of a response length and the buffer expected for it, which is the length held between 1
  // and GATEWAY_CHUNK_SIZE. The row with 2^40 also guards the order of clamping and narrowing: the
  // low 32 bits of that number are all zero, so cutting it to 32 bits before the clamp would yield
  // 1 and not a whole chunk.
  const std::pair<std::uint64_t, std::size_t> cases[] = {
      {0, 1},
      {1, 1},
      {1024, 1024},
      {GATEWAY_CHUNK_SIZE - 1, GATEWAY_CHUNK_SIZE - 1},
      {GATEWAY_CHUNK_SIZE, GATEWAY_CHUNK_SIZE},
      {GATEWAY_CHUNK_SIZE + 1, GATEWAY_CHUNK_SIZE},
      {std::uint64_t{1} << 40, GATEWAY_CHUNK_SIZE},
  };
  for (const auto& [length, block] : cases) {
    EXPECT_EQ(gateway_response_block(length), block) << length;
  }
}

TEST(GatewayRulesTest, EntityTags) {
  // A row is an If-None-Match value and whether it must match the one tag below. A match is what
  // turns a GET into a 304.
  struct Case {
    const char* if_none_match;
    bool matches;
    const char* why;
  };
  // The quotes are part of the entity-tag, so the C++ string holds them too. The row with a bare
  // QmTag shows that the same letters without quotes are no match.
  const char* etag = "\"QmTag\"";
  // RFC 9110 §13.1.2: If-None-Match uses the weak comparison of §8.8.3.2,
  // under which W/"1" and "1" match.
  const Case cases[] = {
      {"\"QmTag\"", true, "the same tag"},
      {"W/\"QmTag\"", true, "§8.8.3.2: weak comparison ignores W/"},
      {"*", true, "§13.1.2: '*' matches any current representation"},
      {" \"a\" , \"QmTag\" ", true, "in a list with white space"},
      {"\"a\",,\"QmTag\"", true, "§5.6.1: empty list elements are allowed"},
      {"\"a,b\", \"QmTag\"", true, "a comma inside a tag does not split it"},
      {"\"QmOther\"", false, "another tag"},
      {"\"qmtag\"", false, "tags compare case-sensitively"},
      {"QmTag", false, "not quoted: not an entity-tag"},
      {"\"QmTag", false, "unterminated"},
      {"\"QmTag\" junk", false, "trailing junk makes the list invalid"},
      {"", false, "empty"},
  };
  // The list has to be parsed, not searched for the tag as a substring. A substring search would
  // accept the row with trailing junk, and splitting blindly at commas would break "a,b" in two.
  for (const Case& c : cases) {
    EXPECT_EQ(gateway_etag_list_matches(c.if_none_match, etag), c.matches) << c.why;
  }
  // §13.1.5: If-Range uses the strong comparison.
  EXPECT_TRUE(gateway_if_range_matches("\"QmTag\"", etag));
  // The weak form of the tag, which If-None-Match accepts above, must fail here. If-Range decides
  // whether a client may join new bytes to a part it already has, so only an exact match of the
  // bytes will do.
  EXPECT_FALSE(gateway_if_range_matches("W/\"QmTag\"", etag));
  // If-Range may also carry a date. This one is expected not to match, and a range request whose
  // If-Range does not match gets the whole file, as the server's range test shows.
  EXPECT_FALSE(gateway_if_range_matches("Tue, 15 Nov 1994 08:12:31 GMT", etag));
}

// Covers the two ways to a Content-Type: from the name's extension, and from the first bytes when
// the name does not settle it. `ContentTypeByNameThenByBytes` further down checks the order in
// which the server uses them.
TEST(GatewayRulesTest, ContentTypes) {
  EXPECT_STREQ(gateway_type_from_name("index.html"), "text/html; charset=utf-8");
  EXPECT_STREQ(gateway_type_from_name("PHOTO.JPG"), "image/jpeg");
  // Only the last extension counts: "a.tar.gz" is gzip, whatever stands before the final dot.
  EXPECT_STREQ(gateway_type_from_name("a.tar.gz"), "application/gzip");
  EXPECT_STREQ(gateway_type_from_name("logo.svg"), "image/svg+xml");
  // A null pointer means that the name says nothing, which is different from a default type: the
  // caller then goes on to look at the bytes. A name without a dot, one whose only dot is its
  // first character, one that ends in a dot and one with an unknown extension all count as saying
  // nothing.
  EXPECT_EQ(gateway_type_from_name("README"), nullptr);
  EXPECT_EQ(gateway_type_from_name(".bashrc"), nullptr);
  EXPECT_EQ(gateway_type_from_name("file."), nullptr);
  EXPECT_EQ(gateway_type_from_name("a.unknownext"), nullptr);

  // A sample of content and the type its bytes must give. `bytes` is a `std::string` so that
  // samples with NUL bytes can be written with an explicit length; built from the literal alone,
  // the PNG sample would end after its 8-byte signature.
  struct Case {
    std::string bytes;
    const char* type;
    const char* why;
  };
  const Case cases[] = {
      {std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16), "image/png", "PNG signature"},
      {"\xff\xd8\xff\xe0\x00\x10JFIF", "image/jpeg", "JPEG start of image"},
      {"GIF89a\x01\x00", "image/gif", "GIF89a"},
      {"GIF87a", "image/gif", "GIF87a"},
      {"%PDF-1.7\n", "application/pdf", "PDF header"},
      {"  <!doctype html><html>", "text/html; charset=utf-8", "doctype after spaces"},
      {"<HTML>", "text/html; charset=utf-8", "a tag in capitals"},
      {"\xef\xbb\xbf<p>hi", "text/html; charset=utf-8", "after a byte order mark"},
      {"<svg xmlns=\"http://www.w3.org/2000/svg\"/>", "image/svg+xml", "an svg element"},
      {"<?xml version=\"1.0\"?>\n<svg/>", "image/svg+xml", "svg after an XML declaration"},
      {"{\"a\": 1}", "application/json", "a JSON object"},
      {"\n[1, 2]", "application/json", "a JSON array"},
      {"hello, world\n", "text/plain; charset=utf-8", "ASCII text"},
      {"gr\xc3\xbc\xc3\x9f", "text/plain; charset=utf-8", "UTF-8 text"},
      {"cut \xe2\x9c", "text/plain; charset=utf-8", "a character cut by the window"},
      {"cut \xf0\x9f\x98", "text/plain; charset=utf-8", "a 4-byte character cut by the window"},
      {"cut \xe0", "text/plain; charset=utf-8", "a lead byte alone at the window's end"},
      {"cut \xe0\x80", "application/octet-stream", "cut, but an overlong form already"},
      {"cut \xf4\x90", "application/octet-stream", "cut, but above U+10FFFF already"},
      {"cut \xe2\x41", "application/octet-stream", "a lead byte followed by ASCII"},
      {"\xf5\x80\x80\x80", "application/octet-stream", "no UTF-8 lead byte"},
      {"", "text/plain; charset=utf-8", "empty"},
      {"<pre", "text/plain; charset=utf-8", "<p without a tag end is not HTML"},
      {std::string("a\0b", 3), "application/octet-stream", "a NUL"},
      {"\xc0\xaf", "application/octet-stream", "an overlong UTF-8 form"},
      {"\xed\xa0\x80", "application/octet-stream", "a UTF-16 surrogate in UTF-8"},
      {"\x7f"
       "ELF",
       "application/octet-stream", "a control character"},
  };
  // The text rows rest on one rule: a UTF-8 character cut off at the end is fine as long as some
  // continuation could complete it. E2 9C can still become a character, so it is text. E0 80
  // cannot, since after E0 the second byte must be A0 to BF, and neither can F4 90, since after F4
  // it must be 80 to 8F, so these are binary.
  for (const Case& c : cases) {
    EXPECT_STREQ(gateway_type_from_bytes(reinterpret_cast<const unsigned char*>(c.bytes.data()),
                                         c.bytes.size()),
                 c.type)
        << c.why;
  }
}

// Each entry puts characters with a meaning in HTML or in URLs into a name. The name appears twice
// in a row, as text and as a link, and the two need different treatment: HTML escapes for the
// text, percent-escapes for the link.
TEST(GatewayRulesTest, ListingEscapesNamesAndEncodesLinks) {
  const std::vector<GatewayListingEntry> entries = {
      {"<script>alert(1)</script>", "QmA", 5},
      {"a\"b'c&d", "QmB", 2048},
      {"50% off?#.txt", "QmC", 0},
      {"javascript:alert(1)", "QmD", 1},
      {"<img src=x onerror=alert(1)>", "QmE", 1},
  };
  // The arguments are the root's CID, the names walked from it, the CID of the directory shown and
  // its entries. Here the page stands for /zavu/QmRoot/sub dir/, so it has a parent to link to.
  const std::string html = gateway_listing_html("QmRoot", {"sub dir"}, "QmDir", entries);
  EXPECT_EQ(html.find("<script>alert"), std::string::npos);
  EXPECT_EQ(html.find("<img"), std::string::npos);
  EXPECT_NE(html.find("&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos);
  // Its '/' makes it a name no path reaches: it is shown, not linked.
  EXPECT_EQ(html.find("href=\"./%3Cscript"), std::string::npos);
  // This name has no '/', so unlike the script one it is reachable and gets a link. The space,
  // '=', '(', ')', '<' and '>' are all escaped in it.
  EXPECT_NE(html.find("href=\"./%3Cimg%20src%3Dx%20onerror%3Dalert%281%29%3E\""),
            std::string::npos);
  EXPECT_NE(html.find("a&quot;b&#39;c&amp;d"), std::string::npos);
  // The '%' of the name becomes %25, and '?' and '#' become %3F and %23. Left bare, the '?' would
  // start a query and the '#' a fragment, and the link would ask for another name.
  EXPECT_NE(html.find("href=\"./50%25%20off%3F%23.txt\""), std::string::npos);
  // A relative link that starts with "./" cannot become a scheme.
  EXPECT_NE(html.find("href=\"./javascript%3Aalert%281%29\""), std::string::npos);
  // Besides the link by name, each entry is linked by its own CID, as an absolute path that does
  // not depend on where the page stands.
  EXPECT_NE(html.find("href=\"/zavu/QmA\""), std::string::npos);
  EXPECT_NE(html.find("href=\"../\""), std::string::npos);
  EXPECT_NE(html.find("<title>/zavu/QmRoot/sub dir/</title>"), std::string::npos);
  // The entry of 2048 bytes: 2048 / 1024 = 2.0 in units of KiB.
  EXPECT_NE(html.find("2.0 KiB"), std::string::npos);
  // The root of a listing has no parent link.
  EXPECT_EQ(gateway_listing_html("QmRoot", {}, "QmRoot", entries).find("href=\"../\""),
            std::string::npos);
}

TEST(GatewayRulesTest, ListingOfHandMadeNames) {
  // Names only a hand-made directory holds: none may link to the directory
  // itself or its parent, put bytes that are not UTF-8 into the page, or
  // turn the rest of its row around.
  struct Case {
    // The name as the directory holds it, with any bytes at all; a `std::string` lets one of them
    // contain a NUL.
    std::string name;
    // Whether the row may link the name. A link "./" plus an empty name, "." or ".." would resolve
    // to the directory itself or to its parent, and a '/' or NUL in a name is refused by the path
    // parser, so those rows are shown without a link.
    bool linked;
    std::string shown;  // the name's text in the page
    const char* why;
  };
  // Bytes that cannot be shown become U+FFFD, written EF BF BD. The invalid sequences in the table
  // are replaced byte by byte: C0 AF gives two replacement characters and ED A0 80 gives three.
  const std::vector<Case> cases = {
      {"", false, "(empty name)", "the empty name"},
      {".", false, ".", "the directory itself"},
      {"..", false, "..", "the parent"},
      {"a/b", false, "a/b", "a name holding '/'"},
      {std::string("a\0b", 3), false,
       "a\xef\xbf\xbd"
       "b",
       "a NUL"},
      {"...", true, "...", "three dots are a plain name"},
      {".hidden", true, ".hidden", "a leading dot"},
      {"caf\xc3\xa9", true, "caf\xc3\xa9", "valid UTF-8 stays"},
      {"x\xffy", true, "x\xef\xbf\xbdy", "a byte 0xFF"},
      {"\xc3", true, "\xef\xbf\xbd", "a sequence cut short"},
      {"\xc0\xaf", true, "\xef\xbf\xbd\xef\xbf\xbd", "an overlong form"},
      {"\xed\xa0\x80", true, "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd", "a surrogate"},
      {"\xe2\x80\xaegnp.exe", true, "\xe2\x80\xaegnp.exe", "a right-to-left override"},
  };
  for (const Case& c : cases) {
    // One entry per page keeps the search below simple: the first matching row is the entry's. The
    // entry gives no kind, so its row is written without a class.
    const std::string html = gateway_listing_html("QmRoot", {}, "QmDir", {{c.name, "QmA", 1}});
    // The whole page is checked, not just the name, because it is served as UTF-8: a single stray
    // byte anywhere would make the document invalid.
    EXPECT_TRUE(os_utf8_valid(html.data(), html.size())) << c.why;
    // Finds the first body row with no class. The heading row does not match, since it continues
    // with a `th` cell, so everything from here on belongs to the entry.
    const std::size_t row = html.find("<tr><td");
    ASSERT_NE(row, std::string::npos) << c.why;
    const std::string rest = html.substr(row);
    // The `bdi` element isolates the direction of the text inside it. That keeps the right-to-left
    // override in the last name from turning the size and CID beside it around.
    const std::string cell = "<bdi>" + c.shown + "</bdi>";
    EXPECT_NE(rest.find(cell), std::string::npos) << c.why << ": " << rest;
    // The link is built from the raw name, not from the text shown. For the name x, FF, y the page
    // shows a replacement character, but the link has to carry %FF or it would lead to a name that
    // does not exist.
    const std::string link = "<a href=\"./" + gateway_percent_encode(c.name, false) + "\">" + cell;
    // Works in both directions: a linked name must have exactly this anchor around its text, and
    // an unlinked one must not have it.
    EXPECT_EQ(rest.find(link) != std::string::npos, c.linked) << c.why << ": " << rest;
    // Only the CID's link is left in an unlinked row.
    if (!c.linked) {
      // Rules out a link by name in any other spelling, which the comparison above with one exact
      // string would not notice.
      EXPECT_EQ(rest.find("href=\"./"), std::string::npos) << c.why;
    }
  }
}

TEST(GatewayRulesTest, ListingPageIsExact) {
  // Byte for byte from the title to the last row: everything the directory
  // and its path decide. Before it stand the fixed style and favicon, after
  // it the fixed script that copies CIDs.
  const std::vector<GatewayListingEntry> entries = {
      {"a<b>&\"c'.txt", "QmA", 5, GATEWAY_LISTING_FILE},
      {"50% off?\x01.txt", "bafyB", 2048, GATEWAY_LISTING_FILE},
      {"", "QmC", 3ull << 30, GATEWAY_LISTING_FILE},
      {"d\xe2\x80\xae", "QmD", 1200, GATEWAY_LISTING_DIRECTORY},
      {"link", "QmE", 9, 0},
  };
  // Read the heading's links against the page's own URL, /zavu/Qm<Root>/sub dir/x&y/: "../../"
  // climbs to the root and "../" to "sub dir", while the last name is the page itself and has no
  // link. A file, a directory and an entry of kind 0 differ in class, and the directory alone has
  // a '/' after its name and link. Of the sizes, 1200 / 1024 = 1.17 is shown as 1.2 KiB, and 3 *
  // 2^30 as 3.0 GiB.
  const std::string expected =
      "<title>/zavu/Qm&lt;Root&gt;/sub dir/x&amp;y/</title>\n"
      "</head>\n"
      "<body>\n"
      "<main>\n"
      "<h1>Index of <a href=\"../../\">/zavu/Qm&lt;Root&gt;/</a><a href=\"../\"><bdi>sub "
      "dir</bdi>/</a><bdi>x&amp;y</bdi>/</h1>\n"
      "<p class=\"sub\">directory <code>Qm&quot;Dir</code></p>\n"
      "<table>\n"
      "<thead><tr><th class=\"name\">Name</th><th class=\"size\">Size</th><th "
      "class=\"cid\">CID</th></tr></thead>\n"
      "<tbody>\n"
      "<tr class=\"up\"><td class=\"name\"><a href=\"../\">../</a></td><td></td><td></td></tr>\n"
      "<tr class=\"file\"><td class=\"name\"><a "
      "href=\"./a%3Cb%3E%26%22c%27.txt\"><bdi>a&lt;b&gt;&amp;&quot;c&#39;.txt</bdi></a></td><td "
      "class=\"size\" title=\"5 bytes\">5 B</td><td class=\"cid\"><a "
      "href=\"/zavu/QmA\"><code>QmA</code></a><button type=\"button\" class=\"copy\" "
      "data-cid=\"QmA\" title=\"Copy the CID\">copy</button></td></tr>\n"
      "<tr class=\"file\"><td class=\"name\"><a href=\"./50%25%20off%3F%01.txt\"><bdi>50% off?\xef"
      "\xbf"
      "\xbd"
      ".txt</bdi></a></td><td class=\"size\" title=\"2048 bytes\">2.0 KiB</td><td "
      "class=\"cid\"><a href=\"/zavu/bafyB\"><code>bafyB</code></a><button type=\"button\" "
      "class=\"copy\" data-cid=\"bafyB\" title=\"Copy the CID\">copy</button></td></tr>\n"
      "<tr class=\"file\"><td class=\"unlinked\" title=\"this name cannot be reached by a "
      "path\"><bdi>(empty name)</bdi></td><td class=\"size\" title=\"3221225472 bytes\">3.0 "
      "GiB</td><td class=\"cid\"><a href=\"/zavu/QmC\"><code>QmC</code></a><button "
      "type=\"button\" class=\"copy\" data-cid=\"QmC\" title=\"Copy the "
      "CID\">copy</button></td></tr>\n"
      "<tr class=\"dir\"><td class=\"name\"><a "
      "href=\"./d%E2%80%AE/\"><bdi>d\xe2\x80\xae</bdi>/</a></td><td "
      "class=\"size\" title=\"1200 bytes in all its blocks\">1.2 KiB</td><td class=\"cid\"><a "
      "href=\"/zavu/QmD\"><code>QmD</code></a><button type=\"button\" class=\"copy\" "
      "data-cid=\"QmD\" title=\"Copy the CID\">copy</button></td></tr>\n"
      "<tr><td class=\"name\"><a href=\"./link\"><bdi>link</bdi></a></td><td class=\"size\" "
      "title=\"9 bytes\">9 B</td><td class=\"cid\"><a "
      "href=\"/zavu/QmE\"><code>QmE</code></a><button "
      "type=\"button\" class=\"copy\" data-cid=\"QmE\" title=\"Copy the "
      "CID\">copy</button></td></tr>\n"
      "</tbody>\n";
  // The root, the last path name and the directory's CID hold '<', '&' and '"' here, although a
  // real CID never does: the page must escape every piece it is given and not rely on where it
  // came from.
  const std::string page = gateway_listing_html("Qm<Root>", {"sub dir", "x&y"}, "Qm\"Dir", entries);
  ASSERT_EQ(
      page.rfind("<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n", 0), 0u);
  const std::size_t from = page.find("<title>");
  const std::size_t to = page.find("</tbody>\n");
  ASSERT_NE(from, std::string::npos);
  ASSERT_NE(to, std::string::npos);
  // The 9 is the length of the closing tbody tag with its line end, so that the compared piece
  // includes it. The first search hit is enough for both ends, because the text before them is
  // fixed.
  EXPECT_EQ(page.substr(from, to + 9 - from), expected);
  // What stands around it holds no text of the directory's.
  for (const std::string_view part :
       {std::string_view(page).substr(0, from), std::string_view(page).substr(to)}) {
    // The fixed head and tail are the same for any directory. Text of the directory's found here
    // would mean that it was written outside the part compared byte for byte above.
    EXPECT_EQ(part.find("Qm"), std::string_view::npos);
    EXPECT_EQ(part.find("sub dir"), std::string_view::npos);
  }
  EXPECT_TRUE(page.ends_with("</script>\n</body>\n</html>\n"));
  EXPECT_NE(page.find("<link rel=\"icon\" href=\"data:image/svg+xml,"), std::string::npos);
  // The root's own listing: its heading's root is not a link.
  const std::string root_page = gateway_listing_html("QmRoot", {}, "QmRoot", entries);
  // With no names below the root, the heading is a single link to "./", the page itself, and
  // nothing follows it.
  EXPECT_NE(root_page.find("<h1>Index of <a href=\"./\">/zavu/QmRoot/</a></h1>"),
            std::string::npos);
}

TEST(GatewayRulesTest, ListingReadInPiecesIsThePage) {
  // A directory to render: the names that lead to it, its entries, and a word on why it is in the
  // table.
  struct Directory {
    std::vector<std::string> names;
    std::vector<GatewayListingEntry> entries;
    const char* why;
  };
  std::vector<GatewayListingEntry> many;
  // Every seventh name, starting with the first, ends in characters that need escaping, so the
  // pieces read below end at varying places in plain and escaped text.
  for (int i = 0; i < 3000; ++i) {
    many.push_back({"entry " + std::to_string(i) + (i % 7 == 0 ? " <&>\"'" : ""),
                    "Qm" + std::to_string(i * 7919), static_cast<std::uint64_t>(i) * 1000003});
  }
  // The third directory collects the extremes: a name with '/', an empty name, a NUL and a DEL,
  // the largest 64-bit size, and a name of 5000 '%'. In its link each '%' becomes three
  // characters, so that one name alone takes 15000 bytes there and spans a great many small reads.
  const std::vector<Directory> directories = {
      {{}, {}, "empty root"},
      {{"sub dir"}, {}, "empty, with a parent link"},
      {{"a", "<b>"},
       {{"<script>alert(1)</script>", "QmA", 5},
        {"", "QmB", 0},
        {std::string("nul\0and\x7f", 8), "bafyC", UINT64_MAX},
        {std::string(5000, '%'), "QmD", 1}},
       "names that need escaping, one long"},
      {{}, many, "many entries"},
  };
  for (const Directory& d : directories) {
    // The page made in one go is the reference. The reader that works in pieces has to give the
    // same bytes for any size of piece.
    const std::string page = gateway_listing_html("QmRoot", d.names, "QmDir", d.entries);
    GatewayListingEntries entries;
    for (const GatewayListingEntry& e : d.entries) {
      // Packs the entries into the record that the reader works from. It is filled once per
      // directory and then read again for each size of piece, so reading must leave it unchanged.
      gateway_listing_add(&entries, e.name, e.cid_text, e.size, e.kind);
    }
    // Four sizes of piece: single bytes, so that every position is a boundary; 7, which divides
    // the text unevenly; a large block; and more than the page, so that one read must take all of
    // it.
    for (const std::size_t piece :
         {std::size_t{1}, std::size_t{7}, std::size_t{65536}, page.size() + 100}) {
      GatewayListing listing;
      gateway_listing_begin(&listing, "QmRoot", d.names, "QmDir", &entries, "/zavu/");
      // The length is known before the first byte is read. The server needs it this early, since
      // Content-Length goes out ahead of the body, and it has to agree exactly with what the reads
      // then give.
      EXPECT_EQ(listing.page_size, page.size()) << d.why << ", pieces of " << piece;
      std::string read;
      std::vector<char> buf(piece);
      std::size_t n = 0;
      bool short_before_end = false;
      while ((n = gateway_listing_read(&listing, buf.data(), buf.size())) != 0) {
        // A read may fall short of its buffer only when it reaches the end of the page. Any
        // earlier short read is noted here and reported once after the loop, not once per piece.
        if (read.size() + n < page.size() && n != piece) short_before_end = true;
        read.append(buf.data(), n);
      }
      EXPECT_FALSE(short_before_end) << d.why << ", pieces of " << piece;
      EXPECT_TRUE(read == page) << d.why << ", pieces of " << piece;
      // Once read to its end, the page gives nothing more.
      EXPECT_EQ(gateway_listing_read(&listing, buf.data(), buf.size()), 0U) << d.why;
    }
  }
}

// The entries can be shared because a `GatewayListing` keeps its own position and its own path,
// while the packed record is only read. This is what lets several requests for one directory be
// under way at the same time.
TEST(GatewayRulesTest, ListingsShareTheirEntries) {
  // Two pages of one directory, reached by different paths, read in turns
  // from one packed record: each is its own page whole.
  GatewayListingEntries entries;
  std::vector<GatewayListingEntry> rows;
  for (int i = 0; i < 500; ++i) {
    rows.push_back({"name & " + std::to_string(i), "Qm" + std::to_string(i), 42});
    // The record is filled before any listing begins. `rows` keeps the same entries in the other
    // form, for the reference pages made below.
    gateway_listing_add(&entries, rows.back().name, rows.back().cid_text, rows.back().size,
                        rows.back().kind);
  }
  const std::vector<std::string> deep = {"a", "b"};
  GatewayListing direct;
  GatewayListing below;
  // Differs from `direct` in its last argument alone: the prefix that is put before each CID link.
  GatewayListing elsewhere;  // on a root's own origin: CIDs link to the path gateway
  const std::string path_gateway = "http://localhost:8080/zavu/";
  gateway_listing_begin(&direct, "QmDir", {}, "QmDir", &entries, "/zavu/");
  gateway_listing_begin(&below, "QmRoot", deep, "QmDir", &entries, "/zavu/");
  gateway_listing_begin(&elsewhere, "QmDir", {}, "QmDir", &entries, path_gateway);
  std::string direct_page;
  std::string below_page;
  char buf[100];
  std::size_t n_direct = 1;
  std::size_t n_below = 1;
  // Both counts start at 1 so that the loop is entered. It runs until both reads give 0 in the
  // same turn; the page that ends first is simply read again, which gives 0 bytes and adds
  // nothing. The unequal pieces of 37 and 100 keep the two at different places in the record.
  while (n_direct != 0 || n_below != 0) {
    n_direct = gateway_listing_read(&direct, buf, 37);
    direct_page.append(buf, n_direct);
    n_below = gateway_listing_read(&below, buf, sizeof buf);
    below_page.append(buf, n_below);
  }
  EXPECT_TRUE(direct_page == gateway_listing_html("QmDir", {}, "QmDir", rows));
  EXPECT_TRUE(below_page == gateway_listing_html("QmRoot", deep, "QmDir", rows));
  EXPECT_NE(direct_page, below_page);

  // Ten bytes more than the announced size are offered, so a page longer than it said would show
  // up in the comparison below instead of being cut to fit.
  std::string elsewhere_page(static_cast<std::size_t>(elsewhere.page_size) + 10, '\0');
  elsewhere_page.resize(
      gateway_listing_read(&elsewhere, elsewhere_page.data(), elsewhere_page.size()));
  EXPECT_EQ(elsewhere_page.size(), elsewhere.page_size);
  std::string expected = direct_page;
  // Turns the page with local links into the one expected with absolute links. The match starts
  // with the 6 characters of the attribute and its quote, so the 6 characters of "/zavu/" after
  // them are replaced. Then `at` moves behind the new prefix; without that the search could look
  // again at what was just inserted.
  for (std::size_t at = 0; (at = expected.find("href=\"/zavu/", at)) != std::string::npos;) {
    expected.replace(at + 6, 6, path_gateway);
    at += 6 + path_gateway.size();
  }
  EXPECT_TRUE(elsewhere_page == expected);
}

TEST(GatewayOriginTest, HostsAndTheirOrigins) {
  // The one name besides localhost and IP addresses under which this gateway is served. A Host
  // that names neither these nor a root below them must be refused.
  const std::vector<std::string> public_hosts = {"gw.example"};
  constexpr auto kPath = GatewayHostKind::path;
  constexpr auto kRoot = GatewayHostKind::subdomain;
  constexpr auto kRefused = GatewayHostKind::refused;
  // A Host value and how it must be read. `base` is the host without port or root label, `port`
  // keeps its ':' so that it can be appended as it stands, and `root` is the label in front of
  // ".zavu.".
  struct Case {
    const char* host;
    GatewayHostKind kind;
    const char* base;
    const char* port;
    const char* root;
  };
  const Case cases[] = {
      {"", kPath, "localhost", "", ""},
      {"127.0.0.1", kPath, "127.0.0.1", "", ""},
      {"127.0.0.1:8080", kPath, "127.0.0.1", ":8080", ""},
      {"192.0.2.7:80", kPath, "192.0.2.7", ":80", ""},
      {"[::1]:8080", kPath, "[::1]", ":8080", ""},
      {"[::1]", kPath, "[::1]", "", ""},
      {"localhost:8080", kPath, "localhost", ":8080", ""},
      {"LocalHost.", kPath, "localhost", "", ""},
      {"gw.example", kPath, "gw.example", "", ""},
      {"GW.Example:81", kPath, "gw.example", ":81", ""},
      {"bafyabc.zavu.localhost:8080", kRoot, "localhost", ":8080", "bafyabc"},
      {"BAFYABC.ZAVU.LOCALHOST", kRoot, "localhost", "", "bafyabc"},
      {"bafyabc.zavu.gw.example", kRoot, "gw.example", "", "bafyabc"},
      // A rebound DNS name, and forms that are not a served name.
      {"attacker.example", kRefused, "", "", ""},
      {"attacker.example:8080", kRefused, "", "", ""},
      {"localhost.attacker.example", kRefused, "", "", ""},
      {"other.localhost", kRefused, "", "", ""},
      {"a.b.zavu.localhost", kRefused, "", "", ""},
      {".zavu.localhost", kRefused, "", "", ""},
      {"bafyabc.zavu.127.0.0.1", kRefused, "", "", ""},
      {"bafyabc.zavu.attacker.example", kRefused, "", "", ""},
      {"gw.example.attacker.example", kRefused, "", "", ""},
      {"[::1", kRefused, "", "", ""},
      {"[zz::1]:80", kRefused, "", "", ""},
      {"256.0.0.1", kRefused, "", "", ""},
      {"localhost:", kRefused, "", "", ""},
      {"localhost:80a", kRefused, "", "", ""},
      {"localhost:123456", kRefused, "", "", ""},
  };
  // Names come out in lower case and without a final dot, so "LocalHost." and "localhost" are one
  // host. "bafyabc.zavu.localhost:8080" splits into root "bafyabc", base "localhost" and port
  // ":8080". An IP address has no subdomains, so "bafyabc.zavu.127.0.0.1" is refused.
  for (const Case& c : cases) {
    const GatewayHost host = gateway_read_host(c.host, public_hosts);
    EXPECT_EQ(host.kind, c.kind) << c.host;
    // A refused host has to say why, and its other fields carry no meaning, so the row ends here.
    if (c.kind == kRefused) {
      EXPECT_FALSE(host.reason.empty()) << c.host;
      continue;
    }
    EXPECT_EQ(host.base, c.base) << c.host;
    EXPECT_EQ(host.port, c.port) << c.host;
    EXPECT_EQ(host.root, c.root) << c.host;
  }

  // Where a root's origin and the path gateway are, seen from each kind.
  const struct {
    const char* host;
    const char* root_origin;
    const char* path_origin;
  } origins[] = {
      {"127.0.0.1:8080", "http://bafyx.zavu.localhost:8080", "http://127.0.0.1:8080"},
      {"[::1]:8080", "http://bafyx.zavu.localhost:8080", "http://[::1]:8080"},
      {"gw.example", "http://bafyx.zavu.gw.example", "http://gw.example"},
      {"bafyother.zavu.localhost:9", "http://bafyx.zavu.localhost:9", "http://localhost:9"},
  };
  for (const auto& o : origins) {
    const GatewayHost host = gateway_read_host(o.host, public_hosts);
    EXPECT_EQ(gateway_root_origin(host, "bafyx"), o.root_origin) << o.host;
    EXPECT_EQ(gateway_path_origin(host), o.path_origin) << o.host;
  }
}

TEST(GatewayOriginTest, RootLabelsAreVersionOneBase32) {
  const struct {
    const char* cid;
    // The text a CID has as the first label of a host name. Host names ignore case, so the
    // case-sensitive "Qm..." form cannot be used there; its version 1 form in lower-case base32
    // can, and both texts of one CID must lead to the same label.
    const char* label;  // "" for a CID that fits no DNS label
  } cases[] = {
      {"QmZULkCELmmk5XNfCgTnCyFgAVxBRBXyDHGGMVoLFLiXEN",
       "bafybeiffndsajwhk3lwjewwdxqntmjm4b5wxaaanokonsggenkbw6slwk4"},
      {"bafybeiffndsajwhk3lwjewwdxqntmjm4b5wxaaanokonsggenkbw6slwk4",
       "bafybeiffndsajwhk3lwjewwdxqntmjm4b5wxaaanokonsggenkbw6slwk4"},
      // The version 0 and 1 forms of one CID, as published with the format.
      {"QmdfTbBqBPQ7VNxZEYEj14VmRuZBkqFbiwReogJgS1zR1n",
       "bafybeihdwdcefgh4dqkjv67uzcmw7ojee6xedzdetojuzjevtenxquvyku"},
      // SHA2-512: 125 characters of base32, more than a label's 63.
      {"bafkrgqhhyivzstcz3hhswshfjgy6ertgmnqeleynhwt4dlfsthi4hn7zgh4uvlsb5xncykzapi3ocd4lzogukir6ks"
       "dy6wzrnz6ohnv4aglcs",
       ""},
  };
  for (const auto& c : cases) {
    CidBinary cid{};
    ASSERT_EQ(cid_binary_from_text(c.cid, std::strlen(c.cid), &cid, nullptr), 1) << c.cid;
    std::string label;
    // The return value says whether the CID fits into a label at all. The SHA2-512 one has 125
    // characters where a DNS label holds 63, so it must be reported as not fitting instead of
    // being cut.
    EXPECT_EQ(gateway_root_label(cid, &label), c.label[0] != '\0') << c.cid;
    if (c.label[0] != '\0') {
      EXPECT_EQ(label, c.label) << c.cid;
    }
  }
}

TEST(ListenAddressTest, Forms) {
  // A listen address that must parse, with the parts expected of it. Port 0 is accepted as a
  // request for any free port, which is how the servers in these tests are started.
  struct Accepted {
    const char* text;
    int family;
    std::uint16_t port;
    // The host as a URL writes it: an IPv6 address comes with its brackets, so a port can follow
    // it without ambiguity.
    const char* host;
  };
  const Accepted accepted[] = {
      {"/ip4/127.0.0.1/tcp/8080", AF_INET, 8080, "127.0.0.1"},
      {"/ip4/0.0.0.0/tcp/0", AF_INET, 0, "0.0.0.0"},
      {"/ip6/::1/tcp/65535", AF_INET6, 65535, "[::1]"},
      {"/ip6/::/tcp/1", AF_INET6, 1, "[::]"},
  };
  for (const Accepted& a : accepted) {
    ListenAddress address{};
    OsError error{};
    // The parser returns 1 for success. A failure ends the test at once, since the fields compared
    // below would not have been filled in.
    ASSERT_EQ(repo_config_listen_address_parse(a.text, &address, &error), 1)
        << a.text << ": " << error.message;
    EXPECT_EQ(address.family, a.family) << a.text;
    EXPECT_EQ(address.port, a.port) << a.text;
    EXPECT_STREQ(address.host, a.host) << a.text;
  }

  // An address that must be refused, with the part of the message that tells the user which rule
  // it broke.
  struct Refused {
    const char* text;
    const char* reason;  // a part of the message
  };
  const Refused refused[] = {
      {"", "no address"},
      {"127.0.0.1:8080", "does not begin with '/'"},
      {"/dns4/localhost/tcp/8080", "'dns4' is not supported"},
      {"/unix/tmp/socket", "'unix' is not supported"},
      {"/ip4/127.0.0.1/udp/8080", "followed by /tcp/<port>"},
      {"/ip4/127.0.0.1", "followed by /tcp/<port>"},
      {"/ip4/127.0.0.1/tcp/8080/http", "nothing may follow"},
      {"/ip4/127.0.0.1/tcp/65536", "from 0 to 65535"},
      {"/ip4/127.0.0.1/tcp/-1", "from 0 to 65535"},
      {"/ip4/127.0.0.1/tcp/", "from 0 to 65535"},
      {"/ip4/127.0.0.1/tcp/80a", "from 0 to 65535"},
      {"/ip4/localhost/tcp/80", "not an IPv4 address"},
      {"/ip4/::1/tcp/80", "not an IPv4 address"},
      {"/ip4/256.0.0.1/tcp/80", "not an IPv4 address"},
      {"/ip6/127.0.0.1/tcp/80", "not an IPv6 address"},
      {"/ip6/fe80::1%eth0/tcp/80", "not an IPv6 address"},
  };
  for (const Refused& r : refused) {
    ListenAddress address{};
    OsError error{};
    EXPECT_EQ(repo_config_listen_address_parse(r.text, &address, &error), 0) << r.text;
    EXPECT_NE(std::string(error.message).find(r.reason), std::string::npos)
        << r.text << ": " << error.message;
  }
}

// ----- The server -----

constexpr std::uint64_t kBigSize = 3 * 1024 * 1024 + 7;
// Entries of a directory whose listing is many times the server's buffer.
constexpr int kManyEntries = 4000;
// The length 16 is given because the header holds NUL bytes: 8 bytes of signature, 4 of length and
// the 4 letters IHDR. Without it the string would stop after the signature.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16) + "pixels";

// The headers a node's config gives the gateway, as repo_config_init sets
// them, plus one of our own.
struct ConfigHeaders {
  // Filled in the constructor and freed in the destructor. A gateway is handed a pointer to this
  // member, so the object has to stay where it is while that gateway runs.
  HTTPHeaders headers{};
  ConfigHeaders() {
    const char* names[] = {"Access-Control-Allow-Origin", "Access-Control-Allow-Methods",
                           "X-Test-Header"};
    const char* values[] = {"*", "GET", "configured"};
    // EXPECT and not ASSERT, because ASSERT returns from the function it fails in and gtest does
    // not allow that in a constructor.
    EXPECT_EQ(repo_config_gateway_http_header_init(&headers, names, values, 3), 1);
  }
  ~ConfigHeaders() { repo_config_gateway_http_header_free(&headers); }
};

// One server and one set of content for the whole suite. The tests share the server's state, its
// kept responses included, so a test that counts reads needs a file of its own that no other test
// has asked for.
class GatewayServerTest : public ::testing::Test {
 protected:
  // Builds the content from the bottom up, because a directory can only name CIDs that exist
  // already, and starts the server last, when everything it may be asked for is in place.
  static void SetUpTestSuite() {
    content_ = new FakeContent;
    FakeContent& c = *content_;
    ids_.hello = c.add_file("hello, gateway\n");
    ids_.empty = c.add_file("");
    ids_.v1 = c.add_file("version one\n", 1);
    ids_.png = c.add_file(kPng);
    ids_.big = c.add_pattern_file(kBigSize);
    ids_.small = c.add_pattern_file(3000);
    // `once` and `kept` are set aside for the tests that count reads. If another test fetched them
    // earlier, they might come from a kept response and the count would be 0 where 1 is expected.
    ids_.once = c.add_file("read once\n");
    ids_.kept = c.add_file("kept for the next requests\n");
    ids_.page = c.add_file("<!doctype html><p>a page</p>", 1);
    // Two files fail at different moments. `failing` is two chunks long and breaks 10 bytes into
    // the second, after the response has begun; `early_failing` breaks at its first byte, while
    // the status can still be chosen. The first must therefore be a cut-off 200, the second a 404.
    ids_.failing = c.add_pattern_file(2 * GATEWAY_CHUNK_SIZE);
    c.fail_reads_after(ids_.failing, GATEWAY_CHUNK_SIZE + 10);
    ids_.early_failing = c.add_file("its first block is gone");
    c.fail_reads_after(ids_.early_failing, 0);
    ids_.missing_file = c.add_file("gone");
    // The file is added for its CID and then dropped, so the directory below can name an entry
    // whose block is gone.
    c.drop(ids_.missing_file);
    const std::string index = c.add_file("<!doctype html><title>site</title>");
    ids_.site = c.add_directory({{"index.html", index}, {"hello.txt", ids_.hello}});
    ids_.sub = c.add_directory({{"big.bin", ids_.big}});
    ids_.dir = c.add_directory({{"hello.txt", ids_.hello},
                                {"image", ids_.png},
                                {"page.html", c.add_file("<p>page</p>")},
                                {"a <b> & \"c\".txt", ids_.hello},
                                {"50% done", ids_.empty},
                                {"sub", ids_.sub},
                                {"site", ids_.site},
                                {"gone.txt", ids_.missing_file},
                                {"failing.bin", ids_.failing},
                                {"early.txt", ids_.early_failing}});
    ids_.v1_dir = c.add_directory({{"v1.txt", ids_.v1}});
    std::vector<std::pair<std::string, std::string>> many;
    // Every entry points at the same small file: only the number and the names of the entries
    // matter for a long listing.
    for (int i = 0; i < kManyEntries; ++i) {
      many.emplace_back("entry " + std::to_string(i) + " <&>", ids_.hello);
    }
    ids_.many = c.add_directory(many);
    ids_.missing_dir = c.add_directory({{"x", ids_.hello}});
    // The directory's own block is dropped, while the file it names stays: asking for it must fail
    // at the root.
    c.drop(ids_.missing_dir);

    headers_ = new ConfigHeaders;
    GatewayOptions options{};
    // Port 0 lets the system choose a free port, so test runs side by side do not collide.
    // `gateway_port` tells below which one it was.
    options.listen_address = "/ip4/127.0.0.1/tcp/0";
    options.opt_headers = &headers_->headers;
    options.accept_any_host = 1;  // requests here name any host; origins have their own tests
    OsError error{};
    ASSERT_EQ(gateway_start(&options, &c.content(), &server_, &error), 1) << error.message;
    port_ = gateway_port(server_);
  }

  // The server is stopped before the headers and the content are deleted. It works with both while
  // it answers, so the other order could leave a request reading freed memory.
  static void TearDownTestSuite() {
    gateway_stop(server_, GATEWAY_STOP_GRACE_MS);
    server_ = nullptr;
    delete headers_;
    delete content_;
  }

  // Sends one request to the shared server. If no response comes, the failure is recorded and an
  // empty response returned, so the caller can go on without a check of its own and its
  // comparisons fail as well.
  static HttpResponse get(const std::string& target, const std::vector<std::string>& headers = {},
                          const std::string& method = "GET") {
    std::optional<HttpResponse> response = http_request(port_, method, target, headers);
    EXPECT_TRUE(response.has_value()) << method << " " << target << ": no response";
    return response.value_or(HttpResponse{});
  }

  static std::string zavu(const std::string& cid, const std::string& rest = "") {
    return "/zavu/" + cid + rest;
  }

  // Every response carries nosniff and the configured headers.
  static void expect_common_headers(const HttpResponse& response, const std::string& what) {
    EXPECT_EQ(response.header("X-Content-Type-Options").value_or(""), "nosniff") << what;
    EXPECT_EQ(response.header("Access-Control-Allow-Origin").value_or(""), "*") << what;
    EXPECT_EQ(response.header("Access-Control-Allow-Methods").value_or(""), "GET") << what;
    EXPECT_EQ(response.header("X-Test-Header").value_or(""), "configured") << what;
  }

  // The CID texts of the content, filled in once by `SetUpTestSuite` and only read by the tests.
  struct Ids {
    std::string hello, empty, v1, v1_dir, png, early_failing, big, failing, missing_file, site, sub,
        dir, missing_dir, many, small, once, kept, page;
  };
  // Static, because gtest makes a new fixture object for each test while the server and its
  // content have to live across all of them.
  static inline FakeContent* content_ = nullptr;
  static inline ConfigHeaders* headers_ = nullptr;
  static inline GatewayServer* server_ = nullptr;
  static inline std::uint16_t port_ = 0;
  static inline Ids ids_;
};

// The headers a plain file is sent with. The body is 15 bytes with its line end, and the ETag is
// the CID in quotes: content under a CID never changes, so the CID alone identifies the bytes.
TEST_F(GatewayServerTest, FileWithItsHeaders) {
  const HttpResponse response = get(zavu(ids_.hello));
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, "hello, gateway\n");
  EXPECT_EQ(response.header("Content-Length").value_or(""), "15");
  EXPECT_EQ(response.header("ETag").value_or(""), "\"" + ids_.hello + "\"");
  // RFC 9111 §5.2.2.1 max-age, and the immutable extension: a CID's bytes
  // never change.
  EXPECT_EQ(response.header("Cache-Control").value_or(""), "public, max-age=29030400, immutable");
  EXPECT_EQ(response.header("Content-Type").value_or(""), "text/plain; charset=utf-8");
  EXPECT_EQ(response.header("Accept-Ranges").value_or(""), "bytes");
  expect_common_headers(response, "file");
}

// A small file is read once, whole, before its status goes out, and sent
// from memory; a large one streams in further reads as the client reads.
TEST_F(GatewayServerTest, ASmallFileIsReadOnceAndSentWhole) {
  struct Case {
    std::string cid;
    std::string body;
    bool one_read;
  };
  const Case cases[] = {
      {ids_.once, "read once\n", true},
      {ids_.small, FakeContent::pattern(0, 3000), true},
      {ids_.big, FakeContent::pattern(0, kBigSize), false},
  };
  for (const Case& c : cases) {
    // Reads are counted as a difference, since the counter belongs to the content that the whole
    // suite shares and earlier tests have already moved it.
    const unsigned before = content_->reads();
    const HttpResponse response = get(zavu(c.cid));
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, c.body);
    EXPECT_EQ(response.header("Content-Length").value_or(""), std::to_string(c.body.size()));
    if (c.one_read) {
      // Exactly one read covers both steps that need the bytes, finding the type and sending the
      // body. The files of these rows are used by this test alone, so no kept response can bring
      // the count down to 0.
      EXPECT_EQ(content_->reads() - before, 1u) << c.cid;
    } else {
      EXPECT_GT(content_->reads() - before, 1u) << c.cid;
    }
  }
}

// A small file's whole response is sent again to the next plain GETs of the
// same path and origin, without a read; a request with a condition, a range
// or another method, or on another origin, is answered as it would be
// without it.
TEST_F(GatewayServerTest, ASmallFileIsSentAgainFromItsKeptResponse) {
  // Every header of a response but Date, which the library writes for each.
  const auto fields = [](const HttpResponse& response) {
    // Copies the headers without Date, which may change from one second to the next; the others
    // must be equal in value and in order.
    std::vector<std::pair<std::string, std::string>> kept;
    for (const auto& field : response.headers) {
      if (field.first != "Date") kept.push_back(field);
    }
    return kept;
  };
  const std::string target = zavu(ids_.kept);
  const std::string body = "kept for the next requests\n";
  unsigned before = content_->reads();
  const HttpResponse first = get(target);
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body, body);
  EXPECT_EQ(content_->reads() - before, 1u);
  // No reads at all are allowed for the repeats. The shared server leaves `response_cache_ms` at
  // zero, so a zero there has to stand for a default life and not for keeping nothing.
  for (int i = 0; i < 3; ++i) {
    before = content_->reads();
    const HttpResponse again = get(target);
    EXPECT_EQ(content_->reads() - before, 0u) << "request " << i;
    EXPECT_EQ(again.status, 200);
    EXPECT_EQ(again.body, body);
    EXPECT_EQ(fields(again), fields(first));
  }

  // Requests for the same path that the kept response cannot answer, with what each must get
  // instead. They come after the path has been kept, so a lookup by path alone would wrongly send
  // a 200 with the whole body. "bytes=0-3" gives the four letters "kept".
  struct Case {
    std::string method;
    std::vector<std::string> headers;
    int status;
    std::string body;
  };
  const std::string etag = "\"" + ids_.kept + "\"";
  const Case cases[] = {
      {"GET", {"Range: bytes=0-3"}, 206, "kept"},
      {"GET", {"Range: bytes=0-3", "If-Range: " + etag}, 206, "kept"},
      {"GET", {"If-None-Match: " + etag}, 304, ""},
      {"GET", {"If-Match: \"other\""}, 412, ""},
      {"HEAD", {}, 200, ""},
  };
  for (const Case& c : cases) {
    const std::string what = c.method + (c.headers.empty() ? "" : " " + c.headers.back());
    const HttpResponse response = get(target, c.headers, c.method);
    EXPECT_EQ(response.status, c.status) << what;
    // The 412 is an error answer, with a body of its own and no ETag to compare, so its status is
    // enough.
    if (c.status != 412) {
      EXPECT_EQ(response.body, c.body) << what;
      EXPECT_EQ(response.header("ETag").value_or(""), etag) << what;
    }
  }

  // A page on the path gateway, where it is sandboxed, and at "/" on its
  // own origin, where it is not: each keeps its own response.
  std::string label;
  CidBinary page{};
  ASSERT_EQ(cid_binary_from_text(ids_.page.data(), ids_.page.size(), &page, nullptr), 1);
  ASSERT_TRUE(gateway_root_label(page, &label));
  // Writes the request by hand in order to choose the Host, which is what selects between the path
  // gateway and a root's own origin. It asks for the connection to be closed, since each call
  // opens a new one.
  const auto on_host = [](const std::string& host, const std::string& path) {
    HttpConnection connection(port_);
    EXPECT_TRUE(connection.send("GET " + path + " HTTP/1.1\r\nHost: " + host +
                                "\r\nConnection: close\r\n\r\n"));
    return connection.read_response().value_or(HttpResponse{});
  };
  // Two rounds: the first makes the kept responses and the second is answered from them. A mix-up
  // between origins would show in the second round, as a missing or a surplus
  // Content-Security-Policy.
  for (int i = 0; i < 2; ++i) {
    const HttpResponse sandboxed = on_host("localhost", zavu(ids_.page));
    EXPECT_EQ(sandboxed.status, 200) << i;
    EXPECT_EQ(sandboxed.header("Content-Security-Policy").value_or(""), "sandbox") << i;
    const HttpResponse own = on_host(label + ".zavu.localhost", "/");
    EXPECT_EQ(own.status, 200) << i << ": " << own.body;
    EXPECT_EQ(own.body, "<!doctype html><p>a page</p>") << i;
    EXPECT_FALSE(own.header("Content-Security-Policy").has_value()) << i;
    // Another root's own origin: the same path names another file.
    std::string other;
    // This root is asked for "/" as well, on its own host. If responses were kept by path without
    // the origin, the page stored for "/" would be sent here in place of this file's text.
    CidBinary v1{};
    ASSERT_EQ(cid_binary_from_text(ids_.v1.data(), ids_.v1.size(), &v1, nullptr), 1);
    ASSERT_TRUE(gateway_root_label(v1, &other));
    EXPECT_EQ(on_host(other + ".zavu.localhost", "/").body, "version one\n") << i;
  }
}

// A kept response serves for its life alone: a file whose blocks left the
// store is refused once it is over.
TEST(GatewayCacheTest, AKeptResponseEndsWithItsLife) {
  FakeContent content;
  const std::string cid = content.add_file("soon gone\n");
  GatewayOptions options{};
  options.listen_address = "/ip4/127.0.0.1/tcp/0";
  // Short enough for the test to outwait, and long enough for the second request below to arrive
  // while the first response is still kept.
  options.response_cache_ms = 150;
  GatewayServer* server = nullptr;
  OsError error{};
  ASSERT_EQ(gateway_start(&options, &content.content(), &server, &error), 1) << error.message;
  const std::uint16_t port = gateway_port(server);
  // Returns the status, or 0 when no response came, which no comparison below accepts.
  const auto status = [&]() {
    const std::optional<HttpResponse> response = http_request(port, "GET", "/zavu/" + cid);
    return response.has_value() ? response->status : 0;
  };
  EXPECT_EQ(status(), 200);
  // From here on only the kept response can still give a 200. The next request shows that it does,
  // and the one after the sleep of 200 ms, past the life of 150 ms, shows that the store is asked
  // again and the file is not found.
  content.drop(cid);
  EXPECT_EQ(status(), 200);  // kept
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(status(), 404);
  gateway_stop(server, GATEWAY_STOP_GRACE_MS);
}

// Kept responses replaced while other threads send them: each response
// goes out whole (run under the sanitizers, a response freed while queued
// is a fault they report).
TEST(GatewayCacheTest, KeptResponsesReplacedWhileSentStayWhole) {
  FakeContent content;
  std::vector<std::string> cids;
  for (int i = 0; i < 4; ++i) cids.push_back(content.add_file("file " + std::to_string(i) + "\n"));
  GatewayOptions options{};
  options.listen_address = "/ip4/127.0.0.1/tcp/0";
  // With a life of 1 ms, the threads' repeated requests keep finding responses that have just run
  // out, so replacing and sending overlap as often as possible.
  options.response_cache_ms = 1;  // replaced all the time
  GatewayServer* server = nullptr;
  OsError error{};
  ASSERT_EQ(gateway_start(&options, &content.content(), &server, &error), 1) << error.message;
  const std::uint16_t port = gateway_port(server);
  std::atomic<int> wrong{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < 8; ++t) {
    // `t` is captured by value, because the loop changes it while the thread may still be
    // starting. The other variables are captured by reference and outlive the threads, which are
    // joined below.
    clients.emplace_back([&, t] {
      HttpConnection connection(port);
      for (int i = 0; i < 150; ++i) {
        // Thread t starts at file t % 4 and moves on by one each time, so at any moment the
        // threads are spread over the four files, and each file is asked for by several of them.
        const std::size_t which = static_cast<std::size_t>(t + i) % cids.size();
        const std::string expected = "file " + std::to_string(which) + "\n";
        connection.send("GET /zavu/" + cids[which] + " HTTP/1.1\r\nHost: localhost\r\n\r\n");
        const std::optional<HttpResponse> response = connection.read_response();
        if (!response.has_value() || response->status != 200 || response->body != expected) {
          // A wrong answer is counted and ends its thread, since the connection may be out of step
          // after it. The verdict is given in the main thread once every client has been joined.
          ++wrong;
          return;
        }
      }
    });
  }
  for (std::thread& client : clients) client.join();
  EXPECT_EQ(wrong.load(), 0);
  gateway_stop(server, GATEWAY_STOP_GRACE_MS);
}

TEST_F(GatewayServerTest, VersionOneCids) {
  // Makes sure of the premise: the rest would prove little if this file's CID had come out in the
  // version 0 form.
  ASSERT_EQ(ids_.v1.rfind("bafk", 0), 0u) << ids_.v1;  // a raw block's version 1 CID in base32
  const HttpResponse bare = get(zavu(ids_.v1));
  EXPECT_EQ(bare.status, 200);
  EXPECT_EQ(bare.body, "version one\n");
  EXPECT_EQ(bare.header("ETag").value_or(""), "\"" + ids_.v1 + "\"");
  const HttpResponse named = get(zavu(ids_.v1_dir, "/v1.txt"));
  EXPECT_EQ(named.body, "version one\n");
  // The same bytes reached through a directory carry the same ETag as under their bare CID,
  // because the tag names the content and not the path.
  EXPECT_EQ(named.header("ETag"), bare.header("ETag"));
  EXPECT_NE(get(zavu(ids_.v1_dir, "/")).body.find("href=\"/zavu/" + ids_.v1 + "\""),
            std::string::npos);
}

TEST_F(GatewayServerTest, ContentTypeByNameThenByBytes) {
  struct Case {
    std::string target;
    const char* type;
    const char* why;
  };
  // The name decides where it can; "image" has no extension and a bare CID has no name, so for
  // these the type must come from the bytes.
  const Case cases[] = {
      {zavu(ids_.dir, "/page.html"), "text/html; charset=utf-8", "by the extension"},
      {zavu(ids_.dir, "/image"), "image/png", "no extension: sniffed"},
      {zavu(ids_.png), "image/png", "a bare CID: sniffed"},
      {zavu(ids_.big), "application/octet-stream", "binary bytes"},
      {zavu(ids_.empty), "text/plain; charset=utf-8", "empty"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(get(c.target).header("Content-Type").value_or(""), c.type) << c.why;
  }
}

TEST_F(GatewayServerTest, HeadHasTheHeadersOfGetAndNoBody) {
  // RFC 9110 §9.3.2: HEAD is GET without the content; the header fields are
  // the same, Content-Length included.
  for (const std::string& target :
       {zavu(ids_.hello), zavu(ids_.big), zavu(ids_.dir, "/"), zavu(ids_.site, "/")}) {
    const HttpResponse got = get(target);
    // A connection of its own that stays open, because the check that no body was sent needs a
    // second request on the same connection.
    HttpConnection connection(port_);
    ASSERT_TRUE(connection.send("HEAD " + target + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    // The argument tells the client that this response has no body. The header still announces the
    // length a GET would have, and the client would otherwise wait for bytes that never come.
    const std::optional<HttpResponse> head = connection.read_response(true);
    ASSERT_TRUE(head.has_value()) << target;
    EXPECT_EQ(head->status, got.status) << target;
    for (const char* name : {"Content-Length", "Content-Type", "ETag", "Cache-Control"}) {
      EXPECT_EQ(head->header(name), got.header(name)) << target << " " << name;
    }
    EXPECT_EQ(head->header("Content-Length").value_or(""), std::to_string(got.body.size()));
    // No body follows: the next response on the same connection comes
    // straight after the header section.
    ASSERT_TRUE(connection.send("GET " + zavu(ids_.hello) + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    // Had the server sent a body after the HEAD, its bytes would stand where this status line is
    // expected, and the response could not be read correctly.
    const std::optional<HttpResponse> next = connection.read_response();
    ASSERT_TRUE(next.has_value()) << target;
    EXPECT_EQ(next->status, 200) << target;
    EXPECT_EQ(next->body, "hello, gateway\n") << target;
  }
}

TEST_F(GatewayServerTest, LargeFileStreamsWhole) {
  const HttpResponse response = get(zavu(ids_.big));
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.header("Content-Length").value_or(""), std::to_string(kBigSize));
  // The size is settled first. The bytes are then compared with ==, because EXPECT_EQ would print
  // both bodies of three megabytes on a mismatch.
  ASSERT_EQ(response.body.size(), kBigSize);
  EXPECT_TRUE(response.body == FakeContent::pattern(0, kBigSize));
}

TEST_F(GatewayServerTest, DirectoryListing) {
  const HttpResponse response = get(zavu(ids_.dir, "/"));
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.header("Content-Type").value_or(""), "text/html; charset=utf-8");
  EXPECT_EQ(response.header("ETag").value_or(""), "\"" + ids_.dir + "\"");
  EXPECT_EQ(response.header("Cache-Control").value_or(""), GATEWAY_CACHE_CONTROL);
  expect_common_headers(response, "listing");
  const std::string& html = response.body;
  EXPECT_NE(html.find("a &lt;b&gt; &amp; &quot;c&quot;.txt"), std::string::npos);
  EXPECT_EQ(html.find("<b>"), std::string::npos);
  EXPECT_NE(html.find("href=\"/zavu/" + ids_.hello + "\""), std::string::npos);
  // This size belongs to the row of "sub": the big file is not an entry of this directory but of
  // that one, so a directory is listed with the size of what lies below it.
  EXPECT_NE(html.find(std::to_string(kBigSize) + " bytes"), std::string::npos);

  // Every name's link, taken from the page and resolved against the
  // directory's URL, reaches the entry.
  const std::vector<std::pair<std::string, int>> links = {
      {"./hello.txt", 200},    {"./a%20%3Cb%3E%20%26%20%22c%22.txt", 200},
      {"./50%25%20done", 200}, {"./sub/", 200},
      {"./image", 200},        {"./gone.txt", 404},
  };
  // The two characters "./" are cut off the link before it is appended to the directory's URL, as
  // a browser would resolve it. "gone.txt" is listed and linked like the others even though its
  // block is missing: only opening it gives a 404.
  for (const auto& [href, status] : links) {
    ASSERT_NE(html.find("href=\"" + href + "\""), std::string::npos) << href;
    const HttpResponse followed = get(zavu(ids_.dir, "/") + href.substr(2));
    EXPECT_EQ(followed.status, status) << href;
  }
  EXPECT_EQ(get(zavu(ids_.dir, "/a%20%3Cb%3E%20%26%20%22c%22.txt")).body, "hello, gateway\n");
}

TEST_F(GatewayServerTest, LargeListingStreamsWhole) {
  std::vector<GatewayListingEntry> entries;
  for (int i = 0; i < kManyEntries; ++i) {
    entries.push_back(
        {"entry " + std::to_string(i) + " <&>", ids_.hello, 15, GATEWAY_LISTING_FILE});
  }
  // The expected page is made directly from the same entries, so the server's answer can be
  // compared whole. Size and kind have to be what the server finds in the directory: 15 bytes is
  // the length of the shared small file.
  const std::string page = gateway_listing_html(ids_.many, {}, ids_.many, entries);
  const HttpResponse response = get(zavu(ids_.many, "/"));
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.header("Content-Length").value_or(""), std::to_string(page.size()));
  EXPECT_TRUE(response.body == page) << response.body.size() << " bytes of " << page.size();

  // Two readers at once, one of them slow, each get the whole page.
  HttpConnection slow(port_);
  // The slow reader asks first and reads last. In between, another client fetches the same page in
  // full, so the two answers cannot share a read position or a buffer.
  ASSERT_TRUE(slow.send("GET " + zavu(ids_.many, "/") + " HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_TRUE(get(zavu(ids_.many, "/")).body == page);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const std::optional<HttpResponse> slow_response = slow.read_response();
  ASSERT_TRUE(slow_response.has_value());
  EXPECT_TRUE(slow_response->body == page);
}

TEST_F(GatewayServerTest, DirectoryRedirectsToItsSlash) {
  // RFC 9110 §15.4.2: 301 with the target in Location.
  struct Case {
    std::string target;
    std::string location;
  };
  // The redirect repeats the path as the client wrote it and adds the slash. In the last row "%75"
  // is an escaped 'u': the name is found as "sub", yet Location keeps "/s%75b/".
  const Case cases[] = {
      {zavu(ids_.dir), zavu(ids_.dir, "/")},
      {zavu(ids_.dir, "/sub"), zavu(ids_.dir, "/sub/")},
      {zavu(ids_.dir, "/site"), zavu(ids_.dir, "/site/")},
      {zavu(ids_.dir, "/s%75b"), zavu(ids_.dir, "/s%75b/")},
  };
  for (const Case& c : cases) {
    const HttpResponse response = get(c.target);
    EXPECT_EQ(response.status, 301) << c.target;
    EXPECT_EQ(response.header("Location").value_or(""), c.location) << c.target;
    expect_common_headers(response, c.target);
    // Follows the redirect, to show that it leads to a page and not to another redirect.
    EXPECT_EQ(get(c.location).status, 200) << c.location;
  }
}

TEST_F(GatewayServerTest, IndexHtmlServedForItsDirectory) {
  const HttpResponse response = get(zavu(ids_.dir, "/site/"));
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, "<!doctype html><title>site</title>");
  EXPECT_EQ(response.header("Content-Type").value_or(""), "text/html; charset=utf-8");
  // The ETag is the CID of the bytes served: index.html's.
  const HttpResponse index = get(zavu(ids_.dir, "/site/index.html"));
  EXPECT_EQ(response.header("ETag"), index.header("ETag"));
  // The directory's CID would be the wrong tag here, as it stands for the listing and not for the
  // bytes sent.
  EXPECT_NE(response.header("ETag").value_or(""), "\"" + ids_.site + "\"");
}

TEST_F(GatewayServerTest, NotModifiedForAMatchingTag) {
  // RFC 9110 §13.1.2 and §15.4.5: 304, no content, with the ETag and
  // Cache-Control a 200 would have carried.
  struct Case {
    std::string target;
    std::string etag;
  };
  const Case cases[] = {
      {zavu(ids_.hello), "\"" + ids_.hello + "\""},
      {zavu(ids_.dir, "/"), "\"" + ids_.dir + "\""},
      {zavu(ids_.big), "\"" + ids_.big + "\""},
  };
  for (const Case& c : cases) {
    // Four ways to match: the exact tag, its weak form, the tag as the second of a list, and '*'.
    // They are tried on a small file, a listing and a large streamed file, which must all answer
    // alike.
    for (const std::string& value :
         {c.etag, "W/" + c.etag, "\"other\", " + c.etag, std::string("*")}) {
      const HttpResponse response = get(c.target, {"If-None-Match: " + value});
      EXPECT_EQ(response.status, 304) << c.target << " " << value;
      EXPECT_TRUE(response.body.empty());
      EXPECT_EQ(response.header("ETag").value_or(""), c.etag);
      EXPECT_EQ(response.header("Cache-Control").value_or(""), GATEWAY_CACHE_CONTROL);
    }
    // The counterpart: with a tag that does not match, the content has to be sent as usual.
    EXPECT_EQ(get(c.target, {"If-None-Match: \"other\""}).status, 200) << c.target;
  }
  // §13.2.2: If-None-Match is evaluated before Range.
  EXPECT_EQ(
      get(zavu(ids_.hello), {"If-None-Match: \"" + ids_.hello + "\"", "Range: bytes=0-1"}).status,
      304);
}

TEST_F(GatewayServerTest, ByteRanges) {
  // A row is a set of request headers, the status and Content-Range they must give, and the part
  // of the file expected as the body. An empty `content_range` stands for a response without that
  // header.
  struct Case {
    std::vector<std::string> headers;
    int status;
    std::string content_range;
    // An offset and a length, unlike the inclusive positions in the header. For "bytes=3145000-"
    // of the 3145735 bytes the body is 735 bytes long, from offset 3145000 up to 3145734.
    std::uint64_t first, length;
    const char* why;
  };
  const std::string size = std::to_string(kBigSize);
  const std::string etag = "\"" + ids_.big + "\"";
  const Case cases[] = {
      {{"Range: bytes=0-99"}, 206, "bytes 0-99/" + size, 0, 100, "§14.1.2 first bytes"},
      {{"Range: bytes=1000000-1999999"},
       206,
       "bytes 1000000-1999999/" + size,
       1000000,
       1000000,
       "a range across chunks"},
      {{"Range: bytes=-10"},
       206,
       "bytes " + std::to_string(kBigSize - 10) + "-" + std::to_string(kBigSize - 1) + "/" + size,
       kBigSize - 10,
       10,
       "§14.1.2 suffix"},
      {{"Range: bytes=3145000-"},
       206,
       "bytes 3145000-" + std::to_string(kBigSize - 1) + "/" + size,
       3145000,
       kBigSize - 3145000,
       "§14.1.2 open-ended"},
      {{"Range: bytes=" + size + "-"},
       416,
       "bytes */" + size,
       0,
       0,
       "§15.5.17: 416 with the current length"},
      {{"Range: bytes=0-1,4-5"}, 200, "", 0, kBigSize, "§14.2: several ranges, whole answer"},
      {{"Range: bytes=9-2"}, 200, "", 0, kBigSize, "§14.1.1: an invalid range is ignored"},
      {{"Range: bytes=0-9", "If-Range: " + etag},
       206,
       "bytes 0-9/" + size,
       0,
       10,
       "§13.1.5: If-Range matches"},
      {{"Range: bytes=0-9", "If-Range: \"stale\""},
       200,
       "",
       0,
       kBigSize,
       "§13.1.5: If-Range does not match: the whole"},
  };
  for (const Case& c : cases) {
    const HttpResponse response = get(zavu(ids_.big), c.headers);
    EXPECT_EQ(response.status, c.status) << c.why;
    EXPECT_EQ(response.header("Content-Range").value_or(""), c.content_range) << c.why;
    // A 416 carries a message and not a part of the file, so the length and the bytes are not
    // compared.
    if (c.status == 416) {
      EXPECT_EQ(response.header("Content-Type").value_or(""), "text/plain; charset=utf-8");
      continue;
    }
    EXPECT_EQ(response.header("Content-Length").value_or(""), std::to_string(c.length)) << c.why;
    ASSERT_EQ(response.body.size(), c.length) << c.why;
    // Each position in the pattern has a byte that follows from its offset, so the expected part
    // can be made without the whole file, and a range that starts at the wrong offset is noticed.
    EXPECT_TRUE(response.body == FakeContent::pattern(c.first, c.length)) << c.why;
  }
  // RFC 9110 §14.2: Range is defined for GET only; HEAD answers the whole.
  HttpConnection connection(port_);
  ASSERT_TRUE(connection.send("HEAD " + zavu(ids_.big) +
                              " HTTP/1.1\r\nHost: x\r\nRange: bytes=0-9\r\n\r\n"));
  const std::optional<HttpResponse> head = connection.read_response(true);
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->header("Content-Length").value_or(""), size);
  // An empty file has no byte to range over (§14.1.1).
  EXPECT_EQ(get(zavu(ids_.empty), {"Range: bytes=0-"}).status, 416);
}

TEST_F(GatewayServerTest, ErrorsArePlainTextWithTheReason) {
  struct Case {
    std::string target;
    int status;
    // A part of the message is compared and not all of it, so the wording around it may change.
    // Where a name or a CID is given, the message must say which one was at fault.
    std::string reason;  // a part of the body
    const char* why;
  };
  const Case cases[] = {
      {"/zavu/notacid", 400, "'notacid' is not a CID: ", "a bad CID"},
      {"/zavu/b" + std::string(2000, 'a'), 400, "is not a CID", "a CID text too long"},
      {"/zavu/" + ids_.hello.substr(0, 45), 400, "is not a CID", "a CID one character short"},
      {"/zavu/", 400, "no CID in the path", "no CID"},
      {zavu(ids_.dir, "/a%zzb"), 400, "bad percent-escape", "a bad percent-escape"},
      {zavu(ids_.dir, "/a%00b"), 400, "a NUL byte", "an escaped NUL"},
      {zavu(ids_.dir, "/..%2f..%2fetc"), 400, "holds a '/'", "an escaped slash"},
      {zavu(ids_.dir, "/../" + ids_.hello), 400, "'..' is not allowed", "a dot-dot"},
      {zavu(ids_.dir, "/nothing.txt"), 404, "no entry 'nothing.txt' in directory " + ids_.dir,
       "a name not in the directory"},
      {zavu(ids_.dir, "/a%0Ab%1B%5B31m%C3%A9"), 404,
       "no entry 'a\\x0ab\\x1b[31m\\xc3\\xa9' in directory " + ids_.dir,
       "a name from the path, shown in the content's reason with its controls escaped"},
      {zavu(ids_.dir, "/gone.txt"), 404,
       "block " + ids_.missing_file + " is not in the local store",
       "a file whose block is missing"},
      {zavu(ids_.missing_dir, "/"), 404, "not in the local store", "a missing root"},
      {zavu(ids_.dir, "/early.txt"), 404, "not in the local store",
       "a named file whose first block is missing: read before the status goes out"},
      {zavu("QmYwAPJzv5CZsnA625s3Xf2nemtYgPpHdWEz79ojWnPbdG"), 404, "not in the local store",
       "a CID the store never had"},
      {zavu(ids_.hello, "/inside"), 404, "is a file", "a name under a file"},
      {zavu(ids_.hello, "/"), 404, "not a directory", "a file with a trailing slash"},
      {"/", 404, "content is at /zavu/<cid>", "the root without RootRedirect"},
      {"/favicon.ico", 404, "content is at /zavu/<cid>", "another path"},
  };
  // A malformed request gets a 400, and a well-formed one for something that is not there gets a
  // 404. "early.txt" belongs to the second group because its first block is read before the status
  // goes out.
  for (const Case& c : cases) {
    const HttpResponse response = get(c.target);
    EXPECT_EQ(response.status, c.status) << c.why;
    EXPECT_EQ(response.header("Content-Type").value_or(""), "text/plain; charset=utf-8") << c.why;
    EXPECT_NE(response.body.find(c.reason), std::string::npos) << c.why << ": " << response.body;
    // An ETag would vouch for content that is not in the body, and a client could later send it
    // back in If-None-Match.
    EXPECT_FALSE(response.header("ETag").has_value()) << c.why;
    expect_common_headers(response, c.why);
  }
}

TEST_F(GatewayServerTest, ErrorsAreAPageForABrowser) {
  // A browser's Accept names text/html: the error as a page styled as the
  // listings, with the status and the reason, escaped.
  const struct {
    // A target and what its error page must contain. Both reasons repeat text taken from the
    // request, so the expected form is the escaped one.
    std::string target;
    int status;
    const char* heading;
    const char* reason;
  } cases[] = {
      {zavu(ids_.dir, "/nothing<b>"), 404, "404 Not Found", "nothing&lt;b&gt;"},
      {"/zavu/notacid", 400, "400 Bad Request", "&#39;notacid&#39; is not a CID"},
  };
  for (const auto& c : cases) {
    const HttpResponse page =
        get(c.target, {"Accept: text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8"});
    EXPECT_EQ(page.status, c.status) << c.target;
    EXPECT_EQ(page.header("Content-Type").value_or(""), "text/html; charset=utf-8") << c.target;
    // The same URL has two forms of its error, chosen by Accept. Vary tells caches to keep them
    // apart; without it a command-line client could be handed the page kept for a browser.
    EXPECT_EQ(page.header("Vary").value_or(""), "Accept") << c.target;
    EXPECT_NE(page.body.find(std::string("<title>") + c.heading + "</title>"), std::string::npos)
        << page.body;
    EXPECT_NE(page.body.find(std::string("<h1>") + c.heading + "</h1>"), std::string::npos);
    EXPECT_NE(page.body.find(c.reason), std::string::npos) << page.body;
    // The raw tag from the request path must not survive anywhere in the page, not even in a
    // second place that the search for the escaped form would miss.
    EXPECT_EQ(page.body.find("<b>"), std::string::npos);
    // The listing's look: its style sheet and favicon.
    EXPECT_NE(page.body.find("<link rel=\"icon\""), std::string::npos);
    EXPECT_NE(page.body.find("class=\"error\""), std::string::npos);
    expect_common_headers(page, c.target);

    const HttpResponse text = get(c.target, {"Accept: */*"});
    EXPECT_EQ(text.status, c.status);
    EXPECT_EQ(text.header("Content-Type").value_or(""), "text/plain; charset=utf-8");
    EXPECT_EQ(text.header("Vary").value_or(""), "Accept");
  }
}

TEST_F(GatewayServerTest, OnlyReadingMethods) {
  // RFC 9110 §15.5.6: 405 carries Allow; §9.3.7: OPTIONS answers with it.
  for (const char* method : {"POST", "PUT", "DELETE", "PATCH", "TRACE", "CONNECT", "BREW"}) {
    // The file exists, so the refusal can only be due to the method. "BREW" stands for the methods
    // that no list of known ones contains.
    const HttpResponse response = get(zavu(ids_.hello), {}, method);
    EXPECT_EQ(response.status, 405) << method;
    EXPECT_EQ(response.header("Allow").value_or(""), "GET, HEAD, OPTIONS") << method;
    EXPECT_NE(response.body.find("read-only"), std::string::npos) << method;
  }
  // A write with content is refused too, and the connection survives or
  // closes cleanly.
  HttpConnection connection(port_);
  // The five bytes of the body match the announced length. The server has to refuse the method and
  // still deal with content it has no use for.
  ASSERT_TRUE(connection.send("POST /zavu/" + ids_.hello +
                              " HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nabcde"));
  const std::optional<HttpResponse> post = connection.read_response();
  ASSERT_TRUE(post.has_value());
  EXPECT_EQ(post->status, 405);

  const HttpResponse options = get(zavu(ids_.hello), {}, "OPTIONS");
  EXPECT_EQ(options.status, 204);
  EXPECT_EQ(options.header("Allow").value_or(""), "GET, HEAD, OPTIONS");
  expect_common_headers(options, "OPTIONS");
}

TEST_F(GatewayServerTest, SizeLimitsOfTheRequest) {
  // The name alone is as long as the limit, so together with "/zavu/", the CID and the slashes the
  // target is certain to go past it.
  const std::string long_name(GATEWAY_MAX_TARGET_LEN, 'a');
  const HttpResponse long_path = get(zavu(ids_.dir, "/" + long_name));
  EXPECT_EQ(long_path.status, 414);
  EXPECT_NE(long_path.body.find("longer than 8192 bytes"), std::string::npos);
  // Just under the limit the path is read (and the name is not there).
  const std::string fits(GATEWAY_MAX_TARGET_LEN - zavu(ids_.dir, "/").size(), 'a');
  EXPECT_EQ(get(zavu(ids_.dir, "/" + fits)).status, 404);
  // The query counts with the path: the target is what the limit bounds.
  const HttpResponse long_query = get(zavu(ids_.hello) + "?q=" + long_name);
  EXPECT_EQ(long_query.status, 414);
  EXPECT_NE(long_query.body.find("longer than 8192 bytes"), std::string::npos);
  // The 3 is for "?q=", which brings this target to exactly the limit too.
  const std::string query_fits(GATEWAY_MAX_TARGET_LEN - zavu(ids_.hello).size() - 3, 'q');
  EXPECT_EQ(get(zavu(ids_.hello) + "?q=" + query_fits).status, 200);

  // The value alone fills the limit for headers; with its name and the other fields the request
  // exceeds it. The shorter value of 8000 bytes below has to pass.
  const std::string field(GATEWAY_MAX_HEADER_BYTES, 'v');
  const HttpResponse big_header = get(zavu(ids_.hello), {"X-Big: " + field});
  EXPECT_EQ(big_header.status, 431);
  EXPECT_NE(big_header.body.find("more than 16384 bytes"), std::string::npos);
  EXPECT_EQ(get(zavu(ids_.hello), {"X-Big: " + field.substr(0, 8000)}).status, 200);

  // Beyond the connection's buffer the HTTP library refuses by itself.
  const std::string huge(GATEWAY_CONNECTION_BUFFER, 'a');
  EXPECT_EQ(get(zavu(ids_.dir, "/" + huge)).status, 414);
  std::vector<std::string> many;
  // Eighty fields of a thousand bytes each: no single one is large, and it is the sum of 80000
  // bytes and more that has to be refused.
  for (int i = 0; i < 80; ++i)
    many.push_back("X-Field-" + std::to_string(i) + ": " + field.substr(0, 1000));
  EXPECT_EQ(get(zavu(ids_.hello), many).status, 431);
}

TEST_F(GatewayServerTest, KeepAliveServesManyRequestsOnOneConnection) {
  HttpConnection connection(port_);
  for (int i = 0; i < 50; ++i) {
    // Every third request is for a listing and the others are for a file, so both ways of making a
    // response alternate on one connection. An answer one byte too long or too short would upset
    // the next.
    const std::string target = (i % 3 == 0) ? zavu(ids_.dir, "/") : zavu(ids_.hello);
    ASSERT_TRUE(connection.send("GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    const std::optional<HttpResponse> response = connection.read_response();
    ASSERT_TRUE(response.has_value()) << i;
    EXPECT_EQ(response->status, 200) << i;
  }
  // Pipelined: three requests written at once, three answers in order.
  std::string three;
  // All three requests are sent in a single write, before any answer is read, so the server has to
  // keep the rest of its input while it answers the first.
  for (int i = 0; i < 3; ++i) three += "GET " + zavu(ids_.hello) + " HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_TRUE(connection.send(three));
  for (int i = 0; i < 3; ++i) {
    const std::optional<HttpResponse> response = connection.read_response();
    ASSERT_TRUE(response.has_value()) << i;
    EXPECT_EQ(response->body, "hello, gateway\n");
  }
}

TEST_F(GatewayServerTest, AReadFailureCutsTheResponse) {
  // The status line has gone out when the read fails: the connection is cut
  // short of Content-Length, and the gateway goes on serving.
  const HttpResponse response = get(zavu(ids_.failing));
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.header("Content-Length").value_or(""), std::to_string(2 * GATEWAY_CHUNK_SIZE));
  // The body has to end early. With the status already sent, a connection closed before
  // Content-Length is reached is the one sign left by which a client can tell that the file is
  // incomplete.
  EXPECT_LT(response.body.size(), 2 * GATEWAY_CHUNK_SIZE);
  EXPECT_EQ(get(zavu(ids_.hello)).status, 200);
}

TEST_F(GatewayServerTest, ListensOnlyOnItsAddress) {
  // Bound to 127.0.0.1: another loopback address of this host is not served.
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in other{};
  other.sin_family = AF_INET;
  other.sin_port = htons(port_);
  inet_pton(AF_INET, "127.0.0.2", &other.sin_addr);
  EXPECT_NE(connect(fd, reinterpret_cast<sockaddr*>(&other), sizeof other), 0);
  close(fd);
}

TEST_F(GatewayServerTest, MalformedRequestsLeaveItServing) {
  const std::vector<std::string> requests = http_malformed_requests(zavu(ids_.dir, "/hello.txt"));
  std::size_t answered = 0;
  for (std::size_t i = 0; i < requests.size(); ++i) {
    HttpConnection connection(port_);
    ASSERT_TRUE(connection.connected()) << "request " << i;
    // The result of the send is left unchecked, since the server may close the connection before
    // it has taken all of a malformed request.
    connection.send(requests[i]);
    // Truncated requests are left hanging by closing; the others are read
    // until the gateway answers or closes, or for a moment when a NUL in
    // place of a line end left the request unfinished.
    if (i % 10 == 0) continue;
    // Any byte counts as an answer; which status a given malformed request deserves is not decided
    // here.
    if (!connection.read_some(1, 300).empty()) ++answered;
  }
  // Most of them get an answer (the others are dropped without one); what
  // matters is that the gateway still serves afterwards.
  EXPECT_GT(answered, requests.size() / 2);
  const HttpResponse response = get(zavu(ids_.dir, "/hello.txt"));
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, "hello, gateway\n");
}

TEST_F(GatewayServerTest, SlowClientsDoNotStopTheOthers) {
  // Clients that send half a request and stall, and clients that ask for a
  // large file and never read it, hold only their own connections.
  std::vector<std::unique_ptr<HttpConnection>> stalled;
  for (int i = 0; i < 16; ++i) {
    stalled.push_back(std::make_unique<HttpConnection>(port_));
    // Stops in the middle of a header's name, so the server cannot answer yet and has to keep
    // waiting for the rest.
    ASSERT_TRUE(stalled.back()->send("GET " + zavu(ids_.hello) + " HTTP/1.1\r\nHo"));
  }
  for (int i = 0; i < 16; ++i) {
    stalled.push_back(std::make_unique<HttpConnection>(port_));
    ASSERT_TRUE(stalled.back()->send("GET " + zavu(ids_.big) + " HTTP/1.1\r\nHost: x\r\n\r\n"));
  }
  // Gives the server time to accept the 32 connections and to fill the send buffers of those that
  // never read, so that the requests timed below meet the stalled state.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  for (int i = 0; i < 20; ++i) {
    const auto start = std::chrono::steady_clock::now();
    const HttpResponse response = get(zavu(ids_.hello));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(response.status, 200);
    EXPECT_LT(took, std::chrono::seconds(2)) << "request " << i;
  }
}

// A second server of its own, for the settings the shared one lacks.
struct OwnServer {
  GatewayServer* server = nullptr;
  explicit OwnServer(const GatewayContent& content, const char* root_redirect = nullptr,
                     const char* address = "/ip4/127.0.0.1/tcp/0", unsigned idle_timeout_s = 0) {
    GatewayOptions options{};
    options.listen_address = address;
    options.opt_root_redirect = root_redirect;
    options.idle_timeout_s = idle_timeout_s;
    options.accept_any_host = 1;
    OsError error{};
    EXPECT_EQ(gateway_start(&options, &content, &server, &error), 1) << error.message;
  }
  ~OwnServer() { gateway_stop(server, GATEWAY_STOP_GRACE_MS); }
};

TEST_F(GatewayServerTest, RootRedirect) {
  // The target's CID need not exist: the redirect is sent as configured, and the test does not
  // follow it.
  OwnServer own(content_->content(), "/zavu/QmTarget/");
  ASSERT_NE(own.server, nullptr);
  const std::optional<HttpResponse> response = http_request(gateway_port(own.server), "GET", "/");
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(response->status, 302);
  EXPECT_EQ(response->header("Location").value_or(""), "/zavu/QmTarget/");
  // The shared server has none: 404 (ErrorsArePlainTextWithTheReason).
}

TEST_F(GatewayServerTest, UrlNamesTheBoundPort) {
  OwnServer own(content_->content());
  ASSERT_NE(own.server, nullptr);
  EXPECT_NE(gateway_port(own.server), 0);
  // The address asked for port 0, so the URL can only be right if it is made after the socket is
  // bound, from the port that was really given.
  EXPECT_EQ(std::string(gateway_url(own.server)),
            "http://127.0.0.1:" + std::to_string(gateway_port(own.server)));
}

TEST_F(GatewayServerTest, StartRefusals) {
  GatewayServer* server = nullptr;
  OsError error{};
  GatewayOptions options{};
  options.listen_address = "/dns4/localhost/tcp/0";
  EXPECT_EQ(gateway_start(&options, &content_->content(), &server, &error), 0);
  // A refused start leaves the pointer null, so there is nothing to stop.
  EXPECT_EQ(server, nullptr);
  EXPECT_NE(std::string(error.message).find("not supported"), std::string::npos);

  // The port the shared server is listening on, which makes the collision certain. The string is a
  // variable of its own because the options hold only a pointer to its characters.
  const std::string taken = "/ip4/127.0.0.1/tcp/" + std::to_string(port_);
  options.listen_address = taken.c_str();
  // Cleared, so that what is read below comes from the second refusal and is not left over from
  // the first.
  error = OsError{};
  EXPECT_EQ(gateway_start(&options, &content_->content(), &server, &error), 0);
  EXPECT_EQ(server, nullptr);
  // The system's error number is passed on beside the message, so a caller can recognise a port in
  // use without reading text.
  EXPECT_EQ(error.errno_value, EADDRINUSE);
  EXPECT_NE(std::string(error.message).find("Address already in use"), std::string::npos)
      << error.message;
}

TEST_F(GatewayServerTest, ConfiguredHeadersNeverOverrideItsOwn) {
  // Headers a config may name that the gateway sets itself: sent twice,
  // "sniff" ahead of "nosniff" turns sniffing protection off.
  const char* names[] = {"Content-Type", "x-content-type-options", "ETag", "X-Kept"};
  // Three of the names are ones the gateway sets itself, one of them written in lower case, since
  // header names ignore case. "X-Kept" is the control: it shows that the rest of the configured
  // set is still sent.
  const char* values[] = {"text/html", "sniff", "\"other\"", "kept"};
  HTTPHeaders headers{};
  ASSERT_EQ(repo_config_gateway_http_header_init(&headers, names, values, 4), 1);
  GatewayOptions options{};
  options.listen_address = "/ip4/127.0.0.1/tcp/0";
  options.opt_headers = &headers;
  GatewayServer* server = nullptr;
  OsError error{};
  ASSERT_EQ(gateway_start(&options, &content_->content(), &server, &error), 1) << error.message;
  // A file, a listing and an error. They are answered differently, and the rule has to hold for
  // each of them.
  for (const std::string& target : {zavu(ids_.hello), zavu(ids_.dir, "/"), zavu("bad")}) {
    const std::optional<HttpResponse> response = http_request(gateway_port(server), "GET", target);
    ASSERT_TRUE(response.has_value()) << target;
    // Counts how often a header appears. Looking up its value would not reveal a second copy, and
    // the names are compared without regard to case because the configured spelling may differ.
    const auto count = [&](const std::string& name) {
      return std::count_if(response->headers.begin(), response->headers.end(), [&](const auto& h) {
        return strcasecmp(h.first.c_str(), name.c_str()) == 0;
      });
    };
    // The error must have no ETag at all: the configured one is dropped even where the gateway
    // does not send its own.
    EXPECT_EQ(count("ETag"), target == zavu("bad") ? 0 : 1) << target;
    EXPECT_EQ(count("Content-Type"), 1) << target;
    EXPECT_EQ(count("X-Content-Type-Options"), 1) << target;
    EXPECT_EQ(response->header("X-Content-Type-Options").value_or(""), "nosniff") << target;
    EXPECT_NE(response->header("Content-Type").value_or(""), "text/html") << target;
    EXPECT_NE(response->header("ETag").value_or(""), "\"other\"") << target;
    EXPECT_EQ(response->header("X-Kept").value_or(""), "kept") << target;
  }
  // The server goes first, as its options pointed at these headers. The structure is then filled
  // again for each row below.
  gateway_stop(server, GATEWAY_STOP_GRACE_MS);
  repo_config_gateway_http_header_free(&headers);

  // Fields that would break the response head are refused at the start.
  struct Refused {
    const char* name;
    const char* value;
    const char* redirect;
    const char* reason;
  };
  const Refused refused[] = {
      {"X A", "1", nullptr, "the header X A: a header's name holds only letters"},
      {"X-A", "1\r\nSet-Cookie: a=b", nullptr, "the header X-A: a header's value cannot hold a CR"},
      {"X-A", "1", "/zavu/x\nX-B: 2", "the root redirect: a redirect's location cannot hold a CR"},
  };
  for (const Refused& r : refused) {
    // The row's name and value are passed as arrays of one element. This call has to succeed even
    // for the bad fields, because the refusal under test is the one made by `gateway_start`.
    ASSERT_EQ(repo_config_gateway_http_header_init(&headers, &r.name, &r.value, 1), 1);
    // Set anew in each row, and null again where a row tests a header, so that each start has one
    // thing wrong with it.
    options.opt_root_redirect = r.redirect;
    error = OsError{};
    EXPECT_EQ(gateway_start(&options, &content_->content(), &server, &error), 0) << r.reason;
    EXPECT_EQ(server, nullptr);
    EXPECT_NE(std::string(error.message).find(r.reason), std::string::npos) << error.message;
    repo_config_gateway_http_header_free(&headers);
  }
}

TEST_F(GatewayServerTest, IdleConnectionsAreClosed) {
  OwnServer own(content_->content(), nullptr, "/ip4/127.0.0.1/tcp/0", 1);
  ASSERT_NE(own.server, nullptr);
  HttpConnection connection(gateway_port(own.server));
  // The request breaks off inside a header's name. A complete one would be answered and would test
  // the wait between requests; this tests the wait within one.
  ASSERT_TRUE(connection.send("GET /zavu/" + ids_.hello + " HTTP/1.1\r\nHo"));
  EXPECT_TRUE(connection.closed_by_peer(4000));
}

TEST_F(GatewayServerTest, Ipv6) {
  // Finds out whether this machine has an IPv6 loopback by binding to it, with port 0 so that no
  // port can be in the way. Without one the test is skipped, since the failure would say nothing
  // about the gateway.
  const int probe = socket(AF_INET6, SOCK_STREAM, 0);
  sockaddr_in6 loopback{};
  loopback.sin6_family = AF_INET6;
  loopback.sin6_addr = in6addr_loopback;
  const bool has_ipv6 =
      probe >= 0 && bind(probe, reinterpret_cast<sockaddr*>(&loopback), sizeof loopback) == 0;
  if (probe >= 0) close(probe);
  if (!has_ipv6) GTEST_SKIP() << "no IPv6 loopback here";
  OwnServer own(content_->content(), nullptr, "/ip6/::1/tcp/0");
  ASSERT_NE(own.server, nullptr);
  EXPECT_EQ(std::string(gateway_url(own.server)).rfind("http://[::1]:", 0), 0u);
  // The second argument makes the client connect over IPv6.
  HttpConnection connection(gateway_port(own.server), true);
  ASSERT_TRUE(connection.send("GET /zavu/" + ids_.hello + " HTTP/1.1\r\nHost: x\r\n\r\n"));
  const std::optional<HttpResponse> response = connection.read_response();
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(response->body, "hello, gateway\n");
}

// A client that never reads, on a socket whose receive buffer is small.
std::unique_ptr<HttpConnection> idle_client(std::uint16_t port, const std::string& cid) {
  auto client = std::make_unique<HttpConnection>(port);
  // With little room on the receiving side, the data backs up to the server soon, and it stops
  // being asked for more.
  client->set_receive_buffer(4096);
  EXPECT_TRUE(client->send("GET /zavu/" + cid + " HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  return client;
}

// A server with a given budget for what its responses hold in memory together. A budget of 0 has
// to stand for a default: a case below holds several megabytes under it and expects no trim.
struct BudgetServer {
  GatewayServer* server = nullptr;
  BudgetServer(const GatewayContent& content, std::size_t hold_budget) {
    GatewayOptions options{};
    options.listen_address = "/ip4/127.0.0.1/tcp/0";
    options.hold_budget = hold_budget;
    OsError error{};
    EXPECT_EQ(gateway_start(&options, &content, &server, &error), 1) << error.message;
  }
  ~BudgetServer() { gateway_stop(server, GATEWAY_STOP_GRACE_MS); }
};

TEST(GatewayMemoryTest, AResponseWhoseClientStopsReadingIsTrimmedAndResumes) {
  // The library asks for bytes only as the socket drains; a response not
  // asked for a while frees what its node holds, and then reads on exactly.
  FakeContent content;
  // If the whole file fitted into the buffers of the two sockets, the response would finish
  // without the client reading, and it would never be idle.
  const std::uint64_t size = 64 * 1048576;  // more than the sockets' buffers take
  const std::string cid = content.add_pattern_file(size);
  content.hold_while_open(cid, 300000);
  BudgetServer own(content.content(), 0);
  ASSERT_NE(own.server, nullptr);
  HttpConnection client(gateway_port(own.server));
  ASSERT_TRUE(client.send("GET /zavu/" + cid + " HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  // Long enough for the response to count as idle and be trimmed. The client has read nothing
  // until now, so the trim falls in the middle of the file.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_GE(content.trims(), 1u);
  const std::optional<HttpResponse> response = client.read_response(false, 20000);
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(response->status, 200) << response->body;
  // Comparing every byte shows that the trim lost no position: the response goes on exactly where
  // it was, with nothing skipped or sent twice.
  EXPECT_TRUE(response->body == FakeContent::pattern(0, size));
}

TEST(GatewayMemoryTest, WhatOneResponseOrAllHoldIsBounded) {
  struct Case {
    std::size_t held;    // what the file's node holds after each read
    std::size_t budget;  // for all responses together
    unsigned clients;    // that never read
    unsigned at_least;   // trims at once, before any response is idle
    const char* why;
  };
  // In the first row each of the 4 responses is one byte over its own limit, so each must be
  // trimmed. In the second, 8 responses of 1 MiB make 8 MiB against a budget of 4 MiB, so at least
  // 4 have to give theirs up. The third has the same 8 MiB under the default budget and must not
  // be trimmed.
  const Case cases[] = {
      {GATEWAY_RESPONSE_HOLD_MAX + 1, 0, 4, 4, "one node holds more than a response may"},
      {1048576, 4 * 1048576, 8, 4, "past the budget of all responses"},
      {1048576, 0, 8, 0, "within both"},
  };
  for (const Case& c : cases) {
    FakeContent content;
    const std::string cid = content.add_pattern_file(64 * 1048576);
    content.hold_while_open(cid, c.held);
    BudgetServer own(content.content(), c.budget);
    ASSERT_NE(own.server, nullptr);
    // Declared after the server, so the connections are closed before it is stopped. They stay
    // open while the trims are counted, since a finished response would hold nothing.
    std::vector<std::unique_ptr<HttpConnection>> clients;
    for (unsigned i = 0; i < c.clients; ++i) {
      clients.push_back(idle_client(gateway_port(own.server), cid));
    }
    // Reads only the beginning of each response. That shows that all of them are under way and
    // have made their first reads, without emptying the buffers so far that they would finish.
    for (auto& client : clients) EXPECT_FALSE(client->read_some(12, 2000).empty()) << c.why;
    // The idle trimmer would take half a second more: these came at once.
    EXPECT_GE(content.trims(), c.at_least) << c.why;
    // "At least 0" would hold for any count, so the row that expects no trim needs this exact
    // comparison as well.
    if (c.at_least == 0) {
      EXPECT_EQ(content.trims(), 0u) << c.why;
    }
  }
}

TEST_F(GatewayServerTest, StopCutsOpenResponsesWithinTheGrace) {
  FakeContent huge;
  const std::string cid = huge.add_pattern_file(std::uint64_t{1} << 40);  // a terabyte
  // On the heap and stopped by hand, so that the test can choose the grace and time the stop by
  // itself.
  auto* own = new OwnServer(huge.content());
  ASSERT_NE(own->server, nullptr);
  HttpConnection connection(gateway_port(own->server));
  ASSERT_TRUE(connection.send("GET /zavu/" + cid + " HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_FALSE(connection.read_some(1000, 2000).empty());  // the response has begun
  const auto start = std::chrono::steady_clock::now();
  // The grace is 300 ms, and a terabyte cannot be sent in that time, so the response has to be cut
  // and not waited for. The limit of 3 seconds below leaves room for a slow machine.
  gateway_stop(own->server, 300);
  // Cleared, so that the destructor does not stop the same server a second time.
  own->server = nullptr;
  const auto took = std::chrono::steady_clock::now() - start;
  delete own;
  EXPECT_LT(took, std::chrono::seconds(3));
  EXPECT_TRUE(connection.closed_by_peer(3000));
}

TEST(GatewayStopTest, StopsWhileMalformedChunkedBodiesArrive) {
  // The HTTP library dies when it is stopped while it reads a chunked body
  // whose size line is not a number; the gateway closes its connections
  // before it stops the library. Each round stops a server that has just
  // been sent such bodies (before the mend this died within a few rounds).
  FakeContent content;
  const std::string cid = content.add_file("served\n");
  // "zz" stands where a chunk's size in hexadecimal digits belongs. The rest of the request is
  // valid, so the server gets as far as reading the body.
  const std::string request =
      "GET /zavu/" + cid + " HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n";
  // The outcome depends on timing, on what the server is doing at the moment it is stopped, so one
  // round would prove little. Each round starts a new server for the same content.
  for (int round = 0; round < 40; ++round) {
    GatewayOptions options{};
    options.listen_address = "/ip4/127.0.0.1/tcp/0";
    GatewayServer* server = nullptr;
    OsError error{};
    ASSERT_EQ(gateway_start(&options, &content.content(), &server, &error), 1) << error.message;
    const std::uint16_t port = gateway_port(server);
    // A normal request first, to be sure that the server is running and serving before the
    // malformed ones are sent.
    const std::optional<HttpResponse> served = http_request(port, "GET", "/zavu/" + cid);
    ASSERT_TRUE(served.has_value()) << "round " << round;
    EXPECT_EQ(served->status, 200) << "round " << round;
    for (int i = 0; i < 20; ++i) {
      // Each client closes as soon as its request is sent, without reading an answer, so the stop
      // follows while the server is still busy with some of the twenty.
      HttpConnection client(port);
      ASSERT_TRUE(client.send(request)) << "round " << round;
    }
    // Closing the connections first costs the stop no more than a moment.
    const auto start = std::chrono::steady_clock::now();
    gateway_stop(server, GATEWAY_STOP_GRACE_MS);
    // With connections left waiting, a stop could use up its whole grace. This limit shows that
    // the connections are really gone and that nothing is waited for.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900))
        << "round " << round;
  }
}

}  // namespace
