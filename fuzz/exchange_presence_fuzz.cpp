// exchange_presence_decode on any bytes: the first byte picks HAVE or
// DONT_HAVE (its low bit), the rest is the body. An accepted message holds a
// CID that parses and encodes back to exactly the bytes it took; a refusal
// names its rule and leaves the message untouched.

#include <cstring>

#include "fuzz_util.h"
#include "zavu/exchange/message.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t type = (data[0] & 1) != 0 ? EXCHANGE_HAVE : EXCHANGE_DONT_HAVE;
  ExchangeMessage msg{};
  msg.type = 0xee;
  const char* reason = nullptr;
  if (exchange_presence_decode(type, data + 1, size - 1, &msg, &reason) == 0) {
    FUZZ_CHECK(msg.type == 0xee && reason != nullptr && reason[0] != '\0');
    return 0;
  }
  FUZZ_CHECK(msg.type == type && cid_binary_parse(msg.cid.bytes, msg.cid.sz, nullptr) == 1);
  const std::size_t total = EXCHANGE_LENGTH_SZ + 2 + msg.cid.sz;
  FUZZ_CHECK(total == EXCHANGE_LENGTH_SZ + size);
  zavu_fuzz::OutputBuffer out(total);
  FUZZ_CHECK(exchange_presence_encode(type, &msg.cid, out.data(), out.capacity()) == total);
  FUZZ_CHECK(out.guard_intact());
  FUZZ_CHECK(out.data()[EXCHANGE_LENGTH_SZ] == type);
  FUZZ_CHECK(std::memcmp(out.data() + EXCHANGE_LENGTH_SZ + 1, data + 1, size - 1) == 0);
  std::size_t length = 0;
  FUZZ_CHECK(exchange_message_length(out.data(), &length) == 1 && length == size);
  return 0;
}
