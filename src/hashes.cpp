#include "mh/hashes.h"

#include <array>
#include <optional>

#include "mh/errors.h"

namespace {

struct Function {
  std::uint64_t code;
  const char* name;
  int digest_size;  // 0: the data's own length
};

// The functions known by name. BLAKE2b-N and BLAKE2s-N are computed from
// their code ranges below rather than listed.
constexpr std::array<Function, 11> kFunctions = {{
    {MH_H_IDENTITY, "identity", 0},
    {MH_H_SHA1, "sha1", 20},
    {MH_H_SHA2_256, "sha2-256", 32},
    {MH_H_SHA2_512, "sha2-512", 64},
    {MH_H_SHA3_512, "sha3-512", 64},
    {MH_H_SHA3_384, "sha3-384", 48},
    {MH_H_SHA3_256, "sha3-256", 32},
    {MH_H_SHA3_224, "sha3-224", 28},
    {MH_H_SHAKE_128, "shake-128", 32},
    {MH_H_SHAKE_256, "shake-256", 64},
    {0x1012, "sha2-256-trunc254-padded", 32},
}};

// BLAKE2b-8 ... BLAKE2b-512 are 0xb201-0xb240, BLAKE2s-8 ... BLAKE2s-256
// 0xb241-0xb260: the code's distance from the range's start counts bytes.
constexpr std::uint64_t kBlake2bFirst = 0xb201;
constexpr std::uint64_t kBlake2sFirst = 0xb241;

// Names of the BLAKE2 variants, "blake2b-8" ... "blake2s-256", built once.
struct Blake2Names {
  char b[64][16];
  char s[32][16];
};
constexpr Blake2Names make_blake2_names() {
  Blake2Names names{};
  const auto fill = [](char* out, const char* stem, int bits) {
    int n = 0;
    for (const char* p = stem; *p != '\0'; ++p) out[n++] = *p;
    char digits[4] = {};
    int d = 0;
    for (; bits > 0; bits /= 10) digits[d++] = static_cast<char>('0' + bits % 10);
    while (d > 0) out[n++] = digits[--d];
    out[n] = '\0';
  };
  for (int i = 0; i < 64; ++i) fill(names.b[i], "blake2b-", 8 * (i + 1));
  for (int i = 0; i < 32; ++i) fill(names.s[i], "blake2s-", 8 * (i + 1));
  return names;
}
constexpr Blake2Names kBlake2Names = make_blake2_names();

// The table's row for `code`, a BLAKE2 variant's made from its code range,
// or none.
std::optional<Function> find(std::uint64_t code) {
  for (const Function& f : kFunctions) {
    if (f.code == code) return f;
  }
  if (code >= kBlake2bFirst && code < kBlake2bFirst + 64) {
    const std::uint64_t i = code - kBlake2bFirst;
    return Function{code, kBlake2Names.b[i], static_cast<int>(i + 1)};
  }
  if (code >= kBlake2sFirst && code < kBlake2sFirst + 32) {
    const std::uint64_t i = code - kBlake2sFirst;
    return Function{code, kBlake2Names.s[i], static_cast<int>(i + 1)};
  }
  return std::nullopt;
}

}  // namespace

const char* mh_function_name(std::uint64_t code) {
  const std::optional<Function> f = find(code);
  return f ? f->name : nullptr;
}

int mh_function_digest_size(std::uint64_t code) {
  const std::optional<Function> f = find(code);
  return f ? f->digest_size : MH_E_UNKNOWN_CODE;
}

int mh_function_computed(std::uint64_t code) {
  return code == MH_H_IDENTITY || code == MH_H_SHA2_256 || code == MH_H_SHA2_512 ? 1 : 0;
}
