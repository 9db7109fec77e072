// exchange_wantlist_decode on any bytes (a WANTLIST's body): an accepted list
// has at most EXCHANGE_WANTLIST_ENTRIES_MAX entries, each readable, with
// known flags, a CANCEL bare, and a CID that parses; it encodes back to
// exactly the bytes it took, and one byte less room is refused with nothing
// written. A refusal names its rule and leaves the message untouched.

#include <cstring>
#include <vector>

#include "fuzz_util.h"
#include "zavu/exchange/message.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ExchangeMessage msg{};
  msg.type = 0xee;
  const char* reason = nullptr;
  if (exchange_wantlist_decode(data, size, &msg, &reason) == 0) {
    FUZZ_CHECK(msg.type == 0xee && reason != nullptr && reason[0] != '\0');
    return 0;
  }
  FUZZ_CHECK(msg.type == EXCHANGE_WANTLIST && msg.entry_cnt <= EXCHANGE_WANTLIST_ENTRIES_MAX);
  std::vector<ExchangeWant> wants(msg.entry_cnt);
  for (std::size_t i = 0; i < msg.entry_cnt; ++i) {
    FUZZ_CHECK(exchange_wantlist_entry(&msg, i, &wants[i]) == 1);
    const ExchangeWant& w = wants[i];
    FUZZ_CHECK((w.flags & ~0x07) == 0);
    FUZZ_CHECK((w.flags & EXCHANGE_ENTRY_CANCEL) == 0 ||
               (w.flags == EXCHANGE_ENTRY_CANCEL && w.priority == 0));
    FUZZ_CHECK(cid_binary_parse(w.cid.bytes, w.cid.sz, nullptr) == 1);
  }
  ExchangeWant extra{};
  FUZZ_CHECK(exchange_wantlist_entry(&msg, msg.entry_cnt, &extra) == 0);
  const std::size_t total = exchange_wantlist_encoded_sz(wants.data(), wants.size());
  FUZZ_CHECK(total == EXCHANGE_LENGTH_SZ + 1 + size);
  zavu_fuzz::OutputBuffer out(total);
  FUZZ_CHECK(exchange_wantlist_encode(msg.list_flags, wants.data(), wants.size(), out.data(),
                                      out.capacity()) == total);
  FUZZ_CHECK(out.guard_intact());
  FUZZ_CHECK(out.data()[EXCHANGE_LENGTH_SZ] == EXCHANGE_WANTLIST);
  FUZZ_CHECK(std::memcmp(out.data() + EXCHANGE_LENGTH_SZ + 1, data, size) == 0);
  zavu_fuzz::OutputBuffer short_out(total - 1);
  FUZZ_CHECK(exchange_wantlist_encode(msg.list_flags, wants.data(), wants.size(), short_out.data(),
                                      short_out.capacity()) == 0);
  FUZZ_CHECK(short_out.untouched() && short_out.guard_intact());
  return 0;
}
