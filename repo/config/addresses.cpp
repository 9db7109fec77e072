/*
 * Turns the text of a listen address into a bound, listening TCP socket, and owns the strings of
 * the configured API and gateway addresses. repo_config_listen_address_parse splits the text at
 * its slashes, checks each part and fills a ListenAddress with a ready socket address and a host
 * text for messages. repo_config_listen_address_open then takes that struct as it is, so it must
 * come from a parse that returned 1. The two share no state beyond the struct, and both report
 * failures through opt_error.
 */
#include "zavu/repo/config/addresses.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "os/copy_text.h"

// Both pointers are assigned before either is checked, so after a failure
// repo_config_addresses_free can release the copy that succeeded. The swarm list is left untouched
// here.
int repo_config_addresses_init(Addresses* addresses, const char* api, const char* gateway) {
  addresses->api = os_copy_text(api);
  addresses->gateway = os_copy_text(gateway);
  return addresses->api != nullptr && addresses->gateway != nullptr ? 1 : 0;
}

// Pointers are nulled after the free, so a second call frees null for these two strings.
int repo_config_addresses_free(Addresses* addresses) {
  std::free(addresses->api);
  addresses->api = nullptr;
  std::free(addresses->gateway);
  addresses->gateway = nullptr;
  return repo_config_swarm_address_free(&addresses->swarm);
}

namespace {

constexpr std::size_t kMaxAddressLen = 256;

std::vector<std::string_view> split_parts(std::string_view text) {
  std::vector<std::string_view> parts;
  text.remove_prefix(1);  // the leading '/'
  while (true) {
    const std::size_t slash = text.find('/');
    parts.push_back(text.substr(0, slash));
    if (slash == std::string_view::npos) break;
    text.remove_prefix(slash + 1);
  }
  return parts;
}

}  // namespace

int repo_config_listen_address_parse(const char* text, ListenAddress* address, OsError* opt_error) {
  constexpr const char* kForms = "expected /ip4/<address>/tcp/<port> or /ip6/<address>/tcp/<port>";
  if (text == nullptr || text[0] == '\0') {
    os_error_set(opt_error, 0, "no address: %s", kForms);
    return 0;
  }
  // The scan stops one character past the limit, which is enough to tell 256 characters from more
  // without walking an overlong text.
  const std::string_view whole(text, strnlen(text, kMaxAddressLen + 1));
  if (whole.size() > kMaxAddressLen) {
    os_error_set(opt_error, 0, "the address is longer than %zu characters", kMaxAddressLen);
    return 0;
  }
  if (whole.front() != '/') {
    os_error_set(opt_error, 0, "address '%s' does not begin with '/': %s", text, kForms);
    return 0;
  }
  const std::vector<std::string_view> parts = split_parts(whole);
  const std::string_view protocol = parts[0];
  if (protocol != "ip4" && protocol != "ip6") {
    os_error_set(opt_error, 0,
                 "address '%s': '%.*s' is not supported, only a numeric ip4 or ip6 "
                 "address can be listened on: %s",
                 text, static_cast<int>(protocol.size()), protocol.data(), kForms);
    return 0;
  }
  if (parts.size() < 4 || parts[2] != "tcp") {
    os_error_set(opt_error, 0, "address '%s': the address must be followed by /tcp/<port>", text);
    return 0;
  }
  // This also refuses a trailing slash, whose empty part makes five.
  if (parts.size() > 4) {
    os_error_set(opt_error, 0, "address '%s': nothing may follow /tcp/<port>", text);
    return 0;
  }

  *address = ListenAddress{};
  // inet_pton needs a terminated string, which a view into the middle of the text is not.
  const std::string host(parts[1]);
  const std::string_view port_text = parts[3];
  unsigned long port = 0;
  // At most five digits reach std::stoul, so it can neither throw nor overflow; "70000" passes
  // here and is refused by the range check below.
  bool port_ok = !port_text.empty() && port_text.size() <= 5;
  for (const char c : port_text) {
    if (c < '0' || c > '9') port_ok = false;
  }
  if (port_ok) port = std::stoul(std::string(port_text));
  if (!port_ok || port > 65535) {
    os_error_set(opt_error, 0,
                 "address '%s': the port must be a number from 0 to 65535 (0: any "
                 "free port)",
                 text);
    return 0;
  }
  address->port = static_cast<std::uint16_t>(port);

  if (protocol == "ip4") {
    sockaddr_in in4{};
    in4.sin_family = AF_INET;
    in4.sin_port = htons(address->port);
    if (inet_pton(AF_INET, host.c_str(), &in4.sin_addr) != 1) {
      os_error_set(opt_error, 0, "address '%s': '%s' is not an IPv4 address", text, host.c_str());
      return 0;
    }
    address->family = AF_INET;
    std::memcpy(&address->socket, &in4, sizeof in4);
    address->socket_len = sizeof in4;
    // The host is written back from the binary form, so messages show the normalised address.
    inet_ntop(AF_INET, &in4.sin_addr, address->host, sizeof address->host);
    return 1;
  }
  sockaddr_in6 in6{};
  in6.sin6_family = AF_INET6;
  in6.sin6_port = htons(address->port);
  if (inet_pton(AF_INET6, host.c_str(), &in6.sin6_addr) != 1) {
    os_error_set(opt_error, 0, "address '%s': '%s' is not an IPv6 address", text, host.c_str());
    return 0;
  }
  address->family = AF_INET6;
  std::memcpy(&address->socket, &in6, sizeof in6);
  address->socket_len = sizeof in6;
  char shown[INET6_ADDRSTRLEN] = {};
  inet_ntop(AF_INET6, &in6.sin6_addr, shown, sizeof shown);
  // Brackets keep the colons of the address apart from a port: "0:0:0:0:0:0:0:1" becomes "[::1]".
  std::snprintf(address->host, sizeof address->host, "[%s]", shown);
  return 1;
}

// Returns a descriptor that the caller must close, or -1. *port is written only on success.
int repo_config_listen_address_open(const ListenAddress* address, int backlog, const char* what,
                                    std::uint16_t* port, OsError* opt_error) {
  const int fd = socket(address->family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    os_error_set_errno(opt_error, errno, "cannot make a socket for %s", what);
    return -1;
  }
  const int on = 1;
  // Lets a restarted process bind the port again while old connections linger in TIME_WAIT.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // An ip6 address means IPv6 only: listen only where the config says.
  if (address->family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&address->socket), address->socket_len) != 0 ||
      listen(fd, backlog) != 0) {
    // close may overwrite errno, so the cause is saved first.
    const int saved = errno;
    close(fd);
    os_error_set_errno(opt_error, saved, "cannot listen on %s port %u", address->host,
                       static_cast<unsigned>(address->port));
    return -1;
  }
  // The port is read back from the kernel because a configured port 0 makes bind choose a free
  // one; sockaddr_storage has room for either family.
  sockaddr_storage bound{};
  socklen_t bound_len = sizeof bound;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &bound_len) != 0) {
    const int saved = errno;
    close(fd);
    os_error_set_errno(opt_error, saved, "cannot read the port of %s", what);
    return -1;
  }
  *port = ntohs(address->family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                            : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  return fd;
}
