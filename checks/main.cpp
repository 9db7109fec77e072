// The check driver: runs the named checks in a fixed order, announcing each
// and reporting its outcome. It takes no arguments and always exits with 1.

#include "testit.h"

namespace {

struct CheckEntry {
  const char* display_name;
  CheckFunction func;
};

constexpr CheckEntry kChecks[] = {
    {"test_cid_new_free", test_cid_new_free},
    {"test_cid_cast_multihash", test_cid_cast_multihash},
    {"test_cid_cast_non_multihash", test_cid_cast_non_multihash},
    {"test_init_new_installation", test_init_new_installation},
    {"test_repo_config_init", test_repo_config_init},
    {"test_repo_config_write", test_repo_config_write},
    {"test_repo_config_identity_new", test_repo_config_identity_new},
    {"test_repo_config_identity_private_key", test_repo_config_identity_private_key},
    {"test_reop_bootstrap_peers_init", test_repo_bootstrap_peers_init},
    {"get_init_command", test_get_init_command},
};

}  // namespace

int main(int /*argc*/, char** /*argv*/) {
  for (const CheckEntry& entry : kChecks) testit(entry.display_name, entry.func);
  return 1;
}
