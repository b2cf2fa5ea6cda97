#pragma once
// Text helpers that belong to no protocol: trimming white space as people type it into forms
// and settings, replacing a piece of text. Pure functions, safe from any thread.

#include <string>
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

// `s` without white space at either end as Go's strings.TrimSpace has it: ASCII blanks and the
// Unicode spaces (NBSP, NEL, the U+2000 block, ideographic space, …; common/unicode.hpp),
// taken as whole UTF-8 sequences. Invalid bytes are kept and end the trim.
std::string_view TrimSpace(std::string_view s);
inline std::string Trimmed(std::string_view s) { return std::string(TrimSpace(s)); }

// `text` with every occurrence of `from` (not empty) replaced by `to`, left to right; what a
// replacement puts in is not looked at again.
std::string ReplaceAll(std::string_view text, std::string_view from, std::string_view to);

}  // namespace quorvan
