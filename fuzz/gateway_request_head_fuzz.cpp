// The gateway's request framing rules on any bytes, read as what a client
// sent first: gateway_request_head_size finds a head that ends in an empty
// line and is found again in its own bytes; gateway_check_head answers one
// of the statuses it documents, with a printable reason for a refusal (the
// request's own bytes in it escaped); the request line's target, read by
// gateway_target_path, gives a path and authority inside the target, the
// path beginning with '/'.

#include <string_view>

#include "fuzz_util.h"
#include "gateway/request_rules.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::size_t head_sz = gateway_request_head_size(bytes);
  FUZZ_CHECK(head_sz <= size);
  if (head_sz != 0) {
    FUZZ_CHECK(bytes[head_sz - 1] == '\n');
    FUZZ_CHECK(gateway_request_head_size(bytes.substr(0, head_sz)) == head_sz);
    FUZZ_CHECK(gateway_request_head_size(bytes.substr(0, head_sz - 1)) == 0);
  }
  const GatewayHeadCheck check = gateway_check_head(bytes.substr(0, head_sz != 0 ? head_sz : size));
  FUZZ_CHECK(check.status == 0 || check.status == 400 || check.status == 501 ||
             check.status == 505);
  FUZZ_CHECK((check.status == 0) == check.reason.empty());
  for (const char c : check.reason) FUZZ_CHECK(c >= 0x20 && c < 0x7f);

  // The target of the first line, as the HTTP library hands it over.
  const std::string_view line = bytes.substr(0, bytes.find_first_of("\r\n"));
  const std::size_t sp = line.find(' ');
  const std::string_view target =
      sp == std::string_view::npos ? line : line.substr(sp + 1, line.find(' ', sp + 1) - sp - 1);
  std::string_view path;
  std::string_view authority;
  if (gateway_target_path(target, &path, &authority)) {
    FUZZ_CHECK(path.starts_with('/'));
    FUZZ_CHECK(path == "/" || (path.data() >= target.data() &&
                               path.data() + path.size() <= target.data() + target.size()));
    FUZZ_CHECK(authority.empty() ||
               (authority.data() >= target.data() &&
                authority.data() + authority.size() <= target.data() + target.size()));
    FUZZ_CHECK(path.find_first_of("?#") == std::string_view::npos);
  }
  return 0;
}
