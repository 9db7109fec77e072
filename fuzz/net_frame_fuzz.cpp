// net_frame_decode on any bytes, read as a connection's byte stream: frames
// are decoded one after another until the bytes end or one is refused. Every
// accepted frame encodes back to exactly the bytes it took (the encoding is
// unique), its fields are within their limits, and every byte it points at
// is read so that a sanitizer sees one outside the input; a cut frame asks
// for more than is there and never more than the largest frame; a refusal
// names a wire error code and a reason.

#include <cstring>
#include <vector>

#include "fuzz_util.h"
#include "zavu/net/frame.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::size_t at = 0;
  while (at <= size) {
    NetFrame frame{};
    std::size_t used = 0xdead;
    std::size_t need = 0;
    std::uint32_t code = 0xffffffff;
    const char* reason = nullptr;
    const int result = net_frame_decode(data + at, size - at, &frame, &used, &need, &code, &reason);
    if (result == 0) {
      FUZZ_CHECK(used == 0xdead);
      FUZZ_CHECK(need > size - at && need <= NET_FRAME_SIZE_MAX);
      return 0;
    }
    if (result < 0) {
      FUZZ_CHECK(used == 0xdead);
      FUZZ_CHECK(code == NET_ERR_PROTOCOL || code == NET_ERR_FRAME_SIZE);
      FUZZ_CHECK(reason != nullptr && reason[0] != '\0');
      return 0;
    }
    FUZZ_CHECK(result == 1);
    FUZZ_CHECK(used >= NET_FRAME_HEADER_SZ && used <= size - at && used <= NET_FRAME_SIZE_MAX);
    FUZZ_CHECK(frame.type <= NET_FRAME_CLOSE && frame.stream <= NET_FRAME_STREAM_MAX);
    unsigned sum = 0;
    for (std::size_t i = 0; i < frame.bytes_sz; ++i) sum += frame.bytes[i];
    (void)sum;
    FUZZ_CHECK(net_frame_encoded_sz(&frame) == used);
    zavu_fuzz::OutputBuffer out(used);
    FUZZ_CHECK(net_frame_encode(&frame, out.data(), out.capacity()) == used);
    FUZZ_CHECK(out.guard_intact());
    FUZZ_CHECK(std::memcmp(out.data(), data + at, used) == 0);
    // One byte less room is refused with nothing written.
    zavu_fuzz::OutputBuffer short_out(used - 1);
    FUZZ_CHECK(net_frame_encode(&frame, short_out.data(), short_out.capacity()) == 0);
    FUZZ_CHECK(short_out.untouched() && short_out.guard_intact());
    at += used;
  }
  return 0;
}
