// 2048-bit identity key generation, against the baseline of Mbed TLS's own
// seeding and key generation alone (what the generator adds is the two DER
// encodings and their copies).

#include <benchmark/benchmark.h>
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/rsa.h>

#include "kestro/crypto/rsa.h"

namespace {

constexpr unsigned int kBits = 2048;

void BM_MbedtlsGenKeyBaseline(benchmark::State& state) {
  for (auto _ : state) {
    mbedtls_ctr_drbg_context drbg;
    mbedtls_entropy_context entropy;
    mbedtls_rsa_context rsa;
    mbedtls_ctr_drbg_init(&drbg);
    mbedtls_entropy_init(&entropy);
    mbedtls_rsa_init(&rsa, MBEDTLS_RSA_PKCS_V15, MBEDTLS_MD_NONE);
    const unsigned char personalization[] = "bench-base";
    if (mbedtls_ctr_drbg_seed(&drbg, mbedtls_entropy_func, &entropy, personalization, 10) != 0 ||
        mbedtls_rsa_gen_key(&rsa, mbedtls_ctr_drbg_random, &drbg, kBits, 65537) != 0) {
      state.SkipWithError("Mbed TLS key generation failed");
    }
    benchmark::DoNotOptimize(rsa.N.p);
    mbedtls_rsa_free(&rsa);
    mbedtls_ctr_drbg_free(&drbg);
    mbedtls_entropy_free(&entropy);
  }
}
BENCHMARK(BM_MbedtlsGenKeyBaseline)->Unit(benchmark::kMillisecond);

void BM_GenerateKeypair2048(benchmark::State& state) {
  for (auto _ : state) {
    RsaPrivateKey key{};
    if (kestro_crypto_rsa_generate_keypair(&key, kBits) != 1) {
      state.SkipWithError("key generation failed");
    }
    benchmark::DoNotOptimize(key.der);
    kestro_crypto_rsa_rsa_private_key_free(&key);
  }
}
BENCHMARK(BM_GenerateKeypair2048)->Unit(benchmark::kMillisecond);

}  // namespace
