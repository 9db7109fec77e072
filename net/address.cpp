// Peer addresses and CIDR filters from their texts.

#include "zavu/net/address.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "kestro/crypto/encoding/base58.h"
#include "zavu/repo/config/addresses.h"

namespace {

// A decimal number of 1 to `digits` digits, at most `max`.
bool read_number(std::string_view text, std::size_t digits, unsigned long max,
                 unsigned long* value) {
  // Refuses empty text and signs, spaces or trailing text such as "24/x"; leading zeros pass
  // within the digit limit. Checking the length first keeps the sum from overflowing: the caller's
  // 3 digits give at most 999.
  if (text.empty() || text.size() > digits) return false;
  unsigned long v = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned long>(c - '0');
  }
  if (v > max) return false;
  *value = v;
  return true;
}

// An IP text of the family that `protocol` ("ip4" or "ip6") names.
bool read_ip(std::string_view protocol, std::string_view host, int* family, unsigned char* ip) {
  // inet_pton needs a terminating NUL, which a slice of the longer address text lacks, hence the
  // copy.
  const std::string copy(host);
  if (protocol == "ip4") {
    *family = AF_INET;
    return inet_pton(AF_INET, copy.c_str(), ip) == 1;
  }
  if (protocol == "ip6") {
    *family = AF_INET6;
    return inet_pton(AF_INET6, copy.c_str(), ip) == 1;
  }
  return false;
}

// A peer id: Base58 of a SHA2-256 multihash, 12 20 and 32 bytes.
bool peer_id_ok(std::string_view id) {
  if (id.size() != REPO_CONFIG_PEER_ID_LEN) return false;
  unsigned char bytes[REPO_CONFIG_PEER_ID_LEN] = {};
  unsigned char* out = bytes;
  std::size_t sz = sizeof bytes;
  if (kestro_crypto_encoding_base58_decode(id.data(), id.size(), &out, &sz) != 1) return false;
  // The decoder leaves its result at the end of the buffer and its length in sz. A 34-byte
  // multihash in the 46-byte buffer therefore starts at byte 12.
  const unsigned char* mh = bytes + sizeof bytes - sz;
  return sz == 34 && mh[0] == 0x12 && mh[1] == 0x20;
}

bool text_ok(const char* text, const char* what, OsError* opt_error) {
  if (text == nullptr || text[0] == '\0') {
    os_error_set(opt_error, 0, "no %s", what);
    return false;
  }
  // The scan stops one past the limit, enough to tell too long from just fitting without walking
  // an endless text. The message gives the limit and doesn't quote the text.
  if (strnlen(text, NET_ADDRESS_TEXT_MAX + 1) > NET_ADDRESS_TEXT_MAX) {
    os_error_set(opt_error, 0, "the %s is longer than %zu characters", what, NET_ADDRESS_TEXT_MAX);
    return false;
  }
  if (text[0] != '/') {
    os_error_set(opt_error, 0, "%s '%s' does not begin with '/'", what, text);
    return false;
  }
  return true;
}

}  // namespace

// Splits the text at the first "/zavu/", checks the peer id after it, and leaves the part before
// it to the config's listen address parser. The id is optional: without it peer_id stays empty.
// *address is written only on success.
int net_address_parse(const char* text, NetAddress* address, OsError* opt_error) {
  if (!text_ok(text, "peer address", opt_error)) return 0;
  // "/zavu/<peer id>" after the listen form that the config's reader reads.
  const std::string_view whole(text);
  const std::size_t at = whole.find("/zavu/");
  const std::string prefix(whole.substr(0, at));
  NetAddress parsed{};
  if (at != std::string_view::npos) {
    const std::string_view id = whole.substr(at + 6);
    if (!peer_id_ok(id)) {
      os_error_set(opt_error, 0,
                   "peer address '%s': /zavu/ must be followed by a peer id: 46 Base58 "
                   "characters, the text of a SHA2-256 multihash",
                   text);
      return 0;
    }
    // The id is copied without a NUL; the zeroed record supplies the terminator that
    // net_address_format's %s relies on.
    std::memcpy(parsed.peer_id, id.data(), id.size());
  }
  ListenAddress listen{};
  if (repo_config_listen_address_parse(prefix.c_str(), &listen, opt_error) != 1) {
    // The listen parser saw only the part before "/zavu/", so its reason is prefixed with the
    // whole text.
    os_error_prefix(opt_error, "peer address '%s'", text);
    return 0;
  }
  parsed.family = listen.family;
  parsed.port = listen.port;
  if (listen.family == AF_INET) {
    const auto* in4 = reinterpret_cast<const sockaddr_in*>(&listen.socket);
    // The bytes stay in network order, most significant first, which the prefix comparison in
    // net_filter_match depends on.
    std::memcpy(parsed.ip, &in4->sin_addr, 4);
  } else {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&listen.socket);
    std::memcpy(parsed.ip, &in6->sin6_addr, 16);
  }
  *address = parsed;
  return 1;
}

// Builds the text in a local buffer, so `out` is untouched on failure. The scope id is not
// written.
int net_address_format(const NetAddress* address, char* out, std::size_t out_cap) {
  char ip[INET6_ADDRSTRLEN] = {};
  const bool v4 = address->family == AF_INET;
  if (inet_ntop(v4 ? AF_INET : AF_INET6, address->ip, ip, sizeof ip) == nullptr) return 0;
  char text[NET_ADDRESS_TEXT_SIZE + 16] = {};
  const int n = std::snprintf(text, sizeof text, "/%s/%s/tcp/%u%s%s", v4 ? "ip4" : "ip6", ip,
                              static_cast<unsigned>(address->port),
                              address->peer_id[0] != '\0' ? "/zavu/" : "", address->peer_id);
  // n leaves out the NUL, so n equal to out_cap is already too long.
  if (n < 0 || static_cast<std::size_t>(n) >= out_cap) return 0;
  std::memcpy(out, text, static_cast<std::size_t>(n) + 1);
  return 1;
}

int net_filter_parse(const char* text, NetFilter* filter, OsError* opt_error) {
  if (!text_ok(text, "address filter", opt_error)) return 0;
  // "/ip4/" or "/ip6/", the address, "/ipcidr/", the prefix length.
  const std::string_view whole(text);
  const std::size_t mark = whole.find("/ipcidr/");
  NetFilter parsed{};
  unsigned long bits = 0;
  bool ok = false;
  if (whole.size() > 5 && whole[4] == '/' && mark != std::string_view::npos && mark > 5) {
    ok = read_ip(whole.substr(1, 3), whole.substr(5, mark - 5), &parsed.family, parsed.ip);
    ok = ok && read_number(whole.substr(mark + 8), 3, parsed.family == AF_INET ? 32 : 128, &bits);
  }
  if (!ok) {
    os_error_set(opt_error, 0,
                 "address filter '%s': expected /ip4/<address>/ipcidr/<bits> "
                 "(0 to 32) or /ip6/<address>/ipcidr/<bits> (0 to 128)",
                 text);
    return 0;
  }
  parsed.prefix_bits = static_cast<unsigned>(bits);
  const unsigned size = parsed.family == AF_INET ? 4 : 16;
  for (unsigned i = 0; i < size; ++i) {
    const unsigned first = i * 8;
    if (first >= parsed.prefix_bits) {
      parsed.ip[i] = 0;
    } else if (parsed.prefix_bits - first < 8) {
      parsed.ip[i] &= static_cast<unsigned char>(0xff00u >> (parsed.prefix_bits - first));
    }
  }
  *filter = parsed;
  return 1;
}

int net_filter_match(const NetFilter* filter, const NetAddress* address) {
  int family = address->family;
  const unsigned char* ip = address->ip;
  static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (family == AF_INET6 && std::memcmp(ip, kMapped, 12) == 0) {
    family = AF_INET;
    ip += 12;
  }
  if (family != filter->family) return 0;
  // Whole bytes are compared first, then the remaining bits: 20 bits give 2 bytes and 4 bits. A
  // prefix of 0 compares nothing and matches every address of its family.
  const unsigned full = filter->prefix_bits / 8;
  if (std::memcmp(ip, filter->ip, full) != 0) return 0;
  const unsigned rest = filter->prefix_bits % 8;
  // Must return before ip[full] is read: with 128 bits, full is 16, one past the address's last
  // byte.
  if (rest == 0) return 1;
  const unsigned char mask = static_cast<unsigned char>(0xff00u >> rest);
  return (ip[full] & mask) == filter->ip[full] ? 1 : 0;
}
