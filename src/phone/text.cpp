/*
 * UTF-8 decoding and white-space trimming for form input. TrimSpace walks inward from both ends
 * with DecodeRune, and stops at the first character that is not white space or does not decode.
 */
#include "phone/text.hpp"

#include "common/unicode.hpp"

namespace quorvan::phone {

bool IsSpace(char32_t r) { return IsSpaceRune(r); }

std::size_t DecodeRune(std::string_view s, std::size_t pos, char32_t& rune) {
  rune = 0xFFFD;
  if (pos >= s.size()) return 0;
  auto b = static_cast<unsigned char>(s[pos]);
  if (b < 0x80) {
    rune = b;
    return 1;
  }
  std::size_t len;
  char32_t r;
  if ((b & 0xE0) == 0xC0) {
    len = 2;
    r = b & 0x1F;
  } else if ((b & 0xF0) == 0xE0) {
    len = 3;
    r = b & 0x0F;
  } else if ((b & 0xF8) == 0xF0) {
    len = 4;
    r = b & 0x07;
  } else {
    return 0;
  }
  if (pos + len > s.size()) return 0;
  for (std::size_t i = 1; i < len; ++i) {
    auto c = static_cast<unsigned char>(s[pos + i]);
    if ((c & 0xC0) != 0x80) return 0;
    r = (r << 6) | (c & 0x3F);
  }
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  // Overlong forms, values past U+10FFFF and surrogates fail. For example, C0 80 decodes to 0,
  // which is below the two-byte minimum of 0x80.
  if (r < kMin[len] || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return 0;
  rune = r;
  return len;
}

std::string_view TrimSpace(std::string_view s) {
  std::size_t start = 0;
  while (start < s.size()) {
    char32_t r;
    std::size_t n = DecodeRune(s, start, r);
    if (n == 0 || !IsSpace(r)) break;
    start += n;
  }
  std::size_t end = s.size();
  while (end > start) {
    // Step back to the start of the last character.
    std::size_t begin = end - 1;
    // Steps back over at most three continuation bytes, the most a four-byte character has.
    while (begin > start && (static_cast<unsigned char>(s[begin]) & 0xC0) == 0x80 &&
           end - begin < 4) {
      --begin;
    }
    char32_t r;
    std::size_t n = DecodeRune(s, begin, r);
    // A decoded length that does not reach end exactly means invalid or stray bytes, which stop
    // the trim and are kept.
    if (n != end - begin || !IsSpace(r)) break;
    end = begin;
  }
  return s.substr(start, end - start);
}

}  // namespace quorvan::phone
