#pragma once

// UTF-8 text as RFC 3629 defines it: the shortest encoding of each code
// point, no surrogates (U+D800 to U+DFFF), nothing above U+10FFFF. Pure
// functions over the caller's bytes; nothing is allocated or kept.

#include <cstddef>

// os_utf8_sequence_length returns the length (1 to 4) of the well-formed
// UTF-8 sequence that starts at text[0], of the `size` bytes at `text`, or 0
// when the bytes there do not start one (a continuation byte, an overlong
// form, a surrogate, a code point above U+10FFFF, a sequence cut short by
// `size`) or `size` is 0.
std::size_t os_utf8_sequence_length(const unsigned char* text, std::size_t size);

// os_utf8_valid returns 1 when the `size` bytes at `text` are well-formed
// UTF-8 text (the empty text is; a NUL byte is the code point U+0000), else 0.
int os_utf8_valid(const char* text, std::size_t size);
