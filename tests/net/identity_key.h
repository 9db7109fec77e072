#pragma once

// A fresh identity key for a test's host: RSA-2048 as the config holds it,
// PKCS#1 RSAPrivateKey DER.

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <vector>

inline std::vector<unsigned char> net_test_new_key() {
  EVP_PKEY* key = EVP_RSA_gen(2048);
  unsigned char* der = nullptr;
  const int n = i2d_PrivateKey(key, &der);
  std::vector<unsigned char> out(der, der + n);
  OPENSSL_free(der);
  EVP_PKEY_free(key);
  return out;
}
