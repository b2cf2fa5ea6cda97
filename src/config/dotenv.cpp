#include "config/dotenv.hpp"

#include <algorithm>
#include <string>

#include "log/text.hpp"

namespace quorvan::config {
namespace {

using Vars = std::map<std::string, std::string>;

// Length of the blank (tab, VT, FF, CR, space, U+0085, U+00A0) starting at s[i], or 0.
std::size_t blankAt(std::string_view s, std::size_t i) {
  switch (s[i]) {
    case '\t':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
      return 1;
    case '\xC2':
      if (i + 1 < s.size() && (s[i + 1] == '\x85' || s[i + 1] == '\xA0')) return 2;
      return 0;
    default:
      return 0;
  }
}

// Length of the blank ending just before s[end], or 0.
std::size_t blankBefore(std::string_view s, std::size_t end) {
  if (end == 0) return 0;
  if (blankAt(s, end - 1) == 1) return 1;
  if (end >= 2 && s[end - 2] == '\xC2' && (s[end - 1] == '\x85' || s[end - 1] == '\xA0')) return 2;
  return 0;
}

// Length of any Unicode white space (line feed included) starting at s[i], or 0.
std::size_t spaceAt(std::string_view s, std::size_t i) {
  if (s[i] == '\n') return 1;
  if (std::size_t n = blankAt(s, i)) return n;
  auto at = [&](std::string_view seq) { return s.substr(i, seq.size()) == seq; };
  if (at("\xE1\x9A\x80") || at("\xE2\x80\xA8") || at("\xE2\x80\xA9") || at("\xE2\x80\xAF") ||
      at("\xE2\x81\x9F") || at("\xE3\x80\x80")) {
    return 3;
  }
  if (at("\xE2\x80") && i + 2 < s.size()) {
    const auto b = static_cast<unsigned char>(s[i + 2]);
    if (b >= 0x80 && b <= 0x8A) return 3;  // U+2000..U+200A
  }
  return 0;
}

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty()) {
    const std::size_t n = blankAt(s, 0);
    if (n == 0) break;
    s.remove_prefix(n);
  }
  while (!s.empty()) {
    const std::size_t n = blankBefore(s, s.size());
    if (n == 0) break;
    s.remove_suffix(n);
  }
  return s;
}

// A name's trailing blanks go (any Unicode white space, as whole UTF-8 sequences).
std::string_view trimTrailingSpace(std::string_view s) {
  for (bool trimmed = true; trimmed && !s.empty();) {
    trimmed = false;
    for (std::size_t n = 1; n <= 3 && n <= s.size(); ++n) {
      if (spaceAt(s, s.size() - n) == n) {
        s.remove_suffix(n);
        trimmed = true;
        break;
      }
    }
  }
  return s;
}

// Letters and digits of Latin-1, "." and "_": the characters a name may hold.
bool isNameByte(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  if (c == '_' || c == '.') return true;
  if (c == 0xAA || c == 0xB5 || c == 0xBA) return true;  // ª µ º
  if (c == 0xB2 || c == 0xB3 || c == 0xB9) return true;  // ² ³ ¹
  if (c >= 0xBC && c <= 0xBE) return true;               // ¼ ½ ¾
  return c >= 0xC0 && c != 0xD7 && c != 0xF7;            // À..ÿ without × ÷
}

bool isLatin1Blank(unsigned char c) {
  return c == '\t' || c == '\v' || c == '\f' || c == '\r' || c == ' ' || c == 0x85 || c == 0xA0;
}

std::string latin1ToUtf8(unsigned char c) {
  if (c < 0x80) return std::string(1, static_cast<char>(c));
  return {static_cast<char>(0xC0 | (c >> 6)), static_cast<char>(0x80 | (c & 0x3F))};
}

bool isExpandNameChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

std::string expandVariables(std::string_view v, const Vars& vars) {
  std::string out;
  out.reserve(v.size());
  for (std::size_t i = 0; i < v.size();) {
    if (v[i] == '\\' && i + 1 < v.size() && v[i + 1] == '$') {
      out.push_back('$');  // escaped: the backslash goes, the reference stays as written
      i += 2;
      continue;
    }
    if (v[i] != '$') {
      out.push_back(v[i++]);
      continue;
    }
    std::size_t j = i + 1;
    const bool braced = j < v.size() && v[j] == '{';
    if (braced) ++j;
    const std::size_t nameStart = j;
    while (j < v.size() && isExpandNameChar(v[j])) ++j;
    const std::size_t nameEnd = j;
    if (braced) {
      if (j < v.size() && v[j] == '}') {
        ++j;
      } else {
        j = nameStart;  // "${NAME" without its brace is not a reference
      }
    }
    if (nameEnd == nameStart || j == nameStart) {
      out.push_back('$');
      ++i;
      continue;
    }
    if (auto it = vars.find(std::string(v.substr(nameStart, nameEnd - nameStart)));
        it != vars.end()) {
      out += it->second;
    }
    i = j;
  }
  return out;
}

std::string expandEscapes(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (v[i] != '\\' || i + 1 == v.size()) {
      out.push_back(v[i]);
      continue;
    }
    const char next = v[++i];
    switch (next) {
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case '$':
        out += "\\$";
        break;  // left for the expansion step, which honours it
      default:
        out.push_back(next);
    }
  }
  return out;
}

class Parser {
 public:
  explicit Parser(std::string text) : text_(std::move(text)) {}

  Result<Vars> Run() {
    Vars vars;
    while (true) {
      if (!statementStart()) return vars;
      auto name = locateName();
      if (!name) return std::unexpected(name.error());
      auto value = extractValue(vars);
      if (!value) return std::unexpected(value.error());
      vars[*name] = std::move(*value);
    }
  }

 private:
  // Skips white space and comment lines; false at the end of the input.
  bool statementStart() {
    const std::string_view s = text_;
    while (pos_ < s.size()) {
      if (std::size_t n = spaceAt(s, pos_)) {
        pos_ += n;
        continue;
      }
      if (s[pos_] != '#') return true;
      const std::size_t eol = s.find('\n', pos_);
      if (eol == std::string_view::npos) return false;
      pos_ = eol;
    }
    return false;
  }

  // "line N: what", N counted from 1 at `at`, an offset into the text.
  std::unexpected<Error> failAt(std::size_t at, std::string_view what) const {
    const auto line = 1 + std::count(text_.begin(), text_.begin() + static_cast<std::ptrdiff_t>(at), '\n');
    return Fail("line " + std::to_string(line) + ": " + std::string(what));
  }

  // The name up to its separator, and the position after the separator and its blanks. The
  // messages never quote the line: a line without a separator is often a pasted secret.
  Result<std::string> locateName() {
    std::string_view s = std::string_view(text_).substr(pos_);
    if (s.starts_with("export") && s.size() > 6 && blankAt(s, 6) > 0) {
      s.remove_prefix(6);
      while (!s.empty() && blankAt(s, 0) > 0) s.remove_prefix(blankAt(s, 0));
    }
    const std::size_t start = text_.size() - s.size();
    const std::size_t sep = s.find_first_of("=:\n");
    if (sep == std::string_view::npos || s[sep] == '\n') return failAt(start, "line without =");
    bool seen = false, gap = false;  // name characters so far; a blank after some of them
    for (std::size_t i = 0; i < sep; ++i) {
      const auto c = static_cast<unsigned char>(s[i]);
      if (isLatin1Blank(c)) {
        gap = seen;
        continue;
      }
      if (!isNameByte(c)) {
        return failAt(start + i, "invalid variable name (unexpected character " +
                                     log::Quote(latin1ToUtf8(c)) + ")");
      }
      if (gap) return failAt(start + i, "invalid variable name (blank inside the name)");
      seen = true;
    }
    if (!seen) return failAt(start + sep, "invalid variable name (empty)");
    std::string name(trimTrailingSpace(s.substr(0, sep)));
    std::string_view rest = s.substr(sep + 1);
    while (!rest.empty() && blankAt(rest, 0) > 0) rest.remove_prefix(blankAt(rest, 0));
    pos_ = text_.size() - rest.size();
    return name;
  }

  Result<std::string> extractValue(const Vars& vars) {
    const std::string_view s = std::string_view(text_).substr(pos_);
    if (!s.empty() && (s[0] == '\'' || s[0] == '"')) {
      const char quote = s[0];
      for (std::size_t i = 1; i < s.size(); ++i) {
        if (s[i] != quote || s[i - 1] == '\\') continue;
        std::string_view raw = s.substr(0, i);
        while (!raw.empty() && raw.front() == quote) raw.remove_prefix(1);
        while (!raw.empty() && raw.back() == quote) raw.remove_suffix(1);
        pos_ += i + 1;
        if (quote == '\'') return std::string(raw);
        return expandVariables(expandEscapes(raw), vars);
      }
      return failAt(pos_, "unterminated quoted value");
    }
    std::size_t eol = s.find_first_of("\r\n");
    if (eol == std::string_view::npos) eol = s.size();
    std::string_view line = s.substr(0, eol);
    pos_ += eol;
    // The comment is the last "#" that directly follows a blank; a "#" opening the value is
    // part of it.
    for (std::size_t i = line.size(); i-- > 1;) {
      if (line[i] == '#' && blankBefore(line, i) > 0) {
        line = line.substr(0, i);
        break;
      }
    }
    return expandVariables(trimBlanks(line), vars);
  }

  std::string text_;
  std::size_t pos_ = 0;
};

}  // namespace

Result<std::map<std::string, std::string>> ParseDotenv(std::string_view text) {
  std::string normalised;
  normalised.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    normalised.push_back(text[i]);
  }
  return Parser(std::move(normalised)).Run();
}

}  // namespace quorvan::config
