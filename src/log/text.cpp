/*
 * Turns strings, doubles and durations into log text. AppendQuoted walks its input one decoded
 * UTF-8 rune at a time, copying printable runes as their original bytes and escaping the rest.
 * Quote wraps it with a pre-sized buffer, and NeedsQuoting applies the same printability test to
 * decide whether a key=value value can stand bare. FormatFloat and FormatDuration build their text
 * in fixed stack buffers, and FormatDuration fills its buffer from the end backwards.
 */
#include "log/text.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <system_error>

#include "common/unicode.hpp"

namespace quorvan::log {
namespace {

// Printable as Go defines it for runes above ASCII: letters, marks, numbers, punctuation and
// symbols. The excluded set is the separators, C1 controls, format characters, private use
// and non-characters; unassigned code points are treated as printable.
bool isPrintNonASCII(char32_t r) {
  // Both callers only pass runes of 0x80 or more, so this line catches 0x80 to 0x9F.
  if (r < 0xA0) return false;  // C1 controls
  if (IsSpaceRune(r)) return false;
  if (r == 0xAD || (r >= 0x600 && r <= 0x605) || r == 0x61C || r == 0x6DD || r == 0x70F ||
      r == 0x8E2 || r == 0x180E || (r >= 0x200B && r <= 0x200F) || (r >= 0x202A && r <= 0x202E) ||
      (r >= 0x2060 && r <= 0x2064) || (r >= 0x2066 && r <= 0x206F) || r == 0xFEFF ||
      (r >= 0xFFF9 && r <= 0xFFFB) || r == 0x110BD || r == 0x110CD ||
      (r >= 0x13430 && r <= 0x1343F) || (r >= 0x1BCA0 && r <= 0x1BCA3) ||
      (r >= 0x1D173 && r <= 0x1D17A) || r == 0xE0001 || (r >= 0xE0020 && r <= 0xE007F)) {
    return false;  // format characters
  }
  if ((r >= 0xE000 && r <= 0xF8FF) || r >= 0xF0000) return false;  // private use
  // Masking with 0xFFFE matches the last two code points of every plane, e.g. 0x1FFFF & 0xFFFE ==
  // 0xFFFE.
  if ((r >= 0xFDD0 && r <= 0xFDEF) || (r & 0xFFFE) == 0xFFFE) return false;
  return true;
}

constexpr char kHex[] = "0123456789abcdef";

// Writes the low `digits` nibbles of v, most significant first, and drops higher bits:
// appendHex(out, 0x7F, 2) appends "7f".
void appendHex(std::string& out, std::uint32_t v, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
    out.push_back(kHex[(v >> shift) & 0xF]);
}

}  // namespace

void AppendQuoted(std::string& out, std::string_view s) {
  out.push_back('"');
  for (std::size_t i = 0; i < s.size();) {
    const DecodedRune d = DecodeRune(s, i);
    // An invalid sequence consumes only its first byte, so each bad byte gets its own \xNN and
    // decoding restarts at the next byte.
    if (!d.valid) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(s[i]), 2);
      i += 1;
      continue;
    }
    const char32_t r = d.rune;
    if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
    } else if (r < 0x80 ? (r >= 0x20 && r != 0x7F) : isPrintNonASCII(r)) {
      out.append(s.substr(i, d.width));
    } else {
      switch (r) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (r < 0x20 || r == 0x7F) {
            out += "\\x";
            appendHex(out, r, 2);
          } else if (r < 0x10000) {
            out += "\\u";
            appendHex(out, r, 4);
          } else {
            out += "\\U";
            appendHex(out, r, 8);
          }
      }
    }
    i += d.width;
  }
  out.push_back('"');
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  AppendQuoted(out, s);
  return out;
}

bool NeedsQuoting(std::string_view s) {
  // An empty value is reported as needing quotes, so it is written as "".
  if (s.empty()) return true;
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      // ASCII bytes are tested without decoding: space, controls, '=', '"' and DEL force quoting,
      // but a backslash alone does not.
      if (b <= 0x20 || b == '=' || b == '"' || b == 0x7F) return true;
      ++i;
      continue;
    }
    const DecodedRune d = DecodeRune(s, i);
    // A correctly encoded kRuneError forces quoting just like invalid bytes and runes that
    // isPrintNonASCII rejects.
    if (!d.valid || d.rune == kRuneError || !isPrintNonASCII(d.rune)) return true;
    i += d.width;
  }
  return false;
}

std::string FormatFloat(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  std::array<char, 64> buf{};
  // Go's %g with the shortest digits: exponent form when the decimal exponent is below -4 or
  // at least 6 (the scientific text already has Go's two-digit exponent), plain otherwise.
  auto sci = std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::scientific);
  std::string_view text(buf.data(), static_cast<std::size_t>(sci.ptr - buf.data()));
  const auto e = text.find('e');
  int exponent = 0;
  // Skips the 'e' and an optional '+', which from_chars does not accept, so "1e+06" gives 6 and
  // "1.5e-05" gives -5.
  std::from_chars(text.data() + e + (text[e + 1] == '+' ? 2 : 1), text.data() + text.size(),
                  exponent);
  if (v == 0) exponent = 0;
  // 1e6 stays "1e+06". 123456.0 has exponent 5 and is reprinted in fixed form as "123456". 0.0001
  // has exponent -4 and becomes "0.0001".
  if (exponent < -4 || exponent >= 6) return std::string(text);
  auto fixed = std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::fixed);
  return std::string(buf.data(), fixed.ptr);
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  const std::int64_t n = d.count();
  const bool neg = n < 0;
  // Negating through uint64 keeps the most negative count representable: its magnitude 2^63 fits
  // unsigned.
  std::uint64_t u = neg ? 0 - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);
  std::array<char, 40> buf{};
  std::size_t w = buf.size();
  // Consumes prec low digits of u, writing them only from the first nonzero one, so trailing zeros
  // and a bare '.' are dropped. For u=1500000000 and prec 9, it writes ".5" and leaves u=1.
  auto fmtFrac = [&](int prec) {
    bool print = false;
    for (int i = 0; i < prec; ++i) {
      const auto digit = static_cast<char>(u % 10);
      print = print || digit != 0;
      if (print) buf[--w] = static_cast<char>('0' + digit);
      u /= 10;
    }
    if (print) buf[--w] = '.';
  };
  auto fmtInt = [&](std::uint64_t v) {
    if (v == 0) {
      buf[--w] = '0';
      return;
    }
    while (v > 0) {
      buf[--w] = static_cast<char>('0' + v % 10);
      v /= 10;
    }
  };
  // Below one second, one unit is picked and the rest becomes its fraction: 250000000 takes prec 6
  // and gives "250ms", and 12000 gives "12µs".
  if (u < 1000000000ULL) {
    if (u == 0) return "0s";
    buf[--w] = 's';
    int prec = 0;
    if (u < 1000ULL) {
      buf[--w] = 'n';
    } else if (u < 1000000ULL) {
      prec = 3;
      buf[--w] = '\xB5';  // "µ" in UTF-8
      buf[--w] = '\xC2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    fmtFrac(prec);
    fmtInt(u);
  } else {
    // From one second up, minutes and hours appear only when nonzero, but lower fields stay once a
    // higher one is present: 90 s gives "1m30s", and 3600 s gives "1h0m0s".
    buf[--w] = 's';
    fmtFrac(9);
    fmtInt(u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      fmtInt(u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        fmtInt(u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  // w indexes the first byte written, so the result is buf[w] to the end.
  return std::string(buf.data() + w, buf.size() - w);
}

}  // namespace quorvan::log
