#include "base58_oracle.h"

#include <cstdint>
#include <vector>

#include "kestro/crypto/encoding/base58.h"

namespace {

// A fixed stack area for the sizes that benchmarks and most tests use, so
// that the baseline pays for no allocation; a vector beyond it.
template <typename T>
class Scratch {
 public:
  explicit Scratch(std::size_t n) : heap_(n > kLocal ? n : 0) {
    data_ = n > kLocal ? heap_.data() : local_;
    for (std::size_t i = 0; i < n; ++i) data_[i] = 0;
  }
  T& operator[](std::size_t i) { return data_[i]; }

 private:
  static constexpr std::size_t kLocal = 512;
  T local_[kLocal];
  std::vector<T> heap_;
  T* data_;
};

}  // namespace

int base58_oracle_encode(const unsigned char* data, std::size_t binsz, unsigned char* b58,
                         std::size_t* b58sz) {
  std::size_t zcount = 0;
  while (zcount < binsz && data[zcount] == 0) ++zcount;

  // Base-58 digits, most significant first; 1.38 digits per byte suffice.
  const std::size_t size = (binsz - zcount) * 138 / 100 + 1;
  Scratch<std::uint8_t> buf(size);

  // Multiply the number by 256 and add each byte, one digit at a time. `high`
  // is one below the most significant digit written so far.
  std::ptrdiff_t high = static_cast<std::ptrdiff_t>(size) - 1;
  for (std::size_t i = zcount; i < binsz; ++i) {
    int carry = data[i];
    std::ptrdiff_t j = static_cast<std::ptrdiff_t>(size) - 1;
    for (; j > high || carry != 0; --j) {
      carry += 256 * buf[static_cast<std::size_t>(j)];
      buf[static_cast<std::size_t>(j)] = static_cast<std::uint8_t>(carry % 58);
      carry /= 58;
    }
    high = j;
  }

  std::size_t j = 0;
  while (j < size && buf[j] == 0) ++j;
  const std::size_t chars = zcount + (size - j);
  if (*b58sz <= chars) {
    *b58sz = chars + 1;
    return 0;
  }
  std::size_t out = 0;
  for (; out < zcount; ++out) b58[out] = '1';
  for (; j < size; ++j, ++out) b58[out] = static_cast<unsigned char>(b58digits_ordered[buf[j]]);
  b58[out] = '\0';
  *b58sz = chars + 1;
  return 1;
}

int base58_oracle_decode(const char* b58, std::size_t base58_size, unsigned char* bin,
                         std::size_t* binszp) {
  const std::size_t binsz = *binszp;
  // The number as 32-bit words, word 0 the most significant; the top
  // `bytesleft` bytes of word 0 lie inside the capacity, the rest above it.
  const std::size_t outisz = (binsz + 3) / 4;
  Scratch<std::uint32_t> outi(outisz);
  const std::size_t bytesleft = binsz % 4;
  const std::uint32_t zeromask =
      bytesleft == 0 ? 0 : static_cast<std::uint32_t>(0xffffffffu << (8 * bytesleft));

  const auto* text = reinterpret_cast<const unsigned char*>(b58);
  std::size_t zerocount = 0;
  while (zerocount < base58_size && text[zerocount] == '1') ++zerocount;

  for (std::size_t i = zerocount; i < base58_size; ++i) {
    if (text[i] & 0x80) return 0;
    if (b58digits_map[text[i]] == -1) return 0;
    std::uint32_t c = static_cast<std::uint32_t>(b58digits_map[text[i]]);
    for (std::size_t j = outisz; j-- > 0;) {
      const std::uint64_t t = std::uint64_t{outi[j]} * 58 + c;
      outi[j] = static_cast<std::uint32_t>(t & 0xffffffff);
      c = static_cast<std::uint32_t>((t & 0x3f00000000) >> 32);
    }
    if (c != 0) return 0;                                   // outgrew the words
    if (outisz > 0 && (outi[0] & zeromask) != 0) return 0;  // outgrew the capacity
  }

  // Output byte k of the capacity, read from the words.
  const auto byte_at = [&](std::size_t k) -> unsigned char {
    const std::size_t pos = k + (bytesleft == 0 ? 0 : 4 - bytesleft);
    return static_cast<unsigned char>(outi[pos / 4] >> (8 * (3 - pos % 4)));
  };
  std::size_t leading = 0;
  while (leading < binsz && byte_at(leading) == 0) ++leading;
  const std::size_t decoded = binsz - leading + zerocount;
  if (decoded > binsz) return 0;  // the leading '1's and the number together do not fit

  for (std::size_t k = 0; k < binsz; ++k) bin[k] = byte_at(k);
  *binszp = decoded;
  return 1;
}
