#pragma once
// Small Unicode rules the program's text formats share: Go's white space test and UTF-8
// decoding and repair. Pure functions, safe from any thread.

#include <cstddef>
#include <string>
#include <string_view>

namespace quorvan {

inline constexpr char32_t kRuneError = 0xFFFD;

// Go's unicode.IsSpace: the ASCII white space characters and the Unicode space separators
// (U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000). Several
// formats of the program (.env values, phone numbers, log quoting) trim or test by this rule.
constexpr bool IsSpaceRune(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

struct DecodedRune {
  char32_t rune;
  std::size_t width;
  bool valid;
};

// Decodes the UTF-8 sequence at s[i] (i < s.size()) the way Go does: overlong forms,
// surrogates and values above U+10FFFF are invalid and consume exactly one byte.
constexpr DecodedRune DecodeRune(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1, true};
  auto cont = [&](std::size_t k) -> int {
    if (i + k >= s.size()) return -1;
    const auto b = static_cast<unsigned char>(s[i + k]);
    return (b & 0xC0) == 0x80 ? (b & 0x3F) : -1;
  };
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    const int c1 = cont(1);
    if (c1 >= 0) return {static_cast<char32_t>(((b0 & 0x1F) << 6) | c1), 2, true};
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    const int c1 = cont(1), c2 = cont(2);
    if (c1 >= 0 && c2 >= 0) {
      const char32_t r = ((b0 & 0x0F) << 12) | (c1 << 6) | c2;
      if (r >= 0x800 && (r < 0xD800 || r > 0xDFFF)) return {r, 3, true};
    }
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    const int c1 = cont(1), c2 = cont(2), c3 = cont(3);
    if (c1 >= 0 && c2 >= 0 && c3 >= 0) {
      const char32_t r = ((b0 & 0x07) << 18) | (c1 << 12) | (c2 << 6) | c3;
      if (r >= 0x10000 && r <= 0x10FFFF) return {r, 4, true};
    }
  }
  return {kRuneError, 1, false};
}

constexpr bool IsValidUTF8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const DecodedRune d = DecodeRune(s, i);
    if (!d.valid) return false;
    i += d.width;
  }
  return true;
}

// `s` with every byte that does not begin a valid sequence replaced by U+FFFD, for text that
// came from outside and goes out where only UTF-8 is allowed (JSON, HTML). Valid text is
// returned unchanged.
inline std::string ToValidUTF8(std::string_view s) {
  if (IsValidUTF8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  for (std::size_t i = 0; i < s.size();) {
    const DecodedRune d = DecodeRune(s, i);
    if (d.valid) {
      out.append(s.substr(i, d.width));
    } else {
      out.append("\xEF\xBF\xBD");
    }
    i += d.width;
  }
  return out;
}

}  // namespace quorvan
