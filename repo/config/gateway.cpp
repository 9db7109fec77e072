/*
 * Builds and releases an array of HTTP header records, each owning heap copies of its name and
 * value. num_elements counts the finished records, so an init that fails partway leaves a list
 * that repo_config_gateway_http_header_free can release.
 */
#include "zavu/repo/config/gateway.h"

#include <cstdlib>

#include "os/copy_text.h"

namespace {

void free_header(HTTPHeader* header) {
  std::free(header->header);
  std::free(header->value);
  std::free(header);
}

}  // namespace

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
    if (entry == nullptr) return 0;
    entry->header = os_copy_text(headers[i]);
    entry->value = os_copy_text(values[i]);
    // Either copy may be null here, which free ignores. The entry is not in the array yet, so
    // nothing else would release it.
    if (entry->header == nullptr || entry->value == nullptr) {
      free_header(entry);
      return 0;
    }
    http_headers->headers[i] = entry;
    // Raised only after the slot is filled: if the entry at index 2 fails, the count is 2 and the
    // free releases entries 0 and 1.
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
  http_headers->headers = nullptr;
  http_headers->num_elements = 0;
  return 1;
}
