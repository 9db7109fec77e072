/*
 * Holds the HTTP gateway's text rules: it parses request paths, byte ranges and entity-tags, picks
 * media types, escapes text, and builds the listing and error pages. Nearly all of it is plain
 * functions from input to result; only a listing carries state between calls. For that,
 * gateway_listing_add packs entries and sums the length of their rows, gateway_listing_begin fixes
 * the page's exact length, and gateway_listing_read then renders the page in pieces of whatever
 * size the caller asks. Each row is thus rendered twice, once to measure and once to send, and
 * both renderings must come out the same.
 */
#include "gateway/http_rules.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>

#include "mh/varint.h"
#include "zavu/gateway/gateway.h"
#include "zavu/os/utf8.h"

namespace {

// Returns 0 to 15, or -1 for a character that is no hex digit, so callers test for a negative
// value before they combine two digits.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Folds ASCII letters only and ignores the locale; bytes from 0x80 up pass unchanged, so UTF-8
// text is not altered.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  // The sizes are compared first because std::equal is given no end for `b` and would read past a
  // shorter one.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return lower(x) == lower(y); });
}

bool istarts_with(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && iequals(text.substr(0, prefix.size()), prefix);
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Optional white space of RFC 9110 §5.6.3: spaces and tabs.
std::string_view trim_ows(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Reads the decimal digits of `text` (at least one, nothing else), saturating
// at UINT64_MAX: a position past any size means the same as UINT64_MAX.
bool parse_position(std::string_view text, std::uint64_t* value) {
  if (text.empty()) return false;
  std::uint64_t v = 0;
  for (char c : text) {
    if (!is_digit(c)) return false;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // The test is made before multiplying, so nothing wraps. With v = 1844674407370955161, a digit
    // 5 gives exactly UINT64_MAX and a digit 6 saturates. Once at UINT64_MAX, v exceeds the bound
    // for each further digit and stays there, while the loop still checks that the rest are
    // digits.
    v = (v > (UINT64_MAX - digit) / 10) ? UINT64_MAX : v * 10 + digit;
  }
  *value = v;
  return true;
}

// An entity-tag of RFC 9110 §8.8.3: [W/] DQUOTE *etagc DQUOTE, where etagc
// is 0x21, 0x23-0x7E or obs-text. Sets *weak and *opaque (quotes included).
bool parse_entity_tag(std::string_view text, bool* weak, std::string_view* opaque) {
  *weak = text.starts_with("W/");
  if (*weak) text.remove_prefix(2);
  // The length test keeps a lone quote from counting as both the opening and the closing one. On
  // failure *opaque is left unset, though *weak has already been written.
  if (text.size() < 2 || text.front() != '"' || text.back() != '"') return false;
  for (const char c : text.substr(1, text.size() - 2)) {
    const auto u = static_cast<unsigned char>(c);
    if (!(u == 0x21 || (u >= 0x23 && u <= 0x7e) || u >= 0x80)) return false;
  }
  *opaque = text;
  return true;
}

// Tab, line feed, carriage return, form feed and escape (0x1b) may occur in text; the other bytes
// below 0x20, and 0x7f, mark the content as binary.
bool is_text_control(unsigned char c) {
  return (c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != 0x1b) || c == 0x7f;
}

// Whether the `sz` bytes at `tail`, fewer than a sequence's 4, begin a
// well-formed UTF-8 sequence that the end of the window cut: completed with
// continuation bytes, some completion is one. Only the second byte's range
// depends on the lead byte, so that is the one byte tried in full.
bool cut_sequence(const unsigned char* tail, std::size_t sz) {
  // The bytes after the tail are preset to 0x80, a valid continuation byte, and the copy then
  // overwrites the first `sz` of them. `sz` must be 1 to 3.
  unsigned char completed[4] = {0, 0x80, 0x80, 0x80};
  std::memcpy(completed, tail, sz);
  for (unsigned second = 0x80; second <= 0xbf; ++second) {
    // With only the lead byte known, 0x80 may be the wrong second byte: after 0xE0 it must be 0xA0
    // or higher, so the loop finds a match only at its 33rd try.
    if (sz == 1) completed[1] = static_cast<unsigned char>(second);
    // The completed sequence must be longer than the tail; otherwise it did not need the missing
    // bytes and was not cut.
    if (os_utf8_sequence_length(completed, sizeof completed) > sz) return true;
    // The second byte came from the input, so another round would test the same bytes again.
    if (sz > 1) break;
  }
  return false;
}

// Valid UTF-8 without control characters; a sequence cut by the end of the
// window counts as valid, since the window may end inside a character.
bool looks_like_text(const unsigned char* bytes, std::size_t sz) {
  std::size_t i = 0;
  while (i < sz) {
    if (bytes[i] < 0x80) {
      if (is_text_control(bytes[i])) return false;
      ++i;
      continue;
    }
    const std::size_t length = os_utf8_sequence_length(bytes + i, sz - i);
    // A malformed sequence is forgiven only within the last three bytes, where the window's end
    // may explain it. The same bytes earlier in the window make the content binary.
    if (length == 0) return sz - i < 4 && cut_sequence(bytes + i, sz - i);
    i += length;
  }
  return true;
}

// A tag name at the start of `text` (case-insensitive) followed by a space or
// '>', as the HTML sniffing rule of the WHATWG MIME Sniffing standard reads it.
bool starts_with_tag(std::string_view text, std::string_view tag) {
  // A text that ends right after the tag name does not match, because the byte that would tell
  // "<B>" from "<BODY>" is not there. The size test also keeps the index below in range.
  if (!istarts_with(text, tag) || text.size() == tag.size()) return false;
  const char after = text[tag.size()];
  return after == ' ' || after == '>' || after == '\t' || after == '\n' || after == '\r' ||
         after == '\f';
}

std::string_view skip_space(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\n' ||
                           text.front() == '\r' || text.front() == '\f')) {
    text.remove_prefix(1);
  }
  return text;
}

// The extension is stored without its dot, and compared without regard to case.
struct TypeByExtension {
  std::string_view extension;
  const char* type;
};

// The array's size is written out and has to grow with each entry added. The table is searched
// from the top, so if an extension were listed twice the first would win.
constexpr std::array<TypeByExtension, 33> kTypes = {{
    {"html", "text/html; charset=utf-8"},
    {"htm", "text/html; charset=utf-8"},
    {"txt", "text/plain; charset=utf-8"},
    {"md", "text/markdown; charset=utf-8"},
    {"css", "text/css; charset=utf-8"},
    {"js", "text/javascript; charset=utf-8"},
    {"mjs", "text/javascript; charset=utf-8"},
    {"json", "application/json"},
    {"xml", "application/xml"},
    {"csv", "text/csv; charset=utf-8"},
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"svg", "image/svg+xml"},
    {"webp", "image/webp"},
    {"ico", "image/x-icon"},
    {"avif", "image/avif"},
    {"pdf", "application/pdf"},
    {"wasm", "application/wasm"},
    {"zip", "application/zip"},
    {"gz", "application/gzip"},
    {"tar", "application/x-tar"},
    {"mp3", "audio/mpeg"},
    {"ogg", "audio/ogg"},
    {"wav", "audio/wav"},
    {"mp4", "video/mp4"},
    {"webm", "video/webm"},
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
    {"ttf", "font/ttf"},
    {"otf", "font/otf"},
    {"bin", "application/octet-stream"},
}};

// Sizes below 1024 are shown as exact bytes, larger ones with one decimal: 1536 becomes "1.5 KiB".
// The division stops at TiB, so 2^50 bytes are shown as "1024.0 TiB".
std::string human_size(std::uint64_t size) {
  static constexpr std::array<const char*, 5> kUnits = {"B", "KiB", "MiB", "GiB", "TiB"};
  if (size < 1024) return std::to_string(size) + " B";
  double value = static_cast<double>(size);
  std::size_t unit = 0;
  while (value >= 1024 && unit + 1 < kUnits.size()) {
    value /= 1024;
    ++unit;
  }
  // Even UINT64_MAX comes to only "16777216.0 TiB", well within 32 bytes.
  char text[32];
  std::snprintf(text, sizeof text, "%.1f %s", value, kUnits[unit]);
  return text;
}

}  // namespace

// Adds up the sizes first so that the result is allocated once. The parts are views; a temporary
// string built in the argument list lives until the call's full expression ends, so it may be
// passed directly.
std::string gateway_join(std::initializer_list<std::string_view> parts) {
  std::size_t sz = 0;
  for (const std::string_view part : parts) sz += part.size();
  std::string out;
  out.reserve(sz);
  for (const std::string_view part : parts) out.append(part);
  return out;
}

// Decodes %XX escapes only; a '+' stays a '+'. *out is cleared first, so `text` must not view it,
// and on failure it keeps what was decoded before the bad escape. The result may hold any byte,
// including NUL and '/', which the caller has to check.
bool gateway_percent_decode(std::string_view text, std::string* out) {
  out->clear();
  out->reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out->push_back(text[i]);
      continue;
    }
    // Both digits must lie inside the text: in "%4" the index i + 2 is already past the end.
    if (i + 2 >= text.size()) return false;
    const int high = hex_value(text[i + 1]);
    const int low = hex_value(text[i + 2]);
    if (high < 0 || low < 0) return false;
    out->push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  return true;
}

// Sorts a path into root, unknown, bad (with a reason to show) or content. On content, cid_text is
// not empty and each name is non-empty, is neither "." nor "..", and holds no '/' or NUL. Whether
// cid_text really is a CID is not checked here.
GatewayPath gateway_parse_path(std::string_view path) {
  GatewayPath result;
  if (path == "/") {
    result.route = GatewayRoute::root;
    return result;
  }
  constexpr std::string_view kPrefix = "/zavu";
  // The prefix must end at a segment's border: "/zavu" and "/zavu/x" pass, "/zavux" is unknown.
  // The size is tested before the character after the prefix is read.
  if (!path.starts_with(kPrefix) || (path.size() > kPrefix.size() && path[kPrefix.size()] != '/')) {
    result.route = GatewayRoute::unknown;
    return result;
  }
  // Set ahead of the checks, so each early return below reports a bad path and only reaching the
  // end turns it into content. A bad result may already hold the CID text and some names.
  result.route = GatewayRoute::bad;
  std::string_view rest = path.substr(kPrefix.size());
  if (rest.size() <= 1) {
    result.reason = "no CID in the path: content is at /zavu/<cid>[/<path>]";
    return result;
  }
  rest.remove_prefix(1);  // the '/' after /zavu
  // Only one final slash is taken off. "/zavu/c/a/" gives the name "a" with trailing_slash set,
  // while "/zavu/c/a//" leaves an empty last segment and is refused.
  result.trailing_slash = rest.ends_with('/');
  if (result.trailing_slash) rest.remove_suffix(1);

  bool first = true;
  while (true) {
    const std::size_t slash = rest.find('/');
    // Segments are split before they are decoded, so an escaped slash (%2F) cannot act as a
    // separator; in a name it is refused further down. With no slash left, substr takes the whole
    // rest.
    const std::string_view segment = rest.substr(0, slash);
    std::string decoded;
    if (!gateway_percent_decode(segment, &decoded)) {
      result.reason =
          gateway_join({"bad percent-escape in '", gateway_safe_text(segment, 200), "'"});
      return result;
    }
    if (decoded.find('\0') != std::string::npos) {
      result.reason = gateway_join({"a NUL byte in '", gateway_safe_text(segment, 200), "'"});
      return result;
    }
    if (first) {
      if (decoded.empty()) {
        result.reason = "no CID in the path: content is at /zavu/<cid>[/<path>]";
        return result;
      }
      result.cid_text = std::move(decoded);
      first = false;
    } else {
      if (decoded.empty()) {
        result.reason = "an empty name in the path";
        return result;
      }
      // Tested on the decoded name, so "%2e%2e" is refused just as ".." is.
      if (decoded == "." || decoded == "..") {
        result.reason = gateway_join({"the name '", decoded, "' is not allowed in a path"});
        return result;
      }
      if (decoded.find('/') != std::string::npos) {
        result.reason =
            gateway_join({"the name '", gateway_safe_text(decoded, 200), "' holds a '/'"});
        return result;
      }
      result.names.push_back(std::move(decoded));
    }
    if (slash == std::string_view::npos) break;
    // Skips the segment and its slash. The rest may now be empty, which the next round reports as
    // an empty name.
    rest.remove_prefix(slash + 1);
  }
  result.route = GatewayRoute::content;
  return result;
}

// Returns the default-constructed range for a value that is to be ignored, and a partial or
// unsatisfiable one otherwise. first and last are both inclusive: for a size of 1000, "bytes=500-"
// gives 500 to 999, "bytes=-200" gives 800 to 999, and "bytes=1000-" is unsatisfiable.
GatewayRange gateway_parse_range(std::string_view value, std::uint64_t size) {
  GatewayRange whole;
  // RFC 9110 §14.2: ranges-specifier = range-unit "=" range-set; the unit is
  // case-insensitive (§14.1).
  const std::size_t eq = value.find('=');
  if (eq == std::string_view::npos || !iequals(value.substr(0, eq), "bytes")) return whole;
  const std::string_view set = trim_ows(value.substr(eq + 1));
  if (set.empty() || set.find(',') != std::string_view::npos) return whole;  // several: whole
  const std::size_t dash = set.find('-');
  if (dash == std::string_view::npos) return whole;
  const std::string_view first_text = set.substr(0, dash);
  const std::string_view last_text = set.substr(dash + 1);

  GatewayRange range;
  if (first_text.empty()) {  // suffix-range: the last n bytes
    std::uint64_t suffix = 0;
    // Also catches a lone "-", whose two sides are both empty.
    if (!parse_position(last_text, &suffix)) return whole;
    if (suffix == 0) {
      range.kind = GatewayRangeKind::unsatisfiable;
      return range;
    }
    // An empty file has no last byte to name, and size - 1 below would wrap around.
    if (size == 0) return whole;
    range.kind = GatewayRangeKind::partial;
    // A suffix longer than the file means all of it: "bytes=-5000" on 1000 bytes starts at 0.
    range.first = suffix >= size ? 0 : size - suffix;
    range.last = size - 1;
    return range;
  }
  std::uint64_t first = 0;
  if (!parse_position(first_text, &first)) return whole;
  // An open end such as "500-" keeps this maximum until it is cut to the file's size below.
  std::uint64_t last = UINT64_MAX;
  if (!last_text.empty() && !parse_position(last_text, &last)) return whole;
  // Checked before the size, so "bytes=9-5" is ignored even where 9 lies past the end, rather than
  // reported as unsatisfiable.
  if (last < first) return whole;  // an invalid range-spec: the field is ignored
  if (first >= size) {
    range.kind = GatewayRangeKind::unsatisfiable;
    return range;
  }
  range.kind = GatewayRangeKind::partial;
  range.first = first;
  // size is at least 1 here, since first < size, so the subtraction cannot wrap. "bytes=0-4999" on
  // 1000 bytes ends at 999.
  range.last = std::min(last, size - 1);
  return range;
}

namespace {

// Whether the list of entity-tags `value` ("*" or 1#entity-tag) holds one
// that matches `etag`, by the strong comparison (RFC 9110 §8.8.3.2: neither
// weak, the same opaque tag) or the weak one.
bool etag_list_matches(std::string_view value, std::string_view etag, bool strong) {
  value = trim_ows(value);
  // The star matches before `etag` is parsed, so it holds whatever the tag looks like.
  if (value == "*") return true;
  bool etag_weak = false;
  std::string_view etag_opaque;
  if (!parse_entity_tag(etag, &etag_weak, &etag_opaque)) return false;
  // 1#entity-tag (RFC 9110 §13.1.2): elements separated by commas. etagc
  // allows a comma inside the quotes, so only commas outside them split.
  bool matched = false;
  std::size_t start = 0;
  bool in_quotes = false;
  // Runs one step past the end, so that the last element, which no comma follows, is handled by
  // the same code.
  for (std::size_t i = 0; i <= value.size(); ++i) {
    if (i < value.size() && value[i] == '"') in_quotes = !in_quotes;
    if (i < value.size() && (value[i] != ',' || in_quotes)) continue;
    const std::string_view element = trim_ows(value.substr(start, i - start));
    start = i + 1;
    if (element.empty()) continue;  // empty list elements are allowed (§5.6.1)
    bool weak = false;
    std::string_view opaque;
    // One malformed element voids the whole list, even after a match. This is why a match is only
    // noted and the loop goes on to the end.
    if (!parse_entity_tag(element, &weak, &opaque)) return false;
    // With the list "a,b", W/"c" (quotes as sent) and the etag "c", the second element matches
    // weakly but not strongly, because it carries W/. The opaque parts include their quotes on
    // both sides and compare byte for byte.
    if (opaque == etag_opaque && (!strong || (!weak && !etag_weak))) matched = true;
  }
  return !in_quotes && matched;
}

}  // namespace

// Compares weakly, so W/"x" and "x" count as the same tag.
bool gateway_etag_list_matches(std::string_view value, std::string_view etag) {
  return etag_list_matches(value, etag, false);
}

// Compares strongly: unless the value is "*", a weak tag on either side cannot match.
bool gateway_if_match_matches(std::string_view value, std::string_view etag) {
  return etag_list_matches(value, etag, true);
}

// Takes exactly one entity-tag, compared strongly. A date, a "*" or a list of tags does not parse
// as one tag and so gives false.
bool gateway_if_range_matches(std::string_view value, std::string_view etag) {
  bool weak = false;
  std::string_view opaque;
  bool etag_weak = false;
  std::string_view etag_opaque;
  if (!parse_entity_tag(trim_ows(value), &weak, &opaque)) return false;
  if (!parse_entity_tag(etag, &etag_weak, &etag_opaque)) return false;
  return !weak && !etag_weak && opaque == etag_opaque;
}

const char* gateway_type_from_name(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  // Returns null for a name without a dot, for one whose only dot comes first (".html"), and for
  // one that ends in a dot. The last dot decides, so "a.tar.gz" is looked up as "gz".
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return nullptr;
  const std::string_view extension = name.substr(dot + 1);
  for (const TypeByExtension& entry : kTypes) {
    if (iequals(entry.extension, extension)) return entry.type;
  }
  return nullptr;
}

// Guesses the type from the first bytes of a content, most specific test first: binary signatures,
// then HTML, SVG, JSON and plain text, and last the generic binary type. The order matters, since
// an HTML page would also pass as text. An empty input counts as plain text.
const char* gateway_type_from_bytes(const unsigned char* bytes, std::size_t sz) {
  const std::string_view text(reinterpret_cast<const char*>(bytes), sz);
  if (text.starts_with("\x89PNG\r\n\x1a\n")) return "image/png";
  if (text.starts_with("\xff\xd8\xff")) return "image/jpeg";
  if (text.starts_with("GIF87a") || text.starts_with("GIF89a")) return "image/gif";
  if (text.starts_with("%PDF-")) return "application/pdf";

  std::string_view body = text;
  if (body.starts_with("\xef\xbb\xbf")) body.remove_prefix(3);  // a UTF-8 byte order mark
  // Only the HTML, SVG and JSON tests skip the byte order mark and leading white space; the
  // signatures above must stand at the very first byte.
  body = skip_space(body);
  static constexpr std::array<std::string_view, 18> kHtmlTags = {
      "<!DOCTYPE HTML", "<HTML", "<HEAD",  "<SCRIPT", "<IFRAME", "<H1",   "<DIV", "<FONT",
      "<TABLE",         "<A",    "<STYLE", "<TITLE",  "<B",      "<BODY", "<BR",  "<P",
      "<!--",           "<META"};
  for (const std::string_view tag : kHtmlTags) {
    if (starts_with_tag(body, tag)) return "text/html; charset=utf-8";
  }
  const bool text_like = looks_like_text(bytes, sz);
  // After an XML declaration the svg tag may come later, behind comments or a doctype, so it is
  // searched for in the whole window. XML with no such tag goes on to the text test.
  if (starts_with_tag(body, "<svg") ||
      (body.starts_with("<?xml") && text.find("<svg") != std::string_view::npos)) {
    return "image/svg+xml";
  }
  // Only the first character is looked at, nothing is parsed: a text beginning "[note]" is also
  // reported as JSON.
  if (text_like && (body.starts_with('{') || body.starts_with('['))) return "application/json";
  if (text_like) return "text/plain; charset=utf-8";
  return "application/octet-stream";
}

// Makes text fit for both element content and quoted attributes, which is why both kinds of quotes
// are replaced. Bytes that the page cannot hold become U+FFFD instead of being dropped, so they
// stay visible.
std::string gateway_html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (bytes[i] >= 0x80) {
      // A page declared UTF-8 holds only UTF-8: each byte that does not
      // begin a well-formed sequence is shown as U+FFFD.
      const std::size_t length = os_utf8_sequence_length(bytes + i, text.size() - i);
      if (length == 0) {
        out += "\xef\xbf\xbd";
        // Moves on by a single byte, so a well-formed sequence that starts right after the bad
        // byte is still kept.
        ++i;
      } else {
        out.append(text.substr(i, length));
        i += length;
      }
      continue;
    }
    ++i;
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        // Tabs and line breaks fall under this too, so the result is always a single line.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          out += "\xef\xbf\xbd";  // U+FFFD
        } else {
          out += c;
        }
    }
  }
  return out;
}

// Works byte by byte and leaves only RFC 3986's unreserved characters as they are, so "é" in UTF-8
// becomes "%C3%A9". With keep_slash a whole path can be encoded at once; without it a '/' becomes
// "%2F".
std::string gateway_percent_encode(std::string_view text, bool keep_slash) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    const bool unreserved = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || is_digit(c) ||
                            c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved || (keep_slash && c == '/')) {
      out += c;
    } else {
      out += '%';
      out += kDigits[u >> 4];
      out += kDigits[u & 0xf];
    }
  }
  return out;
}

// Renders arbitrary bytes as printable ASCII for messages. The backslash is escaped as well, so
// that an "\x" in the result always stands for an escaped byte.
std::string gateway_safe_text(std::string_view text, std::size_t max_len) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const char c : text) {
    // max_len is a threshold, not a hard limit: it is tested before each byte. With 200, a result
    // at 199 may still take a four-character escape, reach 203 and then get the "...", 206 in all.
    // No dots are added when the text ends just as the limit is reached.
    if (out.size() >= max_len) {
      out += "...";
      break;
    }
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u >= 0x7f || c == '\\') {
      out += "\\x";
      out += kDigits[u >> 4];
      out += kDigits[u & 0xf];
    } else {
      out += c;
    }
  }
  return out;
}

namespace {

// The page's head: its style, and a favicon drawn inline, so that a
// listing needs nothing but itself.
constexpr std::string_view kPageHead =
    "<!DOCTYPE html>\n"
    "<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
    "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
    "<link rel=\"icon\" href=\"data:image/svg+xml,%3Csvg xmlns='http://www.w3.org/2000/svg' "
    "viewBox='0 0 16 16'%3E%3Crect width='16' height='16' rx='3' fill='%23235a97'/%3E%3Cpath "
    "d='M4 4.5h8L4 11.5h8' stroke='%23fff' stroke-width='2' fill='none'/%3E%3C/svg%3E\">\n"
    "<style>\n"
    "body{margin:0;font:15px/1.45 system-ui,-apple-system,'Segoe UI',sans-serif;color:#1c2330;"
    "background:#f4f6f8}\n"
    "main{max-width:64rem;margin:0 auto;padding:1.25rem 1rem 2rem}\n"
    "h1{font-size:1.25rem;font-weight:600;margin:0 0 .25rem;overflow-wrap:anywhere}\n"
    "h1 a{color:#235a97;text-decoration:none}h1 a:hover{text-decoration:underline}\n"
    ".sub{margin:0 0 1rem;color:#5b6573;font-size:.85rem;overflow-wrap:anywhere}\n"
    "code{font:.8rem/1.3 ui-monospace,'DejaVu Sans Mono',monospace}\n"
    "table{width:100%;border-collapse:collapse;table-layout:fixed;background:#fff;"
    "border:1px solid #dde2e8;border-radius:6px}\n"
    "th,td{padding:.45rem .6rem;text-align:left;vertical-align:top;overflow-wrap:anywhere}\n"
    "th{font-size:.75rem;text-transform:uppercase;letter-spacing:.04em;color:#5b6573;"
    "border-bottom:1px solid #dde2e8}\n"
    "td{border-top:1px solid #eef1f4}\n"
    "th.size{width:6.5rem}th.cid{width:46%}\n"
    "td.size{text-align:right;white-space:nowrap;color:#3a4452}\n"
    "tr.dir td.size{color:#8a94a3}\n"
    "td.name a{display:inline-flex;align-items:baseline;color:#1c2330;text-decoration:none}"
    "td.name a:hover{color:#235a97;text-decoration:underline}\n"
    "td.name a::before,td.unlinked::before{content:'';flex:none;display:inline-block;width:1em;"
    "height:1em;margin-right:.4em;vertical-align:-.12em;background:no-repeat center/contain "
    "url(\"data:image/svg+xml,%3Csvg xmlns='http://www.w3.org/2000/svg' viewBox='0 0 16 16'%3E"
    "%3Cpath d='M3 1h7l3 3v11H3z' fill='%23e9edf2' stroke='%238a94a3'/%3E%3C/svg%3E\")}\n"
    "tr.dir td.name a::before{background-image:url(\"data:image/svg+xml,%3Csvg "
    "xmlns='http://www.w3.org/2000/svg' viewBox='0 0 16 16'%3E%3Cpath d='M1 3h5l2 2h7v9H1z' "
    "fill='%23f2c45a' stroke='%23c99a2e'/%3E%3C/svg%3E\")}\n"
    "tr.up td.name a::before{background:none;width:0;margin:0}\n"
    "td.unlinked{color:#8a94a3;font-style:italic}\n"
    "td.cid a{color:#235a97;text-decoration:none;user-select:all}\n"
    "button.copy{margin-left:.4rem;padding:.05rem .4rem;font-size:.7rem;color:#235a97;"
    "background:#fff;border:1px solid #b9c6d6;border-radius:4px;cursor:pointer}\n"
    "button.copy:hover{background:#eef3f9}\n"
    ".error{background:#fff;border:1px solid #dde2e8;border-left:4px solid #c0392b;"
    "border-radius:6px;padding:.75rem 1rem;overflow-wrap:anywhere}\n"
    "footer{margin-top:1rem;color:#8a94a3;font-size:.75rem}\n"
    "@media (max-width:40rem){body{font-size:14px}main{padding:.75rem .5rem}thead{display:none}"
    "table,tbody{display:block}tr{display:grid;grid-template-columns:minmax(0,1fr) auto;"
    "border-top:1px solid #eef1f4}tr:first-child{border-top:0}td{border:0;padding:.4rem .5rem}"
    "td.cid{grid-column:1/-1;padding-top:0}}\n"
    "</style>\n";

// Copies a row's CID: the clipboard where the page is a secure context
// (localhost and its subdomains are), else a selected text area.
constexpr std::string_view kListingTail =
    "</tbody>\n</table>\n"
    "<footer>Click a CID to select it, or copy it with its button.</footer>\n</main>\n"
    "<script>\n"
    "document.addEventListener('click', (event) => {\n"
    "  const button = event.target.closest('button.copy');\n"
    "  if (!button) return;\n"
    "  const done = () => {\n"
    "    button.textContent = 'copied';\n"
    "    setTimeout(() => { button.textContent = 'copy'; }, 1500);\n"
    "  };\n"
    "  if (navigator.clipboard && window.isSecureContext) {\n"
    "    navigator.clipboard.writeText(button.dataset.cid).then(done);\n"
    "    return;\n"
    "  }\n"
    "  const area = document.createElement('textarea');\n"
    "  area.value = button.dataset.cid;\n"
    "  document.body.appendChild(area);\n"
    "  area.select();\n"
    "  document.execCommand('copy');\n"
    "  area.remove();\n"
    "  done();\n"
    "});\n"
    "</script>\n</body>\n</html>\n";

// "../" `depth` times: the URL of the directory that many levels up,
// relative to a directory's URL, which ends in '/'.
std::string up(std::size_t depth) {
  std::string out;
  for (std::size_t i = 0; i < depth; ++i) out += "../";
  // Depth 0 gives "./", the directory itself, because an empty href would stand for the current
  // document's URL with its query kept.
  return out.empty() ? "./" : out;
}

// A packed entry's numbers are varints. A recorded size above the largest
// varint (a hostile directory's claim; no file is that large) is listed as
// that largest value, clamped before its row is measured so that the page's
// length stays exact.
void append_varint(std::string* out, std::uint64_t value) {
  unsigned char bytes[MH_VARINT_MAX_SIZE];
  // The clamp keeps the value within what the buffer can hold.
  const int n = mh_varint_encode(std::min(value, MH_VARINT_MAX), bytes, sizeof bytes);
  out->append(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(n));
}

// Reads a varint that append_varint wrote at *at, and moves *at past it.
std::uint64_t read_varint(const std::string& in, std::size_t* at) {
  std::uint64_t value = 0;
  // The result is used unchecked, so *at must stand exactly where append_varint began a number.
  const int n = mh_varint_decode(reinterpret_cast<const unsigned char*>(in.data()) + *at,
                                 in.size() - *at, &value);
  *at += static_cast<std::size_t>(n);
  return value;
}

// Builds the page up to the first entry's row. Its links are relative and count on the page's URL
// ending in '/': for the names a and b, the root link is "../../", a links to "../", and b, the
// directory shown, is plain text.
std::string listing_head(std::string_view root_cid, const std::vector<std::string>& names,
                         std::string_view dir_cid) {
  std::string shown = gateway_join({"/zavu/", root_cid, "/"});
  for (const std::string& name : names) shown += gateway_join({name, "/"});

  std::string html(kPageHead);
  html +=
      gateway_join({"<title>", gateway_html_escape(shown), "</title>\n</head>\n<body>\n<main>\n"});
  // The heading's path, each directory above this one a link to it.
  html += "<h1>Index of <a href=\"";
  html += up(names.size());
  html += gateway_join({"\">/zavu/", gateway_html_escape(root_cid), "/</a>"});
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string name = gateway_join({"<bdi>", gateway_html_escape(names[i]), "</bdi>/"});
    if (i + 1 == names.size()) {
      html += name;
    } else {
      html += gateway_join({"<a href=\"", up(names.size() - 1 - i), "\">", name, "</a>"});
    }
  }
  html += "</h1>\n<p class=\"sub\">directory <code>";
  html += gateway_html_escape(dir_cid);
  html +=
      "</code></p>\n<table>\n<thead><tr><th class=\"name\">Name</th><th class=\"size\">Size</th>"
      "<th class=\"cid\">CID</th></tr></thead>\n<tbody>\n";
  // At the root there is no parent directory inside the content, so the row is left out.
  if (!names.empty()) {
    html +=
        "<tr class=\"up\"><td class=\"name\"><a href=\"../\">../</a></td><td></td><td></td></tr>\n";
  }
  return html;
}

// Whether a link to the entry `name` relative to its directory's URL would
// reach it: "", "." and ".." name the directory itself or its parent, and a
// name holding '/' or NUL is refused in a request path.
bool linkable(std::string_view name) {
  // The length is given explicitly because a view made from the literal alone would stop at the
  // NUL and search only for '/'.
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

// A row; its CID is linked at cid_links followed by the CID. A file shows
// its bytes; a directory the bytes of all its blocks, as `zavu ls` shows it,
// and links with its '/' (no redirect on the way).
void append_row(std::string* html, std::string_view name, std::string_view cid_text,
                std::uint64_t size, int kind, std::string_view cid_links) {
  // The output must depend on the arguments alone, with cid_links appearing exactly once:
  // gateway_listing_begin computes the page's length from rows measured without it. A kind that is
  // neither directory nor file gets a row with no class.
  const bool dir = kind == GATEWAY_LISTING_DIRECTORY;
  *html += dir                            ? "<tr class=\"dir\">"
           : kind == GATEWAY_LISTING_FILE ? "<tr class=\"file\">"
                                          : "<tr>";
  // Each name in its own <bdi>: a name that begins with a right-to-left
  // mark must not turn the text after it around.
  if (linkable(name)) {
    *html += "<td class=\"name\"><a href=\"./";
    *html += gateway_percent_encode(name, false);
    *html += dir ? "/\"><bdi>" : "\"><bdi>";
    *html += gateway_html_escape(name);
    *html += dir ? "</bdi>/</a>" : "</bdi></a>";
  } else {
    *html += "<td class=\"unlinked\" title=\"this name cannot be reached by a path\"><bdi>";
    *html += name.empty() ? "(empty name)" : gateway_html_escape(name);
    *html += "</bdi>";
  }
  *html += "</td><td class=\"size\" title=\"";
  *html += std::to_string(size);
  *html += dir ? " bytes in all its blocks\">" : " bytes\">";
  *html += human_size(size);
  // Escaped once and used twice, as the link's text and as the value that the copy button's script
  // reads. cid_links is inserted as it stands, so the caller must pass it ready for an attribute.
  const std::string cid = gateway_html_escape(cid_text);
  *html += "</td><td class=\"cid\"><a href=\"";
  *html += cid_links;
  *html += gateway_percent_encode(cid_text, false);
  *html += "\"><code>";
  *html += cid;
  *html += "</code></a><button type=\"button\" class=\"copy\" data-cid=\"";
  *html += cid;
  *html += "\" title=\"Copy the CID\">copy</button></td></tr>\n";
}

}  // namespace

// Stores an entry as four varints (kind, size, and the lengths of name and CID) followed by the
// bytes of both, the layout gateway_listing_read takes apart. A size of 300 takes two bytes this
// way, so a large directory is held far more compactly than its HTML.
void gateway_listing_add(GatewayListingEntries* entries, std::string_view name,
                         std::string_view cid_text, std::uint64_t size, int kind) {
  size = std::min(size, MH_VARINT_MAX);
  // Unknown kinds become 0 before the row is measured, so that the measured row and the stored
  // kind agree.
  if (kind != GATEWAY_LISTING_FILE && kind != GATEWAY_LISTING_DIRECTORY) kind = 0;
  std::string row;
  // Rendered only to learn its length, with an empty cid_links; the text is then thrown away.
  append_row(&row, name, cid_text, size, kind, "");
  entries->rows_size += row.size();
  ++entries->count;
  append_varint(&entries->packed, static_cast<std::uint64_t>(kind));
  append_varint(&entries->packed, size);
  append_varint(&entries->packed, name.size());
  append_varint(&entries->packed, cid_text.size());
  entries->packed.append(name);
  entries->packed.append(cid_text);
}

// Starts a page over `entries`, which is kept by pointer: it must outlive the listing, and no
// entry may be added afterwards, as the page's length is fixed here.
void gateway_listing_begin(GatewayListing* listing, std::string_view root_cid,
                           const std::vector<std::string>& names, std::string_view dir_cid,
                           const GatewayListingEntries* entries, std::string_view cid_links) {
  *listing = GatewayListing{};
  listing->entries = entries;
  listing->cid_links = cid_links;
  listing->piece = listing_head(root_cid, names, dir_cid);
  // Each row was measured without the link prefix, so its length is added once per entry: three
  // entries with "/zavu/" add 18 bytes.
  listing->page_size = listing->piece.size() + entries->rows_size +
                       entries->count * cid_links.size() + kListingTail.size();
}

// Fills buf with the next bytes of the page and remembers its place, so a row may be split over
// two calls. It returns less than `max` only at the end of the page and 0 from then on. Apart from
// the packed entries, only the current head, row or tail is held in memory.
std::size_t gateway_listing_read(GatewayListing* listing, char* buf, std::size_t max) {
  const std::string& packed = listing->entries->packed;
  std::size_t written = 0;
  while (written < max) {
    if (listing->piece_at == listing->piece.size()) {
      // append_row adds to the end of the string, so the piece already sent has to go first, and
      // the read position with it.
      listing->piece.clear();
      listing->piece_at = 0;
      if (listing->next < packed.size()) {
        std::size_t at = listing->next;
        const auto kind = static_cast<int>(read_varint(packed, &at));
        const std::uint64_t size = read_varint(packed, &at);
        const auto name_sz = static_cast<std::size_t>(read_varint(packed, &at));
        const auto cid_sz = static_cast<std::size_t>(read_varint(packed, &at));
        const std::string_view name(packed.data() + at, name_sz);
        const std::string_view cid_text(packed.data() + at + name_sz, cid_sz);
        append_row(&listing->piece, name, cid_text, size, kind, listing->cid_links);
        listing->next = at + name_sz + cid_sz;
      } else if (!listing->tail_sent) {
        listing->piece = kListingTail;
        // Without this flag the tail would be loaded again each time it ran out, and the page
        // would never end.
        listing->tail_sent = true;
      } else {
        // The piece is left empty and its position at 0, so later calls come straight back here.
        break;
      }
    }
    const std::size_t n = std::min(max - written, listing->piece.size() - listing->piece_at);
    std::memcpy(buf + written, listing->piece.data() + listing->piece_at, n);
    listing->piece_at += n;
    written += n;
  }
  return written;
}

// Builds the whole page in one string through the same steps as a page sent in pieces, so the two
// cannot drift apart.
std::string gateway_listing_html(std::string_view root_cid, const std::vector<std::string>& names,
                                 std::string_view dir_cid,
                                 const std::vector<GatewayListingEntry>& entries) {
  GatewayListingEntries packed;
  for (const GatewayListingEntry& entry : entries) {
    gateway_listing_add(&packed, entry.name, entry.cid_text, entry.size, entry.kind);
  }
  GatewayListing listing;
  gateway_listing_begin(&listing, root_cid, names, dir_cid, &packed, "/zavu/");
  // page_size is exact, so a single read fills the string; the resize would cut off any zero bytes
  // left over if the read gave less.
  std::string html(static_cast<std::size_t>(listing.page_size), '\0');
  html.resize(gateway_listing_read(&listing, html.data(), html.size()));
  return html;
}

std::string gateway_error_html(unsigned status, std::string_view status_text,
                               std::string_view reason) {
  const std::string heading =
      gateway_join({std::to_string(status), " ", gateway_html_escape(status_text)});
  // kPageHead leaves the head element open, so the title and the closing tag have to follow it
  // directly. The status text and the reason are both escaped, as the reason can quote parts of
  // the request.
  return gateway_join({kPageHead, "<title>", heading, "</title>\n</head>\n<body>\n<main>\n<h1>",
                       heading, "</h1>\n<p class=\"error\">", gateway_html_escape(reason),
                       "</p>\n<footer>Content is at <code>/zavu/&lt;cid&gt;/&lt;path&gt;</code>."
                       "</footer>\n</main>\n</body>\n</html>\n"});
}

// Gives a block size from 1 to GATEWAY_CHUNK_SIZE: an empty response still gets 1. The clamp is
// done in 64 bits, before the cast, so a huge length cannot be truncated where size_t is narrower.
std::size_t gateway_response_block(std::uint64_t length) {
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(length, 1, GATEWAY_CHUNK_SIZE));
}
