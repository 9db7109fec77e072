// net_address_parse and net_filter_parse on any text (the first byte picks
// which): no crash; a refusal leaves the output untouched and says why; an
// accepted address writes back to a text that parses to the same record (so
// the writer's text is canonical), and an accepted filter has its host bits
// clear and matches an address of its own network.

#include <sys/socket.h>

#include <cstring>
#include <string>

#include "fuzz_util.h"
#include "zavu/net/address.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  OsError err{};
  if (data[0] % 2 == 0) {
    NetAddress a;
    std::memset(&a, 0x5a, sizeof a);
    if (net_address_parse(text.c_str(), &a, &err) != 1) {
      const unsigned char* p = reinterpret_cast<const unsigned char*>(&a);
      for (std::size_t i = 0; i < sizeof a; ++i) FUZZ_CHECK(p[i] == 0x5a);
      FUZZ_CHECK(err.message[0] != '\0');
      return 0;
    }
    FUZZ_CHECK(a.family == AF_INET || a.family == AF_INET6);
    char out[NET_ADDRESS_TEXT_SIZE];
    FUZZ_CHECK(net_address_format(&a, out, sizeof out) == 1);
    NetAddress back{};
    FUZZ_CHECK(net_address_parse(out, &back, nullptr) == 1);
    char again[NET_ADDRESS_TEXT_SIZE];
    FUZZ_CHECK(net_address_format(&back, again, sizeof again) == 1);
    FUZZ_CHECK(std::strcmp(out, again) == 0);
    FUZZ_CHECK(back.family == a.family && back.port == a.port &&
               std::memcmp(back.ip, a.ip, sizeof a.ip) == 0 &&
               std::strcmp(back.peer_id, a.peer_id) == 0);
    return 0;
  }
  NetFilter f;
  std::memset(&f, 0x5a, sizeof f);
  if (net_filter_parse(text.c_str(), &f, &err) != 1) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(&f);
    for (std::size_t i = 0; i < sizeof f; ++i) FUZZ_CHECK(p[i] == 0x5a);
    FUZZ_CHECK(err.message[0] != '\0');
    return 0;
  }
  const unsigned bytes = f.family == AF_INET ? 4 : 16;
  FUZZ_CHECK(f.prefix_bits <= bytes * 8);
  for (unsigned bit = f.prefix_bits; bit < bytes * 8; ++bit) {
    FUZZ_CHECK((f.ip[bit / 8] & (0x80 >> (bit % 8))) == 0);
  }
  NetAddress inside{};
  inside.family = f.family;
  std::memcpy(inside.ip, f.ip, bytes);
  FUZZ_CHECK(net_filter_match(&f, &inside) == 1);
  return 0;
}
