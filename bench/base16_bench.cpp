// Base16 encode and decode of 1 MiB: the library's table-driven converters
// against the per-byte sprintf/sscanf form, measured in the same run.
// Throughput is counted in bytes of binary data (1 MiB per iteration) for
// both directions.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "kestro/crypto/encoding/base16.h"

namespace {

constexpr std::size_t kBinarySize = 1 << 20;

// The baseline: one sprintf per byte and one sscanf per digit pair, with the
// whole capacity cleared first.
int sprintf_encode(const unsigned char* incoming, std::size_t incoming_length,
                   unsigned char* results, std::size_t* results_length) {
  if (*results_length < 2 * incoming_length) return 0;
  std::memset(results, 0, *results_length);
  *results_length = 0;
  char pair[3];
  for (std::size_t i = 0; i < incoming_length; ++i) {
    std::snprintf(pair, sizeof pair, "%02x", incoming[i]);
    results[2 * i] = static_cast<unsigned char>(pair[0]);
    results[2 * i + 1] = static_cast<unsigned char>(pair[1]);
    *results_length += 2;
  }
  return 1;
}

int sscanf_decode(const unsigned char* incoming, std::size_t incoming_length,
                  unsigned char* results, std::size_t* results_length) {
  if (*results_length < incoming_length / 2) return 0;
  std::memset(results, 0, *results_length);
  // Each pair is scanned from a terminated copy of its own: scanning in place
  // would make the C library measure the rest of the text on every call.
  char pair[3] = {};
  for (std::size_t i = 0; i < incoming_length / 2; ++i) {
    std::memcpy(pair, incoming + 2 * i, 2);
    (void)std::sscanf(pair, "%2hhx", &results[i]);
  }
  *results_length = incoming_length / 2;
  return 1;
}

std::vector<unsigned char> random_bytes(std::size_t n) {
  std::mt19937 rng(1);
  std::vector<unsigned char> v(n);
  for (auto& b : v) b = static_cast<unsigned char>(rng());
  return v;
}

std::vector<unsigned char> hex_text(const std::vector<unsigned char>& bin) {
  std::vector<unsigned char> text(2 * bin.size());
  std::size_t len = text.size();
  if (kestro_crypto_encoding_base16_encode(bin.data(), bin.size(), text.data(), &len) != 1) {
    std::abort();
  }
  return text;
}

template <int (*Encode)(const unsigned char*, std::size_t, unsigned char*, std::size_t*)>
void BM_Encode(benchmark::State& state) {
  const std::vector<unsigned char> bin = random_bytes(kBinarySize);
  std::vector<unsigned char> text(2 * kBinarySize);
  for (auto _ : state) {
    std::size_t len = text.size();
    benchmark::DoNotOptimize(Encode(bin.data(), bin.size(), text.data(), &len));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBinarySize));
}

template <int (*Decode)(const unsigned char*, std::size_t, unsigned char*, std::size_t*)>
void BM_Decode(benchmark::State& state) {
  const std::vector<unsigned char> text = hex_text(random_bytes(kBinarySize));
  std::vector<unsigned char> bin(kBinarySize);
  for (auto _ : state) {
    std::size_t len = bin.size();
    benchmark::DoNotOptimize(Decode(text.data(), 2 * kBinarySize, bin.data(), &len));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBinarySize));
}

BENCHMARK(BM_Encode<kestro_crypto_encoding_base16_encode>)->Name("Base16Encode/1MiB/library");
BENCHMARK(BM_Encode<sprintf_encode>)->Name("Base16Encode/1MiB/sprintf_baseline");
BENCHMARK(BM_Decode<kestro_crypto_encoding_base16_decode>)->Name("Base16Decode/1MiB/library");
BENCHMARK(BM_Decode<sscanf_decode>)->Name("Base16Decode/1MiB/sscanf_baseline");

}  // namespace
