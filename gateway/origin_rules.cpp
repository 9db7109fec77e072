/*
 * Sorts a request's host text into path gateway, a root's own origin or a refusal, and builds the
 * origins that links and redirects can use. Reading strips the port first, then one final dot, and
 * only then compares names, so each later test sees a bare lower-case name. The resulting base and
 * port feed both origin builders, which join them without checking again. Nothing here keeps state
 * between calls.
 */
#include "gateway/origin_rules.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>

#include "gateway/http_rules.h"

namespace {

constexpr std::string_view kRootsLabel = ".zavu.";
constexpr std::size_t kMaxLabel = 63;

bool is_ipv4(const std::string& name) {
  in_addr address{};
  return inet_pton(AF_INET, name.c_str(), &address) == 1;
}

// "[v6]" with a valid IPv6 address inside.
bool is_ipv6_literal(std::string_view name) {
  if (name.size() < 3 || name.front() != '[' || name.back() != ']') return false;
  // inet_pton needs a NUL-terminated string, which a view into the name does not give, hence the
  // copy.
  const std::string inside(name.substr(1, name.size() - 2));
  in6_addr address{};
  return inet_pton(AF_INET6, inside.c_str(), &address) == 1;
}

bool is_ip_literal(const std::string& name) { return is_ipv4(name) || is_ipv6_literal(name); }

// A name the path gateway answers by.
bool is_served_name(const std::string& name, const std::vector<std::string>& public_hosts) {
  // The comparison is exact and the name arrives in lower case, so entries of public_hosts must be
  // in lower case, without port or final dot, to match.
  return name == "localhost" || is_ip_literal(name) ||
         std::find(public_hosts.begin(), public_hosts.end(), name) != public_hosts.end();
}

GatewayHost refused(std::string_view host, const char* why) {
  GatewayHost result;
  // The kind is already refused by default, so only the reason is set. The host is outside text,
  // so it is escaped and cut to 200 bytes.
  result.reason = gateway_join({"the host '", gateway_safe_text(host, 200), "' ", why});
  return result;
}

}  // namespace

GatewayHost gateway_read_host(std::string_view host, const std::vector<std::string>& public_hosts) {
  GatewayHost result;
  if (host.empty()) {
    result.kind = GatewayHostKind::path;
    result.base = "localhost";
    return result;
  }
  std::string name;
  name.reserve(host.size());
  for (const char c : host) {
    name += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  // The port: after the last ':' that follows a bracketed address, if any.
  const std::size_t close = name.rfind(']');
  const std::size_t colon = name.rfind(':');
  // In "[::1]" the last ':' lies before the ']' and belongs to the address; in "[::1]:8080" it
  // lies after, giving the port ":8080" and the name "[::1]".
  if (colon != std::string::npos && (close == std::string::npos || colon > close)) {
    const std::string digits = name.substr(colon + 1);
    if (digits.empty() || digits.size() > 5 ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return refused(host, "has a port that is not a number");
    }
    result.port = name.substr(colon);
    name.resize(colon);
  }
  if (name.ends_with('.')) name.pop_back();
  if (is_served_name(name, public_hosts)) {
    result.kind = GatewayHostKind::path;
    result.base = name;
    return result;
  }
  const std::size_t roots = name.find(kRootsLabel);
  if (roots != std::string::npos && roots > 0) {
    const std::string label = name.substr(0, roots);
    const std::string base = name.substr(roots + kRootsLabel.size());
    // "a.b.zavu.localhost" fails on its dotted label, and "a.zavu.127.0.0.1" on its IP base; both
    // fall through to the refusal.
    if (label.find('.') == std::string::npos && !is_ip_literal(base) &&
        is_served_name(base, public_hosts)) {
      result.kind = GatewayHostKind::subdomain;
      result.base = base;
      result.root = label;
      return result;
    }
  }
  return refused(host,
                 "is not served here: use localhost, an IP address, a name listed in "
                 "Gateway.PublicGateways, or <cid>.zavu. before one of them");
}

bool gateway_root_label(const CidBinary& cid, std::string* label) {
  CidBinaryParts parts{};
  CidBinary v1{};
  if (cid_binary_parse(cid.bytes, cid.sz, &parts) != 1 ||
      cid_binary_make(1, parts.codec, parts.multihash, parts.multihash_sz, &v1) != 1) {
    return false;
  }
  *label = cid_binary_text(&v1).text;
  // *label is already overwritten when an overlong text gives false, so callers must go by the
  // result.
  return label->size() <= kMaxLabel;
}

std::string gateway_root_origin(const GatewayHost& host, std::string_view label) {
  const std::string_view name =
      is_ip_literal(host.base) ? std::string_view("localhost") : std::string_view(host.base);
  return gateway_join({"http://", label, kRootsLabel, name, host.port});
}

std::string gateway_path_origin(const GatewayHost& host) {
  return gateway_join({"http://", host.base, host.port});
}
