#pragma once

// Which origin a request is for, read from its Host (or the authority of an
// absolute-form target): the path gateway at a loopback name, an IP address
// or a configured public name, or one root's own origin,
// <root CID>.zavu.<one of those names>. Each root on its own origin keeps
// the script of one root away from the pages and storage of every other;
// refusing other names keeps a rebound DNS name from reaching the gateway.
// Pure functions over text; private to the gateway library.

#include <string>
#include <string_view>
#include <vector>

#include "zavu/cid/cid_binary.h"

enum class GatewayHostKind {
  path,       // the path gateway: /zavu/<cid>/...
  subdomain,  // one root's origin: /<path> below the root in `root`
  refused,    // a name the gateway does not serve (400)
};

struct GatewayHost {
  GatewayHostKind kind = GatewayHostKind::refused;
  // The name the gateway is reached by, in lower case and without the port:
  // "localhost", "127.0.0.1", "[::1]", a public gateway's name; for a
  // subdomain, the name below ".zavu.".
  std::string base;
  std::string port;    // ":PORT" as the client wrote it, or ""
  std::string root;    // for subdomain: the label before ".zavu.", a CID's text
  std::string reason;  // for refused: why
};

// gateway_read_host reads a Host value (or an absolute target's authority):
// an IP literal (dotted quad, or an IPv6 address in brackets), "localhost"
// or one of `public_hosts` is the path gateway; "<label>.zavu." before one
// of the names (not an IP literal) is that label's origin; an empty value
// (HTTP/1.0 sends none) is the path gateway at "localhost". Names are
// compared without case and with one final dot dropped. Anything else, or a
// port that is not 1 to 5 digits, is refused with the reason.
GatewayHost gateway_read_host(std::string_view host, const std::vector<std::string>& public_hosts);

// gateway_root_label writes into *label the label that names the root
// `cid` on its origin: its version 1 form in lower-case base32. Returns
// false when the CID has no version 1 form or its text is longer than the
// 63 characters a DNS label holds; the root is then served by path only.
bool gateway_root_label(const CidBinary& cid, std::string* label);

// gateway_root_origin returns "http://<label>.zavu.<name><port>", the
// origin of the root `label` for a request that came by `host`: a name is
// kept, an IP literal becomes "localhost" (browsers resolve *.localhost to
// loopback; an IP address has no subdomains).
std::string gateway_root_origin(const GatewayHost& host, std::string_view label);

// gateway_path_origin returns "http://<name><port>", the path gateway's
// origin for a request that came by `host`, a subdomain's included: where
// links to other CIDs (/zavu/<cid>) go.
std::string gateway_path_origin(const GatewayHost& host);
