#pragma once

// Peer addresses and address filters, read from their config texts.
//
// A peer address is "/ip4/<IPv4>/tcp/<port>" or "/ip6/<IPv6>/tcp/<port>",
// optionally followed by "/zavu/<peer id>", the node expected there
// (docs/protocol.md, section 1). An address filter is a CIDR mask,
// "/ip4/<IPv4>/ipcidr/<bits>" or "/ip6/<IPv6>/ipcidr/<bits>", the form of
// Swarm.AddrFilters.
//
// The operations return 1 on success and 0 on failure with the reason in
// *opt_error (may be null); they allocate nothing.

#include <cstddef>
#include <cstdint>

#include "zavu/os/error.h"
#include "zavu/repo/config/peer.h"

// NET_ADDRESS_TEXT_MAX is the longest address text that is read, and
// NET_ADDRESS_TEXT_SIZE the room for the longest one written, with its NUL:
// "/ip6/" 5 + an IPv6 text 45 + "/tcp/" 5 + a port 5 + "/zavu/" 6 + a peer
// id 46 = 112, and a NUL.
inline constexpr std::size_t NET_ADDRESS_TEXT_MAX = 256;
inline constexpr std::size_t NET_ADDRESS_TEXT_SIZE = 113;

struct NetAddress {
  int family;                              // AF_INET or AF_INET6
  unsigned char ip[16];                    // 4 bytes for AF_INET, 16 for AF_INET6
  std::uint16_t port;                      // 0 when listening means: any free port
  char peer_id[REPO_CONFIG_PEER_ID_SIZE];  // the "/zavu/" part, or "" when there is none
  // The interface an IPv6 link-local address lies on; 0 for none. Not part
  // of the text: parsing leaves it 0, formatting leaves it out.
  std::uint32_t scope_id;
};

// net_address_parse reads `text` into *address. The peer id, when present,
// must be the Base58 text of a SHA2-256 multihash (34 bytes, 12 20 ...), as
// every peer id is. Returns 1; 0 for anything else (another protocol, a
// name instead of an address, a port above 65535, a malformed peer id, a
// part missing or too many), with the reason naming the text in *opt_error
// and *address untouched.
[[nodiscard]] int net_address_parse(const char* text, NetAddress* address, OsError* opt_error);

// net_address_format writes the text of *address into `out` (capacity
// out_cap, at least NET_ADDRESS_TEXT_SIZE always suffices): the form
// net_address_parse reads, with "/zavu/<peer id>" when peer_id is not
// empty. Returns 1; 0 with `out` untouched when out_cap is too small.
[[nodiscard]] int net_address_format(const NetAddress* address, char* out, std::size_t out_cap);

struct NetFilter {
  int family;            // AF_INET or AF_INET6
  unsigned char ip[16];  // the network, host bits cleared
  unsigned prefix_bits;  // 0 to 32 (IPv4) or 128 (IPv6)
};

// net_filter_parse reads the CIDR mask `text` into *filter. Host bits set
// in the address are cleared (the mask is what counts). Returns 1; 0 with
// the reason in *opt_error and *filter untouched for any other text.
[[nodiscard]] int net_filter_parse(const char* text, NetFilter* filter, OsError* opt_error);

// net_filter_match returns 1 when the IP of *address lies in *filter (same
// family, the first prefix_bits bits equal), else 0. An IPv4 address mapped
// into IPv6 (::ffff:a.b.c.d) is compared as the IPv4 address it is.
int net_filter_match(const NetFilter* filter, const NetAddress* address);
