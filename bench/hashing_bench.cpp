// Content hashing: the hashing library's one-shot and streamed digests
// against OpenSSL's EVP interface called directly (the speed of
// `openssl dgst -sha256`), with Mbed TLS's SHA-256 for scale, in the same run.
// Blocks of 256 KiB (the importer's chunk) and 1 KiB; throughput in bytes of
// content hashed.

#include <benchmark/benchmark.h>
#include <mbedtls/sha256.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <random>
#include <vector>

#include "kestro/crypto/hashing/hashing.h"

namespace {

std::vector<unsigned char> random_bytes(std::size_t n) {
  std::mt19937 rng(1);
  std::vector<unsigned char> v(n);
  for (auto& b : v) b = static_cast<unsigned char>(rng());
  return v;
}

void BM_LibraryOneShot(benchmark::State& state, int code) {
  const auto block = random_bytes(static_cast<std::size_t>(state.range(0)));
  unsigned char multihash[KESTRO_HASHING_MULTIHASH_MAX];
  for (auto _ : state) {
    std::size_t multihash_sz = sizeof multihash;
    if (kestro_crypto_hashing_multihash(code, block.data(), block.size(), multihash,
                                        &multihash_sz) != KESTRO_HASHING_OK) {
      std::abort();
    }
    benchmark::DoNotOptimize(multihash);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * block.size()));
}

// One record for every block, the block given in pieces of 64 KiB, as the
// importer streams a chunk it reads.
void BM_LibraryStreamed(benchmark::State& state, int code) {
  const auto block = random_bytes(static_cast<std::size_t>(state.range(0)));
  const std::size_t piece = 64 * 1024;
  ContentHasher hasher{};
  unsigned char multihash[KESTRO_HASHING_MULTIHASH_MAX];
  for (auto _ : state) {
    if (kestro_crypto_hashing_init(&hasher, code) != KESTRO_HASHING_OK) std::abort();
    for (std::size_t at = 0; at < block.size(); at += piece) {
      const std::size_t n = std::min(piece, block.size() - at);
      if (kestro_crypto_hashing_update(&hasher, block.data() + at, n) != KESTRO_HASHING_OK) {
        std::abort();
      }
    }
    std::size_t multihash_sz = sizeof multihash;
    if (kestro_crypto_hashing_final_multihash(&hasher, multihash, &multihash_sz) !=
        KESTRO_HASHING_OK) {
      std::abort();
    }
    benchmark::DoNotOptimize(multihash);
  }
  kestro_crypto_hashing_free(&hasher);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * block.size()));
}

// The baseline: EVP with a fetched digest and one context, the fastest way
// to call OpenSSL.
void BM_EvpDirect(benchmark::State& state, const char* name) {
  const auto block = random_bytes(static_cast<std::size_t>(state.range(0)));
  EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (md == nullptr || ctx == nullptr) std::abort();
  unsigned char digest[EVP_MAX_MD_SIZE];
  for (auto _ : state) {
    unsigned int digest_sz = 0;
    if (EVP_DigestInit_ex2(ctx, md, nullptr) != 1 ||
        EVP_DigestUpdate(ctx, block.data(), block.size()) != 1 ||
        EVP_DigestFinal_ex(ctx, digest, &digest_sz) != 1) {
      std::abort();
    }
    benchmark::DoNotOptimize(digest);
  }
  EVP_MD_CTX_free(ctx);
  EVP_MD_free(md);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * block.size()));
}

void BM_MbedTlsSha256(benchmark::State& state) {
  const auto block = random_bytes(static_cast<std::size_t>(state.range(0)));
  unsigned char digest[32];
  for (auto _ : state) {
    if (mbedtls_sha256_ret(block.data(), block.size(), digest, 0) != 0) std::abort();
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * block.size()));
}

constexpr std::int64_t kChunk = 256 * 1024;
constexpr std::int64_t kSmall = 1024;

BENCHMARK_CAPTURE(BM_EvpDirect, sha2_256, "SHA2-256")->Arg(kChunk)->Arg(kSmall);
BENCHMARK_CAPTURE(BM_LibraryOneShot, sha2_256, KESTRO_HASHING_SHA2_256)->Arg(kChunk)->Arg(kSmall);
BENCHMARK_CAPTURE(BM_LibraryStreamed, sha2_256, KESTRO_HASHING_SHA2_256)->Arg(kChunk);
BENCHMARK(BM_MbedTlsSha256)->Arg(kChunk);
BENCHMARK_CAPTURE(BM_EvpDirect, sha2_512, "SHA2-512")->Arg(kChunk);
BENCHMARK_CAPTURE(BM_LibraryOneShot, sha2_512, KESTRO_HASHING_SHA2_512)->Arg(kChunk);

}  // namespace
