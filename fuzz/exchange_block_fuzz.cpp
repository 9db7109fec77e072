// exchange_message_decode on any bytes read as a whole message body (type
// byte first), with BLOCK as the case of interest: an accepted BLOCK holds a
// CID that parses and at most EXCHANGE_BLOCK_MAX bytes, every one of them
// inside the input, and its header encodes back to the bytes before the
// block. A refusal names its rule and leaves the message untouched.

#include <cstring>

#include "fuzz_util.h"
#include "zavu/exchange/message.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ExchangeMessage msg{};
  msg.type = 0xee;
  const char* reason = nullptr;
  if (exchange_message_decode(data, size, &msg, &reason) == 0) {
    FUZZ_CHECK(msg.type == 0xee && reason != nullptr && reason[0] != '\0');
    return 0;
  }
  FUZZ_CHECK(msg.type == data[0]);
  if (msg.type != EXCHANGE_BLOCK) return 0;
  FUZZ_CHECK(cid_binary_parse(msg.cid.bytes, msg.cid.sz, nullptr) == 1);
  FUZZ_CHECK(msg.block_sz <= EXCHANGE_BLOCK_MAX && msg.block_sz == size - 2 - msg.cid.sz);
  FUZZ_CHECK(msg.block_sz == 0 ? msg.block == nullptr : msg.block == data + 2 + msg.cid.sz);
  unsigned sum = 0;
  for (std::size_t i = 0; i < msg.block_sz; ++i) sum += msg.block[i];
  (void)sum;
  zavu_fuzz::OutputBuffer out(EXCHANGE_LENGTH_SZ + 2 + msg.cid.sz);
  FUZZ_CHECK(exchange_block_header_encode(&msg.cid, msg.block_sz, out.data(), out.capacity()) ==
             out.capacity());
  FUZZ_CHECK(out.guard_intact());
  FUZZ_CHECK(std::memcmp(out.data() + EXCHANGE_LENGTH_SZ, data, 2 + msg.cid.sz) == 0);
  std::size_t length = 0;
  FUZZ_CHECK(exchange_message_length(out.data(), &length) == 1 && length == size);
  return 0;
}
