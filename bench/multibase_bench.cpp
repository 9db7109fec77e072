// multibase_decode of the slowest texts of the longest length that it reads
// (MULTIBASE_MAX_TEXT_LENGTH characters, prefix included): the largest digit
// throughout, in the two bases whose conversion is quadratic (Base58 and
// Base36) and, for comparison, in Base32 and Base16. This is the most time
// that one outside text can cost.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "zavu/multibase/multibase.h"

namespace {

void BM_DecodeLongest(benchmark::State& state, char base, char digit) {
  std::string text(MULTIBASE_MAX_TEXT_LENGTH, digit);
  text[0] = base;
  // Base16 and Base32 need a length their texts have.
  if (base == 'f') text.pop_back();
  if (base == 'b') text.resize(1 + (MULTIBASE_MAX_TEXT_LENGTH - 1) / 8 * 8);
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  std::vector<unsigned char> out(text.size());
  for (auto _ : state) {
    std::size_t len = 0;
    if (multibase_decode(p, text.size(), out.data(), out.size(), &len) != 1) {
      state.SkipWithError("refused");
      break;
    }
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
}

BENCHMARK_CAPTURE(BM_DecodeLongest, base58btc, 'z', 'z');
BENCHMARK_CAPTURE(BM_DecodeLongest, base36, 'k', 'z');
BENCHMARK_CAPTURE(BM_DecodeLongest, base32, 'b', '7');
BENCHMARK_CAPTURE(BM_DecodeLongest, base16, 'f', 'f');

}  // namespace
