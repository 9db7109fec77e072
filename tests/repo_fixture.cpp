/*
 * Gives the tests a scratch directory, whole-file reading and writing, and the means to look
 * inside a stored private key. A key record is three fixed bytes, a variable-length size and the
 * key; key_record builds one and key_of_record takes it apart. config_key_bits chains JSON
 * parsing, Base64 decoding and key_of_record to measure the RSA modulus, and returns 0 when a step
 * fails. TempDir and the Base64 helpers record a test failure instead.
 */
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
  // Set only on success, after mkdtemp has replaced the X characters in place. An empty path_
  // tells the destructor that there is nothing to remove.
  path_ = pattern;
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  // Selects the overload that reports errors through its argument, as an exception leaving a
  // destructor would end the program.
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

std::set<std::string> directory_entries(const std::string& dir) {
  std::set<std::string> names;
  std::error_code error;
  // A directory that cannot be opened yields an empty set, just like one without entries.
  for (const auto& entry : std::filesystem::directory_iterator(dir, error)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

std::string base64_text(const std::vector<unsigned char>& bytes) {
  // Four characters per full group of three bytes, four for a remainder and one for the
  // terminating null: 4 bytes need 8 + 1 = 9.
  std::vector<unsigned char> text(bytes.size() / 3 * 4 + 5);
  std::size_t written = 0;
  EXPECT_EQ(mbedtls_base64_encode(text.data(), text.size(), &written, bytes.data(), bytes.size()),
            0);
  return std::string(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(written));
}

std::vector<unsigned char> base64_bytes(const std::string& text) {
  std::vector<unsigned char> bytes(text.size());
  std::size_t length = 0;
  EXPECT_EQ(mbedtls_base64_decode(bytes.data(), bytes.size(), &length,
                                  reinterpret_cast<const unsigned char*>(text.data()), text.size()),
            0);
  bytes.resize(length);
  return bytes;
}

std::vector<unsigned char> key_record(const std::vector<unsigned char>& key) {
  std::vector<unsigned char> record = {0x08, 0x00, 0x12};
  std::size_t length = key.size();
  do {
    // Seven bits per byte, lowest first, with the top bit set while more follow: 300 becomes AC
    // 02. A length of 0 still writes one byte.
    record.push_back(static_cast<unsigned char>((length & 0x7f) | (length > 0x7f ? 0x80 : 0)));
    length >>= 7;
  } while (length != 0);
  record.insert(record.end(), key.begin(), key.end());
  return record;
}

std::optional<std::vector<unsigned char>> key_of_record(const std::vector<unsigned char>& record) {
  if (record.size() < 4 || record[0] != 0x08 || record[1] != 0x00 || record[2] != 0x12) {
    return std::nullopt;
  }
  std::size_t length = 0;
  std::size_t at = 3;
  // Lengths of up to 35 bits, far more than any key here.
  for (unsigned shift = 0; at < record.size() && shift < 35; shift += 7) {
    const unsigned char byte = record[at++];
    length |= static_cast<std::size_t>(byte & 0x7f) << shift;
    if ((byte & 0x80) == 0) {
      // The stated length must match the remaining bytes exactly, so both truncated records and
      // trailing data are refused.
      if (length != record.size() - at) return std::nullopt;
      return std::vector<unsigned char>(record.begin() + static_cast<std::ptrdiff_t>(at),
                                        record.end());
    }
  }
  return std::nullopt;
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
  der.resize(der_length);
  std::optional<std::vector<unsigned char>> key = key_of_record(der);
  // Wipes the encoded key before the assignment below replaces this buffer, and also covers the
  // early return.
  mbedtls_platform_zeroize(der.data(), der.size());
  if (!key) return 0;
  der = std::move(*key);
  der_length = der.size();
  // The modulus itself: mbedtls_pk_get_bitlen counts whole bytes.
  mbedtls_pk_context pk;
  mbedtls_pk_init(&pk);
  mbedtls_mpi modulus;
  mbedtls_mpi_init(&modulus);
  std::size_t bits = 0;
  if (mbedtls_pk_parse_key(&pk, der.data(), der_length, nullptr, 0) == 0 &&
      mbedtls_pk_get_type(&pk) == MBEDTLS_PK_RSA &&
      mbedtls_rsa_export(mbedtls_pk_rsa(pk), &modulus, nullptr, nullptr, nullptr, nullptr) == 0) {
    // A 1023-bit modulus also fills 128 bytes, so a count of whole bytes would report 1024 for it.
    bits = mbedtls_mpi_bitlen(&modulus);
  }
  mbedtls_mpi_free(&modulus);
  mbedtls_pk_free(&pk);
  mbedtls_platform_zeroize(der.data(), der.size());
  return bits;
}
