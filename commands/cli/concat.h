#pragma once

// cli_concat joins texts into one string. Messages are built with it rather
// than with operator+ on a literal and a temporary string, in which g++ 12 at
// -O3 sees an overlapping copy that cannot happen (-Wrestrict).

#include <initializer_list>
#include <string>
#include <string_view>

inline std::string cli_concat(std::initializer_list<std::string_view> pieces) {
  std::size_t size = 0;
  for (const std::string_view piece : pieces) size += piece.size();
  std::string joined;
  joined.reserve(size);
  for (const std::string_view piece : pieces) joined.append(piece);
  return joined;
}
