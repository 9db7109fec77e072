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
};

}  // namespace

int main(int /*argc*/, char** /*argv*/) {
  for (const CheckEntry& entry : kChecks) testit(entry.display_name, entry.func);
  return 1;
}
