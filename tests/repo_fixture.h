#pragma once

// Scratch repository roots for tests that initialise repositories, and
// readers of the config files written into them.

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <vector>

// TempDir makes a fresh, empty directory under /tmp and removes it, with
// everything in it, when it goes out of scope. Fails the current test when
// the directory cannot be made.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// read_file returns the whole content of `path`, or nothing when it cannot be
// read.
std::optional<std::string> read_file(const std::string& path);

// write_file replaces `path` with `content`; false when it cannot.
bool write_file(const std::string& path, const std::string& content);

// directory_entries returns the names of the entries of `dir`, "." and ".."
// left out; none when it cannot be read.
std::set<std::string> directory_entries(const std::string& dir);

// base64_text returns the Base64 text of `bytes` (one line, padded), written
// by Mbed TLS, not by the code under test.
std::string base64_text(const std::vector<unsigned char>& bytes);

// base64_bytes returns the bytes of the Base64 text `text`, read by Mbed TLS;
// fails the current test when it is not Base64.
std::vector<unsigned char> base64_bytes(const std::string& text);

// key_record returns the serialised RSA key record of `key`: 08 00 12, the
// key's length as an unsigned LEB128 varint, the key's bytes. Written here
// from the format's description, independently of the library.
std::vector<unsigned char> key_record(const std::vector<unsigned char>& key);

// key_of_record returns the key bytes of an RSA key record, or nothing when
// `record` is not exactly one.
std::optional<std::vector<unsigned char>> key_of_record(const std::vector<unsigned char>& record);

// config_key_bits returns the exact modulus size in bits of the private key of a
// config file's text: the text parsed as JSON, Identity.PrivKey decoded from
// Base64, the key record opened, its bytes parsed as a PKCS#1 DER RSA private
// key. 0 when any step fails.
std::size_t config_key_bits(const std::string& config_text);
