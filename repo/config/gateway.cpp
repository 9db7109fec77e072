/*
 * Checks the gateway's settings and builds the lists that hold them: response headers, the root
 * redirect and public host names. The fault functions take a text and return null when it is
 * acceptable, else a fixed message that the caller must not free. The init functions copy the
 * caller's texts into heap blocks owned by the record, and the matching free functions release
 * them and reset the counts. The checks are separate from the init functions, so a caller runs
 * them first.
 */
#include "zavu/repo/config/gateway.h"

#include <strings.h>

#include <array>
#include <cstdlib>
#include <cstring>

#include "os/copy_text.h"

namespace {

// Also takes an entry whose copies failed, since free ignores a null name or value.
void free_header(HTTPHeader* header) {
  std::free(header->header);
  std::free(header->value);
  std::free(header);
}

// A token character of RFC 9110 §5.6.2.
bool is_tchar(unsigned char c) {
  // strchr also finds the terminating NUL of its string, so '\0' has to be excluded before the
  // call.
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         (c != '\0' && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr);
}

// Bytes from 0x80 up are not counted as control characters, so UTF-8 text passes in values and
// locations.
bool is_control(unsigned char c) { return c < 0x20 || c == 0x7f; }

}  // namespace

const char* repo_config_gateway_header_fault(const char* name, const char* value) {
  const std::size_t name_len = std::strlen(name);
  if (name_len == 0) return "a header needs a name";
  if (name_len > REPO_CONFIG_GATEWAY_HEADER_NAME_MAX) return "the name is longer than 256 bytes";
  for (std::size_t i = 0; i < name_len; ++i) {
    // The cast keeps bytes above 0x7f from becoming negative where char is signed.
    if (!is_tchar(static_cast<unsigned char>(name[i]))) {
      return "a header's name holds only letters, digits and !#$%&'*+-.^_`|~ (no space, ':' or "
             "control character)";
    }
  }
  const std::size_t value_len = std::strlen(value);
  if (value_len > REPO_CONFIG_GATEWAY_HEADER_VALUE_MAX)
    return "the value is longer than 4096 bytes";
  for (std::size_t i = 0; i < value_len; ++i) {
    const auto c = static_cast<unsigned char>(value[i]);
    // Tested ahead of the general control check, which would also catch CR and LF but with a less
    // exact message.
    if (c == '\r' || c == '\n') return "a header's value cannot hold a CR or LF";
    // A tab is the one control character that a value may hold.
    if (is_control(c) && c != '\t') return "a header's value cannot hold a control character";
  }
  return nullptr;
}

int repo_config_gateway_header_is_own(const char* name) {
  static constexpr std::array<const char*, 19> kOwn = {"Content-Type",
                                                       "Content-Length",
                                                       "Content-Range",
                                                       "Content-Encoding",
                                                       "Accept-Ranges",
                                                       "Transfer-Encoding",
                                                       "Connection",
                                                       "Keep-Alive",
                                                       "Upgrade",
                                                       "Trailer",
                                                       "Date",
                                                       "ETag",
                                                       "Cache-Control",
                                                       "X-Content-Type-Options",
                                                       "Location",
                                                       "Allow",
                                                       "Vary",
                                                       "Content-Security-Policy",
                                                       "Content-Security-Policy-Report-Only"};
  for (const char* own : kOwn) {
    // Compared without regard to case, as HTTP header names are: "etag" matches "ETag".
    if (strcasecmp(own, name) == 0) return 1;
  }
  return 0;
}

const char* repo_config_gateway_root_redirect_fault(const char* location) {
  for (const char* at = location; *at != '\0'; ++at) {
    const auto c = static_cast<unsigned char>(*at);
    if (c == '\r' || c == '\n') return "a redirect's location cannot hold a CR or LF";
    // Stricter than for a header's value: a tab is refused too. An empty location passes.
    if (is_control(c)) return "a redirect's location cannot hold a control character";
  }
  return nullptr;
}

int repo_config_gateway_http_header_init(HTTPHeaders* http_headers, const char* const* headers,
                                         const char* const* values, int num_elements) {
  http_headers->num_elements = 0;
  if (num_elements < 0) return 0;
  const std::size_t count = static_cast<std::size_t>(num_elements);
  // Zero-filled with at least one slot: null slots until their records are
  // complete, and null keeps meaning "allocation failed".
  http_headers->headers =
      static_cast<HTTPHeader**>(std::calloc(count > 0 ? count : 1, sizeof(HTTPHeader*)));
  if (http_headers->headers == nullptr) return 0;

  for (int i = 0; i < num_elements; ++i) {
    HTTPHeader* entry = static_cast<HTTPHeader*>(std::malloc(sizeof(HTTPHeader)));
    // A failure part way keeps the finished entries in the record;
    // repo_config_gateway_http_header_free then releases them.
    if (entry == nullptr) return 0;
    entry->header = os_copy_text(headers[i]);
    entry->value = os_copy_text(values[i]);
    if (entry->header == nullptr || entry->value == nullptr) {
      free_header(entry);
      return 0;
    }
    http_headers->headers[i] = entry;
    // Raised only once the slot is filled, so the count covers complete entries at each return.
    http_headers->num_elements = i + 1;
  }
  return 1;
}

int repo_config_gateway_http_header_free(HTTPHeaders* http_headers) {
  if (http_headers->headers != nullptr) {
    for (int i = 0; i < http_headers->num_elements; ++i) {
      if (http_headers->headers[i] != nullptr) free_header(http_headers->headers[i]);
    }
  }
  std::free(http_headers->headers);
  // Cleared with the count, so a second call finds nothing to free.
  http_headers->headers = nullptr;
  http_headers->num_elements = 0;
  return 1;
}

int repo_config_gateway_public_gateways_init(Gateway* gateway, const char* const* hosts,
                                             int count) {
  gateway->public_gateways = os_copy_texts(hosts, count);
  // The count must match the array, because repo_config_gateway_public_gateways_free passes both
  // to os_free_texts.
  gateway->num_public_gateways = gateway->public_gateways != nullptr ? count : 0;
  // Set for an empty list too, which keeps "given but empty" apart from "not given".
  gateway->has_public_gateways = 1;
  return gateway->public_gateways != nullptr ? 1 : 0;
}

int repo_config_gateway_public_gateways_free(Gateway* gateway) {
  os_free_texts(gateway->public_gateways, gateway->num_public_gateways);
  gateway->public_gateways = nullptr;
  gateway->num_public_gateways = 0;
  return 1;
}

const char* repo_config_gateway_host_fault(const char* host) {
  const std::size_t len = std::strlen(host);
  if (len == 0 || len > 253) return "a host name has 1 to 253 characters";
  std::size_t label = 0;
  // Runs to i == len on purpose: the terminating NUL closes the last label just as a dot closes
  // the others.
  for (std::size_t i = 0; i <= len; ++i) {
    const char c = host[i];
    if (c == '.' || c == '\0') {
      if (label == 0 || label > 63) return "each label of a host name has 1 to 63 characters";
      // label is at least 1 here, so both indexes stay inside the text. For "a.bc" at i = 4, label
      // is 2: host[3] is the label's last character and host[2] its first.
      if (host[i - 1] == '-' || host[i - label] == '-') {
        return "a label of a host name cannot begin or end with '-'";
      }
      label = 0;
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-') {
      ++label;
    } else {
      // Upper-case letters end up here as well; the text is not folded to lower case.
      return "a host name holds only lower-case letters, digits, '-' and '.'";
    }
  }
  return nullptr;
}
