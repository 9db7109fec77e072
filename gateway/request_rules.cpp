/*
 * Decides whether an HTTP/1.x request head may be served, and gives the status and reason when it
 * may not. A caller with raw bytes first finds where the head ends, then has it split into a
 * request line and fields. Those fields go through the same check that a caller with already
 * parsed fields enters directly, so both routes apply one set of framing rules. Target parsing
 * stands apart from this and only splits a target into path and authority. Nothing is kept between
 * calls, and the views handed around point into the caller's text, which must outlive them.
 */
#include "gateway/request_rules.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "gateway/http_rules.h"

namespace {

// Independent of the locale, unlike std::tolower; bytes outside A-Z come back unchanged.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The sizes are compared first because std::equal with three iterators would otherwise read past
// the end of a shorter `b`.
bool ascii_iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return ascii_lower(x) == ascii_lower(y);
         });
}

bool is_ows(char c) { return c == ' ' || c == '\t'; }

std::string_view strip_ows(std::string_view text) {
  while (!text.empty() && is_ows(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_ows(text.back())) text.remove_suffix(1);
  return text;
}

// tchar of RFC 9110 §5.6.2.
bool is_tchar(char c) {
  const auto u = static_cast<unsigned char>(c);
  if ((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9')) return true;
  // strchr also finds the terminating NUL of its string, so a NUL byte would count as a tchar
  // without the second test.
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != '\0';
}

bool is_token(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), is_tchar);
}

// The characters of uri-host [":" port] (RFC 3986 §3.2.2: reg-name,
// IPv4address or IP-literal; RFC 9110 §7.2).
bool is_host_value(std::string_view text) {
  // all_of is true for an empty range, so an empty Host value is accepted; only the characters are
  // checked, not their arrangement.
  return std::all_of(text.begin(), text.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    if ((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9')) return true;
    return c != '\0' && std::strchr("-._~!$&'()*+,;=%:[]", c) != nullptr;
  });
}

// Content-Length = 1*DIGIT (RFC 9110 §8.6), read as a number below 2^63.
bool parse_length(std::string_view text, std::uint64_t* length) {
  if (text.empty()) return false;
  std::uint64_t value = 0;
  for (const char c : text) {
    // Signs, spaces and commas fail here too, so a list such as "5, 5" is refused.
    if (c < '0' || c > '9') return false;
    // Tested before multiplying, so `value` cannot overflow. With 922337203685477580 read so far,
    // a final 7 gives the limit (INT64_MAX - 7) / 10 = 922337203685477580 and passes; a final 8
    // lowers the limit by one and is refused.
    if (value > (INT64_MAX - static_cast<std::uint64_t>(c - '0')) / 10) return false;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  *length = value;
  return true;
}

GatewayHeadCheck refuse(unsigned status, std::string reason) {
  return GatewayHeadCheck{status, std::move(reason)};
}

// The transfer codings of every Transfer-Encoding field, in order, are
// checked as one list (RFC 9110 §5.3 combines field lines so).
struct Codings {
  int chunked_cnt = 0;
  bool chunked_last = false;
  std::string_view unknown;  // the first coding other than chunked
};

// Called once per field with the same Codings, so the state carries over from one field to the
// next. "gzip;q=1, , Chunked" leaves unknown "gzip", chunked_cnt 1 and chunked_last true.
void add_codings(std::string_view value, Codings* codings) {
  while (!value.empty()) {
    const std::size_t comma = value.find(',');
    std::string_view element = value.substr(0, comma);
    value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
    element = strip_ows(element.substr(0, element.find(';')));  // parameters aside
    if (element.empty()) continue;  // empty list elements are allowed (RFC 9110 §5.6.1)
    const bool chunked = ascii_iequals(element, "chunked");
    if (chunked) ++codings->chunked_cnt;
    if (!chunked && codings->unknown.empty()) codings->unknown = element;
    // Overwritten by each non-empty element, so a coding after chunked, even in a later field,
    // clears it.
    codings->chunked_last = chunked;
  }
}

}  // namespace

GatewayHeadCheck gateway_check_fields(const GatewayField* fields, std::size_t field_cnt,
                                      bool http11) {
  std::size_t host_cnt = 0;
  bool has_length = false;
  std::uint64_t length = 0;
  bool has_coding = false;
  Codings codings;
  for (std::size_t i = 0; i < field_cnt; ++i) {
    const GatewayField& field = fields[i];
    if (!is_token(field.name)) {
      if (!field.name.empty() && is_ows(field.name.back())) {
        return refuse(400, "white space between a field's name and its colon");
      }
      return refuse(400, "a field name that is not a token");
    }
    if (ascii_iequals(field.name, "Host")) {
      // Even two identical Host fields are refused, unlike repeated Content-Length fields, which
      // may agree.
      if (++host_cnt > 1) return refuse(400, "more than one Host field");
      if (!is_host_value(field.value)) return refuse(400, "a Host field that is not a host");
    } else if (ascii_iequals(field.name, "Content-Length")) {
      std::uint64_t value = 0;
      if (!parse_length(field.value, &value)) {
        return refuse(400, "a Content-Length that is not one decimal number below 2^63");
      }
      if (has_length && value != length) {
        return refuse(400, "two Content-Length fields with different lengths");
      }
      has_length = true;
      length = value;
    } else if (ascii_iequals(field.name, "Transfer-Encoding")) {
      has_coding = true;
      add_codings(field.value, &codings);
    }
  }
  // The rules about the request as a whole wait until the loop has seen every field, since fields
  // may come in any order.
  if (http11 && host_cnt == 0) return refuse(400, "an HTTP/1.1 request without a Host field");
  if (!has_coding) return {};
  if (!http11) return refuse(400, "Transfer-Encoding in an HTTP/1.0 request");
  if (has_length) return refuse(400, "both Content-Length and Transfer-Encoding");
  // Comes before the 501 so that broken framing wins: "chunked, gzip" is a 400 here, while "gzip,
  // chunked" passes on to the 501 below.
  if (codings.chunked_cnt > 1 || (codings.chunked_cnt == 1 && !codings.chunked_last)) {
    return refuse(400, "chunked must be the one and last transfer coding");
  }
  if (!codings.unknown.empty()) {
    // The coding's name comes from the request: escaped, as all outside
    // text in an error is.
    return refuse(501,
                  gateway_join({"the transfer coding '", gateway_safe_text(codings.unknown, 64),
                                "' is not implemented: only chunked is"}));
  }
  return {};
}

std::size_t gateway_request_head_size(std::string_view bytes) {
  // Each line ends in LF, with or without a CR before it; the head ends at a
  // line that is empty but for that CR. Empty lines before the request line
  // are not its end.
  std::size_t line_start = 0;
  // Keeps leading empty lines from ending the head. In "GET / HTTP/1.1\r\n\r\n" the first LF, at
  // 15, sets it, and the line holding only the CR then ends the head at size 18.
  bool seen_line = false;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] != '\n') continue;
    const std::size_t line_sz = i - line_start;
    const bool empty = line_sz == 0 || (line_sz == 1 && bytes[line_start] == '\r');
    if (empty && seen_line) return i + 1;
    if (!empty) seen_line = true;
    line_start = i + 1;
  }
  return 0;
}

GatewayHeadCheck gateway_check_head(std::string_view head) {
  std::vector<GatewayField> fields;
  bool request_line_seen = false;
  bool http11 = true;
  while (!head.empty()) {
    const std::size_t lf = head.find('\n');
    std::string_view line = head.substr(0, lf);
    head = lf == std::string_view::npos ? std::string_view() : head.substr(lf + 1);
    // Removes one CR only; any other CR in the line is caught as a control character below.
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty()) {
      if (request_line_seen) break;  // the end of the head
      continue;                      // empty lines before the request line
    }
    const auto bad = std::find_if(line.begin(), line.end(), [](char c) {
      const auto u = static_cast<unsigned char>(c);
      return (u < 0x20 && c != '\t') || u == 0x7f;
    });
    if (bad != line.end()) return refuse(400, "a control character in the request head");

    if (!request_line_seen) {
      // request-line = method SP request-target SP HTTP-version (RFC 9112 §3)
      request_line_seen = true;
      const std::size_t sp1 = line.find(' ');
      // npos is passed on as it is, because npos + 1 wraps to 0 and would restart the search at
      // the line's beginning.
      const std::size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
      if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) {
        return refuse(400, "a request line that is not a method, a target and a version");
      }
      const std::string_view method = line.substr(0, sp1);
      const std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
      const std::string_view version = line.substr(sp2 + 1);
      // Two adjacent spaces give an empty target. Tab needs its own test here because the control
      // check above lets it through.
      if (!is_token(method) || target.empty() || target.find('\t') != std::string_view::npos) {
        return refuse(400, "a request line that is not a method, a target and a version");
      }
      // The size test comes first and keeps the indexes 5 to 7 within the view.
      if (version.size() != 8 || !version.starts_with("HTTP/") || version[6] != '.' ||
          version[5] < '0' || version[5] > '9' || version[7] < '0' || version[7] > '9') {
        return refuse(400, "a request line without an HTTP version");
      }
      if (version[5] != '1') return refuse(505, "only HTTP/1.0 and HTTP/1.1 are served");
      // Any minor version but 0 follows the HTTP/1.1 rules, so HTTP/1.2 needs a Host too.
      http11 = version[7] != '0';
      continue;
    }
    // `line` is not empty at this point, so front() is valid.
    if (is_ows(line.front())) return refuse(400, "a folded field line");
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return refuse(400, "a field line without a colon");
    // The name is deliberately not stripped: "Host : a" must reach gateway_check_fields as "Host "
    // to be refused there. Splitting at the first colon keeps "a:80" whole in the value.
    fields.push_back({line.substr(0, colon), strip_ows(line.substr(colon + 1))});
  }
  if (!request_line_seen) return refuse(400, "no request line");
  return gateway_check_fields(fields.data(), fields.size(), http11);
}

bool gateway_target_path(std::string_view target, std::string_view* path,
                         std::string_view* authority) {
  *authority = std::string_view();
  if (target.starts_with('/')) {
    *path = target.substr(0, target.find_first_of("?#"));
    return true;
  }
  std::size_t scheme_sz = 0;
  if (target.size() >= 7 && ascii_iequals(target.substr(0, 7), "http://")) {
    scheme_sz = 7;
  } else if (target.size() >= 8 && ascii_iequals(target.substr(0, 8), "https://")) {
    scheme_sz = 8;
  } else {
    return false;
  }
  const std::string_view rest = target.substr(scheme_sz);
  const std::size_t end = rest.find_first_of("/?#");
  *authority = rest.substr(0, end);
  if (authority->empty() || authority->find('@') != std::string_view::npos) return false;
  if (end == std::string_view::npos || rest[end] != '/') {
    *path = "/";  // RFC 9112 §3.2.1: an empty path is sent as "/"
  } else {
    *path = rest.substr(end, rest.find_first_of("?#", end) - end);
  }
  return true;
}
