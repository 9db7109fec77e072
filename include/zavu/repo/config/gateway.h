#pragma once

// The HTTP gateway settings: root redirect, writability, path prefixes and
// the HTTP headers the gateway sends.
//
// Operations return 1 on success and 0 on failure. The Gateway belongs to
// the caller; the header array, its records and their texts are malloc'd and
// owned by the HTTPHeaders list, and root_redirect is malloc'd and owned by
// the Gateway (repo_config_free releases it).

struct HTTPHeader {
  char* header;  // malloc'd: the header's name
  char* value;   // malloc'd: its value
};

struct HTTPHeaders {
  HTTPHeader** headers;  // malloc'd array of malloc'd records
  int num_elements;      // complete entries in headers
};

struct PathPrefixes {
  int num_elements;
  char** prefixes;  // not filled by any operation
};

struct Gateway {
  char* root_redirect;  // malloc'd
  int writable;         // flag
  PathPrefixes path_prefixes;
  HTTPHeaders http_headers;
  // Keys a file may leave out, each read as its default then, and written
  // back only when the file held it (or `zavu config` set it), so that a
  // file of the first layout is written back byte for byte.
  int use_subdomains;      // flag: each root on its own origin; default 1
  int has_use_subdomains;  // the file holds UseSubdomains
  char** public_gateways;  // malloc'd host names served besides loopback; default none
  int num_public_gateways;
  int has_public_gateways;  // the file holds PublicGateways
};

// The optional keys of the Gateway section, and the JSON text of the value a
// file that leaves one out means.
inline constexpr const char* REPO_CONFIG_GATEWAY_USE_SUBDOMAINS_DEFAULT = "true";
inline constexpr const char* REPO_CONFIG_GATEWAY_PUBLIC_GATEWAYS_DEFAULT = "[]";

// repo_config_gateway_public_gateways_init stores copies of the `count` host
// names at `hosts` as the gateway's public gateways and sets
// has_public_gateways. Returns 1; 0 when count is negative or memory runs
// out, with no list kept.
int repo_config_gateway_public_gateways_init(Gateway* gateway, const char* const* hosts, int count);

// repo_config_gateway_public_gateways_free releases the list; safe on a
// zeroed record. Returns 1.
int repo_config_gateway_public_gateways_free(Gateway* gateway);

// repo_config_gateway_host_fault returns null when `host` is a host name the
// gateway can be reached by (1 to 253 bytes of dot-separated labels of 1 to
// 63 lower-case letters, digits and hyphens, none beginning or ending with
// a hyphen); else a one-line reason, a static text.
const char* repo_config_gateway_host_fault(const char* host);

// Limits of the configured headers, which go into every response head: a
// name's bytes, a value's bytes, and all names and values together.
inline constexpr unsigned long REPO_CONFIG_GATEWAY_HEADER_NAME_MAX = 256;
inline constexpr unsigned long REPO_CONFIG_GATEWAY_HEADER_VALUE_MAX = 4096;
inline constexpr unsigned long REPO_CONFIG_GATEWAY_HEADERS_MAX_BYTES = 8192;

// repo_config_gateway_header_fault returns null when `name` is a field name
// (1 to REPO_CONFIG_GATEWAY_HEADER_NAME_MAX token characters of RFC 9110
// §5.6.2: no space, ':' or control) and `value` a field value (at most
// REPO_CONFIG_GATEWAY_HEADER_VALUE_MAX bytes, no CR, LF, NUL or other
// control character but tab); else a one-line reason, a static text.
const char* repo_config_gateway_header_fault(const char* name, const char* value);

// repo_config_gateway_header_is_own returns 1 when the gateway sets the
// header `name` (any case) itself, on its own terms: the response's type,
// length, range, framing, caching and sniffing, security policy and
// redirects. A configured header of such a name is never sent. Else 0.
int repo_config_gateway_header_is_own(const char* name);

// repo_config_gateway_root_redirect_fault returns null when `location` can
// be sent as a Location field (no control character: a CR or LF would end
// the field), else a one-line reason, a static text.
const char* repo_config_gateway_root_redirect_fault(const char* location);

// repo_config_gateway_http_header_init stores a new array of num_elements
// records, the i-th holding copies of headers[i] and values[i]. Returns 1.
// Returns 0 when num_elements is negative (count 0, nothing allocated), when
// the array cannot be allocated (count 0), or when entry i cannot be made
// completely: its slot is then null, nothing of it is kept, and the count is
// i, covering only the complete entries before it.
int repo_config_gateway_http_header_init(HTTPHeaders* http_headers, const char* const* headers,
                                         const char* const* values, int num_elements);

// repo_config_gateway_http_header_free releases the first num_elements
// records with their texts (null slots are skipped) and the array, and sets
// `headers` to null and num_elements to 0; safe on a zeroed list. Returns 1.
int repo_config_gateway_http_header_free(HTTPHeaders* http_headers);
