#include "zavu/os/utf8.h"

std::size_t os_utf8_sequence_length(const unsigned char* text, std::size_t size) {
  if (size == 0) return 0;
  const unsigned char lead = text[0];
  if (lead < 0x80) return 1;
  // The range of the second byte depends on the lead byte: it excludes the
  // overlong forms (E0, F0), the surrogates (ED) and what lies above
  // U+10FFFF (F4). RFC 3629 section 4.
  std::size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;  // a continuation byte, C0, C1 or F5 to FF
  }
  if (size < length) return 0;
  if (text[1] < low || text[1] > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if ((text[i] & 0xC0) != 0x80) return 0;
  }
  return length;
}

int os_utf8_valid(const char* text, std::size_t size) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text);
  std::size_t at = 0;
  while (at < size) {
    const std::size_t length = os_utf8_sequence_length(bytes + at, size - at);
    if (length == 0) return 0;
    at += length;
  }
  return 1;
}
