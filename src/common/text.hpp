#pragma once
// Text helpers that belong to no protocol.

#include <string_view>

namespace quorvan {

// `s` without ASCII white space (space, tab, line feed, vertical tab, form feed, carriage
// return) at either end.
inline std::string_view TrimASCIISpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const auto first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

}  // namespace quorvan
