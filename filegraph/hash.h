#pragma once

// SHA2-256 multihashes of blocks over OpenSSL's libcrypto, for the file
// graph's importer. Private to the library.

#include <cstddef>

namespace filegraph_hash {

inline constexpr std::size_t kMultihashSize = 34;  // 12 20 + 32-byte digest

// sha256_multihash writes the multihash (12 20 + SHA2-256 digest) of the
// `sz` bytes at `data` into out[kMultihashSize]. Returns 1, or 0 when
// OpenSSL fails (out untouched). Safe on any number of threads at once.
[[nodiscard]] int sha256_multihash(const unsigned char* data, std::size_t sz, unsigned char* out);

}  // namespace filegraph_hash
