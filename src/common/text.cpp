#include "common/text.hpp"

#include "common/unicode.hpp"

namespace quorvan {

std::string_view TrimSpace(std::string_view s) {
  std::size_t start = 0;
  while (start < s.size()) {
    const DecodedRune d = DecodeRune(s, start);
    if (!d.valid || !IsSpaceRune(d.rune)) break;
    start += d.width;
  }
  std::size_t end = s.size();
  while (end > start) {
    // Step back to the first byte of the last character (at most three continuation bytes).
    std::size_t begin = end - 1;
    while (begin > start && end - begin < 4 &&
           (static_cast<unsigned char>(s[begin]) & 0xC0) == 0x80) {
      --begin;
    }
    const DecodedRune d = DecodeRune(s, begin);
    if (!d.valid || d.width != end - begin || !IsSpaceRune(d.rune)) break;
    end = begin;
  }
  return s.substr(start, end - start);
}

std::string ReplaceAll(std::string_view text, std::string_view from, std::string_view to) {
  if (from.empty()) return std::string(text);
  std::string out;
  for (std::size_t pos = 0;;) {
    const auto at = text.find(from, pos);
    out += text.substr(pos, at == std::string_view::npos ? text.npos : at - pos);
    if (at == std::string_view::npos) return out;
    out += to;
    pos = at + from.size();
  }
}

}  // namespace quorvan
