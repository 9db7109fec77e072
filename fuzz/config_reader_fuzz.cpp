// repo_config_parse_config_text on any bytes: no crash, no exception, and a
// refusal leaves the record untouched. An accepted text is a config that the
// shown layout writes and the reader, keeping its identity, reads back to a
// record that writes the same shown text again.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_util.h"
#include "zavu/repo/config/reader.h"
#include "zavu/repo/fsrepo/fs_repo.h"

namespace {

bool is_all_zero(const RepoConfig& config) {
  RepoConfig zero;
  std::memset(&zero, 0, sizeof zero);
  return std::memcmp(&config, &zero, sizeof config) == 0;
}

std::string shown(const RepoConfig& config) {
  char* buffer = nullptr;
  std::size_t size = 0;
  std::FILE* out = open_memstream(&buffer, &size);
  FUZZ_CHECK(out != nullptr);
  FUZZ_CHECK(repo_config_write_shown_config(out, &config, nullptr) == 1);
  FUZZ_CHECK(std::fclose(out) == 0);
  std::string text(buffer, size);
  std::free(buffer);
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  RepoConfig config;
  std::memset(&config, 0, sizeof config);
  OsError error{};
  if (repo_config_parse_config_text(reinterpret_cast<const char*>(data), size, &config, &error) ==
      0) {
    FUZZ_CHECK(is_all_zero(config));
    FUZZ_CHECK(std::strlen(error.message) > 0);
    return 0;
  }
  FUZZ_CHECK(config.identity.peer_id != nullptr && std::strlen(config.identity.peer_id) == 46);
  const std::string first = shown(config);
  RepoConfig again;
  std::memset(&again, 0, sizeof again);
  FUZZ_CHECK(repo_config_parse_config_text_with_identity(first.data(), first.size(),
                                                         &config.identity, &again, nullptr) == 1);
  FUZZ_CHECK(shown(again) == first);
  repo_config_free(&again);
  repo_config_free(&config);
  return 0;
}
