// Base32 encode and decode of a 36-byte version 1 CID and of 1 MiB: the
// library's table-driven converters against the plain bit-at-a-time oracle,
// measured in the same run. Throughput is counted in bytes of binary data
// (36 bytes or 1 MiB per iteration) for both directions; the CID benchmarks
// take each value from a pool of random ones.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <random>
#include <vector>

#include "base32_oracle.h"
#include "kestro/crypto/encoding/base32.h"

namespace {

using Bytes = std::vector<unsigned char>;
using Encoder = int (*)(const unsigned char*, std::size_t, int, unsigned char*, std::size_t*);
using Decoder = int (*)(const unsigned char*, std::size_t, int, unsigned char*, std::size_t*);

constexpr std::size_t kPool = 256;

int library_decode(const unsigned char* text, std::size_t n, int upper, unsigned char* out,
                   std::size_t* len) {
  return kestro_crypto_encoding_base32_decode(text, n, upper, out, len, nullptr);
}

// kPool random values of n bytes; 36-byte ones are version 1 CIDs of a raw
// block with a SHA2-256 multihash (01 55 12 20 and the digest).
std::vector<Bytes> values(std::size_t n) {
  std::mt19937 rng(static_cast<unsigned>(n));
  std::vector<Bytes> pool(n > 64 ? 1 : kPool, Bytes(n));
  for (auto& v : pool) {
    for (auto& b : v) b = static_cast<unsigned char>(rng());
    if (n == 36) {
      v[0] = 0x01;
      v[1] = 0x55;
      v[2] = 0x12;
      v[3] = 0x20;
    }
  }
  return pool;
}

std::vector<Bytes> texts(std::size_t n) {
  std::vector<Bytes> pool;
  for (const Bytes& v : values(n)) {
    Bytes text(kestro_crypto_encoding_base32_encode_size(n));
    std::size_t len = text.size();
    if (base32_oracle_encode(v.data(), v.size(), 0, text.data(), &len) != 1) std::abort();
    pool.push_back(text);
  }
  return pool;
}

template <Encoder Encode>
void BM_Encode(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const std::vector<Bytes> pool = values(n);
  Bytes out(kestro_crypto_encoding_base32_encode_size(n));
  std::size_t i = 0;
  for (auto _ : state) {
    const Bytes& v = pool[i++ % pool.size()];
    std::size_t len = out.size();
    benchmark::DoNotOptimize(Encode(v.data(), v.size(), 0, out.data(), &len));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n));
}

template <Decoder Decode>
void BM_Decode(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const std::vector<Bytes> pool = texts(n);
  Bytes out(n);
  std::size_t i = 0;
  for (auto _ : state) {
    const Bytes& t = pool[i++ % pool.size()];
    std::size_t len = out.size();
    benchmark::DoNotOptimize(Decode(t.data(), t.size(), 0, out.data(), &len));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n));
}

constexpr int kCid = 36;
constexpr int kMiB = 1 << 20;

BENCHMARK(BM_Encode<kestro_crypto_encoding_base32_encode>)
    ->Name("Base32Encode/library")
    ->Arg(kCid)
    ->Arg(kMiB);
BENCHMARK(BM_Encode<base32_oracle_encode>)
    ->Name("Base32Encode/bitwise_baseline")
    ->Arg(kCid)
    ->Arg(kMiB);
BENCHMARK(BM_Decode<library_decode>)->Name("Base32Decode/library")->Arg(kCid)->Arg(kMiB);
BENCHMARK(BM_Decode<base32_oracle_decode>)
    ->Name("Base32Decode/bitwise_baseline")
    ->Arg(kCid)
    ->Arg(kMiB);

}  // namespace
