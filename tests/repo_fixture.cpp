#include "repo_fixture.h"

#include <gtest/gtest.h>
#include <mbedtls/base64.h>
#include <mbedtls/pk.h>
#include <mbedtls/platform_util.h>
#include <mbedtls/rsa.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <vector>

TempDir::TempDir() {
  char pattern[] = "/tmp/zavu-test-XXXXXX";
  if (mkdtemp(pattern) == nullptr) {
    ADD_FAILURE() << "mkdtemp failed";
    return;
  }
  path_ = pattern;
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

bool write_file(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  return static_cast<bool>(out);
}

std::size_t config_key_bits(const std::string& config_text) {
  const nlohmann::json config = nlohmann::json::parse(config_text, nullptr, false);
  if (config.is_discarded() || !config.contains("Identity") ||
      !config["Identity"].contains("PrivKey") || !config["Identity"]["PrivKey"].is_string()) {
    return 0;
  }
  const std::string text = config["Identity"]["PrivKey"].get<std::string>();
  std::vector<unsigned char> der(text.size());
  std::size_t der_length = 0;
  if (mbedtls_base64_decode(der.data(), der.size(), &der_length,
                            reinterpret_cast<const unsigned char*>(text.data()),
                            text.size()) != 0) {
    return 0;
  }
  // The modulus itself: mbedtls_pk_get_bitlen counts whole bytes.
  mbedtls_pk_context pk;
  mbedtls_pk_init(&pk);
  mbedtls_mpi modulus;
  mbedtls_mpi_init(&modulus);
  std::size_t bits = 0;
  if (mbedtls_pk_parse_key(&pk, der.data(), der_length, nullptr, 0) == 0 &&
      mbedtls_pk_get_type(&pk) == MBEDTLS_PK_RSA &&
      mbedtls_rsa_export(mbedtls_pk_rsa(pk), &modulus, nullptr, nullptr, nullptr, nullptr) == 0) {
    bits = mbedtls_mpi_bitlen(&modulus);
  }
  mbedtls_mpi_free(&modulus);
  mbedtls_pk_free(&pk);
  mbedtls_platform_zeroize(der.data(), der.size());
  return bits;
}
