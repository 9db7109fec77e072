#pragma once

// The node's addresses: swarm listen addresses, and the API and gateway
// addresses, each an address text kept as text; and the reader of such a
// text into the socket address to listen on.
//
// Operations return 1 on success and 0 on failure. The Addresses record
// belongs to the caller; its texts are malloc'd and owned by the record.

#include <sys/socket.h>

#include <cstdint>

#include "zavu/os/error.h"
#include "zavu/repo/config/swarm.h"

struct Addresses {
  SwarmAddresses swarm;  // filled on its own, by repo_config_swarm_address_init
  char* api;             // malloc'd
  char* gateway;         // malloc'd
};

// repo_config_addresses_init stores a copy of `api`, then a copy of
// `gateway`; both copies are attempted. `swarm` is not touched. Returns 1 when
// both copies exist; 0 otherwise, with the copy that was made (if any) left
// in the record for repo_config_addresses_free.
int repo_config_addresses_init(Addresses* addresses, const char* api, const char* gateway);

// repo_config_addresses_free releases `api`, `gateway` and the swarm
// addresses, setting each pointer to null; safe on a zeroed record. Returns 1.
int repo_config_addresses_free(Addresses* addresses);

// Where to listen, read from an address text.
struct ListenAddress {
  int family;                      // AF_INET or AF_INET6
  struct sockaddr_storage socket;  // the address and port, as bind wants them
  socklen_t socket_len;            // bytes of `socket` that bind reads
  std::uint16_t port;              // 0: any free port
  char host[64];                   // the address for a URL: "127.0.0.1", "[::1]"
};

// repo_config_listen_address_parse reads `text` of the forms "/ip4/A/tcp/P"
// and "/ip6/A/tcp/P" (A an IPv4 dotted quad or an IPv6 address without a
// zone, P a decimal port from 0 to 65535, 0 meaning any free port) into
// *address. Returns 1; 0 for any other form (another protocol, a name
// instead of an address, a missing or extra part, a port out of range), with
// the reason in *opt_error and *address unspecified.
[[nodiscard]] int repo_config_listen_address_parse(const char* text, ListenAddress* address,
                                                   OsError* opt_error);

// repo_config_listen_address_open makes a TCP socket listening on *address
// with `backlog` (SO_REUSEADDR; an IPv6 address listens on IPv6 only, as the
// config says) and sets *port to the port bound, the one chosen when
// address->port is 0. `what` names the listener in messages ("the gateway").
// Returns the descriptor (close-on-exec), or -1 with the reason: "cannot
// make a socket for <what>", "cannot listen on HOST port P: ...".
[[nodiscard]] int repo_config_listen_address_open(const ListenAddress* address, int backlog,
                                                  const char* what, std::uint16_t* port,
                                                  OsError* opt_error);
