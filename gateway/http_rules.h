#pragma once

// The gateway's HTTP rules that need no connection: reading the request path,
// the Range, If-None-Match and If-Range fields, choosing a Content-Type,
// escaping, and the directory listing's HTML. Pure functions over text, so
// that each rule is tested alone; private to the gateway library.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "zavu/cid/cid.h"

// What a request path asks for.
enum class GatewayRoute {
  root,     // "/"
  content,  // "/zavu/<cid>[/<names>]"
  bad,      // under /zavu/, but not a CID and path the gateway can read (400)
  unknown,  // anything else (404)
};

struct GatewayPath {
  GatewayRoute route = GatewayRoute::unknown;
  std::string cid_text;            // the CID segment, decoded
  std::vector<std::string> names;  // the names after it, decoded
  bool trailing_slash = false;     // the path ends in "/" (after the CID or a name)
  std::string reason;              // for GatewayRoute::bad: what is wrong
};

// gateway_join returns the parts one after the other. Messages are built
// with it rather than with operator+ on temporaries, which g++ 12 at -O3
// misreads as overlapping copies (-Wrestrict).
std::string gateway_join(std::initializer_list<std::string_view> parts);

// gateway_percent_decode decodes the %XX escapes of `text` (two hexadecimal
// digits of either case) into *out. Returns false, *out unspecified, for a
// '%' not followed by two hexadecimal digits. Other bytes are kept as they
// are; '+' stays '+'.
bool gateway_percent_decode(std::string_view text, std::string* out);

// gateway_parse_path reads a request path (the target without its query).
// Each segment after "/zavu/" is percent-decoded; a name must not be empty,
// "." or "..", nor hold '/' or a NUL once decoded. A path that ends in "/"
// sets trailing_slash. "/zavu" and "/zavu/" are bad (no CID).
GatewayPath gateway_parse_path(std::string_view path);

// What a Range field asks of a representation of `size` bytes.
enum class GatewayRangeKind {
  whole,          // no usable single range: send the whole representation (200)
  partial,        // send bytes first..last (206)
  unsatisfiable,  // a valid range that no byte meets (416)
};

struct GatewayRange {
  GatewayRangeKind kind = GatewayRangeKind::whole;
  std::uint64_t first = 0;  // for partial: the first byte sent
  std::uint64_t last = 0;   // for partial: the last byte sent, inclusive
};

// gateway_parse_range reads a Range field value for a representation of
// `size` bytes. One byte range ("bytes=a-b", "bytes=a-", "bytes=-n", the
// unit in any case) gives partial, with b and n clamped to the size, or
// unsatisfiable when a >= size or n is 0. Several ranges, another unit and
// anything that is not valid syntax give whole; so does a satisfiable range
// of an empty representation, which no Content-Range can describe.
GatewayRange gateway_parse_range(std::string_view value, std::uint64_t size);

// gateway_etag_list_matches is true when the If-None-Match value `value` is
// "*" or lists an entity-tag that matches `etag` ("\"...\"", quotes
// included) by the weak comparison: "W/" prefixes are ignored. A list that is
// not valid syntax matches nothing.
bool gateway_etag_list_matches(std::string_view value, std::string_view etag);

// gateway_if_match_matches is true when the If-Match value `value` is "*"
// or lists an entity-tag that matches `etag` by the strong comparison (RFC
// 9110 §13.1.1: neither weak, the same opaque tag). A list that is not
// valid syntax matches nothing.
bool gateway_if_match_matches(std::string_view value, std::string_view etag);

// gateway_if_range_matches is true when the If-Range value `value` is an
// entity-tag that equals `etag` by the strong comparison (neither weak). A
// date never matches: the gateway sends no Last-Modified.
bool gateway_if_range_matches(std::string_view value, std::string_view etag);

// gateway_type_from_name returns the Content-Type for the extension of
// `name` (case-insensitive), or null when the extension is not known.
const char* gateway_type_from_name(std::string_view name);

// gateway_type_from_bytes returns the Content-Type that the first `sz` bytes
// of a file show: PNG, JPEG, GIF and PDF by their signatures, HTML by a
// leading tag, SVG by an <svg> element near the start, JSON by a leading '{'
// or '[' in text, text when the bytes are UTF-8 without control characters,
// else application/octet-stream.
const char* gateway_type_from_bytes(const unsigned char* bytes, std::size_t sz);

// gateway_html_escape returns `text` fit for HTML text and attribute values
// of a UTF-8 page: & < > " ' as character references, control characters
// and each byte that does not begin a well-formed UTF-8 sequence as U+FFFD.
std::string gateway_html_escape(std::string_view text);

// gateway_percent_encode returns `text` with every byte outside the URL's
// unreserved characters (letters, digits, - . _ ~) written as %XX, and '/'
// kept when keep_slash is set.
std::string gateway_percent_encode(std::string_view text, bool keep_slash);

// gateway_safe_text returns at most max_len bytes of outside text for a plain
// text error message: control characters and bytes of 0x7f and above as
// \xNN, the cut marked by "...".
std::string gateway_safe_text(std::string_view text, std::size_t max_len);

// The kinds of entry a listing tells apart.
inline constexpr int GATEWAY_LISTING_FILE = 1;
inline constexpr int GATEWAY_LISTING_DIRECTORY = 2;

// One row of a directory listing.
struct GatewayListingEntry {
  std::string name;      // the entry's name, raw bytes
  std::string cid_text;  // its CID
  std::uint64_t size;    // a file's bytes; a directory's, or an unknown entry's, recorded size
  int kind = 0;          // GATEWAY_LISTING_FILE, _DIRECTORY, or 0: another kind or not known
};

// gateway_error_html returns the HTML page of an error, styled as the
// listing: "<status> <status_text>" as its title and heading, and the
// reason.
std::string gateway_error_html(unsigned status, std::string_view status_text,
                               std::string_view reason);

// gateway_listing_html returns the HTML page listing `entries` of the
// directory `dir_cid` reached by `names` below `root_cid`: a title, a
// heading with the path whose directories above link to themselves, a link
// to the parent when names is not empty, and one row per entry with its
// name (linked relative to the directory's URL, which ends in '/'; a
// directory marked and linked with its '/'), its size and its CID (linked
// to /zavu/<cid>, with a button that copies it). Each
// name is isolated in a <bdi>; a name no path can reach ("", ".", "..", one
// holding '/' or NUL) is shown without a link.
std::string gateway_listing_html(std::string_view root_cid, const std::vector<std::string>& names,
                                 std::string_view dir_cid,
                                 const std::vector<GatewayListingEntry>& entries);

// The page of gateway_listing_html made a piece at a time, for a response
// that the client reads at its own pace. The entries are packed once per
// directory: each one's size and the lengths of its name and CID text as
// varints, then the name and the CID text as they are; about the size of the
// directory's own block, where the page is several times larger. Since a
// directory's CID names its entries for good, one packed record can serve
// every page of that directory, each page read by its own GatewayListing,
// which holds the page's head and at most one rendered row.
struct GatewayListingEntries {
  std::string packed;           // the entries, in order
  std::uint64_t rows_size = 0;  // the length of their rows in the page, CID links left out
  std::uint64_t count = 0;      // the entries
};

struct GatewayListing {
  const GatewayListingEntries* entries = nullptr;  // borrowed; read, never changed
  std::size_t next = 0;                            // offset in packed of the next row's entry
  std::string piece;                               // rendered text, handed out from piece_at on
  std::size_t piece_at = 0;
  bool tail_sent = false;       // the page's end is in piece or handed out
  std::uint64_t page_size = 0;  // the whole page's length in bytes
  std::string cid_links;        // what each row's CID link begins with
};

// gateway_listing_add appends an entry (its raw name, its CID text, its
// size and its kind as GatewayListingEntry holds them) to *entries and adds
// the length of its row to rows_size.
// Entries must not be added while a listing reads them.
void gateway_listing_add(GatewayListingEntries* entries, std::string_view name,
                         std::string_view cid_text, std::uint64_t size, int kind);

// gateway_listing_begin starts *listing over as the page of the directory
// `dir_cid` reached by `names` below `root_cid`, with the rows of *entries,
// which must outlive it, and sets page_size. Each row's CID links to
// `cid_links` followed by the CID: "/zavu/" on the path gateway, the path
// gateway's origin and "/zavu/" on a root's own origin.
void gateway_listing_begin(GatewayListing* listing, std::string_view root_cid,
                           const std::vector<std::string>& names, std::string_view dir_cid,
                           const GatewayListingEntries* entries, std::string_view cid_links);

// gateway_listing_read writes the next at most `max` bytes of the page to
// `buf` and returns their count: fewer than `max` only at the page's end,
// 0 once it has all been read (or when max is 0).
std::size_t gateway_listing_read(GatewayListing* listing, char* buf, std::size_t max);

// gateway_response_block returns the size of the library's buffer for a
// streamed response of `length` bytes: the length itself, at least 1, at
// most GATEWAY_CHUNK_SIZE, so that a small file costs a small buffer.
std::size_t gateway_response_block(std::uint64_t length);
