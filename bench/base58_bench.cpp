// Base58 encode and decode of the sizes a CID uses (32-byte digests, 34-byte
// multihashes and their 44- and 46-character texts): the library's
// converters against the plain digit-at-a-time oracle, in the same run. Each
// iteration converts one value from a pool of random ones, so that no branch
// pattern repeats.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "base58_oracle.h"
#include "kestro/crypto/encoding/base58.h"

namespace {

constexpr std::size_t kPool = 256;

// Random values of n bytes; 34-byte ones are SHA2-256 multihashes.
std::vector<std::vector<unsigned char>> values(std::size_t n) {
  std::mt19937 rng(static_cast<unsigned>(n));
  std::vector<std::vector<unsigned char>> pool(kPool, std::vector<unsigned char>(n));
  for (auto& v : pool) {
    for (auto& b : v) b = static_cast<unsigned char>(rng());
    if (n == 34) {
      v[0] = 0x12;
      v[1] = 0x20;
    }
    if (v[0] == 0) v[0] = 1;
  }
  return pool;
}

std::vector<std::string> texts(std::size_t n) {
  std::vector<std::string> pool;
  for (const auto& v : values(n)) {
    unsigned char buf[128];
    std::size_t len = sizeof buf;
    if (base58_oracle_encode(v.data(), v.size(), buf, &len) != 1) std::abort();
    pool.emplace_back(reinterpret_cast<const char*>(buf), len - 1);
  }
  return pool;
}

int library_encode(const unsigned char* data, std::size_t n, unsigned char* out, std::size_t* len) {
  return kestro_crypto_encoding_base58_encode(data, n, &out, len);
}
int library_decode(const char* text, std::size_t n, unsigned char* out, std::size_t* len) {
  return kestro_crypto_encoding_base58_decode(text, n, &out, len);
}

template <int (*Encode)(const unsigned char*, std::size_t, unsigned char*, std::size_t*)>
void BM_Encode(benchmark::State& state) {
  const auto pool = values(static_cast<std::size_t>(state.range(0)));
  unsigned char out[128];
  std::size_t i = 0;
  for (auto _ : state) {
    const auto& v = pool[i++ % kPool];
    std::size_t len = sizeof out;
    benchmark::DoNotOptimize(Encode(v.data(), v.size(), out, &len));
    benchmark::DoNotOptimize(out);
  }
}

template <int (*Decode)(const char*, std::size_t, unsigned char*, std::size_t*)>
void BM_Decode(benchmark::State& state) {
  const auto pool = texts(static_cast<std::size_t>(state.range(0)));
  unsigned char out[128];
  const std::size_t capacity = static_cast<std::size_t>(state.range(0));
  std::size_t i = 0;
  for (auto _ : state) {
    const auto& t = pool[i++ % kPool];
    std::size_t len = capacity;
    benchmark::DoNotOptimize(Decode(t.data(), t.size(), out, &len));
    benchmark::DoNotOptimize(out);
  }
}

// The argument is the byte count; decoding reads the text of that many bytes
// into a capacity of exactly that many. 32 and 34 take the library's
// specialised code, 33 its general table code and 80 its limb-by-limb code.
BENCHMARK(BM_Encode<library_encode>)
    ->Name("Base58Encode/library")
    ->Arg(32)
    ->Arg(34)
    ->Arg(33)
    ->Arg(80);
BENCHMARK(BM_Encode<base58_oracle_encode>)
    ->Name("Base58Encode/oracle")
    ->Arg(32)
    ->Arg(34)
    ->Arg(33)
    ->Arg(80);
BENCHMARK(BM_Decode<library_decode>)
    ->Name("Base58Decode/library")
    ->Arg(32)
    ->Arg(34)
    ->Arg(33)
    ->Arg(80);
BENCHMARK(BM_Decode<base58_oracle_decode>)
    ->Name("Base58Decode/oracle")
    ->Arg(32)
    ->Arg(34)
    ->Arg(33)
    ->Arg(80);

}  // namespace
